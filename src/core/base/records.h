// The records that pass between the programs, the agent loop and the model engine.
#pragma once

#include "core/base/json.h"
#include "core/base/lang.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle {

// One selectable model. A field that is missing reads as empty.
struct ModelConfig {
  std::string id;
  std::string name;
  std::string type;
  std::string backend;
  std::string path;
  std::vector<std::string> command;
  std::string base_url;
  std::string api_key;
  std::string api_key_env;
  std::string model;
  std::string credits_token;
  std::string credits_endpoint;
  // Chat-completions servers: whether a tool round's assistant message carries the
  // reasoning of the reply that asked for the tools. Unset: only when the server sent
  // it in a reasoning member (servers that do may reject a round without it).
  std::optional<bool> send_reasoning;
  // Tokens of the conversation a request may hold; 0: the default.
  long long context_tokens = 0;
  // Whether the model takes images: "auto" (sent, and dropped for the rest of the run
  // once the server refuses them), "true" (always sent), "false" (never sent).
  std::string vision = "auto";

  // `backend`, or `type` when `backend` is empty.
  std::string effective_backend() const { return backend.empty() ? type : backend; }
};

// The back ends a model can be served by; `unknown` for any other value.
enum class Backend { builtin, external, openai, unknown };
Backend backend_of(const ModelConfig& model);

// A conversation message in the shape of the chat-completions protocol. Kept as an
// order-keeping JSON object so every member a caller put in survives the loop.
using ChatMessage = json;

ChatMessage make_message(std::string_view role, std::string_view content);
std::string message_role(const ChatMessage& message);
std::string message_content(const ChatMessage& message);

// One tool call requested by a model.
struct ToolCall {
  std::string id;
  std::string name;
  json arguments = json::object();

  // The wire record of an assistant message's `tool_calls` list.
  json wire_record() const;
};

// Why a model call or a turn failed. A failure carries no words for the user: each
// program words it from its own string table (see `failure_key`).
enum class FailureKind {
  none,
  config,            // the model cannot be called as configured (no address, unknown back end)
  network,           // no answer: name, TLS, time limit, a connection that broke
  no_server,         // nothing listens at the model's address; the detail is the address
  http_status,       // the server answered with an error status
  stream,            // the answer broke off or carried an error of its own
  bad_response,      // the answer was not in the protocol's shape
  not_json,          // the answer was not JSON at all; the detail is its start
  external_program,  // a model program failed
  too_long,          // the reply outgrew what a turn keeps
  context_too_long,  // the request did not fit the model's context, at half the budget too;
                     // the detail is the model's name, `status` the budget tried last
  internal,          // an unexpected failure inside the program
};

struct Failure {
  FailureKind kind = FailureKind::none;
  int status = 0;      // the HTTP status of http_status (the budget of context_too_long)
  std::string detail;  // the description, or the server's message

  explicit operator bool() const { return kind != FailureKind::none; }
};

// The key of a failure's text in a program's string table: one per kind, and for an
// HTTP status one per group of statuses that share a likely cause.
std::string_view failure_key(const Failure& failure);
// A failure's text from the pattern its key gives: "%d" is the status, "%s" the detail.
std::string failure_words(std::string_view pattern, const Failure& failure);

// The result of one model call. A failed call's text is what it received before it
// failed and was kept (a reply cut off for its length), else empty.
struct EngineReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  bool stopped = false;
  Failure failure{};
  // The reasoning shown with the reply, and the member it came in ("reasoning_content"
  // or "reasoning"; "" when it came only inside "<think>" tags).
  std::string reasoning{};
  std::string reasoning_member{};
  // The back end streams: it emitted this reply's events itself (or, where its
  // protocol says so, none), and the agent loop adds no output events of its own.
  bool streamed = false;
  // Lines for the user beside the reply, in the interface language (images withheld
  // from a model that takes none).
  std::vector<std::string> notices{};
};

// (tool name, result text), in the order the actions ran.
using ToolLog = std::vector<std::pair<std::string, std::string>>;

// How a tool call ended.
enum class ToolEnding { done, failed, declined, stopped };

// One tool call of a turn, kept with the reply that came of it: stored with the
// conversation, shown with the reply and sent again with later requests.
struct ToolRecord {
  std::string id;  // the call's id (made up for directives and questions)
  std::string tool;
  json arguments = json::object();
  std::string result;  // as the model got it, within RESULT_BOUND
  ToolEnding ending = ToolEnding::done;
  long long ms = 0;  // how long it ran

  // Results are kept and sent again up to this size: longer ones as their head and
  // tail, with a line between that says how much was left out.
  static constexpr std::size_t RESULT_BOUND = 16 * 1024;
  static std::string bounded(std::string result);

  // The call as a chat-completions `tool_calls` entry.
  ToolCall call() const;
  json to_json() const;
  // A stored record; nullopt when it is malformed (no tool name, members of the wrong type).
  static std::optional<ToolRecord> from_json(const json& stored);
};
// What a call acted on, for one line about it: the command, script, path or
// expression, else the arguments as JSON.
std::string tool_subject(const json& arguments);
std::string_view ending_name(ToolEnding ending);

// What a progress event reports. The printer and the trace give each kind its text.
enum class EventKind { think_start, think, think_end, out_start, out, out_end, tool_call, tool_result };

// One progress event. `text` carries the payload of think/out, the result of
// tool_result; `name` and `arguments` those of tool_call and tool_result, which also
// tells how the call ended.
struct Event {
  EventKind kind = EventKind::out;
  std::string text{};
  std::string name{};
  json arguments = json::object();
  ToolEnding ending = ToolEnding::done;
};
using EventSink = std::function<void(const Event&)>;

// What the user is asked to agree to before it happens. Front ends word the
// question in the interface language; the subject is always shown in full.
struct ConsentRequest {
  enum class Kind { command, powershell, overwrite };
  Kind kind = Kind::command;
  std::string subject;  // the command or script, or the file's absolute path
};
// Consent before destructive commands and overwrites: true when the user agrees.
using ConsentFn = std::function<bool(const ConsentRequest& request)>;
// Asker for ask blocks: (question, options, note) -> answer text.
using AskFn = std::function<std::string(const std::string& question,
                                        const std::vector<std::string>& options,
                                        const std::string& note)>;

// Set and cleared by the UI thread, polled by the streaming client.
class StopSignal {
 public:
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// Anything another thread may close to end a blocked read at once.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
};

// The lock-guarded slot where the streaming client publishes its open response.
class ResponseHolder {
 public:
  void publish(std::shared_ptr<Closable> response) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(response);
  }
  // Empties the slot only if it still holds `response`.
  void withdraw(const std::shared_ptr<Closable>& response) {
    std::lock_guard lock(mutex_);
    if (slot_ == response) slot_.reset();
  }
  // Closes whatever response is published (called by Stop).
  void close_current() {
    std::shared_ptr<Closable> current;
    {
      std::lock_guard lock(mutex_);
      current = slot_;
    }
    if (current) current->close();
  }
  std::shared_ptr<Closable> current() {
    std::lock_guard lock(mutex_);
    return slot_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Closable> slot_;
};

}  // namespace quindle
