/*
 * Carries messages over two HTTP paths: a long GET whose event stream is read on a background
 * thread, and a short POST for each message sent. open() starts the reader and waits until it has
 * stored an endpoint or a reason for ending; send() then posts to that endpoint while answers
 * reach the callbacks from the reader. The two sides meet in endpoint_, gone_, closed_ and
 * stream_, all under mutex_. close() marks the transport closed, closes the stream and joins the
 * reader.
 */
#include "core/agent/mcp/http_shared.h"
#include "core/agent/mcp/transport.h"
#include "core/base/json_take.h"
#include "core/base/text.h"
#include "core/platform/http.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quindle::mcp {

namespace {

// The event stream stays open for the whole session, silent between answers.
constexpr double kStreamWaitSeconds = 24 * 3600.0;
// Each POST only hands a message over (the answer comes on the stream).
constexpr double kPostWaitSeconds = 30.0;
// The `endpoint` event opens the conversation; a server that does not send it soon
// does not speak this transport.
constexpr auto kEndpointLimit = std::chrono::seconds(3);

// The older HTTP+SSE transport: a GET of the URL opens an event stream whose first
// event, `endpoint`, names where messages are POSTed; every message from the server,
// answers included, comes as a `message` event on that stream.
class SseTransport final : public Transport {
 public:
  SseTransport(const ServerConfig& server, std::size_t max_message_bytes)
      : server_(server), max_message_bytes_(max_message_bytes) {}

  ~SseTransport() override { close(std::chrono::milliseconds(0)); }

  bool open(TransportEvents events, std::string& error) override {
    // Stored before the reader starts, since the reader uses the callbacks without a lock.
    events_ = std::move(events);
    http::Request request;
    request.url = server_.url;
    request.timeout = kStreamWaitSeconds;
    // Lets close() signal the GET while http::open is still waiting and there is no stream_ to
    // close yet.
    request.stop = &closing_;
    request.headers = server_.headers;
    request.headers.emplace_back("Accept", "text/event-stream");
    // The request is captured by copy because the thread outlives this call.
    reader_ = std::thread([this, request] { read_stream(request); });

    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(lock, kEndpointLimit, [this] { return !endpoint_.empty() || !gone_.empty(); });
    // Tested before gone_: a stream that named its endpoint and then ended still counts as opened,
    // and send() and alive() report the end from gone_.
    if (!endpoint_.empty()) return true;
    error = settled ? gone_ : "the server sent no endpoint event within " + std::to_string(kEndpointLimit.count()) + " s";
    // close() locks mutex_ itself and joins the reader, which needs mutex_ in end(); holding it
    // here would deadlock.
    lock.unlock();
    close(std::chrono::milliseconds(0));
    return false;
  }

  SendResult send(const json& message, const StopSignal* stop) override {
    std::string endpoint;
    {
      std::lock_guard lock(mutex_);
      if (!gone_.empty()) return {SendStatus::failed, gone_};
      // Copied so that the POST runs without the lock. The reader keeps delivering meanwhile, so
      // the answer may reach on_message before send() returns.
      endpoint = endpoint_;
    }
    http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.timeout = kPostWaitSeconds;
    request.stop = stop;
    request.headers = server_.headers;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = jsonutil::dump_readable(message);
    http::OpenResult opened = http::open(request);
    if (!opened.response) return {SendStatus::failed, "cannot reach the server: " + opened.error};
    std::string problem;
    // The description is taken while the response is still open; the close that follows applies to
    // success and failure alike.
    if (opened.outcome == http::Outcome::http_error) problem = describe_http_error(*opened.response);
    opened.response->close();
    if (!problem.empty()) return {SendStatus::failed, problem};
    return {SendStatus::sent, {}};
  }

  bool alive() override {
    std::lock_guard lock(mutex_);
    return gone_.empty();
  }

