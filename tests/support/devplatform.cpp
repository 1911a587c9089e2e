#include "support/devplatform.h"

#include "core/state/auth.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace quindle::testing {

DevPlatform::DevPlatform(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {QUINDLE_BINARY_DIR "/quindle-devplatform", "--port", "0", "--delay-ms", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The argument list is built before the fork, so the child allocates nothing and calls only
  // async-signal-safe functions, even if the test has other threads.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // Kept open (and unread) after the first line; its later lines are few.
  out_ = ::fdopen(out[0], "r");
  char line[256] = {};
  if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) return;
  url_ = line;
  while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
}

DevPlatform::~DevPlatform() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ != nullptr) std::fclose(out_);
}

}  // namespace quindle::testing

namespace quindle::testing {

std::string DevPlatform::token_for(const std::string& user, const std::string& password) const {
  const auth::AuthResult result = auth::login(user, password, auth::Endpoint{url_});
  return result.ok ? result.session.token : std::string();
}

}  // namespace quindle::testing
