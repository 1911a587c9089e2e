/*
 * Exercises the helpers around the chat client against servers on the loopback interface: choosing
 * the API key, opening a request with retries, turning an error response into a Failure,
 * flattening HTML to a line of text, and reporting used credits. LoopbackServer gives well-formed
 * answers and records the requests it gets, while RawServer writes straight to the socket, for
 * answers that are odd, cut short or absent. Retry behaviour is judged by the number of requests
 * and the time between them. Variables the code reads are changed through ScopedEnv, which undoes
 * the changes when a test ends.
 */
#include "core/engine/openai.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace quindle;
using namespace quindle::testing;
using engine::http_failure;
using engine::open_with_retry;
using engine::resolve_key;
using engine::strip_html;
using engine::report_credits_usage;

// Seconds from a to b, positive when b is the later point.
double gap(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sets environment variables for one test and restores them after it.
class ScopedEnv {
 public:
  // A null value removes the variable. The old state is stored before the change, and as a copy,
  // because setenv may invalidate what getenv returned.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, which matters when a name is set twice. CreditsTest clears the token
    // and a test then sets it, so the list holds the original and then "not set"; going backwards,
    // the original is written last and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A key in the model wins over a variable that is also set. A variable that does not exist and a
// missing variable name both give an empty key, not an error.
TEST(ResolveKeyTest, KeyThenVariableThenNothing) {
  ScopedEnv env;
  env.set("QUINDLE_TEST_KEY_SET", "from-env");
  env.set("QUINDLE_TEST_KEY_UNSET", nullptr);
  struct Case {
    std::string api_key, api_key_env, expect;
  } cases[] = {
      {"direct", "QUINDLE_TEST_KEY_SET", "direct"},
      {"", "QUINDLE_TEST_KEY_SET", "from-env"},
      {"", "QUINDLE_TEST_KEY_UNSET", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_key + "/" + c.api_key_env);
    ModelConfig m;
    m.api_key = c.api_key;
    m.api_key_env = c.api_key_env;
    EXPECT_EQ(resolve_key(m), c.expect);
  }
  // Read at every call: a changed variable applies at once.
  env.set("QUINDLE_TEST_KEY_SET", "changed");
  ModelConfig m;
  m.api_key_env = "QUINDLE_TEST_KEY_SET";
  EXPECT_EQ(resolve_key(m), "changed");
}

// The lists run on past the expected last attempt where that matters: after {404} comes a 200, so
// one retry too many would show up as a success as well as in the count.
TEST(OpenWithRetryTest, StatusesDecideRetries) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // answer of each attempt
    int attempts;
    http::Outcome outcome;
    int status;
  } cases[] = {
      {"success at once", {200}, 1, http::Outcome::ok, 200},
      {"client error never retried", {404, 200}, 1, http::Outcome::http_error, 404},
      {"401 never retried", {401, 200}, 1, http::Outcome::http_error, 401},
      {"server error then success", {500, 200}, 2, http::Outcome::ok, 200},
      {"server error three times", {503, 503, 503, 200}, 3, http::Outcome::http_error, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::atomic<std::size_t> n{0};
    server.on([&](const httplib::Request&, httplib::Response& res) {
      // Each request takes the next status, and the last one repeats if there are more requests
      // than entries. The counter is atomic because the server answers on its own threads.
      res.status = c.statuses[std::min(n++, c.statuses.size() - 1)];
      res.set_content("answer", "text/plain");
    });
    // A long pause step shows that server errors are retried without one.
    const auto start = Clock::now();
    http::OpenResult r = open_with_retry(server.url() + "/v1", "{}", {{"Content-Type", "application/json"}}, 5, 3, 2.0);
    EXPECT_EQ(r.outcome, c.outcome);
    // An error status still carries a response, as the body is needed to explain the failure. The
    // ASSERT protects the dereferences below.
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status(), c.status);
    const auto requests = server.requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.attempts);
    for (const auto& req : requests) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, "{}");
    }
    // One pause would take 2.0 seconds, so staying under 1.5 proves that none was made even in the
    // row with three attempts.
    EXPECT_LT(gap(start, Clock::now()), 1.5);
    std::string body;
    // Opening leaves the body unread, for error statuses too; reading it is up to the caller.
    EXPECT_EQ(r.response->read_all(body), http::ReadStatus::end);
    EXPECT_EQ(body, "answer");
  }
}

TEST(OpenWithRetryTest, OtherFailuresPauseLongerEachTime) {
  RawServer server([](int, const std::string&) {});  // hangs up without a word
  const auto start = Clock::now();
  const http::OpenResult r = open_with_retry(server.url(), "{}", {}, 5, 3, 0.2);
  const double total = gap(start, Clock::now());
  EXPECT_EQ(r.outcome, http::Outcome::failed);
  EXPECT_FALSE(r.error.empty());
  const auto times = server.connection_times();
  ASSERT_EQ(times.size(), 3u);
  // With a step of 0.2 the pause grows by one step per attempt: 0.2 seconds after the first, 0.4
  // after the second. The bounds sit 0.02 lower to allow for timer rounding.
  EXPECT_GE(gap(times[0], times[1]), 0.18);
  EXPECT_GE(gap(times[1], times[2]), 0.38);
  EXPECT_LT(total, 5.0);
}

