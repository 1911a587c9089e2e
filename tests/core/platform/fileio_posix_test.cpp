#include "core/platform/fileio.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace fileio = quindle::fileio;
using quindle::testing::set_env;

namespace {

// Puts a variable back as it was when the test ends.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedEnv() { set_env(name_, value_ ? value_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(UserDataDir, FollowsTheXdgRulesWithTheHomeAsFallback) {
  const SavedEnv xdg("XDG_DATA_HOME"), home("HOME");
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string account_home = entry->pw_dir;
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/data/x", "/home/u", "/data/x/quindle"},
      // A relative or empty XDG_DATA_HOME is to be ignored.
      {"relative/x", "/home/u", "/home/u/.local/share/quindle"},
      {"", "/home/u", "/home/u/.local/share/quindle"},
      {nullptr, "/home/u", "/home/u/.local/share/quindle"},
      // Without HOME (or with a relative one) the account's home from the user database.
      {nullptr, nullptr, account_home + "/.local/share/quindle"},
      {nullptr, "u", account_home + "/.local/share/quindle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    set_env("XDG_DATA_HOME", c.xdg);
    set_env("HOME", c.home);
    EXPECT_EQ(fileio::user_data_dir(), std::filesystem::path(c.want));
  }
}

}  // namespace
