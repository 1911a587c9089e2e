/*
 * Exercises the HTTP client against small servers on the local machine: whole exchanges through
 * fetch, and streamed answers through open, read_line and read_all. LoopbackServer parses requests
 * and answers through httplib, while RawServer hands over the request text and sends exact bytes,
 * for cases where the wire format matters. The scripted answers made of send, pause, hang and drop
 * steps control how the body arrives. An answer with an error status still carries a response to
 * read, whereas a failed exchange has just an error text. Once a response has failed or been
 * closed, later reads fail too.
 */
#include "core/platform/http.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace quindle;
using namespace quindle::testing;
using namespace std::chrono_literals;

// Reads until the status is something other than a line. That final status goes to the optional
// pointer, since the lines alone cannot tell a complete body from one that broke off.
std::vector<std::string> all_lines(http::Response& response, http::ReadStatus* last = nullptr) {
  std::vector<std::string> lines;
  std::string line;
  http::ReadStatus status;
  while ((status = response.read_line(line)) == http::ReadStatus::line) lines.push_back(line);
  if (last) *last = status;
  return lines;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(HttpTest, PostSendsMethodHeadersAndBodyAndReadsAnswer) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); });

  const std::string body = std::string("{\"x\":\"\xE4\xB8\xAD\"}") + std::string(5000, 'a');
  // The fields are method, address, headers, body and a time limit in seconds.
  const http::FetchResult result = http::fetch(
      {"POST", server.url() + "/api/thing?q=1", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, body, 5});

  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.reason, "OK");
  EXPECT_EQ(result.body, "{\"ok\":true}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The query "?q=1" is not part of the path that the server records.
  EXPECT_EQ(requests[0].path, "/api/thing");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // A client may announce a larger body with an Expect header and wait for the server's go-ahead.
  // This one must send its 5000-odd bytes without asking.
  EXPECT_FALSE(requests[0].has_header("Expect"));
}

