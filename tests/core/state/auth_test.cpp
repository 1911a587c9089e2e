/*
 * Calls login and resume against scripted and real HTTP servers and checks that each answer, or
 * the lack of one, comes back as a session or a short failure word. The AuthTest cases install a
 * handler on a loopback server, build an Endpoint from its address and compare the result through
 * expect_result. The DevPlatformTest cases talk to one platform process shared by the suite, so
 * accounts and reports there carry over from one case to the next. Handlers that block on purpose
 * are released before their server goes out of scope.
 */
#include "core/state/auth.h"

#include "support/devplatform.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quindle::json;
using quindle::auth::AuthResult;
using quindle::auth::Endpoint;
using quindle::auth::SessionInfo;
using quindle::auth::login;
using quindle::auth::resume;
using quindle::auth::wire_word;
using quindle::testing::DevPlatform;
using quindle::testing::LoopbackServer;

// Far shorter than the five seconds the silent handler below may hold its answer, so there the
// client gives up first.
constexpr std::chrono::milliseconds kShortWait{400};

// What one call should give: a session, or a failure code.
struct Expect {
  std::string code;  // empty: success with `session`
  SessionInfo session;
};

// Sessions are compared in their JSON form, so a mismatch prints readable text. For a wanted
// failure the session in `got` is not looked at.
void expect_result(const AuthResult& got, const Expect& want) {
  if (want.code.empty()) {
    EXPECT_TRUE(got.ok) << "failed with " << wire_word(got.error);
    EXPECT_EQ(got.session.to_json(), want.session.to_json());
  } else {
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(wire_word(got.error), want.code);
  }
}

// The session stays empty and is ignored. An empty word must not be passed here, since
// expect_result would read it as success.
Expect code(const char* c) { return {c, {}}; }
// Leaves the code empty, which is what marks a success.
Expect session(std::string user, std::string token, std::string email, bool bound) {
  return {"", {std::move(user), std::move(token), std::move(email), bound}};
}

// An `ok` of 1 or "yes" counts as true, while {}, 0.0 or a missing one does not. login falls back
// to the trimmed name it was given and takes the token from the answer; resume keeps the token it
// was called with and has no name to fall back on. login passes on frozen, banned and empty and
// turns other refusals into bad, whereas resume answers bad for them all.
TEST(AuthTest, AnswersBecomeSessionsOrCodesWhateverTheStatus) {
  // login is called with "  amy  " / "pw", resume with "tok-in".
  const struct {
    const char* name;
    // The body decides, not the status: a 500 with a JSON refusal still gives frozen, and a 200
    // whose body cannot be parsed gives net.
    int status;
    std::string content_type;
    std::string body;
    // The same answer can differ between the calls: with an address but "email_bound": false,
    // login reports false and resume true.
    Expect login;
    Expect resume;
  } cases[] = {
      {"full answer", 200, "application/json",
       R"({"ok": true, "user": {"username": "Amy"}, "token": "t1", "email": "a@x.org", "email_bound": true})",
       session("Amy", "t1", "a@x.org", true), session("Amy", "tok-in", "a@x.org", true)},
      {"no user object", 200, "application/json", R"({"ok": 1, "token": "t2", "email_bound": 0})",
       session("amy", "t2", "", false), session("", "tok-in", "", false)},
      {"user without username", 200, "application/json", R"({"ok": "yes", "user": {"id": 3}, "token": "t3"})",
       session("amy", "t3", "", false), session("", "tok-in", "", false)},
      {"e-mail decides the status check's flag", 200, "application/json",
       R"({"ok": true, "email": "e@x.org", "email_bound": false})", session("amy", "", "e@x.org", false),
       session("", "tok-in", "e@x.org", true)},
      {"frozen with an error status", 500, "application/json", R"({"ok": false, "error": "frozen"})",
       code("frozen"), code("bad")},
      {"banned", 403, "application/json", R"({"error": "banned"})", code("banned"), code("bad")},
      {"service says empty", 400, "application/json", R"({"ok": false, "error": "empty"})", code("empty"),
       code("bad")},
      {"other refusal", 401, "application/json", R"({"ok": false, "error": "wrong_password"})", code("bad"),
       code("bad")},
      {"ok not set", 200, "application/json", R"({"ok": {}, "error": "banned", "token": "t"})", code("banned"),
       code("bad")},
      {"ok zero", 200, "application/json", R"({"ok": 0.0, "error": 7})", code("bad"), code("bad")},
      {"json array", 200, "application/json", R"([{"ok": true}])", code("bad"), code("bad")},
      {"json text", 200, "application/json", R"("ok")", code("bad"), code("bad")},
      {"html error page", 502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>", code("net"),
       code("net")},
      {"invalid utf-8", 200, "application/json", "{\"ok\": true, \"user\": {\"username\": \"\xff\"}}",
       code("net"), code("net")},
      {"empty body", 200, "application/json", "", code("net"), code("net")},
  };
  LoopbackServer server;
  const Endpoint endpoint{server.url(), kShortWait};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's handler before either call goes out. Capturing the row by
    // reference works because both calls return within this pass.
    server.on([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    expect_result(login("  amy  ", "pw", endpoint), c.login);
    expect_result(resume("tok-in", endpoint), c.resume);
  }
}

// Pins the exact bytes and headers, since both calls would still succeed here with a wrong path or
// body: the handler accepts anything.
TEST(AuthTest, RequestsCarryTheWireFormat) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok": true})", "application/json"); });
  // The extra slash must not double up: the paths below still start with a single one.
  const Endpoint endpoint{server.url() + "/", kShortWait};
  // The name is trimmed (ideographic space included); the password goes as typed.
  ASSERT_TRUE(login("\u3000 Zoë ", "  p\"w  ", endpoint).ok);
  ASSERT_TRUE(resume("tok-42", endpoint).ok);

  // Recorded in order of arrival, so 0 is the login and 1 the resume.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/auth/login");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), quindle::auth::UA);
  EXPECT_EQ(requests[0].body, R"({"username":"Zo\u00eb","password":"  p\"w  "})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/security/status");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-42");
  EXPECT_EQ(requests[1].header("User-Agent"), quindle::auth::UA);
  EXPECT_EQ(requests[1].body, "");
}