  void close(std::chrono::milliseconds) override {
    std::shared_ptr<http::Response> stream;
    {
      std::lock_guard lock(mutex_);
      // Setting closed_ and copying stream_ under one lock pairs with read_stream(), which stores
      // stream_ and tests closed_ under the same lock. Whichever comes first, the stream gets
      // closed. The shared_ptr copy keeps the response alive once the lock is released.
      closed_ = true;
      stream = stream_;
    }
    closing_.set();
    if (stream) stream->close();
    // open() and the owner may both close it, from two threads.
    std::lock_guard join_lock(join_mutex_);
    // A callback on the reader thread may call close(), and a thread cannot join itself. After a
    // join the thread is no longer joinable, so the destructor's later close() passes over it.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  // Runs on the reader thread. Each return goes through end(), which wakes open() and records why
  // the stream stopped.
  void read_stream(http::Request request) {
    http::OpenResult opened = http::open(request);
    if (!opened.response) return end("cannot reach the server: " + opened.error);
    {
      std::lock_guard lock(mutex_);
      stream_ = opened.response;
      if (closed_) stream_->close();
    }
    http::Response& response = *opened.response;
    if (opened.outcome == http::Outcome::http_error) return end(describe_http_error(response));
    if (const std::string type = media_type(response.header("Content-Type")); type != "text/event-stream") {
      return end("the server answered with " + (type.empty() ? std::string("no content type") : type) +
                 ", not an event stream (" + status_text(response) + ")");
    }
    std::string problem;
    // The handler returns false just where `problem` has been set, and true to go on reading. A
    // later endpoint event is accepted too and changes where following messages are posted. An
    // event without a type counts as a message.
    const StreamEnd how = read_events(response, max_message_bytes_, [&](StreamEvent& event) {
      if (event.type == "endpoint") return take_endpoint(event.data, problem);
      if (!has_endpoint()) {
        problem = "the server's event stream did not begin with an endpoint event";
        return false;
      }
      if (!event.type.empty() && event.type != "message") return true;
      deliver(event.data);
      return true;
    });
    // Looked at before `how`, so a stream given up here is not reported as closed or broken by the
    // server.
    if (!problem.empty()) return end(problem);
    if (how == StreamEnd::too_long) {
      // The stream cannot be read on past a message it could not take.
      if (events_.on_fault) events_.on_fault("the server sent a message larger than " +
                                             std::to_string(max_message_bytes_ >> 20) + " MiB; it was dropped");
      return end("the server's event stream was given up after an over-long message");
    }
    end(how == StreamEnd::broke ? "the server's event stream broke off: " + response.error()
                                : "the server closed its event stream");
  }

  bool has_endpoint() {
    std::lock_guard lock(mutex_);
    return !endpoint_.empty();
  }

  bool take_endpoint(const std::string& data, std::string& problem) {
    // send() repeats the configured headers on each POST, so an endpoint on another origin would
    // receive them as well; it is refused and the stream ends.
    const auto resolved = http::resolve_same_origin(server_.url, text::trim(data));
    if (!resolved) {
      problem = "the server's message endpoint \"" + text::cut(data, 200) + "\" is not on the server's own origin";
      return false;
    }
    std::lock_guard lock(mutex_);
    endpoint_ = *resolved;
    changed_.notify_all();
    return true;
  }

  void deliver(std::string& data) {
    auto parsed = jsonutil::parse_taking(data);
    if (!parsed) {
      if (events_.on_noise) events_.on_noise(std::move(data));
      return;
    }
    if (!events_.on_message) return;
    // A JSON-RPC batch is unpacked: a list of two messages makes two on_message calls, in list
    // order.
    if (parsed->is_array()) {
      for (auto& item : *parsed) events_.on_message(std::move(item));
    } else {
      events_.on_message(std::move(*parsed));
    }
  }

  void end(std::string reason) {
    bool was_open;
    {
      std::lock_guard lock(mutex_);
      // Closing the stream ends the read like a fault would, so a deliberate close replaces
      // whatever reason the reader came up with.
      if (closed_) reason = "the connection to the server was closed";
      // Worked out before gone_ is set. Without an endpoint open() has not succeeded and reports
      // the reason through its `error`, so on_closed stays silent.
      was_open = !endpoint_.empty() && gone_.empty();
      if (gone_.empty()) gone_ = reason;
      changed_.notify_all();
    }
    // Called after the lock is released, so the callback may use alive() or send(), which lock
    // mutex_. It also runs after a deliberate close() of an open connection.
    if (was_open && events_.on_closed) events_.on_closed(std::move(reason));
  }

  ServerConfig server_;
  std::size_t max_message_bytes_;
  TransportEvents events_;
  // Nothing resets this or closed_, so a transport that was closed cannot be opened again.
  StopSignal closing_;
  // Separate from mutex_, which the reader must still be able to take while close() waits for it.
  std::mutex join_mutex_;
  std::thread reader_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::shared_ptr<http::Response> stream_;
  std::string endpoint_;  // where messages go, once the server has named it
  std::string gone_;      // why the stream ended, once it has
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_sse_transport(const ServerConfig& server, std::size_t max_message_bytes) {
  return std::make_unique<SseTransport>(server, max_message_bytes);
}

}  // namespace quindle::mcp