TEST(HttpTest, HeaderValuesGoOutOnOneLine) {
  std::string seen;
  // The request is kept as raw text because a parsed one would no longer show how the header lines
  // were laid out.
  RawServer server([&](int fd, const std::string& request) {
    seen = request;
    RawServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  const http::FetchResult result =
      http::fetch({"GET", server.url(), {{"X-Empty", ""}, {"X-Bad", "a\r\nInjected: 1"}}, "", 5});
  ASSERT_TRUE(result.ok()) << result.error;
  // A header with an empty value is still sent, not dropped.
  EXPECT_NE(seen.find("\r\nX-Empty:"), std::string::npos) << seen;
  // CR and LF each turn into one space, which gives the two spaces after the "a". Passed on
  // unchanged, they would end the header line and make the rest of the value a header of its own.
  EXPECT_NE(seen.find("\r\nX-Bad: a  Injected: 1\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r\nInjected:"), std::string::npos) << seen;
}

TEST(HttpTest, GetSendsNoBody) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  const http::FetchResult result = http::fetch({"GET", server.url() + "/status", {{"Authorization", "Bearer t"}}, "", 5});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.body, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t");
}

TEST(HttpTest, ErrorStatusesKeepStatusReasonAndBody) {
  struct Case {
    int status;
    std::string reason;
  } cases[] = {{400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"}, {500, "Internal Server Error"},
               {503, "Service Unavailable"}};
  LoopbackServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The handler is replaced in each round while the server stays the same. It refers to the
    // current case, which lives until the round's answer has been read.
    server.on([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content("<p>nope</p>", "text/html");
    });
    http::OpenResult opened = http::open({"POST", server.url() + "/x", {}, "{}", 5});
    // An error status is an outcome of its own: unlike a failed exchange it comes with a response,
    // whose body can be read to its end as usual.
    ASSERT_EQ(opened.outcome, http::Outcome::http_error);
    ASSERT_TRUE(opened.response);
    EXPECT_EQ(opened.response->status(), c.status);
    EXPECT_EQ(opened.response->reason(), c.reason);
    std::string body;
    EXPECT_EQ(opened.response->read_all(body), http::ReadStatus::end);
    EXPECT_EQ(body, "<p>nope</p>");
  }
}

TEST(HttpTest, ReasonPhraseIsTakenAsReceived) {
  struct Case {
    std::string status_line;
    int status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 500 Kaputt \xE2\x9A\xA0 gone", 500, "Kaputt \xE2\x9A\xA0 gone"},
      {"HTTP/1.1 500 ", 500, ""},
      {"HTTP/1.1 502", 502, ""},
      {"HTTP/1.0 418 I'm a teapot", 418, "I'm a teapot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    // The raw server sends the status line exactly as written in the table, including the forms
    // with no reason phrase and with no space after the code. Both of those must give an empty
    // reason and not a made-up standard one.
    RawServer server([&](int fd, const std::string&) {
      RawServer::send_all(fd, c.status_line + "\r\nContent-Length: 4\r\n\r\nbody");
    });
    // This goes through fetch, so status, reason and body must also be filled in when the outcome
    // is an error status.
    const http::FetchResult result = http::fetch({"GET", server.url() + "/", {}, "", 5});
    EXPECT_EQ(result.outcome, http::Outcome::http_error) << result.error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.body, "body");
  }
}

TEST(HttpTest, OtherFailuresCarryADescription) {
  RawServer garbage([](int fd, const std::string&) { RawServer::send_all(fd, "\x01\x02 not http at all\r\n\r\n"); });
  // This server returns without sending a byte, so the client sees a connection that ends before
  // any status line.
  RawServer empty([](int, const std::string&) {});
  struct Case {
    std::string name;
    std::string url;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"},
      {"malformed address", "http://[::1/x"},
      {"empty address", ""},
      {"unsupported scheme", "file:///etc/passwd"},
      {"unresolvable name", "http://no-such-host.invalid/"},
      {"garbage answer", garbage.url()},
      {"empty answer", empty.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::OpenResult opened = http::open({"POST", c.url, {}, "{}", 5});
    EXPECT_EQ(opened.outcome, http::Outcome::failed);
    // A null response is the mark of a failed exchange, so callers have to look at the outcome
    // before they use the pointer.
    EXPECT_FALSE(opened.response);
    EXPECT_FALSE(opened.error.empty());
  }
}

TEST(HttpTest, LinesSurviveAnySplitIntoChunks) {
  // A line split across chunks, a multi-byte character split across chunks, every
  // line end (LF, CRLF, CRLF split between chunks, a lone CR) and a last line
  // without one.
  LoopbackServer server;
  // The chunk "x\r\ny\r" ends in a CR and the next one starts with LF. Together they are one line
  // end, so no empty line may appear between "y" and "z". In "w\r\r\n" the first CR ends "w" by
  // itself and the CR LF after it ends an empty line. The three bytes of one character come in
  // three chunks and must be joined before the line is handed out.
  server.on([&](const httplib::Request&, httplib::Response& res) {
    play(server, res,
         {send("data: a"), send("b\ndata: \xE4"), send("\xB8"), send("\xAD\n\n"), send("x\r\ny\r"), send("\nz\rw\r\r\n"),
          send("tail")});
  });
  http::OpenResult opened = http::open({"POST", server.url(), {}, "", 5});
  ASSERT_TRUE(opened.ok()) << opened.error;
  http::ReadStatus last{};
  EXPECT_EQ(all_lines(*opened.response, &last),
            (std::vector<std::string>{"data: ab", "data: \xE4\xB8\xAD", "", "x", "y", "z", "w", "", "tail"}));
  // The unfinished "tail" counts as a line because the body ended properly, and the end is
  // reported by the read after it.
  EXPECT_EQ(last, http::ReadStatus::end);
}

TEST(HttpTest, HugeLineArrivesWhole) {
  const std::string big(10 * 1024 * 1024, 'z');
  LoopbackServer server;
  // The 10 MiB line is read with the default bound, so that bound must let it through. The second
  // line shows that nothing beyond the first line end was lost.
  server.on([&](const httplib::Request&, httplib::Response& res) { res.set_content(big + "\nnext\n", "text/plain"); });
  http::OpenResult opened = http::open({"GET", server.url(), {}, "", 10});
  ASSERT_TRUE(opened.ok()) << opened.error;
  std::string line;
  ASSERT_EQ(opened.response->read_line(line), http::ReadStatus::line);
  EXPECT_EQ(line.size(), big.size());
  ASSERT_EQ(opened.response->read_line(line), http::ReadStatus::line);
  EXPECT_EQ(line, "next");
}

TEST(HttpTest, LinesAndBodiesPastTheirBoundFail) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"line end after the bound", "abc\nabcdefgh\nx\n"},
      {"no line end at all", "abc\nabcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    // The server keeps the connection open after sending, so the failure has to come from the
    // bound and not from the end of the stream.
    server.on([&](const httplib::Request&, httplib::Response& res) { play(server, res, {send(c.body), hang()}); });
    http::OpenResult opened = http::open({"GET", server.url(), {}, "", 5});
    ASSERT_TRUE(opened.ok()) << opened.error;
    std::string line;
    ASSERT_EQ(opened.response->read_line(line, 5), http::ReadStatus::line);
    EXPECT_EQ(line, "abc");
    // "abc" fits into 5 bytes, but "abcdefgh" has 8 and fails although its line end is there. In
    // the other case no line end ever comes, so the reader must give up on length alone instead of
    // waiting for one.
    EXPECT_EQ(opened.response->read_line(line, 5), http::ReadStatus::failed);
    EXPECT_EQ(opened.response->error(), "a line of the response is longer than 5 bytes");
  }
  LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
  http::OpenResult opened = http::open({"GET", server.url(), {}, "", 5});
  ASSERT_TRUE(opened.ok()) << opened.error;
  std::string body;
  // The body has 10 bytes, one more than allowed, so this checks the bound at its edge.
  EXPECT_EQ(opened.response->read_all(body, 9), http::ReadStatus::failed);
  EXPECT_EQ(opened.response->error(), "the response body is longer than 9 bytes");
}