TEST(AuthTest, MissingInputIsRefusedWithoutSending) {
  LoopbackServer server;
  // Answers success, so a call that did reach the server would show up as an unexpected session.
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok": true})", "application/json"); });
  const Endpoint endpoint{server.url(), kShortWait};
  // The calls run while this array is being built, so they are all finished before the loop
  // starts. A token with a line break is bad rather than empty, because inside a header it would
  // begin a new header line.
  const struct {
    const char* name;
    AuthResult result;
    const char* code;
  } cases[] = {
      {"blank name", login(" \t\u3000", "pw", endpoint), "empty"},
      {"empty name", login("", "pw", endpoint), "empty"},
      {"empty password", login("amy", "", endpoint), "empty"},
      {"empty token", resume("", endpoint), "empty"},
      {"token with a line break", resume("tok\r\nX-Evil: 1", endpoint), "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.result.ok);
    EXPECT_EQ(wire_word(c.result.error), c.code);
  }
  // Has to come before the login below, which does send a request.
  EXPECT_TRUE(server.requests().empty());
  // A password of blanks is a password.
  EXPECT_TRUE(login("amy", "   ", endpoint).ok);
}

TEST(AuthTest, NoAnswerIsNet) {
  {
    // Nothing listens on this port, so the failure comes from connecting, not from waiting.
    const Endpoint refused{"http://127.0.0.1:" + std::to_string(quindle::testing::closed_port()), kShortWait};
    SCOPED_TRACE("connection refused");
    expect_result(login("amy", "pw", refused), code("net"));
    expect_result(resume("tok", refused), code("net"));
  }
  LoopbackServer silent;
  silent.on([&silent](const httplib::Request&, httplib::Response& res) {
    // The wait has an upper limit so that a failing test cannot block the server for good.
    silent.release().wait(std::chrono::seconds(5));
    res.set_content(R"({"ok": true})", "application/json");
  });
  {
    SCOPED_TRACE("no status line in time");
    expect_result(login("amy", "pw", {silent.url(), kShortWait}), code("net"));
    expect_result(resume("tok", {silent.url(), kShortWait}), code("net"));
  }
  // Ends the handler's wait early instead of letting it run to five seconds.
  silent.release().release();
  LoopbackServer stalls;
  stalls.on([&stalls](const httplib::Request&, httplib::Response& res) {
    // Status 200 and the start of the body do arrive, then nothing more. Half an answer counts as
    // net, not as the bad that a complete but unusable JSON value gives.
    quindle::testing::play(stalls, res, {quindle::testing::send(R"({"ok": tr)"), quindle::testing::hang()}, 200,
                           "application/json");
  });
  {
    SCOPED_TRACE("body stops half-way");
    expect_result(login("amy", "pw", {stalls.url(), kShortWait}), code("net"));
  }
  stalls.release().release();
}

