/*
 * Runs one chat round against a server with a chat-completions interface and returns it as an
 * EngineReply, either streamed as events or read whole. Both entry points refuse an empty address,
 * build the JSON body and headers, use the same retry loop and turn exceptions into an internal
 * failure. The streaming side feeds each line to the parser, which collects into one StreamState
 * and calls the sink; open sections are closed before the reply is assembled from that state.
 * Failures travel as data in the reply, without wording for the user, and a Stop is not a failure
 * but a reply marked as stopped.
 */
#include "core/engine/openai.h"

#include "core/platform/http.h"
#include "core/base/json.h"
#include "core/engine/chunk_scan.h"
#include "core/base/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cctype>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quindle::engine {


namespace {

// Upper bound in seconds for one pause between attempts: with a step of 2 the pauses run 2, 3, 3.
constexpr double kMaxRetryPause = 3.0;
// Hops of 307/308 followed for one request.
constexpr int kMaxRedirects = 3;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The request path is appended as "/chat/completions", so a base ending in slashes would otherwise
// give a double slash. An address of slashes alone becomes empty and is refused as a configuration
// failure.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


// A null signal means the call cannot be stopped, as with the blocking reply.
bool stopped(const StopSignal* stop) { return stop && stop->is_set(); }

// Sleeps, waking early when the stop signal is set.
void pause_unless_stopped(double seconds, const StopSignal* stop) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!stopped(stop)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // Sleeping in slices of at most 50 ms bounds how late a Stop is noticed; the last slice is
    // only what is left.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

// The status and reason as a failure description, e.g. "HTTP Error 401: Unauthorized".
std::string http_error_description(int status, const std::optional<std::string>& reason) {
  std::string out = "HTTP Error " + std::to_string(status);
  if (reason && !reason->empty()) out += ": " + *reason;
  return out;
}

}  // namespace

// A key in the record wins over the named variable. An empty result is valid and means that no
// Authorization header is sent.
std::string resolve_key(const ModelConfig& model_cfg) {
  if (!model_cfg.api_key.empty()) return model_cfg.api_key;
  if (!model_cfg.api_key_env.empty()) return env(model_cfg.api_key_env.c_str());
  return "";
}

http::OpenResult open_with_retry(const std::string& url, const std::string& data, const http::Headers& headers,
                                  double timeout, int retries, double pause_step, const StopSignal* stop,
                                  bool retry_server_errors) {
  const int attempts = std::max(1, retries);
  // Returned unchanged when Stop was already set before the first request; it holds no response,
  // so callers must look at the outcome before using one.
  http::OpenResult last{http::Outcome::failed, nullptr, "stopped"};
  for (int a = 0; a < attempts; ++a) {
    if (stopped(stop)) return last;
    last = http::open({"POST", url, headers, data, timeout, stop, kMaxRedirects});
    const bool final_attempt = a == attempts - 1;
    if (last.outcome == http::Outcome::ok) {
      const int status = last.response->status();
      // Only redirects that were not followed arrive here as 3xx. Any other ok response is
      // returned open, and the caller has to close it.
      if (status < 300 || status >= 400) return last;
      // Following any other redirect would turn the POST into a GET of another page.
      std::string target = last.response->header("Location");
      last.response->close();
      return {http::Outcome::failed, nullptr,
              "the server redirected (HTTP " + std::to_string(status) + ") to " + (target.empty() ? "nowhere" : target) +
                  "; check base_url"};
    }
    if (last.outcome == http::Outcome::http_error) {
      // With retry_server_errors off, even the first 5xx is final. Whichever error is final is
      // returned open, because http_failure() still has to read its body.
      if (last.response->status() < 500 || final_attempt || !retry_server_errors) return last;
      last.response->close();  // a server error is retried at once, its body unread
      continue;
    }
    if (final_attempt) return last;
    pause_unless_stopped(std::min(pause_step * (a + 1), kMaxRetryPause), stop);
  }
  return last;
}


