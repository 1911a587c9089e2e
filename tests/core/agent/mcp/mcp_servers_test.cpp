// The server set against a scripted fake (for faults) and against real servers
// written by others, installed by scripts/install-mcp-servers.
#include "core/agent/mcp/servers.h"

#include "core/base/text.h"
#include "core/platform/child.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace quindle::mcp;
using quindle::json;
using quindle::StopSignal;
using quindle::testing::LoopbackServer;
using quindle::testing::ScratchDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFake = QUINDLE_BINARY_DIR "/mcp_fake_server";

// QUINDLE_MCP_CACHE is used as it stands when set; otherwise the folder is .cache/quindle-mcp
// under HOME. Without HOME the path starts at /nonexistent, so the existence check in
// REQUIRE_NPM_SERVER is meant to fail and the test is skipped.
std::filesystem::path npm_cache() {
  if (const char* dir = std::getenv("QUINDLE_MCP_CACHE")) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/nonexistent") / ".cache" / "quindle-mcp";
}

std::filesystem::path npm_server(const std::string& package) {
  return npm_cache() / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
}

// Use it directly in a test body: GTEST_SKIP returns from the function it stands in, so inside a
// helper the test would go on. The package must be a string literal, because the message joins it
// to its neighbours at compile time.
#define REQUIRE_NPM_SERVER(package)                                                            \
  if (!std::filesystem::exists(npm_server(package)))                                           \
  GTEST_SKIP() << "@modelcontextprotocol/" package " is not installed (scripts/install-mcp-servers)"

// Without a command this runs the fake, whose first argument picks its behaviour, for example
// "previous" or "hang-on-call". The real servers pass "node" as the command and their script as
// the first argument.
ServerConfig stdio_server(const std::string& name, std::vector<std::string> args, std::string command = kFake) {
  ServerConfig server;
  server.name = name;
  server.command = std::move(command);
  server.args = std::move(args);
  return server;
}

// Owns a scratch directory and a server set that uses it as base_dir. dir is declared first and so
// destroyed last: the servers are gone before the folder with their logs is. The constructor
// configures but starts nothing; tests call start_all themselves, since many check the messages it
// returns.
struct Fixture {
  ScratchDir dir;
  std::unique_ptr<Servers> servers;

  explicit Fixture(std::vector<ServerConfig> configs, std::chrono::milliseconds start_limit = 10s) {
    Servers::Options options;
    options.base_dir = dir.path();
    options.start_limit = start_limit;
    options.close_grace = 500ms;
    servers = std::make_unique<Servers>(options);
    Config config;
    config.servers = std::move(configs);
    servers->configure(std::move(config));
  }

  // Looks the tool up by its exposed name, such as "old__echo". ASSERT cannot be used in a
  // function that returns a value, so a missing tool is recorded as a failure and an empty
  // ExposedTool is returned in its place.
  ExposedTool tool(const std::string& exposed) {
    auto found = servers->find_tool(exposed);
    EXPECT_TRUE(found) << exposed;
    return found ? *found : ExposedTool{};
  }

  CallOutcome call(const std::string& exposed, const json& args, const CallOptions& options = {}) {
    return servers->call(tool(exposed), args, options);
  }
};

std::vector<std::string> names(const std::vector<ExposedTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// A missing file reads as "", which the wait for http.log further down relies on: it may look
// before the log exists.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the scripted fake --------------------------------------------------------

TEST(McpServers, BothRevisionsOpenListEveryPageAndCall) {
  Fixture f({stdio_server("old", {"previous"}), stdio_server("new", {"current"})});
  EXPECT_TRUE(f.servers->start_all().empty());
  // Exposed names are the server's name, two underscores and the tool's name. The list follows the
  // configured order, so "old" comes before "new".
  EXPECT_EQ(names(f.servers->tools()), (std::vector<std::string>{"old__echo", "old__slow", "new__echo"}));
  const auto status = f.servers->status();
  EXPECT_EQ(status[0].revision, "2025-11-25");
  EXPECT_EQ(status[1].revision, "2026-07-28");  // the fake refuses any request without the _meta
  for (const char* name : {"old__echo", "new__echo"}) {
    const auto outcome = f.call(name, {{"text", "hi there"}});
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::ok) << outcome.result.text;
    EXPECT_EQ(outcome.result.text, "hi there");
  }
  // What the fake writes about its own start ends up in a log named after the server, under
  // base_dir.
  EXPECT_NE(slurp(f.dir / "logs" / "mcp-old.log").find("fake server started in mode previous"), std::string::npos);
}

