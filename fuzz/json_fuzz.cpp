// Any byte string through the one JSON reader: malformed or too deep input is
// refused without crashing, and whatever parses prints and parses back the same.
#include "core/base/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quindle;
  const auto parsed = jsonutil::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const json copy = *parsed;
  jsonutil::dump_readable(copy);
  jsonutil::dump_file(copy);
  if (jsonutil::parse(jsonutil::dump_ascii(copy)) != copy) std::abort();
  return 0;
}