// Uses up the body but leaves closing to the caller. The detail is the flattened body, else the
// reason phrase, else empty; the status is kept apart so that the wording can be chosen elsewhere.
Failure http_failure(http::Response& e) {
  std::string raw;
  if (e.read_all(raw) != http::ReadStatus::end) raw.clear();
  std::string detail = text::cut(strip_html(text::sanitize_utf8(raw)), ERROR_DETAIL_LENGTH);
  if (detail.empty() && e.reason()) detail = *e.reason();
  return {FailureKind::http_status, e.status(), std::move(detail)};
}

// Runs on the thread that produces the reply, so a slow credits service delays the return of that
// reply. A failed report is not sent again.
void report_credits_usage(const ModelConfig& model_cfg, long long tokens, double timeout) {
  if (tokens <= 0) return;
  const std::string token =
      !model_cfg.credits_token.empty() ? model_cfg.credits_token : env("HARNEL_CREDITS_TOKEN");
  const std::string endpoint = without_trailing_slashes(
      !model_cfg.credits_endpoint.empty() ? model_cfg.credits_endpoint : env("HARNEL_CREDITS_ENDPOINT"));
  if (token.empty() || endpoint.empty()) return;

  const json body = {{"tokens", tokens}};
  const http::FetchResult result =
      http::fetch({"POST",
                   endpoint + "/api/user/use-credits",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                   body.dump(),
                   timeout});
  if (result.ok()) return;
  std::string description = result.outcome == http::Outcome::http_error
                                ? http_error_description(result.status, result.reason)
                                : result.error;
  // The token must never reach a log line, even if some layer echoed it.
  for (auto at = description.find(token); at != std::string::npos; at = description.find(token, at)) {
    description.replace(at, token.size(), "***");
    at += 3;
  }
  std::fprintf(stderr, "[credits] use-credits report failed: %s\n", description.c_str());
  std::fflush(stderr);
}


namespace {



EngineReply failure_reply(Failure failure) {
  EngineReply reply;
  reply.failure = std::move(failure);
  return reply;
}

EngineReply no_address() { return failure_reply({FailureKind::config, 0, "no base_url"}); }

// Some servers write the count as a float: 12.0 gives 12, and fractions are cut off. A missing
// member or another type gives 0, which the callers take as nothing to report.
long long completion_tokens(const json& usage) {
  const json* n = jsonutil::get_member(usage, "completion_tokens");
  if (!n) return 0;
  if (n->is_number_integer()) return n->get<long long>();
  if (n->is_number_float()) return static_cast<long long>(n->get<double>());
  return 0;
}

http::Headers request_headers(const ModelConfig& model_cfg, bool stream) {
  http::Headers headers = {{"Content-Type", "application/json"}};
  if (stream) headers.emplace_back("Accept", "text/event-stream");
  if (const std::string key = resolve_key(model_cfg); !key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + key);
  }
  return headers;
}

}  // namespace

// The system prompt is put in front here, so `messages` should hold only the conversation; its
// entries are copied in order and unchanged.
std::string chat_request_body(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                              bool agent_mode, Lang lang, bool stream, const json& extra_tools) {
  json list = json::array();
  json system = json::object();
  system["role"] = "system";
  system["content"] = system_prompt(lang);
  list.push_back(std::move(system));
  for (const auto& m : messages) list.push_back(m);

  json body = json::object();
  body["model"] = model_cfg.model;
  body["messages"] = std::move(list);
  body["stream"] = stream;
  // Servers with this interface leave token usage out of a stream unless asked, and without it
  // finish() would have nothing to report.
  if (stream) body["stream_options"] = {{"include_usage", true}};
  // Outside agent mode no tools are offered at all, and `extra_tools` is ignored. In agent mode
  // they follow the standard ones, and "auto" leaves the choice between text and a call to the
  // model.
  if (agent_mode) {
    body["tools"] = TOOLS_OPENAI;
    for (const auto& tool : extra_tools) body["tools"].push_back(tool);
    body["tool_choice"] = "auto";
  }
  return jsonutil::dump_ascii(body);
}