TEST(McpServers, ProgressExtendsTheTimeLimitAndReachesTheCaller) {
  auto server = stdio_server("f", {"previous"});
  // Shorter than the one-second call below, which can therefore end well only if progress reports
  // push the limit back.
  server.timeout_s = 0.4;
  Fixture f({server});
  f.servers->start_all();
  std::vector<std::string> progress;
  // The callback may run on a thread other than the test's, so both the writes and the final reads
  // take this lock.
  std::mutex mutex;
  CallOptions options;
  options.on_progress = [&](const std::string& p) {
    std::lock_guard lock(mutex);
    progress.push_back(p);
  };
  const auto outcome = f.call("f__slow", {{"seconds", 1.0}}, options);
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::ok) << outcome.result.text;
  std::lock_guard lock(mutex);
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.front(), "1/10");
  EXPECT_EQ(progress.back(), "10/10");
}

TEST(McpServers, FaultsEndWithAClearTextWithinTheirLimitAndTheProgramGoesOn) {
  struct Case {
    const char* mode;
    // Reached in the first case alone, where it is the thing tested. In the others it is set high,
    // so that the fault itself must end the call.
    double timeout_s;
    CallOutcome::Kind kind;
    const char* text;
  } cases[] = {
      {"hang-on-call", 0.5, CallOutcome::Kind::timed_out,
       "ERR: the tool server \"f\" gave no answer within 0.5 s; the call was cancelled"},
      {"exit-on-call", 20, CallOutcome::Kind::failed, "ERR: the tool server \"f\" failed: the server has exited"},
      {"huge-line", 20, CallOutcome::Kind::failed,
       "ERR: the tool server \"f\" failed: the server sent a message larger than 16 MiB; it was dropped"},
      {"noise", 20, CallOutcome::Kind::ok, "x"},
      {"deep-answer", 60, CallOutcome::Kind::failed,
       "ERR: the tool server \"f\" failed: the server sent a message nested deeper than 256 levels; it was dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto server = stdio_server("f", {c.mode});
    server.timeout_s = c.timeout_s;
    // The second server is there to show that one server's fault leaves its neighbour working.
    Fixture f({server, stdio_server("other", {"previous"})});
    EXPECT_TRUE(f.servers->start_all().empty());
    const auto started = Clock::now();
    const auto outcome = f.call("f__echo", {{"text", "x"}});
    // Each ends by its own fault, well before its (generous) time limit.
    EXPECT_LT(Clock::now() - started, c.kind == CallOutcome::Kind::timed_out ? 3s : 15s);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.result.text, c.text);
    EXPECT_EQ(f.call("other__echo", {{"text", "still here"}}).result.text, "still here");
  }
}

TEST(McpServers, AServerThatNeverAnswersTheHandshakeIsReportedOnceAndLeftOut) {
  // One server that starts but stays silent, one that works, and one whose program does not exist.
  // The messages come in this order, and the healthy server must not be held back by the other
  // two.
  Fixture f({stdio_server("mute", {"silent"}), stdio_server("ok", {"previous"}),
             stdio_server("missing", {}, "no-such-mcp-server")},
            1500ms);
  const auto started = Clock::now();
  const auto messages = f.servers->start_all();
  EXPECT_LT(Clock::now() - started, 4s);  // in parallel, each within its limit
  ASSERT_EQ(messages.size(), 2u);
  // The figure is the server's own limit, not what the last step of its start had left.
  EXPECT_EQ(messages[0], "tool server \"mute\" did not start: no answer to the handshake within 1.5 s; its tools are not available");
  EXPECT_EQ(messages[1],
            "tool server \"missing\" did not start: cannot run no-such-mcp-server: program not found; "
            "its tools are not available");
  EXPECT_EQ(names(f.servers->tools()), (std::vector<std::string>{"ok__echo", "ok__slow"}));
  EXPECT_TRUE(f.servers->start_all().empty());  // reported once
}

