// Any byte string through the one JSON reader: malformed or too deep input is
// refused without crashing, whatever parses prints and parses back the same, and
// the reader of handed-over messages agrees with it.
#include "core/base/json.h"
#include "core/base/json_take.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quindle;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = jsonutil::parse(input);
  std::string handed_over(input);
  if (jsonutil::parse_taking(handed_over) != parsed) std::abort();
  if (!parsed) return 0;
  const json copy = *parsed;
  jsonutil::dump_file(copy);
  if (jsonutil::parse(jsonutil::dump_readable(copy)) != copy) std::abort();
  if (jsonutil::parse(jsonutil::dump_ascii(copy)) != copy) std::abort();
  return 0;
}