namespace {

// One streamed request from opening to finished reply. An object serves a single run(), because
// finish() moves the collected text out of the state. It keeps references to the configuration,
// sink and limits, so these must outlive it.
class StreamCall {
 public:
  StreamCall(const ModelConfig& model_cfg, Lang lang, const EventSink& sink, StopSignal* stop,
             const ClientLimits& limits)
      : model_cfg_(model_cfg), lang_(lang), sink_(sink), stop_(stop), limits_(limits) {}

  EngineReply run(const std::string& url, const std::string& body, const http::Headers& headers,
                  ResponseHolder* holder) {
    http::OpenResult opened = open_with_retry(url, body, headers, limits_.timeout, limits_.attempts,
                                               limits_.retry_pause, stop_, limits_.retry_server_errors);
    if (opened.outcome == http::Outcome::http_error) {
      // The body has to be read before the response is closed on the next line.
      Failure failure = http_failure(*opened.response);
      opened.response->close();
      return failure_reply(std::move(failure));
    }
    if (opened.outcome == http::Outcome::failed) {
      // A refused connection is reported with the configured address as its detail, since the
      // server is probably not running or the address is wrong; other failures carry the
      // transport's error text.
      if (opened.refused) return other_failure(FailureKind::no_server, without_trailing_slashes(model_cfg_.base_url));
      return other_failure(FailureKind::network, opened.error);
    }
    response_ = opened.response;
    // Once published, the response can be closed from outside while read_line() is blocked. That
    // read then fails, and other_failure() recognises the Stop.
    if (holder) holder->publish(response_);

    // A Stop given while the request was being opened found nothing to close; honour
    // it now rather than wait on a server that may stay silent for minutes.
    if (stopped()) {
      st_.interrupted = true;
      response_->close();
      return finish();
    }
    const std::string type = content_type(*response_);
    // The declared type decides before any line is read: JSON is taken as a whole completion and
    // HTML is refused. Every other type, a missing one included, is tried as a stream.
    if (is_json_type(type)) return whole_completion("");
    if (is_html_type(type)) return other_failure(FailureKind::bad_response, not_a_stream(type));
    std::string line;
    for (;;) {
      const http::ReadStatus status = response_->read_line(line);
      if (status == http::ReadStatus::failed) return other_failure(FailureKind::stream, response_->error());
      if (status == http::ReadStatus::end) {
        // The body may end without the blank line that closes the last event.
        if (const LineResult r = handle_stream_line("", st_, sink_); !r.error.empty()) {
          return other_failure(FailureKind::stream, r.error);
        }
        break;
      }
      // Checked before the line is parsed, so a line that arrives after Stop is neither shown nor
      // added to the reply.
      if (stopped()) {
        st_.interrupted = true;
        break;
      }
      // The guess from the first character applies only until event data has been seen; after
      // that, every line belongs to the stream.
      if (!st_.saw_data) {
        // No event stream begins a line with these: a JSON body or a web page.
        const std::string_view first = trim_ascii_start(line);
        // The line break is put back so that the line joins the rest of the body.
        if (first.starts_with("{")) return whole_completion(line + "\n");
        if (first.starts_with("<")) return other_failure(FailureKind::bad_response, not_a_stream(type));
      }
      const LineResult r = handle_stream_line(line, st_, sink_);
      if (!r.error.empty()) return other_failure(FailureKind::stream, r.error);
      // Measured after each line, so the text can pass the bound by what one line added, but not
      // by more.
      if (st_.full_text.size() > limits_.max_reply_bytes) return too_long();
      if (r.done) break;
      // The sink ran inside the parser and Stop may have been set meanwhile. Checking here avoids
      // another read, which could block on a silent server.
      if (r.had_choices && stopped()) {
        st_.interrupted = true;
        break;
      }
    }
    // A finished stream, the end of the body and a Stop all arrive here. Sections are closed
    // first, because finish() empties the state.
    close_sections(st_, sink_);
    response_->close();
    return finish();
  }