// Many servers start a few at a time, each within a limit of its own.
TEST(McpServers, TwoHundredServersEachStartWithinTheirOwnLimit) {
  std::vector<ServerConfig> configs;
  // Each server is a process that is slow to start. If the limit counted from the beginning of
  // start_all, those waiting for their turn would use it up before they ran.
  for (int i = 0; i < 200; ++i) configs.push_back(stdio_server("s" + std::to_string(i), {"slow-start"}));
  Fixture f(std::move(configs), 3s);
  const auto messages = f.servers->start_all();
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(messages.empty()) << messages.size() << " did not start, e.g. " << messages.front();
  // Two tools from each of the 200 servers.
  EXPECT_EQ(f.servers->tools().size(), 400u);
  f.servers->shutdown();
}

TEST(McpServers, AnExitedServerIsStartedAgainAFewTimesThenReported) {
  Fixture f({stdio_server("f", {"exit-on-call"})});
  f.servers->start_all();
  // Looked up once and kept, so the same ExposedTool is used across the restarts.
  const auto tool = f.tool("f__echo");
  // Each of these calls makes the server exit: the first run and three restarts give four exits.
  // The fifth call, after the loop, gets the refusal without another start.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.servers->call(tool, {{"text", "x"}}, {}).result.text,
              "ERR: the tool server \"f\" failed: the server has exited");
  }
  EXPECT_EQ(f.servers->call(tool, {{"text", "x"}}, {}).result.text,
            "ERR: the tool server \"f\" exited 4 times and is not started again in this run");
}

TEST(McpServers, ServerRequestsAreAnsweredAndAChangedToolListIsReadAgain) {
  Fixture f({stdio_server("f", {"asks"})});
  f.servers->start_all();
  // The fake returns, as its result, what it was told in reply to its own requests: an empty
  // object for ping, and JSON-RPC's "method not found" code for sampling, which is not offered.
  EXPECT_EQ(f.call("f__echo", json::object()).result.text, "ping:{} sampling:-32601");
  // The change notice travels beside the result, so it may be read a moment later.
  const std::vector<std::string> changed = {"f__echo", "f__slow", "f__added"};
  // Polls until the new list is there, for at most five seconds. The check after the loop then
  // shows the actual names if it never came.
  const auto deadline = Clock::now() + 5s;
  while (names(f.servers->tools()) != changed && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(names(f.servers->tools()), changed);
}

TEST(McpServers, ALargeResultIsBoundedForTheModel) {
  Fixture f({stdio_server("f", {"big-result", "300000"})});
  f.servers->start_all();
  const auto outcome = f.call("f__echo", json::object());
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::ok);
  // The result is exactly as long as the limit, so the note about the full size is counted within
  // it and not added on top.
  EXPECT_EQ(quindle::text::length(outcome.result.text), kDefaultResultLimit);
  EXPECT_NE(outcome.result.text.find("300000 characters in all"), std::string::npos);
}

TEST(McpServers, StopEndsTheWaitPromptlyAndTheServerStaysUsable) {
  Fixture f({stdio_server("f", {"previous"})});
  f.servers->start_all();
  StopSignal stop;
  CallOptions options;
  options.stop = &stop;
  // The main thread is blocked inside call, so the stop has to come from another thread. It is
  // joined below before stop goes out of scope.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.set();
  });
  const auto started = Clock::now();
  const auto outcome = f.call("f__slow", {{"seconds", 3.0}}, options);
  const auto waited = Clock::now() - started;
  stopper.join();
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::cancelled);
  // 300 ms pass before the stop is set, which leaves 500 ms for call to notice it. The tool itself
  // would have run for 3 s.
  EXPECT_LT(waited, 800ms);
}

