/*
 * Formats a time point by way of local_time, dropping fractions of a second; now_local falls back
 * to a fixed text when there is no local time.
 */
#include "core/base/timestamp.h"

namespace quindle::timestamp {

std::optional<std::string> format_local(const char* format, std::chrono::system_clock::time_point when) {
  const std::optional<std::tm> local = local_time(std::chrono::system_clock::to_time_t(when));
  if (!local) return std::nullopt;
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &*local);
  // strftime returns 0 when the result does not fit the buffer, which gives an empty text rather
  // than nullopt.
  return std::string(buffer, n);
}

std::string now_local() { return format_local("%Y-%m-%d %H:%M:%S").value_or("1970-01-01 00:00:00"); }

}  // namespace quindle::timestamp