 private:
  bool stopped() const { return stop_ && stop_->is_set(); }

  // Reduces the header to the bare type in lower case: "Text/HTML ; charset=utf-8" loses its
  // parameters at the semicolon, is lowered and loses the trailing space, giving "text/html". A
  // missing header gives an empty text.
  static std::string content_type(const http::Response& response) {
    std::string type = response.header("Content-Type");
    type = type.substr(0, type.find(';'));
    // The unsigned char matters: tolower() is undefined for negative values, which plain char can
    // hold for bytes above 127.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::string(trim_ascii_start(type.substr(0, type.find_last_not_of(" \t") + 1)));
  }
  static bool is_json_type(const std::string& type) {
    // Accepts suffixed types such as "application/problem+json"; the length test rules out a bare
    // "+json".
    return type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
  }
  static bool is_html_type(const std::string& type) {
    return type == "text/html" || type == "application/xhtml+xml";
  }
  static std::string not_a_stream(const std::string& type) {
    return "the server answered with " + (type.empty() ? std::string("no content type") : type) +
           " instead of an event stream; check that base_url is the address of the API (it often ends in /v1)";
  }

  // A server that ignored "stream": the whole completion, `start` being what was read.
  EngineReply whole_completion(std::string start) {
    std::string rest;
    if (response_->read_all(rest) != http::ReadStatus::end) return other_failure(FailureKind::stream, response_->error());
    const LineResult r = handle_completion(start + rest, st_, sink_);
    // A body that is not JSON is told apart from JSON of the wrong shape, so that the two can be
    // explained differently.
    if (!r.error.empty()) return other_failure(r.not_json ? FailureKind::not_json : FailureKind::bad_response, r.error);
    close_sections(st_, sink_);
    response_->close();
    return finish();
  }

  // Every failure apart from an HTTP error status and an overlong reply goes through here, because
  // closing the response on Stop looks like a network error. With Stop set, the text so far is
  // kept and returned as an interrupted reply; otherwise only the failure is returned. The
  // response is still null when opening failed.
  EngineReply other_failure(FailureKind kind, const std::string& description) {
    if (response_) response_->close();
    if (stopped()) {
      st_.interrupted = true;
      close_sections(st_, sink_);
      return finish();
    }
    return failure_reply({kind, 0, description});
  }

  // A reply that never ends must not take all memory: what was shown is kept, and
  // the turn ends with an error after it.
  EngineReply too_long() {
    response_->close();
    close_sections(st_, sink_);
    const std::size_t bound = limits_.max_reply_bytes;
    // Whole units, rounded down: 8388608 gives "8 MiB", 65536 gives "64 KiB", and one and a half
    // MiB reads "1 MiB".
    const std::string size = bound >= (1u << 20) ? std::to_string(bound >> 20) + " MiB" : std::to_string(bound >> 10) + " KiB";
    const std::string description = "the reply grew past " + size + " and was cut off there";
    EngineReply reply = failure_reply({FailureKind::too_long, 0, description});
    // This reply has both a failure and text, so a failure does not imply an empty text. Tool
    // calls are left out, since the last one may be incomplete.
    reply.text = std::move(st_.full_text);
    return reply;
  }

  // Builds the reply for complete and interrupted streams alike. Usage is reported in both cases
  // if the server sent it before the end.
  EngineReply finish() {
    if (st_.last_usage.is_object() && !st_.last_usage.empty()) {
      if (const long long count = completion_tokens(st_.last_usage); count != 0) {
        report_credits_usage(model_cfg_, count, limits_.credits_timeout);
      }
    }
    EngineReply reply;
    // The calls are assembled while the state is still whole; the lines below move parts of it
    // away.
    reply.tool_calls = assemble_tool_calls(st_);
    reply.text = std::move(st_.full_text);
    reply.reasoning = std::move(st_.reasoning);
    reply.reasoning_member = std::move(st_.reasoning_member);
    // The mark becomes part of the text itself, while `stopped` tells callers the same without
    // searching for it.
    if (st_.interrupted) reply.text += stop_mark(lang_);
    reply.stopped = st_.interrupted;
    reply.streamed = true;
    return reply;
  }

