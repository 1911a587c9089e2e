// Starts the built quindle-devplatform on a free loopback port for one test (suite)
// and stops it again.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quindle::testing {

class DevPlatform {
 public:
  // Extra arguments follow "--port 0 --delay-ms 0".
  explicit DevPlatform(const std::vector<std::string>& args = {});
  ~DevPlatform();
  DevPlatform(const DevPlatform&) = delete;
  DevPlatform& operator=(const DevPlatform&) = delete;

  // "http://127.0.0.1:<port>"; empty when the program did not start.
  const std::string& url() const { return url_; }
  // Base URL for a cloud model entry.
  std::string model_base_url() const { return url_ + "/v1"; }
  // A fresh session token of a built-in demo user ("demo", "nomail", ...).
  std::string token_for(const std::string& user, const std::string& password = "demo") const;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string url_;
};

}  // namespace quindle::testing
