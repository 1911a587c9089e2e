/*
 * Carries JSON-RPC messages to a tool server as HTTP POSTs, each on its own worker thread. send()
 * only queues an Exchange and starts its worker; answers and failures come back later through the
 * callbacks given to open(), which must therefore run first. The first request is a probe: while
 * its answer is awaited other senders block, and it settles whether messages keep going out as
 * POSTs or pass to an older SSE transport. mutex_ guards the state the workers share, and close()
 * ends the exchanges, joins their workers and then deletes the session.
 */
#include "core/agent/mcp/http_shared.h"
#include "core/agent/mcp/transport.h"
#include "core/base/json_take.h"
#include "core/base/text.h"
#include "core/platform/http.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace quindle::mcp {

namespace {

// Each single network wait; the session's own time limit (extended by progress)
// decides when a call is given up, and then ends the exchange at once.
constexpr double kWaitSeconds = 24 * 3600.0;
// Notifications, answers to the server and the closing DELETE get this long.
constexpr double kShortWaitSeconds = 10.0;

class HttpTransport final : public Transport {
 public:
  HttpTransport(const ServerConfig& server, std::size_t max_message_bytes)
      : server_(server), max_message_bytes_(max_message_bytes) {}

  ~HttpTransport() override { close(std::chrono::milliseconds(0)); }

  bool open(TransportEvents events, std::string&) override {
    events_ = std::move(events);
    return true;
  }

  SendResult send(const json& message, const StopSignal* stop) override {
    std::shared_ptr<Transport> older;
    {
      std::unique_lock lock(mutex_);
      // Until the first request shows which transport the server speaks, the rest wait.
      decided_.wait(lock, [this] { return !deciding_ || closed_; });
      // Checked after the wait because close() also wakes the waiting senders, and no worker may
      // be started once it has taken the exchange list.
      if (closed_) return {SendStatus::failed, "the connection to the server was closed"};
      older = older_;
      if (!older) {
        // Finished workers are joined here, at the next send, so threads don't pile up over a long
        // session.
        reap_finished();
        auto exchange = std::make_shared<Exchange>();
        // Only a message with both `method` and `id` is a request. An answer to the server has an
        // `id` but no `method`, so its exchange keeps a null id and waits for nothing.
        if (message.contains("method") && message.contains("id")) exchange->id = message["id"];
        exchange->body = jsonutil::dump_readable(message);
        // Notifications sent before the first request don't decide the transport; they go out as
        // plain POSTs without holding anyone up.
        if (!exchange->id.is_null() && !first_request_sent_) {
          first_request_sent_ = deciding_ = exchange->first = true;
          exchange->message = message;
        }
        // Listed and started under the same lock, so close() can't see an exchange whose worker is
        // not yet assigned.
        exchanges_.push_back(exchange);
        exchange->worker = std::thread([this, exchange] { run(*exchange); });
        return {SendStatus::sent, {}};
      }
    }
    // Called without mutex_, so a slow send on the older transport doesn't block abandon(),
    // alive() or close() here.
    return older->send(message, stop);
  }

  bool alive() override {
    std::shared_ptr<Transport> older;
    {
      std::lock_guard lock(mutex_);
      older = older_;
    }
    return !older || older->alive();
  }

