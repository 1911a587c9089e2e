// Signing in through the window against the local stand-in platform.
#include "core/state/auth.h"
#include "desk/i18n.h"
#include "desk_support.h"
#include "support/devplatform.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
using std::chrono::milliseconds;

// Each test gets its own service process, held as a member and so started before SetUp runs. Its
// address reaches the sign-in code through the environment, which must be set before a window is
// used to sign in.
class SignInTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no sign-in is tried without a
    // service.
    ASSERT_FALSE(platform_.url().empty()) << "quindle-devplatform did not start";
    ::setenv("QUINDLE_AUTH_BASE", platform_.url().c_str(), 1);
  }
  // Clears each field before typing, since the user name may remain from the case before:
  // inserting "nobody" at 0 over "demo" would give "nobodydemo".
  void type(const std::string& user, const std::string& pass) {
    interp_->call({w::USER_ENTRY, "delete", 0, "end"});
    interp_->call({w::USER_ENTRY, "insert", 0, user});
    interp_->call({w::PASS_ENTRY, "delete", 0, "end"});
    interp_->call({w::PASS_ENTRY, "insert", 0, pass});
  }
  quindle::testing::DevPlatform platform_;
};

TEST_F(SignInTest, RefusalsShowTheirTextAndKeepTheSignInScreen) {
  const struct {
    const char* user;
    const char* pass;
    const char* key;
  } cases[] = {
      {"demo", "wrong", "login_err_bad"},
      {"nobody", "demo", "login_err_bad"},
      {"icy", "demo", "login_err_frozen"},
      {"outlaw", "demo", "login_err_banned"},
      {"   ", "demo", "login_err_empty"},
      {"demo", "", "login_err_empty"},
  };
  // One window serves all the cases, so each starts from what the previous refusal left behind.
  Workbench& wb = open();
  interp_->call({"update"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    type(c.user, c.pass);
    invoke(w::LOGIN_BTN);
    ASSERT_TRUE(pump_until([&] { return !wb.signin().in_flight(); }));
    EXPECT_EQ(text_of(w::LOGIN_ERR), i18n::t("zh", c.key));
    EXPECT_EQ(interp_->call({w::PASS_ENTRY, "get"}).value, "");
    // With -lastfor, Tk names the widget that gets the focus when the window has it, so this works
    // even if the window isn't active.
    EXPECT_EQ(interp_->call({"focus", "-lastfor", "."}).value, w::PASS_ENTRY);
    EXPECT_TRUE(mapped(w::LOGIN));
  }
  EXPECT_FALSE(config_file()) << "a refused sign-in saves nothing";
}

TEST_F(SignInTest, SuccessStoresTheSessionAndFollowsTheEmailBinding) {
  const struct {
    const char* user;
    bool bound;
  } cases[] = {{"demo", true}, {"nomail", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Workbench& wb = open();
    type(c.user, "demo");
    interp_->call({"event", "generate", w::PASS_ENTRY, "<Return>"});
    wb.signin().do_login();  // the second press while the first runs does nothing
    ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
    EXPECT_EQ(text_of(w::LOGIN_ERR), "");
    auto cfg = config_file();
    ASSERT_TRUE(cfg);
    const json& session = (*cfg)["session"];
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["user"], c.user);
    EXPECT_EQ(session["token"], "") << "the token lives in protected storage";
    EXPECT_EQ(session["email_bound"], c.bound);
    // The address is empty exactly when no email is bound.
    EXPECT_EQ(session["email"].get<std::string>().empty(), !c.bound);
    // The running program keeps the token in memory, although the saved file holds an empty one.
    EXPECT_FALSE(wb.cfg()["session"]["token"].get<std::string>().empty());
    EXPECT_EQ(mapped(w::BANNER), !c.bound);
    invoke(w::TOP_LOGOUT);
    // Read from disk again, because cfg is a copy from before the sign-out.
    EXPECT_TRUE((*config_file())["session"].is_null());
    wb_.reset();
  }
}

TEST_F(SignInTest, UnreachableServiceKeepsTheButtonDisabledUntilLoginGivesUp) {
  // A listener that never answers: the sign-in waits for its read limit.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections to a listening socket even if accept is never called, so
  // connecting works and only the wait for a reply runs out.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  WorkbenchOptions o = options();
  o.login = [base](const std::string& user, const std::string& pass) {
    auto r = quindle::auth::login(user, pass, {base, milliseconds(800)});
    return r.ok ? LoginOutcome{true, r.session.to_json(), ""}
                : LoginOutcome{false, nullptr, std::string(quindle::auth::wire_word(r.error))};
  };
  Workbench& wb = open(o);
  type("demo", "demo");
  invoke(w::LOGIN_BTN);
  // 300 ms is well inside the 800 ms limit, so the request is still running when the button is
  // checked.
  pump_for(milliseconds(300));
  EXPECT_EQ(cget(w::LOGIN_BTN, "-state"), "disabled");
  EXPECT_EQ(text_of(w::LOGIN_ERR), "");
  invoke(w::LOGIN_LANG);  // the window stays responsive meanwhile
  ASSERT_TRUE(pump_until([&] { return !wb.signin().in_flight(); }));
  // English, because the language was switched while the request was running: the message follows
  // the language at the time it is shown.
  EXPECT_EQ(text_of(w::LOGIN_ERR), i18n::t("en", "login_err_net"));
  EXPECT_EQ(cget(w::LOGIN_BTN, "-state"), "normal");
  ::close(silent);

  // Nothing listening at all: refused at once.
  ::setenv("QUINDLE_AUTH_BASE", base.c_str(), 1);
  WorkbenchOptions direct = options();
  // The first window is destroyed before another opens, so wb must not be used from here on.
  wb_.reset();
  Workbench& wb2 = open(direct);
  type("demo", "demo");
  invoke(w::LOGIN_BTN);
  ASSERT_TRUE(pump_until([&] { return !wb2.signin().in_flight(); }));
  // Still English with no second switch: the new window takes up the language chosen in the first.
  EXPECT_EQ(text_of(w::LOGIN_ERR), i18n::t("en", "login_err_net"));
}

}  // namespace