TEST(HttpTest, DropMidStreamFailsTheRead) {
  LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) { play(server, res, {send("one\n"), drop()}); });
  http::OpenResult opened = http::open({"GET", server.url(), {}, "", 5});
  ASSERT_TRUE(opened.ok()) << opened.error;
  http::ReadStatus last{};
  // The line that was complete before the connection dropped is still delivered. The status after
  // it must be failed and not end, or a cut-off answer would pass for a whole one.
  EXPECT_EQ(all_lines(*opened.response, &last), std::vector<std::string>{"one"});
  EXPECT_EQ(last, http::ReadStatus::failed);
  EXPECT_FALSE(opened.response->error().empty());
  // The failure sticks.
  std::string line;
  EXPECT_EQ(opened.response->read_line(line), http::ReadStatus::failed);
}

TEST(HttpTest, TimeLimitBoundsEachWaitNotTheExchange) {
  LoopbackServer server;
  // Silent before the status line.
  {
    // The handler names the server inside the server's own initialiser. That works because it runs
    // when a request arrives, by which time the object is built. It then waits for the release and
    // sends nothing.
    RawServer never([&never](int, const std::string&) { never.release().wait(); });
    const auto start = Clock::now();
    const http::OpenResult opened = http::open({"GET", never.url(), {}, "", 0.3});
    EXPECT_EQ(opened.outcome, http::Outcome::failed);
    EXPECT_NE(opened.error.find("timed out"), std::string::npos) << opened.error;
    // The limit is 0.3 seconds, and the other 1.5 leave room for a slow machine.
    EXPECT_LT(seconds_since(start), 1.8);
  }
  // Silent in the middle of the body.
  server.on([&](const httplib::Request&, httplib::Response& res) { play(server, res, {send("a\n"), hang()}); });
  {
    http::OpenResult opened = http::open({"GET", server.url(), {}, "", 0.3});
    // Opening succeeds because the headers arrive at once; the silence falls into the body, where
    // the same limit applies to a read.
    ASSERT_TRUE(opened.ok()) << opened.error;
    std::string line;
    EXPECT_EQ(opened.response->read_line(line), http::ReadStatus::line);
    EXPECT_EQ(opened.response->read_line(line), http::ReadStatus::failed);
    EXPECT_NE(opened.response->error().find("timed out"), std::string::npos);
  }
  // A trickle that lasts far longer than the limit, with short gaps, is never cut off.
  std::vector<Step> trickle;
  // Eight pauses of 100 ms add up to 0.8 seconds, more than twice the 0.35 second limit set below,
  // yet no single gap comes near it. The line end is sent last, so one read_line call has to last
  // through all of them.
  for (int i = 0; i < 8; ++i) {
    trickle.push_back(pause(100));
    trickle.push_back(send("x"));
  }
  trickle.push_back(send("\n"));
  server.on([&](const httplib::Request&, httplib::Response& res) { play(server, res, trickle); });
  {
    http::OpenResult opened = http::open({"GET", server.url(), {}, "", 0.35});
    ASSERT_TRUE(opened.ok()) << opened.error;
    std::string line;
    ASSERT_EQ(opened.response->read_line(line), http::ReadStatus::line) << opened.response->error();
    EXPECT_EQ(line, "xxxxxxxx");
  }
}