TEST(McpServers, GrantsAndTrustDecideWhoIsAsked) {
  auto trusted = stdio_server("t", {"previous"});
  // Covers all tools of this server, while allowed_tools below covers just the names listed.
  trusted.approve_always = true;
  auto partly = stdio_server("p", {"previous"});
  partly.allowed_tools = {"echo"};
  Fixture f({trusted, partly});
  f.servers->start_all();
  Grants grants;
  EXPECT_FALSE(f.servers->consent_needed(f.tool("t__slow"), grants));
  EXPECT_FALSE(f.servers->consent_needed(f.tool("p__echo"), grants));
  EXPECT_TRUE(f.servers->consent_needed(f.tool("p__slow"), grants));
  // Takes the server's and the tool's plain names, whereas revoke takes the exposed name "p__slow"
  // and returns how many grants it removed.
  grants.grant("p", "slow");
  EXPECT_FALSE(f.servers->consent_needed(f.tool("p__slow"), grants));
  EXPECT_EQ(grants.revoke("p__slow"), 1u);
  EXPECT_TRUE(f.servers->consent_needed(f.tool("p__slow"), grants));
}

// ---- HTTP faults --------------------------------------------------------------

TEST(McpServers, HttpAnswersThatAreNotMcpAreNamedAndNoSecretShows) {
  struct Case {
    int status;
    const char* type;
    const char* body;
    const char* message;
  } cases[] = {
      {200, "text/html", "<html>login</html>", "the server answered with text/html, not MCP (HTTP 200 OK)"},
      {401, "application/json", "{}", "the server answered HTTP 401 Unauthorized: it refused the credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer http;
    http.on([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.type);
    });
    ServerConfig server;
    server.name = "web";
    server.url = http.url() + "/mcp";
    server.headers = {{"Authorization", "Bearer ${secret:TOKEN}"}};
    // The server set is built by hand here, because Fixture offers no way to pass a secret lookup.
    ScratchDir dir;
    Servers::Options options;
    options.base_dir = dir.path();
    options.start_limit = 3s;
    // Gives the same value for any name, so the placeholder in the header is filled in whatever it
    // is called.
    options.secrets = [](const std::string&) -> std::optional<std::string> { return "hunter2"; };
    Servers servers(options);
    Config config;
    config.servers = {server};
    servers.configure(config);
    const auto messages = servers.start_all();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
    // The 401 case is the telling one: the message speaks of the credentials but must not quote
    // them.
    EXPECT_EQ(messages[0].find("hunter2"), std::string::npos);
    const auto requests = http.requests();
    ASSERT_FALSE(requests.empty());
    // Shows that the secret really was sent. Without this, its absence from the message would
    // prove nothing.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer hunter2");
  }
}

// A small Streamable HTTP server: JSON answers, except tools/call, which answers as an
// event stream with a progress event first. `expire` makes the next request on the
// current session get 404, as after a server restart.
struct HttpMcp {
  LoopbackServer http;
  // Counts the sessions opened; the current one is "s" plus this number. Both members are atomic
  // because the handler runs on the server's threads while the test reads and sets them.
  std::atomic<int> sessions{0};
  std::atomic<bool> expire{false};

