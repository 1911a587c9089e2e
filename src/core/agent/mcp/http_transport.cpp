#include "core/agent/mcp/transport.h"
#include "core/base/text.h"
#include "core/platform/http.h"

#include <algorithm>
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
constexpr std::size_t kErrorBodyBytes = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "text/event-stream; charset=utf-8" -> "text/event-stream"
std::string media_type(const std::string& content_type) {
  std::string type = lower(content_type.substr(0, content_type.find(';')));
  type.erase(type.find_last_not_of(" \t") + 1);
  type.erase(0, type.find_first_not_of(" \t"));
  return type;
}

std::string status_text(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status());
  if (response.reason() && !response.reason()->empty()) text += " " + *response.reason();
  return text;
}

// What an HTTP error answer says, briefly: the JSON-RPC error message when there is one.
std::string describe_http_error(http::Response& response) {
  std::string body;
  response.read_all(body, kErrorBodyBytes);
  std::string text = "the server answered " + status_text(response);
  if (response.status() == 401 || response.status() == 403) {
    return text + ": it refused the credentials (check the server's headers in mcp.json)";
  }
  if (const auto parsed = jsonutil::parse(body)) {
    if (const json* error = jsonutil::get_member(*parsed, "error"); error && error->is_object()) {
      const std::string message = jsonutil::get_string(*error, "message");
      if (!message.empty()) return text + ": " + text::cut(message, 200);
    }
  }
  return text;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(const ServerConfig& server, std::size_t max_message_bytes)
      : server_(server), max_message_bytes_(max_message_bytes) {}

  ~HttpTransport() override { close(std::chrono::milliseconds(0)); }

  bool open(TransportEvents events, std::string&) override {
    events_ = std::move(events);
    return true;
  }

  SendResult send(const json& message, const StopSignal*) override {
    std::lock_guard lock(mutex_);
    if (closed_) return {SendStatus::failed, "the connection to the server was closed"};
    reap_finished();
    auto exchange = std::make_shared<Exchange>();
    if (message.contains("method") && message.contains("id")) exchange->id = message["id"];
    exchange->body = jsonutil::dump_readable(message);
    exchanges_.push_back(exchange);
    exchange->worker = std::thread([this, exchange] { run(*exchange); });
    return {SendStatus::sent, {}};
  }

  void abandon(const json& id) override {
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

  void close(std::chrono::milliseconds) override {
    std::list<std::shared_ptr<Exchange>> exchanges;
    std::string session_id;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      for (auto& exchange : exchanges_) end_exchange(*exchange);
      exchanges.swap(exchanges_);
      session_id = session_id_;
    }
    for (auto& exchange : exchanges) {
      if (exchange->worker.joinable()) exchange->worker.join();
    }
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
    StopSignal stop;
    std::mutex response_mutex;
    std::shared_ptr<http::Response> response;
    std::thread worker;
    std::atomic<bool> done{false};
  };

  static void end_exchange(Exchange& exchange) {
    exchange.stop.set();
    std::shared_ptr<http::Response> response;
    {
      std::lock_guard lock(exchange.response_mutex);
      response = exchange.response;
    }
    if (response) response->close();
  }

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

  void fail(const Exchange& exchange, const std::string& problem, bool session_expired = false) {
    if (!exchange.id.is_null() && events_.on_request_failed && !exchange.stop.is_set()) {
      events_.on_request_failed(exchange.id, problem, session_expired);
    }
  }

  // Hands a message on; true when it is the answer this exchange waits for.
  bool deliver(json message, const json& awaited) {
    const bool is_answer = !awaited.is_null() && message.is_object() && message.contains("id") &&
                           message["id"] == awaited && !message.contains("method");
    if (events_.on_message) events_.on_message(std::move(message));
    return is_answer;
  }

  bool deliver_text(const std::string& text, const json& awaited) {
    auto parsed = jsonutil::parse(text);
    if (!parsed) return false;
    bool answered = false;
    if (parsed->is_array()) {
      for (auto& item : *parsed) answered = deliver(std::move(item), awaited) || answered;
    } else {
      answered = deliver(std::move(*parsed), awaited);
    }
    return answered;
  }

  void run(Exchange& exchange) {
    run_exchange(exchange);
    exchange.done.store(true);
  }

  void run_exchange(Exchange& exchange) {
    const bool is_request = !exchange.id.is_null();
    http::Request request = base_request("POST", is_request ? kWaitSeconds : kShortWaitSeconds);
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
    if (opened.outcome == http::Outcome::http_error) {
      if (response.status() == 404 && !session_id.empty()) {
        fail(exchange, "the server ended the session (HTTP 404)", true);
      } else {
        fail(exchange, describe_http_error(response));
      }
      return;
    }
    if (const std::string minted = response.header("Mcp-Session-Id"); !minted.empty()) {
      std::lock_guard lock(mutex_);
      session_id_ = minted;
    }
    if (!is_request) return;  // 202 Accepted, nothing more to read

    const std::string type = media_type(response.header("Content-Type"));
    if (type == "application/json") {
      std::string body;
      if (response.read_all(body, max_message_bytes_) != http::ReadStatus::end) {
        fail(exchange, body.size() >= max_message_bytes_
                           ? "the server's answer is larger than " + std::to_string(max_message_bytes_ >> 20) + " MiB"
                           : "the answer broke off: " + response.error());
        return;
      }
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

  // Server-sent events: `data:` lines up to a blank line make one message.
  void read_event_stream(Exchange& exchange, http::Response& response) {
    std::string line;
    std::string data;
    std::string event;
    for (;;) {
      const auto status = response.read_line(line, max_message_bytes_);
      if (status == http::ReadStatus::failed) {
        if (line.size() >= max_message_bytes_ || response.error().find("longer") != std::string::npos) {
          fail(exchange, "the server sent a message larger than " + std::to_string(max_message_bytes_ >> 20) +
                             " MiB; it was dropped");
        } else {
          fail(exchange, "the answer broke off: " + response.error());
        }
        return;
      }
      const bool finished = status == http::ReadStatus::end;
      if (finished || line.empty()) {
        if (!data.empty() && (event.empty() || event == "message")) {
          if (data.back() == '\n') data.pop_back();
          if (deliver_text(data, exchange.id)) return;
        }
        data.clear();
        event.clear();
        if (finished) break;
        continue;
      }
      if (line.rfind("data:", 0) == 0) {
        std::string_view value(line);
        value.remove_prefix(5);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        data.append(value);
        data += '\n';
      } else if (line.rfind("event:", 0) == 0) {
        event = text::trim(std::string_view(line).substr(6));
      }
      // id:, retry: and comments need nothing from us.
    }
    fail(exchange, "the server ended the event stream without an answer");
  }

  ServerConfig server_;
  std::size_t max_message_bytes_;
  TransportEvents events_;
  std::mutex mutex_;
  std::string protocol_version_;
  std::string session_id_;
  std::list<std::shared_ptr<Exchange>> exchanges_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const ServerConfig& server, std::size_t max_message_bytes) {
  return std::make_unique<HttpTransport>(server, max_message_bytes);
}

}  // namespace quindle::mcp
