#include "core/agent/mcp/transport.h"
#include "core/base/json_take.h"
#include "core/base/text.h"
#include "core/platform/child.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <mutex>
#include <thread>

namespace quindle::mcp {

namespace {

// A server that takes nothing from its input for this long is treated as stuck.
constexpr auto kWriteLimit = std::chrono::seconds(10);

std::string size_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// What a line the parser refused shows of its shape: how deep it nests (outside
// strings) and, for an object, its top-level "id" when that comes as a plain value.
struct LineShape {
  int depth = 0;
  json id;  // null when none was found
};

LineShape shape_of(std::string_view line) {
  LineShape shape;
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t key_start = 0;
  std::string_view last_key;  // the last string closed at the top level of the object
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 1) last_key = line.substr(key_start, i - key_start);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      key_start = i + 1;
    } else if (c == '{' || c == '[') {
      shape.depth = std::max(shape.depth, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ':' && depth == 1 && last_key == "id" && shape.id.is_null() && line.front() == '{') {
      const std::size_t end = line.find_first_of(",}", i + 1);
      if (end != std::string_view::npos) {
        if (auto id = jsonutil::parse(line.substr(i + 1, end - i - 1)); id && (id->is_number() || id->is_string())) {
          shape.id = std::move(*id);
        }
      }
    }
    if (c != '"' && c != ' ' && c != ':') last_key = {};
  }
  return shape;
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(const ServerConfig& server, std::filesystem::path log_file, std::size_t max_message_bytes)
      : server_(server), log_file_(std::move(log_file)), max_message_bytes_(max_message_bytes) {}

  ~StdioTransport() override { close(std::chrono::milliseconds(0)); }

  bool open(TransportEvents events, std::string& error) override {
    events_ = std::move(events);
    std::vector<std::string> argv{server_.command};
    argv.insert(argv.end(), server_.args.begin(), server_.args.end());
    child::Options options;
    options.working_directory = text::to_path(server_.cwd);
    options.extra_environment = server_.env;
    options.error_log = log_file_;
    child_ = child::Child::start(argv, options, error);
    if (!child_) return false;
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  SendResult send(const json& message, const StopSignal*) override {
    std::string line = jsonutil::dump_readable(message);
    line += '\n';
    if (child_ && child_->write(line, kWriteLimit)) return {SendStatus::sent, {}};
    return {SendStatus::failed, alive() ? "the server does not read its input" : "the server has exited"};
  }

  bool alive() override { return child_ && !closed_.load() && child_->running(); }

  void close(std::chrono::milliseconds grace) override {
    std::lock_guard lock(close_mutex_);
    if (!child_) return;
    closing_.store(true);
    child_->end(grace);
    if (reader_.joinable()) reader_.join();
    child_.reset();
  }

  std::string log_path() const override { return text::from_path(log_file_); }

 private:
  void read_loop() {
    std::string line;
    for (;;) {
      line.clear();
      const auto status = child_->read_line(line, max_message_bytes_);
      if (status == child::ReadStatus::too_long) {
        if (events_.on_fault) {
          events_.on_fault("the server sent a message larger than " + size_text(max_message_bytes_) +
                           "; it was dropped");
        }
        continue;
      }
      if (status != child::ReadStatus::line) break;
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      // Only an object or a list can be JSON-RPC; a message can be tens of megabytes.
      std::optional<json> message;
      const bool json_like = line[first] == '{' || line[first] == '[';
      if (json_like) message = jsonutil::parse_taking(line);
      if (!message) {
        if (json_like && report_too_deep(line)) continue;
        if (events_.on_noise) events_.on_noise(std::move(line));
        continue;
      }
      // A huge message leaves a huge buffer behind; it is not kept for the next one.
      if (line.capacity() > (1u << 20)) std::string().swap(line);
      if (message->is_array()) {
        for (auto& item : *message) {
          if (events_.on_message) events_.on_message(std::move(item));
        }
      } else if (events_.on_message) {
        events_.on_message(std::move(*message));
      }
    }
    closed_.store(true);
    if (!closing_.load() && events_.on_closed) events_.on_closed("the server has exited");
  }

  // A message nested past the parser's limit is JSON-RPC, not a banner: the request it
  // answers fails at once rather than waiting out its time limit.
  bool report_too_deep(const std::string& line) {
    const LineShape shape = shape_of(line);
    if (shape.depth <= jsonutil::MAX_DEPTH) return false;
    const std::string problem = "the server sent a message nested deeper than " +
                                std::to_string(jsonutil::MAX_DEPTH) + " levels; it was dropped";
    if (shape.id.is_number_integer() && events_.on_request_failed) {
      events_.on_request_failed(shape.id, problem, false);
    } else if (events_.on_fault) {
      events_.on_fault(problem);
    }
    return true;
  }

  ServerConfig server_;
  std::filesystem::path log_file_;
  std::size_t max_message_bytes_;
  TransportEvents events_;
  std::unique_ptr<child::Child> child_;
  std::thread reader_;
  std::mutex close_mutex_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(const ServerConfig& server, const std::filesystem::path& log_file,
                                                std::size_t max_message_bytes) {
  return std::make_unique<StdioTransport>(server, log_file, max_message_bytes);
}

}  // namespace quindle::mcp