  HttpMcp() {
    http.on([this](const httplib::Request& req, httplib::Response& res) {
      // The third argument turns exceptions off. A body that is empty or not JSON gives a value
      // that is not an object, so method becomes "" and the request is refused below.
      const json message = json::parse(req.body, nullptr, false);
      const std::string method = message.is_object() ? message.value("method", "") : "";
      const std::string current = "s" + std::to_string(sessions.load());
      if (method == "initialize") {
        // Increments first, so the first session is s1. From then on a request that still carries
        // an earlier id counts as stale.
        res.set_header("Mcp-Session-Id", "s" + std::to_string(++sessions));
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                             {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}}}
                            .dump(),
                        "application/json");
        return;
      }
      // The order matters: exchange runs only if the session id matches, so a request with a wrong
      // id does not use up the expiry. exchange also resets the flag, so exactly one request is
      // hit.
      if (req.get_header_value("Mcp-Session-Id") != current || expire.exchange(false)) {
        // A request with no session id gets 400, as any does before initialize. One with an id
        // that is no longer valid gets 404, which in Streamable HTTP tells the client to open a
        // new session.
        res.status = method.empty() || req.get_header_value("Mcp-Session-Id").empty() ? 400 : 404;
        return;
      }
      // A message without an id is a notification: it is accepted with 202 and gets no JSON-RPC
      // answer.
      if (!message.contains("id")) {
        res.status = 202;
        return;
      }
      if (method == "tools/list") {
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                             {"result", {{"tools", {{{"name", "hello"}, {"inputSchema", {{"type", "object"}}}}}}}}}
                            .dump(),
                        "application/json");
        return;
      }
      // Whatever reaches this point is treated as tools/call. The token from the request is sent
      // back in the notice, as that is how a client matches progress to its call.
      const json token = message["params"]["_meta"].value("progressToken", json());
      std::string stream = "event: message\ndata: " +
                           json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                                {"params", {{"progressToken", token}, {"progress", 1}, {"total", 2}}}}
                               .dump() +
                           "\n\n";
      // The id field before the data checks that the reader copes with event fields other than
      // event and data. The text names the session, so a test can tell which one answered.
      stream += "id: 7\ndata: " +
                json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                     {"result", {{"content", {{{"type", "text"}, {"text", "hello from " + current}}}}}}}
                    .dump() +
                "\n\n";
      res.set_content(stream, "text/event-stream");
    });
  }
};