TEST(HttpTest, CloseFromAnotherThreadEndsABlockedReadAtOnce) {
  LoopbackServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) { play(server, res, {send("first\n"), hang()}); });
  // The limit of 60 seconds is far above the times checked below, so a read that ends early was
  // ended by the close and not by the limit.
  http::OpenResult opened = http::open({"GET", server.url(), {}, "", 60});
  ASSERT_TRUE(opened.ok()) << opened.error;
  std::shared_ptr<http::Response> response = opened.response;
  std::string line;
  ASSERT_EQ(response->read_line(line), http::ReadStatus::line);

  // The thread reads into a string of its own and shares just the response with this one.
  auto blocked = std::async(std::launch::async, [&] {
    std::string next;
    return response->read_line(next);
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // really blocked on silence
  const auto closed_at = Clock::now();
  ResponseHolder holder;
  // The holder is given the response and then closes it from this thread, while the other thread
  // is still inside read_line.
  holder.publish(response);
  holder.close_current();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_LT(seconds_since(closed_at), 5.0);
  EXPECT_EQ(blocked.get(), http::ReadStatus::failed);
  // The closed state stays: a new read fails at once instead of waiting on the server, which is
  // still silent.
  EXPECT_EQ(response->read_line(line), http::ReadStatus::failed);
  response->close();  // a second close is harmless
}

TEST(HttpTest, CloseBeforeReadingMakesReadsFail) {
  LoopbackServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("a\nb\n", "text/plain"); });
  http::OpenResult opened = http::open({"GET", server.url(), {}, "", 5});
  ASSERT_TRUE(opened.ok());
  // The server has answered with two lines, but closing comes first, so neither may be handed out
  // afterwards.
  opened.response->close();
  std::string line;
  EXPECT_EQ(opened.response->read_line(line), http::ReadStatus::failed);
  EXPECT_EQ(opened.response->error(), "response closed");
}

TEST(HttpTest, ReferencesResolveOnlyWithinTheirOrigin) {
  const std::string base = "http://127.0.0.1:3001/mcp/sse?x=1";
  const struct {
    std::string reference;
    std::optional<std::string> resolved;
  } cases[] = {
      {"/messages/?session_id=ab12", "http://127.0.0.1:3001/messages/?session_id=ab12"},
      {"messages?sessionId=1", "http://127.0.0.1:3001/mcp/messages?sessionId=1"},
      {"../up", "http://127.0.0.1:3001/up"},
      {"http://127.0.0.1:3001/other", "http://127.0.0.1:3001/other"},
      {"HTTP://127.0.0.1:3001/case", "http://127.0.0.1:3001/case"},
      {"http://127.0.0.1:3002/messages", std::nullopt},
      {"https://127.0.0.1:3001/messages", std::nullopt},
      {"http://elsewhere.example:3001/messages", std::nullopt},
      {"//elsewhere.example:3001/messages", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  // A relative reference replaces the last path segment and the query of the base, so
  // "messages?sessionId=1" lands under /mcp/, and "../up" climbs from there to the root. The
  // scheme is compared without regard to case and comes back in small letters. A different port,
  // scheme or host gives no result, and that includes "//elsewhere.example:3001/messages", which
  // borrows the scheme but names its own host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(http::resolve_same_origin(base, c.reference), c.resolved);
  }
  // The default port is the same origin whether named or not.
  EXPECT_EQ(http::resolve_same_origin("https://host.example/sse", "https://host.example:443/m"),
            "https://host.example:443/m");
  // A base that is no address gives no result, even for a reference that is just a path.
  EXPECT_EQ(http::resolve_same_origin("not a url", "/m"), std::nullopt);
}

}  // namespace