// The stand-in platform, started once for the suite on a free port.
class DevPlatformTest : public ::testing::Test {
 protected:
  // The suite owns this process through a raw pointer, as static set-up and tear-down have no
  // fixture object to hold it.
  static void SetUpTestSuite() { platform_ = new DevPlatform({"--demo-password", "s3cret pass"}); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override {
    // A prefix test: rfind from position 0 can match only at the start. A failed assertion here
    // keeps the test body from running.
    ASSERT_EQ(platform_->url().rfind("http://127.0.0.1:", 0), 0u) << "quindle-devplatform did not start";
  }

  // Reads the address at each call, so it is usable only once the suite's set-up has run. The wait
  // is longer than kShortWait because a separate program answers.
  static Endpoint endpoint() { return {platform_->url(), std::chrono::seconds(5)}; }

  static inline DevPlatform* platform_ = nullptr;
};

TEST_F(DevPlatformTest, SignInPathsAgainstTheStandIn) {
  const AuthResult demo = login(" demo ", "s3cret pass", endpoint());
  ASSERT_TRUE(demo.ok) << wire_word(demo.error);
  EXPECT_EQ(demo.session.user, "demo");
  EXPECT_TRUE(demo.session.email_bound);
  EXPECT_FALSE(demo.session.token.empty());

  const AuthResult resumed = resume(demo.session.token, endpoint());
  ASSERT_TRUE(resumed.ok) << wire_word(resumed.error);
  // Compares the whole session, so the status check must report the same name and e-mail state as
  // the sign-in did.
  EXPECT_EQ(resumed.session, demo.session);

  // An unknown user and a wrong password give the same word. The frozen and banned accounts are
  // tried with the right password, so the refusal comes from their state.
  const struct {
    const char* user;
    const char* password;
    const char* code;
  } refusals[] = {
      {"demo", "wrong", "bad"}, {"nobody", "s3cret pass", "bad"},
      {"icy", "s3cret pass", "frozen"}, {"outlaw", "s3cret pass", "banned"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.user);
    expect_result(login(r.user, r.password, endpoint()), code(r.code));
  }
  expect_result(resume("not-a-token", endpoint()), code("bad"));
  const AuthResult nomail = login("nomail", "s3cret pass", endpoint());
  ASSERT_TRUE(nomail.ok);
  EXPECT_FALSE(nomail.session.email_bound);
  EXPECT_FALSE(resume(nomail.session.token, endpoint()).session.email_bound);
}

// The posted body names no user; the platform takes the holder from the bearer token, which is how
// 17 tokens end up listed under demo.
TEST_F(DevPlatformTest, CreditsReportsAreKeptForTheirHolder) {
  const AuthResult demo = login("demo", "s3cret pass", endpoint());
  ASSERT_TRUE(demo.ok);
  httplib::Client client(platform_->url());
  const httplib::Headers auth = {{"Authorization", "Bearer " + demo.session.token}};
  const auto accepted = client.Post("/api/user/use-credits", auth, R"({"tokens": 17})", "application/json");
  // The client's result is empty when no response came, so this must hold before it is
  // dereferenced.
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  const auto refused = client.Post("/api/user/use-credits", {{"Authorization", "Bearer forged"}},
                                   R"({"tokens": 5})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  const auto listed = client.Get("/dev/credits");
  ASSERT_TRUE(listed);
  const auto reports = quindle::jsonutil::parse(listed->body);
  ASSERT_TRUE(reports.has_value());
  // An exact match also proves that the forged report of 5 tokens was not kept. It relies on no
  // other test of this suite posting credits.
  EXPECT_EQ((*reports)["reports"], json::parse(R"([{"user": "demo", "tokens": 17}])"));
}

}  // namespace