TEST(McpServers, HttpEventStreamsAndAnExpiredSessionOpenedAgainOnce) {
  HttpMcp server;
  ServerConfig config;
  config.name = "h";
  config.url = server.http.url() + "/mcp";
  Fixture f({config});
  ASSERT_TRUE(f.servers->start_all().empty());
  EXPECT_EQ(f.servers->status()[0].revision, "2025-11-25");
  std::vector<std::string> progress;
  CallOptions options;
  options.on_progress = [&progress](const std::string& p) { progress.push_back(p); };
  EXPECT_EQ(f.call("h__hello", json::object(), options).result.text, "hello from s1");
  // The progress event says 1 of a total of 2, which reaches the caller as "1/2".
  EXPECT_EQ(progress, std::vector<std::string>{"1/2"});

  // The next request on s1 gets 404. The client is expected to initialize again, receive s2 and
  // repeat the call by itself, so the caller sees a normal result.
  server.expire = true;
  EXPECT_EQ(f.call("h__hello", json::object()).result.text, "hello from s2");
  // One session from the start and one after the expiry; a higher count would mean that the client
  // reopened more than once.
  EXPECT_EQ(server.sessions.load(), 2);
  // The first probe went out with the current revision's header, later requests with the agreed one.
  const auto requests = server.http.requests();
  EXPECT_EQ(requests.front().header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(requests.back().header("MCP-Protocol-Version"), "2025-11-25");
  // Both types are needed, since this server answers some requests with plain JSON and others with
  // an event stream.
  EXPECT_EQ(requests.back().header("Accept"), "application/json, text/event-stream");
}

// A server that speaks only the older HTTP+SSE transport: a POST to /sse is refused
// with `refusal`; a GET of /sse opens the event stream whose first event names
// `endpoint` (a leading "@" stands for the server's own address); every message
// POSTed there is answered on that stream.
struct OldSseMcp {
  LoopbackServer http;
  // Guards outbox and done, which are used by the threads serving the POSTs, the thread serving
  // the stream, and the destructor.
  std::mutex mutex;
  std::condition_variable wake;
  // Events waiting to be sent. The handler of a POST adds them through push, and the open GET
  // takes them out in order.
  std::deque<std::string> outbox;
  bool done = false;

  OldSseMcp(int refusal, std::string endpoint) {
    http.on([this, refusal, endpoint](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/sse" && req.method == "POST") {
        res.status = refusal;
        res.set_content("Cannot POST /sse", "text/plain");
      } else if (req.path == "/sse") {
        // "@/messages" becomes a full URL on this server; other values are sent as given. The port
        // is known only at run time, so a test case cannot spell it out.
        const std::string named = endpoint.starts_with("@") ? http.url() + endpoint.substr(1) : endpoint;
        // Queued before the stream is set up, so the endpoint is the first event the client reads.
        push("event: endpoint\ndata: " + named + "\n\n");
        // httplib calls this again and again while it returns true, so the response stays open;
        // false ends the stream.
        res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex);
          // The wait is bounded so that control returns to httplib regularly even when there is
          // nothing to send.
          wake.wait_for(lock, 100ms, [this] { return done || !outbox.empty(); });
          if (done) return false;
          for (; !outbox.empty(); outbox.pop_front()) {
            // A failed write means that the client is gone. An event is removed from the queue
            // only after it was written.
            if (!sink.write(outbox.front().data(), outbox.front().size())) return false;
          }
          return true;
        });
      } else {
        // The POST itself gets just a 202 with no body; the reply travels on the GET stream that
        // is already open.
        answer(json::parse(req.body, nullptr, false));
        res.status = 202;
      }
    });
  }
  ~OldSseMcp() {
    std::lock_guard lock(mutex);
    done = true;
  }

  void push(std::string event) {
    std::lock_guard lock(mutex);
    outbox.push_back(std::move(event));
    wake.notify_all();
  }

  void answer(const json& message) {
    // Notifications carry no id and so get no reply; a body that is not a JSON object is dropped
    // as well.
    if (!message.is_object() || !message.contains("id")) return;
    const std::string method = message.value("method", "");
    // The id is copied from the request. It is all the client has to match a reply, since replies
    // do not arrive on the connection that asked.
    json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2024-11-05"}, {"capabilities", {{"tools", json::object()}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
    } else if (method == "tools/call") {
      reply["result"] = {{"content", {{{"type", "text"}, {"text", message["params"]["arguments"].value("text", "")}}}}};
    } else {
      // The code is JSON-RPC's "method not found", so a method unknown to this server still gets
      // an answer and the client need not wait for its time limit.
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    push("event: message\ndata: " + reply.dump() + "\n\n");
  }
};

TEST(McpServers, AServerOfTheOlderHttpSseTransportIsReachedThroughItsEndpoint) {
  struct Case {
    // Three different statuses, each of which must lead the client to try the older transport.
    int refusal;
    // The ways to name the endpoint: a path from the root, a path relative to /sse, a full URL on
    // the same server, and one on another port, which counts as another origin and must be
    // refused.
    std::string endpoint;
    std::string problem;   // "" when it works
  } cases[] = {
      {405, "/messages?sessionId=a1", ""},
      {404, "messages?sessionId=a1", ""},
      {400, "@/messages?sessionId=a1", ""},
      {405, "http://127.0.0.1:1/messages", "is not on the server's own origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    OldSseMcp old(c.refusal, c.endpoint);
    ServerConfig config;
    config.name = "old";
    config.url = old.http.url() + "/sse";
    config.headers = {{"X-Key", "k"}};
    Fixture f({config});
    const auto messages = f.servers->start_all();
    if (!c.problem.empty()) {
      ASSERT_EQ(messages.size(), 1u);
      // The message has to carry both facts: the status that refused the POST, and why the older
      // transport did not work either.
      EXPECT_NE(messages[0].find("HTTP 405"), std::string::npos) << messages[0];
      EXPECT_NE(messages[0].find(c.problem), std::string::npos) << messages[0];
      continue;
    }
    ASSERT_TRUE(messages.empty()) << messages[0];
    EXPECT_EQ(f.servers->status()[0].revision, "2024-11-05");
    const auto outcome = f.call("old__echo", {{"text", "over the old stream"}});
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::ok) << outcome.result.text;
    EXPECT_EQ(outcome.result.text, "over the old stream");
    const auto requests = old.http.requests();
    // The refused POST, the GET that opens the stream, and at least one message sent to the
    // endpoint.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /sse");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /sse");
    EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
    for (std::size_t i = 2; i < requests.size(); ++i) {
      // path leaves out the query, so the three ways of naming the endpoint all come down to
      // /messages.
      EXPECT_EQ(requests[i].method + " " + requests[i].path, "POST /messages");
      // The configured headers must also go to the endpoint the server named, not just to the
      // configured URL.
      EXPECT_EQ(requests[i].header("X-Key"), "k");
    }
  }
}