  void abandon(const json& id) override {
    // Ending the exchange also silences it: fail() reports nothing once the stop signal is set, so
    // the caller gets no late failure for an id it gave up.
    std::lock_guard lock(mutex_);
    for (auto& exchange : exchanges_) {
      if (exchange->id == id) end_exchange(*exchange);
    }
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

  void reset_session() override {
    std::lock_guard lock(mutex_);
    session_id_.clear();
  }

  void close(std::chrono::milliseconds grace) override {
    std::list<std::shared_ptr<Exchange>> exchanges;
    std::string session_id;
    std::shared_ptr<Transport> older;
    {
      std::lock_guard lock(mutex_);
      // Makes a second close harmless, such as the destructor's after an explicit one.
      if (closed_) return;
      closed_ = true;
      decided_.notify_all();
      for (auto& exchange : exchanges_) end_exchange(*exchange);
      exchanges.swap(exchanges_);
      session_id = session_id_;
      // During a fallback handshake only opening_ is set. Closing it is how a worker waiting
      // inside its open() gets released, so that the join below can finish.
      older = older_ ? older_ : opening_;
    }
    if (older) older->close(grace);
    // Joined after mutex_ is released, because the workers take it themselves in decide(),
    // base_request() and run_exchange(); joining under the lock would deadlock.
    for (auto& exchange : exchanges) {
      if (exchange->worker.joinable()) exchange->worker.join();
    }
    // Comes after the joins, so no POST of ours is still using the session. base_request() locks
    // mutex_, which is another reason to be outside the lock.
    if (!session_id.empty()) {
      // Tell the server the session is over; it may also just let it expire.
      http::Request request = base_request("DELETE", kShortWaitSeconds);
      request.headers.emplace_back("Mcp-Session-Id", session_id);
      http::fetch(request);
    }
  }

 private:
  struct Exchange {
    json id;  // null for notifications and answers
    std::string body;
    bool first = false;  // the first request: its answer decides the transport
    json message;        // kept for the first request, to be sent again on the older transport
    StopSignal stop;
    // Guards only `response`, which the worker stores while another thread may be ending the
    // exchange.
    std::mutex response_mutex;
    std::shared_ptr<http::Response> response;
    std::thread worker;
    // Set as the worker's last step, so reap_finished() can join it under mutex_ without waiting
    // for a lock the worker still needs.
    std::atomic<bool> done{false};
  };

  // The stop signal is set before `response` is read, while run_exchange() stores `response`
  // before it checks the signal. Whichever thread comes second sees the other's step, so the
  // response gets closed in either order.
  static void end_exchange(Exchange& exchange) {
    exchange.stop.set();
    std::shared_ptr<http::Response> response;
    {
      std::lock_guard lock(exchange.response_mutex);
      response = exchange.response;
    }
    if (response) response->close();
  }

  // The caller must hold mutex_.
  void reap_finished() {
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      if ((*it)->done.load()) {
        if ((*it)->worker.joinable()) (*it)->worker.join();
        it = exchanges_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Takes mutex_ for the protocol version, so it must not be called with that lock held.
  http::Request base_request(const char* method, double timeout) {
    http::Request request;
    request.method = method;
    request.url = server_.url;
    request.timeout = timeout;
    for (const auto& header : server_.headers) request.headers.push_back(header);
    std::lock_guard lock(mutex_);
    if (!protocol_version_.empty()) request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return request;
  }

  // Failures of notifications and answers are dropped, as nobody waits on a null id.
  // `session_expired` tells the receiver that the session is gone, not just this one request.
  void fail(const Exchange& exchange, const std::string& problem, bool session_expired = false) {
    if (!exchange.id.is_null() && events_.on_request_failed && !exchange.stop.is_set()) {
      events_.on_request_failed(exchange.id, problem, session_expired);
    }
  }

  // Hands a message on; true when it is the answer this exchange waits for.
  bool deliver(json message, const json& awaited) {
    // Worked out before the message is moved away. A message with a `method` is the server's own
    // request, which may happen to use the same id as ours, so it doesn't count as the answer.
    const bool is_answer = !awaited.is_null() && message.is_object() && message.contains("id") &&
                           message["id"] == awaited && !message.contains("method");
    if (events_.on_message) events_.on_message(std::move(message));
    return is_answer;
  }

  // `text` is used up.
  bool deliver_text(std::string& text, const json& awaited) {
    auto parsed = jsonutil::parse_taking(text);
    if (!parsed) return false;
    bool answered = false;
    if (parsed->is_array()) {
      // deliver() stands to the left of `||` on purpose: the other way round, items after the
      // answer in a batch would be skipped and lost.
      for (auto& item : *parsed) answered = deliver(std::move(item), awaited) || answered;
    } else {
      answered = deliver(std::move(*parsed), awaited);
    }
    return answered;
  }

  void run(Exchange& exchange) {
    run_exchange(exchange);
    // Covers the paths where run_exchange() returned without deciding, such as an unreachable
    // server; otherwise later senders would wait until close(). Deciding twice does no harm, since
    // a null `older` leaves older_ as it is.
    if (exchange.first) decide(nullptr);
    exchange.done.store(true);
  }

  // Ends the wait of later messages; `older` is the transport they go to from now on.
  void decide(std::shared_ptr<Transport> older) {
    std::lock_guard lock(mutex_);
    opening_.reset();
    if (older && !closed_) older_ = std::move(older);
    deciding_ = false;
    decided_.notify_all();
  }

  // A server that refuses the first POST with 400, 404 or 405 may speak only the older
  // HTTP+SSE transport; the protocol's backward-compatibility rules say to try a GET.
  void fall_back(Exchange& exchange, http::Response& refused) {
    const std::string refusal = describe_http_error(refused);
    std::shared_ptr<Transport> older = make_sse_transport(server_, max_message_bytes_);
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that publishes opening_: either close() came first and nothing
      // is opened, or close() finds opening_ and closes it.
      if (closed_) return;
      opening_ = older;
    }
    std::string error;
    if (!older->open(events_, error)) {
      {
        // Said again with every later refusal: the handshake's is the one reported.
        std::lock_guard lock(mutex_);
        // Stored before decide() lets the waiting senders go, so their own refusals can already
        // quote it in run_exchange().
        fallback_problem_ = "nor does it answer as an older HTTP+SSE server: " + error;
      }
      decide(nullptr);
      fail(exchange, refusal + "; " + fallback_problem_);
      return;
    }
    // Senders are released before the first message is repeated, so from here on others may use
    // the older transport at the same time.
    decide(older);
    if (exchange.stop.is_set()) return;  // the request was given up meanwhile
    const auto sent = older->send(exchange.message, &exchange.stop);
    if (sent.status != SendStatus::sent) fail(exchange, sent.error);
  }

  void run_exchange(Exchange& exchange) {
    const bool is_request = !exchange.id.is_null();
    http::Request request = base_request("POST", is_request ? kWaitSeconds : kShortWaitSeconds);
    // The body is used up here, which is why a fallback sends the separately kept `message`
    // instead.
    request.body = std::move(exchange.body);
    request.stop = &exchange.stop;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    std::string session_id;
    {
      std::lock_guard lock(mutex_);
      session_id = session_id_;
    }
    if (!session_id.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id);

    auto opened = http::open(request);
    if (!opened.response) {
      fail(exchange, "cannot reach the server: " + opened.error);
      return;
    }
    {
      std::lock_guard lock(exchange.response_mutex);
      exchange.response = opened.response;
    }
    if (exchange.stop.is_set()) opened.response->close();
    http::Response& response = *opened.response;
    const int status = response.status();
    // With a session id the server has already shown it speaks this transport, so a 404 then means
    // an ended session and not a refusal of the transport.
    const bool refused = opened.outcome == http::Outcome::http_error && session_id.empty() &&
                         (status == 400 || status == 404 || status == 405);
    if (exchange.first) {
      if (refused) {
        fall_back(exchange, response);
        return;
      }
      // Any other answer, even a 500, settles on this transport, and the waiting senders go on
      // before the body is read.
      decide(nullptr);
    }
    if (opened.outcome == http::Outcome::http_error) {
      if (status == 404 && !session_id.empty()) {
        fail(exchange, "the server ended the session (HTTP 404)", true);
      } else {
        std::string problem = describe_http_error(response);
        {
          std::lock_guard lock(mutex_);
          if (refused && !fallback_problem_.empty()) problem += "; " + fallback_problem_;
        }
        fail(exchange, problem);
      }
      return;
    }
    // Saved before the body is delivered, because handling the answer may set off further messages
    // that need the id.
    if (const std::string minted = response.header("Mcp-Session-Id"); !minted.empty()) {
      std::lock_guard lock(mutex_);
      session_id_ = minted;
    }
    if (!is_request) return;  // 202 Accepted, nothing more to read

    const std::string type = media_type(response.header("Content-Type"));
    if (type == "application/json") {
      std::string body;
      if (response.read_all(body, max_message_bytes_) != http::ReadStatus::end) {
        // The body's size separates an answer that filled the limit from one cut short. The shift
        // turns bytes into MiB: 16777216 >> 20 is 16.
        fail(exchange, body.size() >= max_message_bytes_
                           ? "the server's answer is larger than " + std::to_string(max_message_bytes_ >> 20) + " MiB"
                           : "the answer broke off: " + response.error());
        return;
      }
      // This also fails when the body was valid JSON whose messages were passed on but none
      // carried the awaited id.
      if (!deliver_text(body, exchange.id)) fail(exchange, "the server's answer is not the JSON-RPC answer asked for");
      return;
    }
    if (type == "text/event-stream") {
      read_event_stream(exchange, response);
      return;
    }
    if (response.status() == 202) {
      fail(exchange, "the server accepted the request but sent no answer");
      return;
    }
    fail(exchange, "the server answered with " + (type.empty() ? std::string("no content type") : type) +
                       ", not MCP (" + status_text(response) + ")");
  }

  void read_event_stream(Exchange& exchange, http::Response& response) {
    bool answered = false;
    const StreamEnd end = read_events(response, max_message_bytes_, [&](StreamEvent& event) {
      // Events of another type are skipped without ending the stream.
      if (!event.type.empty() && event.type != "message") return true;
      // Notifications and server requests may come before the answer; each is passed on and
      // reading continues. Returning false at the answer stops the read even if the server keeps
      // the stream open.
      answered = deliver_text(event.data, exchange.id);
      return !answered;
    });
    if (answered) return;
    if (end == StreamEnd::too_long) {
      fail(exchange, "the server sent a message larger than " + std::to_string(max_message_bytes_ >> 20) +
                         " MiB; it was dropped");
    } else if (end == StreamEnd::broke) {
      fail(exchange, "the answer broke off: " + response.error());
    } else {
      fail(exchange, "the server ended the event stream without an answer");
    }
  }

  ServerConfig server_;
  std::size_t max_message_bytes_;
  TransportEvents events_;
  std::mutex mutex_;
  std::string protocol_version_;
  std::string session_id_;
  std::list<std::shared_ptr<Exchange>> exchanges_;
  bool closed_ = false;
  bool first_request_sent_ = false;
  bool deciding_ = false;  // the first request's answer is awaited
  std::condition_variable decided_;
  std::shared_ptr<Transport> opening_;  // the older transport while it opens
  std::shared_ptr<Transport> older_;    // set when the server speaks only the older transport
  std::string fallback_problem_;        // why the older transport could not be used
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const ServerConfig& server, std::size_t max_message_bytes) {
  return std::make_unique<HttpTransport>(server, max_message_bytes);
}

}  // namespace quindle::mcp
