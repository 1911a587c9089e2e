/*
 * Converts with localtime_r, which fills the caller's struct, so threads share no result.
 */
#include "core/base/timestamp.h"

namespace quindle::timestamp {

std::optional<std::tm> local_time(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

}  // namespace quindle::timestamp