// ---- real servers written by others --------------------------------------------

ServerConfig everything_stdio() {
  // The script's own argument selects its transport; the HTTP test starts the same script with
  // "streamableHttp".
  return stdio_server("everything", {npm_server("server-everything").string(), "stdio"}, "node");
}

// server-everything's long-running operation, on any transport: its progress arrives,
// Stop cancels a long run within its bound, and the server answers again afterwards.
void expect_progress_then_cancel(Fixture& f, const std::string& server, int steps) {
  SCOPED_TRACE(server);
  const std::string operation = server + "__trigger-long-running-operation";
  std::atomic<int> progress{0};
  CallOptions options;
  options.on_progress = [&progress](const std::string&) { ++progress; };
  // A run of one second, with one progress report for each step.
  const auto long_run = f.call(operation, {{"duration", 1}, {"steps", steps}}, options);
  EXPECT_EQ(long_run.kind, CallOutcome::Kind::ok) << long_run.result.text;
  // Equality means that all reports were delivered by the time call returned; none may trail
  // behind the result.
  EXPECT_EQ(progress.load(), steps);

  StopSignal stop;
  // The options are used again, so the callback may go on counting during the second run. That
  // does no harm, as the count was checked above.
  options.stop = &stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.set();
  });
  const auto started = Clock::now();
  const auto cancelled = f.call(operation, {{"duration", 10}, {"steps", 10}}, options);
  stopper.join();
  EXPECT_EQ(cancelled.kind, CallOutcome::Kind::cancelled);
  // Left alone the run would take 10 s. The stop comes after 300 ms, which leaves 500 ms for the
  // cancellation.
  EXPECT_LT(Clock::now() - started, 800ms);
  EXPECT_EQ(f.call(server + "__echo", {{"message", "after"}}).result.text, "Echo: after");
}

TEST(McpNpmServers, EverythingOverStdio) {
  REQUIRE_NPM_SERVER("server-everything");
  Fixture f({everything_stdio()});
  ASSERT_TRUE(f.servers->start_all().empty());
  EXPECT_EQ(f.servers->status()[0].revision, "2025-11-25");

  EXPECT_EQ(f.call("everything__echo", {{"message", "héllo"}}).result.text, "Echo: héllo");
  EXPECT_NE(f.call("everything__get-sum", {{"a", 2}, {"b", 40}}).result.text.find("42"), std::string::npos);

  const auto image = f.call("everything__get-tiny-image", json::object());
  // The model's text gets a short placeholder with the type, while the picture itself is kept in
  // images.
  EXPECT_NE(image.result.text.find("[image image/png, "), std::string::npos) << image.result.text;
  ASSERT_EQ(image.result.images.size(), 1u);
  EXPECT_GT(image.result.images[0].bytes, 0u);

  expect_progress_then_cancel(f, "everything", 3);
}