  const ModelConfig& model_cfg_;
  Lang lang_;
  const EventSink& sink_;
  StopSignal* stop_;
  const ClientLimits& limits_;
  // Null until the request has been opened; ownership is then shared with the holder, so that it
  // stays valid for whoever closes it from outside.
  std::shared_ptr<http::Response> response_;
  StreamState st_;
};

}  // namespace

EngineReply openai_stream_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                                bool agent_mode, Lang lang, const EventSink& on_event,
                                StopSignal* stop, ResponseHolder* response, const ClientLimits& limits) {
  const std::string base = without_trailing_slashes(model_cfg.base_url);
  if (base.empty()) return no_address();
  try {
    StreamCall call(model_cfg, lang, on_event, stop, limits);
    // Body and headers are built inside the try block too, so an exception from building them,
    // from parsing or from the sink becomes an internal failure and does not reach the caller.
    return call.run(base + "/chat/completions", chat_request_body(model_cfg, messages, agent_mode, lang, true, limits.extra_tools),
                    request_headers(model_cfg, true), response);
  } catch (const std::exception& e) {
    return failure_reply({FailureKind::internal, 0, e.what()});
  }
}

void attach_reasoning(ChatMessage& assistant, const EngineReply& reply, const ModelConfig& model_cfg) {
  if (reply.reasoning.empty()) return;
  // An explicit setting decides. Without one, reasoning is sent back only if the server delivered
  // it in a member of its own; reasoning taken from a think block in the content has no member
  // name and is held back.
  const bool send = model_cfg.send_reasoning.value_or(!reply.reasoning_member.empty());
  if (!send) return;
  // The text goes back under the name it came in, with "reasoning_content" as the fallback when
  // sending was forced for reasoning without a name.
  assistant[reply.reasoning_member.empty() ? "reasoning_content" : reply.reasoning_member] = reply.reasoning;
}