// Mixes both kinds of failure: the hang-up is retried, but the 404 that follows is final although
// a third attempt was allowed.
TEST(OpenWithRetryTest, FailureThenClientErrorEndsWithTheError) {
  RawServer server([&](int fd, const std::string&) {
    // The count already includes the connection being served, so 1 means the first attempt. The
    // lambda may refer to the server it is passed to because it runs only when a client connects,
    // after construction.
    if (server.connections() == 1) return;  // first attempt: hang up
    RawServer::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  const http::OpenResult r = open_with_retry(server.url(), "{}", {}, 5, 3, 0.05);
  EXPECT_EQ(r.outcome, http::Outcome::http_error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status(), 404);
  EXPECT_EQ(server.connections(), 2);
}

TEST(OpenWithRetryTest, UnusableAddressesAreTriedLikeRefusedConnections) {
  // The second address has a bracket that is never closed and cannot be parsed. It goes through
  // the same attempts and pauses as the port where nothing listens.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port()), std::string("http://[::1/x")}) {
    SCOPED_TRACE(url);
    const auto start = Clock::now();
    const http::OpenResult r = open_with_retry(url, "{}", {}, 5, 3, 0.1);
    EXPECT_EQ(r.outcome, http::Outcome::failed);
    EXPECT_GE(gap(start, Clock::now()), 0.28);  // pauses of 0.1 and 0.2 seconds
  }
}

// The detail is the flattened body, or the reason phrase when the body is empty or blank, or
// nothing when that is missing too. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(HttpFailureTest, StatusAndTheServersMessage) {
  struct Case {
    std::string status_line;
    std::string body;
    std::string detail;
  } cases[] = {
      {"HTTP/1.1 502 Bad Gateway", "<h1>x</h1>", "x"},
      {"HTTP/1.1 401 Unauthorized", "{\"error\":\"bad key\"}", "{\"error\":\"bad key\"}"},
      {"HTTP/1.1 403 Forbidden", "", "Forbidden"},
      {"HTTP/1.1 404 Not Found", "<html><body><h1>Not  here</h1>\n<p>gone</p></body></html>", "Not here gone"},
      {"HTTP/1.1 500 Internal Server Error", "  \n ", "Internal Server Error"},
      {"HTTP/1.1 500 ", "", ""},
      {"HTTP/1.1 418 Teapot", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"HTTP/1.1 422 Unprocessable", std::string(1000, 'a'), std::string(300, 'a')},
  };
  // Each of these characters takes three bytes, so 400 of them are 1200 bytes and the wanted 300
  // are 900. A cut after 300 bytes would keep only 100 characters.
  std::string long_wide;
  for (int i = 0; i < 400; ++i) long_wide += "中";
  std::string cut_wide;
  for (int i = 0; i < 300; ++i) cut_wide += "中";
  cases[7] = {"HTTP/1.1 409 Conflict", long_wide, cut_wide};  // the cut counts characters, not bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line + " / " + c.body.substr(0, 40));
    RawServer server([&](int fd, const std::string&) {
      RawServer::send_all(fd, c.status_line + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    });
    // Opened without the retry helper, so that the 5xx rows cost one request each.
    http::OpenResult r = http::open({"POST", server.url(), {}, "{}", 5});
    ASSERT_EQ(r.outcome, http::Outcome::http_error);
    const Failure failure = http_failure(*r.response);
    EXPECT_EQ(failure.kind, FailureKind::http_status);
    // "HTTP/1.1 " is nine characters long, so the three from position 9 are the code: "HTTP/1.1
    // 502 Bad Gateway" gives 502.
    EXPECT_EQ(failure.status, std::stoi(c.status_line.substr(9, 3)));
    EXPECT_EQ(failure.detail, c.detail);
  }
}

TEST(HttpFailureTest, BodyThatBreaksOffCountsAsEmpty) {
  RawServer server([](int fd, const std::string&) {
    // Promises 100 bytes, sends 7 and hangs up. The fragment is thrown away, and the reason phrase
    // stands in as for an empty body.
    RawServer::send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
  });
  http::OpenResult r = http::open({"POST", server.url(), {}, "{}", 5});
  ASSERT_EQ(r.outcome, http::Outcome::http_error);
  EXPECT_EQ(http_failure(*r.response).detail, "Internal Server Error");
}

