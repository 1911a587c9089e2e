// Local-time texts: the shown and stored time stamp, the quota day, transcript names.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace quindle::timestamp {

// `when` in local time, formatted with strftime's `format`; nullopt when the local
// time cannot be had.
std::optional<std::string> format_local(const char* format,
                                        std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The broken-down local time of `t`; nullopt when it cannot be had.
std::optional<std::tm> local_time(std::time_t t);

// The current local time as YYYY-MM-DD HH:MM:SS.
std::string now_local();

}  // namespace quindle::timestamp