namespace {

// The answer of a whole reply: reasoning that a model sent in "<think>" tags at the
// start of the content is no part of it but goes to `reasoning` when that is empty.
std::string without_think_block(const std::string& content, std::string& reasoning) {
  // Reuses the streaming parser on a fresh state with empty sinks, so both modes split content by
  // the same rules: "<think>a</think>b" gives reasoning "a" and answer "b". Reasoning that is
  // already present wins, and the block's text is then dropped.
  StreamState st;
  on_content_piece(st, content, {});
  close_sections(st, {});
  if (reasoning.empty()) reasoning = std::move(st.reasoning);
  return st.full_text;
}

// Checks run from the outside in: transport, encoding, JSON, shape. The first one that fails
// decides the kind of failure, and no partly filled reply is returned.
EngineReply blocking_reply(const ModelConfig& model_cfg, const std::string& base, const std::vector<ChatMessage>& messages,
                           bool agent_mode, Lang lang, const ClientLimits& limits) {
  const auto error = [](const std::string& description, FailureKind kind = FailureKind::bad_response) {
    return failure_reply({kind, 0, description});
  };
  http::OpenResult opened =
      open_with_retry(base + "/chat/completions", chat_request_body(model_cfg, messages, agent_mode, lang, false, limits.extra_tools),
                       request_headers(model_cfg, false), limits.timeout, limits.attempts, limits.retry_pause,
                       nullptr, limits.retry_server_errors);
  if (opened.outcome == http::Outcome::http_error) {
    EngineReply reply = failure_reply(http_failure(*opened.response));
    opened.response->close();
    return reply;
  }
  if (opened.outcome == http::Outcome::failed) {
    return opened.refused ? error(base, FailureKind::no_server) : error(opened.error, FailureKind::network);
  }
  std::string body;
  const bool read = opened.response->read_all(body) == http::ReadStatus::end;
  // The error text is fetched before the response is closed.
  const std::string read_error = read ? "" : opened.response->error();
  opened.response->close();
  if (!read) return error(read_error, FailureKind::network);
  if (!text::is_valid_utf8(body)) return error("response is not valid UTF-8");

  const auto parsed = jsonutil::parse(body);
  // A web page in place of JSON ends up here, and its flattened text becomes the detail.
  if (!parsed) return error(text::cut(strip_html(body), ERROR_DETAIL_LENGTH), FailureKind::not_json);
  if (!parsed->is_object()) return error("unexpected response: not a JSON object");

  std::string shape_error;
  const json* usage = object_member(*parsed, "usage", shape_error);
  if (!usage) return error("unexpected response: \"usage\" is not an object");
  // Reported before the answer is examined, so the tokens count even if the reply is then refused,
  // for instance for having no choices.
  if (const long long count = completion_tokens(*usage); count != 0) {
    report_credits_usage(model_cfg, count, limits.credits_timeout);
  }

  const json* choices = jsonutil::get_member(*parsed, "choices");
  // The empty list must be ruled out before element 0 is used. Only the first choice is read.
  if (!choices || !choices->is_array() || choices->empty()) return error("response has no choices");
  const json* message = jsonutil::get_member((*choices)[0], "message");
  if (!message || !message->is_object()) return error("response has no message");

  EngineReply reply;
  if (!text_member(*message, "content", reply.text, shape_error)) return error(shape_error);
  // The first member with text wins, and its name is remembered so that attach_reasoning() can
  // send the reasoning back under it.
  for (const char* member : {"reasoning_content", "reasoning"}) {
    if (!text_member(*message, member, reply.reasoning, shape_error)) return error(shape_error);
    if (!reply.reasoning.empty()) {
      reply.reasoning_member = member;
      break;
    }
  }
  // Has to follow the loop: a think block fills the reasoning only if neither member did.
  reply.text = without_think_block(reply.text, reply.reasoning);
  if (!agent_mode) return reply;
  const json* calls = jsonutil::get_member(*message, "tool_calls");
  // Missing or null calls mean a plain answer; any other value that is not a list is refused.
  if (!calls || calls->is_null()) return reply;
  if (!calls->is_array()) return error("unexpected response: \"tool_calls\" is not a list");
  for (const json& c : *calls) {
    const json* function = jsonutil::get_member(c, "function");
    const std::string name = function ? jsonutil::get_string(*function, "name") : "";
    // One call without a name rejects the whole reply, including calls already collected, so a
    // round is never carried out in part.
    if (name.empty()) return error("tool call without a function name");
    ToolCall call;
    call.name = name;
    const json* arguments = jsonutil::get_member(*function, "arguments");
    // The interface sends arguments as JSON inside a string, but a ready object is accepted as
    // well. Anything else leaves the call's default arguments.
    if (arguments && arguments->is_string()) {
      call.arguments = parse_arguments(arguments->get<std::string>());
    } else if (arguments && arguments->is_object()) {
      call.arguments = *arguments;
    }
    reply.tool_calls.push_back(std::move(call));
  }
  return reply;
}

}  // namespace

// Takes no stop signal or sink: the caller waits until the whole reply has been read, within the
// limits on attempts and timeouts.
EngineReply openai_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages, bool agent_mode,
                         Lang lang, const ClientLimits& limits) {
  const std::string base = without_trailing_slashes(model_cfg.base_url);
  if (base.empty()) return no_address();
  try {
    return blocking_reply(model_cfg, base, messages, agent_mode, lang, limits);
  } catch (const std::exception& e) {
    return failure_reply({FailureKind::internal, 0, e.what()});
  }
}

}  // namespace quindle::engine
