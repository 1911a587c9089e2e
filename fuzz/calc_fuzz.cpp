// Any byte string: calc must answer a value or an "ERR: " text, without
// crashing and without taking long (libFuzzer's -timeout catches hangs).
#include "core/agent/calc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_value(const std::string& s) {
  if (s.empty()) return false;
  if (s == "inf" || s == "-inf" || s == "nan") return true;
  if (s.front() == '(') return s.size() > 3 && s.compare(s.size() - 2, 2, "j)") == 0;
  return s.find_first_not_of("0123456789.-+e") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string expression(reinterpret_cast<const char*>(data), size);
  const std::string answer = quindle::tools::calc(expression);
  if (answer.rfind("ERR: ", 0) != 0 && !is_value(answer)) std::abort();
  return 0;
}
