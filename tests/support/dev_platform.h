// The local stand-in platform (quindle-devplatform) as a child of the test, on a
// free loopback port, stopped when the object goes.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace quindle::testing {

class DevPlatform {
 public:
  explicit DevPlatform(std::vector<std::string> extra_args = {});
  ~DevPlatform();
  DevPlatform(const DevPlatform&) = delete;
  DevPlatform& operator=(const DevPlatform&) = delete;

  // "http://127.0.0.1:<port>", empty when it did not start.
  const std::string& url() const { return url_; }
  // A fresh session token of a built-in demo user ("demo", "nomail", ...).
  std::string token_for(const std::string& user, const std::string& password = "demo") const;

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string url_;
};

}  // namespace quindle::testing
