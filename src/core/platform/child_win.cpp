// Long-lived children are not written for Windows yet: starting one reports so, and
// tool servers reached over HTTP work as everywhere. The rest of the interface is
// there so the programs link; it is never reached without a started child.
#include "core/platform/child.h"

namespace quindle::child {

struct Child::Impl {};

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv, const Options&, std::string& error) {
  error = "cannot run " + (argv.empty() ? std::string("a program") : argv[0]) +
          ": tool servers on standard input and output are not available on Windows in this version";
  return nullptr;
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
bool Child::write(std::string_view, std::chrono::milliseconds) { return false; }
ReadStatus Child::read_line(std::string&, std::size_t) { return ReadStatus::closed; }
void Child::interrupt() {}
bool Child::running() { return false; }
void Child::end(std::chrono::milliseconds) {}
long Child::pid() const { return 0; }

}  // namespace quindle::child