// A port nobody uses right now: bound, read back and released.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port in it is 0, which asks the system to pick a free one.
  // getsockname then writes the chosen port back into the same structure. If either call fails the
  // function returns 0.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(McpNpmServers, EverythingOverStreamableHttp) {
  REQUIRE_NPM_SERVER("server-everything");
  ScratchDir logs;
  const int port = free_port();
  quindle::child::Options child_options;
  // The server takes its port from the PORT variable, so it must be chosen before the process
  // starts.
  child_options.extra_environment = {{"PORT", std::to_string(port)}};
  // Serves two purposes: the loop below watches it for the word "listening", and a failed start
  // prints it.
  child_options.error_log = logs / "http.log";
  std::string error;
  auto node = quindle::child::Child::start({"node", npm_server("server-everything").string(), "streamableHttp"},
                                           child_options, error);
  ASSERT_TRUE(node) << error;
  // Reads the child's output and throws it away, because a pipe that nobody empties fills up and
  // blocks the writer. The thread ends when read_line returns anything but a line.
  std::thread drain([&node] {
    std::string line;
    while (node->read_line(line, 1 << 20) == quindle::child::ReadStatus::line) {
    }
  });
  // Up to 100 looks, 100 ms apart, so about 10 s. If the word never appears the test goes on, and
  // start_all reports what is wrong.
  for (int i = 0; i < 100 && slurp(logs / "http.log").find("listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  ServerConfig server;
  server.name = "web";
  server.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  {
    // The inner scope closes the client before the server is ended. Checks from here on use
    // EXPECT: an ASSERT would return with drain still joinable, and destroying such a thread
    // terminates the program.
    Fixture f({server});
    const auto messages = f.servers->start_all();
    EXPECT_TRUE(messages.empty()) << messages[0] << slurp(logs / "http.log");
    EXPECT_EQ(f.servers->status()[0].revision, "2025-11-25");
    EXPECT_EQ(f.call("web__echo", {{"message", "over http"}}).result.text, "Echo: over http");
    EXPECT_NE(f.call("web__get-sum", {{"a", 1}, {"b", 2}}).result.text.find("3"), std::string::npos);

    expect_progress_then_cancel(f, "web", 2);
  }
  // Must come before the join, because drain keeps reading for as long as the child's output is
  // open.
  node->end(500ms);
  drain.join();
}

TEST(McpNpmServers, FilesystemReadsAndListsATemporaryFolder) {
  REQUIRE_NPM_SERVER("server-filesystem");
  ScratchDir folder;
  folder.write("notes.txt", "alpha\nbeta\n");
  folder.write("sub/inner.txt", "x");
  // The last argument is the folder that the server may read; anything outside it is refused, as
  // the end of the test shows.
  Fixture f({stdio_server("fs", {npm_server("server-filesystem").string(), folder.path().string()}, "node")});
  ASSERT_TRUE(f.servers->start_all().empty());
  const auto listing = f.call("fs__list_directory", {{"path", folder.path().string()}});
  EXPECT_EQ(listing.kind, CallOutcome::Kind::ok) << listing.result.text;
  EXPECT_NE(listing.result.text.find("[FILE] notes.txt"), std::string::npos) << listing.result.text;
  EXPECT_NE(listing.result.text.find("[DIR] sub"), std::string::npos);
  EXPECT_EQ(f.call("fs__read_text_file", {{"path", (folder / "notes.txt").string()}}).result.text, "alpha\nbeta\n");
  const auto outside = f.call("fs__read_text_file", {{"path", "/etc/hostname"}});
  // Not failed: the server is healthy and did answer, but its answer says that the tool could not
  // do the work.
  EXPECT_EQ(outside.kind, CallOutcome::Kind::tool_error);
  // rfind with position 0 can match only at the start of the text, so this checks the prefix and
  // leaves the server's own wording open.
  EXPECT_EQ(outside.result.text.rfind("ERR: the tool reported a failure: ", 0), 0u) << outside.result.text;
}

}  // namespace