// Text without a tag is only trimmed, so its inner spaces, line breaks and &nbsp; survive. Once
// there is a tag, runs of white space, wide and non-breaking spaces included, shrink to one space.
// A "<" opens a tag if a ">" follows anywhere: "a < b and <i>c</i>" loses everything up to the
// first ">" and gives "a c", while "1 < 2 forever" stays whole. Style and script contents go only
// when the element is closed, in whatever letter case.
TEST(StripHtmlTest, FlattensToOneLine) {
  struct Case {
    std::string in, expect;
  } cases[] = {
      {"", ""},
      {"  plain  text\n\n with  inner   runs \t", "plain  text\n\n with  inner   runs"},
      {"<html><head><STYLE type=\"text/css\">\nbody { color: red; }\n</Style><script>\nvar a = '<b>';\n</SCRIPT>"
       "</head><body><h1>502 Bad Gateway</h1>\n<hr><center>nginx</center></body></html>",
       "502 Bad Gateway nginx"},
      {"<p\nclass=\"x\">spans\nlines</p>", "spans lines"},
      {"a&nbsp;b", "a&nbsp;b"},
      {"<br>a&nbsp;b&NBSP;c&amp;d", "a b&NBSP;c&amp;d"},
      {"a < b and <i>c</i>", "a c"},
      {"1 < 2 forever", "1 < 2 forever"},
      {"<b>x</b>\u3000\u3000y\u00a0\u00a0z", "x y z"},
      {"<style>never closed <b>bold</b>", "never closed bold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_html(c.in), c.expect);
  }
}

// Clears both credit variables first, so settings in the developer's own environment can neither
// change a result nor send a report elsewhere.
class CreditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HARNEL_CREDITS_TOKEN", nullptr);
    env.set("HARNEL_CREDITS_ENDPOINT", nullptr);
  }
  ScopedEnv env;
  LoopbackServer server;
};

TEST_F(CreditsTest, ReportsThroughEnvironmentSettings) {
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":1}", "application/json"); });
  env.set("HARNEL_CREDITS_TOKEN", "tok-123");
  // The two added slashes must be trimmed, or the recorded path would not be exactly
  // /api/user/use-credits.
  env.set("HARNEL_CREDITS_ENDPOINT", (server.url() + "//").c_str());
  ::testing::internal::CaptureStderr();
  report_credits_usage(ModelConfig{}, 42);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/user/use-credits");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].body, "{\"tokens\":42}");
}

TEST_F(CreditsTest, ModelSettingsComeFirst) {
  env.set("HARNEL_CREDITS_TOKEN", "env-token");
  // Nothing is expected to answer at this address, so a report that used it would not reach the
  // server below.
  env.set("HARNEL_CREDITS_ENDPOINT", "http://127.0.0.1:1");
  ModelConfig m;
  m.credits_token = "model-token";
  m.credits_endpoint = server.url() + "/";
  report_credits_usage(m, 7);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer model-token");
  EXPECT_EQ(server.requests()[0].path, "/api/user/use-credits");
}

// Rows with a usable endpoint point at the real test server, so a report sent by mistake would be
// recorded. An endpoint of slashes alone is trimmed to nothing and counts as missing.
TEST_F(CreditsTest, NothingHappensWithoutCountTokenOrEndpoint) {
  struct Case {
    std::string name;
    long long tokens;
    std::string token, endpoint;
  } cases[] = {
      {"zero count", 0, "t", server.url()},
      {"negative count", -5, "t", server.url()},
      {"no token", 10, "", server.url()},
      {"no endpoint", 10, "t", ""},
      {"endpoint of slashes", 10, "t", "///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelConfig m;
    m.credits_token = c.token;
    m.credits_endpoint = c.endpoint;
    ::testing::internal::CaptureStderr();
    report_credits_usage(m, c.tokens);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The token could reach the message through the server's answer or through the endpoint in an
// error text, and the rows cover both ways. Reporting is a side matter, so a failure shows as a
// line on stderr and not as an exception.
TEST_F(CreditsTest, FailureIsOneStderrLineWithoutTheToken) {
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("secret-token-xyz", "text/plain");  // even an echoing server must not leak it
  });
  const std::string prefix = "[credits] use-credits report failed: ";
  struct Case {
    std::string name, endpoint;
  } cases[] = {
      {"error status", server.url()},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port())},
      {"unparsable endpoint", "http://[::1"},
      {"endpoint with the token in it", "http://secret-token-xyz.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelConfig m;
    m.credits_token = "secret-token-xyz";
    m.credits_endpoint = c.endpoint;
    ::testing::internal::CaptureStderr();
    report_credits_usage(m, 3, 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    // The prefix and the line break alone would give exactly size + 1, so the line must also name
    // a reason.
    EXPECT_GT(err.size(), prefix.size() + 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find("secret-token-xyz"), std::string::npos) << err;
  }
  // The rows share this server but only the first one points at it, so a single request means a
  // single attempt.
  EXPECT_EQ(server.requests().size(), 1u);  // no retry
}

}  // namespace
