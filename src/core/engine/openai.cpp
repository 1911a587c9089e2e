#include "core/engine/openai.h"

#include "core/platform/http.h"
#include "core/base/json.h"
#include "core/engine/chunk_scan.h"
#include "core/engine/modelserver.h"
#include "core/base/text.h"

#include <climits>
#include <exception>
#include <memory>
#include <utility>

namespace quindle::engine {

const std::map<std::string, std::string> SYS_PROMPT = {
    {"zh",
     "你是 Quindle 的 AI 助手。请用简体中文和用户自然地交流。当你需要运行命令或处理文件时，使用提供的工具来完成，"
     "并如实说明工具的真实结果，不要编造任何内容。\n"
     "如果不确定用户想要什么，可以主动向用户提问来灵活调整策略。用下面的格式发起提问（最多 4 个选项，用户也可以自己输入答案）：\n"
     "!ask\n"
     "q: 你更想用哪种方案？\n"
     "opt: 方案A（快速）\n"
     "opt: 方案B（稳妥）\n"
     "opt: 方案C（省成本）"},
    {"en",
     "You are the AI assistant of Quindle. Talk with the user naturally. When you need to run commands or handle "
     "files, use the provided tools and report their real results honestly\u2014do not make anything up.\n"
     "If you are unsure what the user wants, you may ask the user a question to adjust your strategy. Use this "
     "format (up to 4 options; the user can also type their own answer):\n"
     "!ask\n"
     "q: Which approach do you prefer?\n"
     "opt: Option A (fast)\n"
     "opt: Option B (safe)\n"
     "opt: Option C (cheap)"},
};

namespace {

json tool(const char* name, const char* description, std::initializer_list<const char*> properties) {
  json props = json::object();
  json required = json::array();
  for (const char* p : properties) {
    props[p] = {{"type", "string"}};
    required.push_back(p);
  }
  json parameters = json::object();
  parameters["type"] = "object";
  parameters["properties"] = props;
  parameters["required"] = required;
  json function = json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = parameters;
  json entry = json::object();
  entry["type"] = "function";
  entry["function"] = function;
  return entry;
}

json build_tools() {
  return json::array({
      tool("run_cmd", "Run a Windows CMD command", {"command"}),
      tool("run_powershell", "Run a PowerShell script", {"script"}),
      tool("write_file", "Write text content to a file path", {"path", "content"}),
      tool("read_file", "Read a file path", {"path"}),
      tool("list_dir", "List a directory", {"path"}),
      tool("calc", "Evaluate a math expression", {"expression"}),
  });
}

}  // namespace

const json TOOLS_OPENAI = build_tools();

const std::string& system_prompt(const std::string& lang) {
  return SYS_PROMPT.at(lang == "en" ? "en" : "zh");
}

namespace {

constexpr std::size_t kDetailLength = 300;

std::string interruption_tail(const std::string& lang) {
  return lang == "zh" ? "\n\n[⏹ 已中断]" : "\n\n[⏹ stopped]";
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Buffers reused from piece to piece give back memory beyond this after a huge piece.
constexpr std::size_t kKeptCapacity = 64 * 1024;

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

void emit(const EventSink& sink, EventKind kind, std::string_view text = {}) {
  if (!sink) return;
  // One event per thread, reused: a fresh one per streamed piece costs allocations.
  thread_local Event event;
  event.kind = kind;
  event.text.assign(text);
  sink(event);
  release_if_large(event.text);
}

// A failure shown to the user as an output section of its own.
EngineReply failure_reply(const EventSink& sink, std::string text) {
  emit(sink, EventKind::out_start);
  emit(sink, EventKind::out, text);
  emit(sink, EventKind::out_end);
  return {std::move(text), {}, false};
}

// A text member: missing and null read as "", any other non-text type is a fault.
bool text_member(const json& object, const char* key, std::string& out, std::string& error) {
  out.clear();
  const json* m = jsonutil::get_member(object, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) {
    error = std::string("unexpected chunk: \"") + key + "\" is not a text";
    return false;
  }
  out = m->get<std::string>();
  return true;
}

// An object member: missing and null read as the empty object.
const json* object_member(const json& object, const char* key, std::string& error) {
  static const json empty = json::object();
  const json* m = jsonutil::get_member(object, key);
  if (!m || m->is_null()) return &empty;
  if (!m->is_object()) {
    error = std::string("unexpected chunk: \"") + key + "\" is not an object";
    return nullptr;
  }
  return m;
}

json parse_arguments(const std::string& text) {
  if (text.empty()) return json::object();
  auto parsed = jsonutil::parse(text);
  // The tool dispatch reads arguments by member name, so anything else is no arguments.
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

long long completion_tokens(const json& usage) {
  const json* n = jsonutil::get_member(usage, "completion_tokens");
  if (!n) return 0;
  if (n->is_number_integer()) return n->get<long long>();
  if (n->is_number_float()) return static_cast<long long>(n->get<double>());
  return 0;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims like text::trim, without its full scans for the common case of ASCII ends:
// lines can be megabytes long and arrive by the hundred thousand.
std::string trimmed_payload(std::string_view raw) {
  while (!raw.empty() && ascii_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && ascii_space(raw.back())) raw.remove_suffix(1);
  if (!raw.empty() && (static_cast<unsigned char>(raw.front()) >= 0x80 || static_cast<unsigned char>(raw.back()) >= 0x80)) {
    return text::trim(raw);
  }
  return text::is_valid_utf8(raw) ? std::string(raw) : text::sanitize_utf8(raw);
}

http::Headers request_headers(const ModelConfig& model_cfg, bool stream) {
  http::Headers headers = {{"Content-Type", "application/json"}};
  if (stream) headers.emplace_back("Accept", "text/event-stream");
  if (const std::string key = _resolve_key(model_cfg); !key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + key);
  }
  return headers;
}

}  // namespace

std::string chat_request_body(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                              bool agent_mode, const std::string& lang, bool stream) {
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
  if (stream) body["stream_options"] = {{"include_usage", true}};
  if (agent_mode) {
    body["tools"] = TOOLS_OPENAI;
    body["tool_choice"] = "auto";
  }
  return jsonutil::dump_ascii(body);
}

namespace {

void emit_texts(std::string_view reasoning, std::string_view content, StreamState& st, const EventSink& sink) {
  if (!reasoning.empty()) {
    if (!st.saw_think) {
      emit(sink, EventKind::think_start);
      st.saw_think = true;
    }
    emit(sink, EventKind::think, reasoning);
  }
  if (!content.empty()) {
    if (!st.saw_out) {
      if (st.saw_think && !st.think_done) {
        emit(sink, EventKind::think_end);
        st.think_done = true;
      }
      emit(sink, EventKind::out_start);
      st.saw_out = true;
    }
    emit(sink, EventKind::out, content);
    st.full_text += content;
  }
}

}  // namespace

LineResult handle_stream_line(std::string_view line, StreamState& st, const EventSink& sink) {
  LineResult r;
  if (line.substr(0, 5) != "data:") return r;
  // Nearly every line is a plain text chunk: read it without building a document.
  thread_local PlainChunk plain;
  if (scan_plain_chunk(line.substr(5), plain)) {
    r.had_choices = plain.had_choices;
    emit_texts(plain.reasoning, plain.content, st, sink);
    release_if_large(plain.reasoning);
    release_if_large(plain.content);
    return r;
  }
  return handle_stream_line_general(line, st, sink);
}

LineResult handle_stream_line_general(std::string_view line, StreamState& st, const EventSink& sink) {
  LineResult r;
  if (line.substr(0, 5) != "data:") return r;
  const std::string payload = trimmed_payload(line.substr(5));
  if (payload == "[DONE]") {
    r.done = true;
    return r;
  }
  const auto chunk = jsonutil::parse(payload);
  if (!chunk) return r;
  if (!chunk->is_object()) {
    r.error = "unexpected chunk: not a JSON object";
    return r;
  }
  if (const json* usage = jsonutil::get_member(*chunk, "usage"); usage && !usage->is_null()) st.last_usage = *usage;

  const json* choices = jsonutil::get_member(*chunk, "choices");
  if (!choices || choices->is_null()) return r;
  if (!choices->is_array()) {
    r.error = "unexpected chunk: \"choices\" is not a list";
    return r;
  }
  if (choices->empty()) return r;
  r.had_choices = true;
  const json& choice = (*choices)[0];
  if (!choice.is_object()) {
    r.error = "unexpected chunk: a choice is not an object";
    return r;
  }
  const json* delta = object_member(choice, "delta", r.error);
  if (!delta) return r;

  std::string reasoning;
  if (!text_member(*delta, "reasoning_content", reasoning, r.error)) return r;
  if (reasoning.empty() && !text_member(*delta, "reasoning", reasoning, r.error)) return r;
  std::string content;
  // Reasoning is shown before content even when a bad content member ends the chunk.
  const bool content_ok = text_member(*delta, "content", content, r.error);
  emit_texts(reasoning, content, st, sink);
  if (!content_ok) return r;

  if (const json* calls = jsonutil::get_member(*delta, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) {
      r.error = "unexpected chunk: \"tool_calls\" is not a list";
      return r;
    }
    for (const json& fragment : *calls) {
      if (!fragment.is_object()) {
        r.error = "unexpected chunk: a tool call is not an object";
        return r;
      }
      long long index = 0;
      if (const json* i = jsonutil::get_member(fragment, "index"); i && !i->is_null()) {
        if (!i->is_number_integer() || (i->is_number_unsigned() && i->get<unsigned long long>() > LLONG_MAX)) {
          r.error = "unexpected chunk: \"index\" is not a whole number";
          return r;
        }
        index = i->get<long long>();
      }
      std::string id, name, arguments;
      if (!text_member(fragment, "id", id, r.error)) return r;
      const json* function = object_member(fragment, "function", r.error);
      if (!function) return r;
      if (!text_member(*function, "name", name, r.error)) return r;
      if (!text_member(*function, "arguments", arguments, r.error)) return r;
      ToolSlot& slot = st.slots[index];
      if (!id.empty()) slot.id = id;
      if (!name.empty()) slot.name = name;
      slot.arguments += arguments;
    }
  }

  if (const json* finish = jsonutil::get_member(choice, "finish_reason");
      finish && finish->is_string() && *finish == "tool_calls" && !st.saw_out && st.saw_think && !st.think_done) {
    emit(sink, EventKind::think_end);
    st.think_done = true;
  }
  return r;
}

void close_sections(StreamState& st, const EventSink& sink) {
  if (st.saw_think && !st.think_done) {
    emit(sink, EventKind::think_end);
    st.think_done = true;
  }
  if (st.saw_out) emit(sink, EventKind::out_end);
}

std::vector<ToolCall> assemble_tool_calls(const StreamState& st) {
  std::vector<ToolCall> calls;
  for (const auto& [index, slot] : st.slots) {
    ToolCall call;
    call.id = slot.id;
    call.name = slot.name;
    call.arguments = parse_arguments(slot.arguments);
    calls.push_back(std::move(call));
  }
  return calls;
}

namespace {

class StreamCall {
 public:
  StreamCall(const ModelConfig& model_cfg, const std::string& lang, const EventSink& sink, StopSignal* stop,
             const ClientLimits& limits)
      : model_cfg_(model_cfg), lang_(lang), sink_(sink), stop_(stop), limits_(limits) {}

  EngineReply run(const std::string& url, const std::string& body, const http::Headers& headers,
                  ResponseHolder* holder) {
    http::OpenResult opened = _open_with_retry(url, body, headers, limits_.timeout, limits_.attempts,
                                               limits_.retry_pause);
    if (opened.outcome == http::Outcome::http_error) {
      std::string text = _api_err_text(*opened.response);
      opened.response->close();
      return failure_reply(sink_, std::move(text));
    }
    if (opened.outcome == http::Outcome::failed) return other_failure(opened.error);
    response_ = opened.response;
    if (holder) holder->publish(response_);

    // A Stop given while the request was being opened found nothing to close; honour
    // it now rather than wait on a server that may stay silent for minutes.
    if (stopped()) {
      st_.interrupted = true;
      response_->close();
      return finish();
    }
    std::string line;
    for (;;) {
      const http::ReadStatus status = response_->read_line(line);
      if (status == http::ReadStatus::failed) return other_failure(response_->error());
      if (status == http::ReadStatus::end) break;
      if (stopped()) {
        st_.interrupted = true;
        break;
      }
      const LineResult r = handle_stream_line(line, st_, sink_);
      if (!r.error.empty()) return other_failure(r.error);
      if (r.done) break;
      if (r.had_choices && stopped()) {
        st_.interrupted = true;
        break;
      }
    }
    close_sections(st_, sink_);
    response_->close();
    return finish();
  }

 private:
  bool stopped() const { return stop_ && stop_->is_set(); }

  EngineReply other_failure(const std::string& description) {
    if (response_) response_->close();
    if (stopped()) {
      st_.interrupted = true;
      close_sections(st_, sink_);
      return finish();
    }
    return failure_reply(sink_, "[error] " + description);
  }

  EngineReply finish() {
    if (st_.last_usage.is_object() && !st_.last_usage.empty()) {
      if (const long long count = completion_tokens(st_.last_usage); count != 0) {
        report_credits_usage(model_cfg_, count, limits_.credits_timeout);
      }
    }
    EngineReply reply;
    reply.tool_calls = assemble_tool_calls(st_);
    reply.text = std::move(st_.full_text);
    if (st_.interrupted) reply.text += interruption_tail(lang_);
    reply.stopped = st_.interrupted;
    return reply;
  }

  const ModelConfig& model_cfg_;
  const std::string& lang_;
  const EventSink& sink_;
  StopSignal* stop_;
  const ClientLimits& limits_;
  std::shared_ptr<http::Response> response_;
  StreamState st_;
};

}  // namespace

EngineReply openai_stream_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                                bool agent_mode, const std::string& lang, const EventSink& on_event,
                                StopSignal* stop, ResponseHolder* resp_holder, const ClientLimits& limits) {
  const std::string base = without_trailing_slashes(model_cfg.base_url);
  if (base.empty()) return {"[error] no base_url", {}, false};
  try {
    StreamCall call(model_cfg, lang, on_event, stop, limits);
    return call.run(base + "/chat/completions", chat_request_body(model_cfg, messages, agent_mode, lang, true),
                    request_headers(model_cfg, true), resp_holder);
  } catch (const std::exception& e) {
    return failure_reply(on_event, std::string("[error] ") + e.what());
  }
}

namespace {

EngineReply blocking_reply(const ModelConfig& model_cfg, const std::string& base, const std::vector<ChatMessage>& messages,
                           bool agent_mode, const std::string& lang, const ClientLimits& limits) {
  const auto error = [](const std::string& description) { return EngineReply{"[error] " + description, {}, false}; };
  http::OpenResult opened =
      _open_with_retry(base + "/chat/completions", chat_request_body(model_cfg, messages, agent_mode, lang, false),
                       request_headers(model_cfg, false), limits.timeout, limits.attempts, limits.retry_pause);
  if (opened.outcome == http::Outcome::http_error) {
    std::string text = _api_err_text(*opened.response);
    opened.response->close();
    return {std::move(text), {}, false};
  }
  if (opened.outcome == http::Outcome::failed) return error(opened.error);
  std::string body;
  const bool read = opened.response->read_all(body) == http::ReadStatus::end;
  const std::string read_error = read ? "" : opened.response->error();
  opened.response->close();
  if (!read) return error(read_error);
  if (!text::is_valid_utf8(body)) return error("response is not valid UTF-8");

  const auto parsed = jsonutil::parse(body);
  if (!parsed) return {"[error] 响应解析失败：" + text::cut(_strip_html(body), kDetailLength), {}, false};
  if (!parsed->is_object()) return error("unexpected response: not a JSON object");

  std::string shape_error;
  const json* usage = object_member(*parsed, "usage", shape_error);
  if (!usage) return error("unexpected response: \"usage\" is not an object");
  if (const long long count = completion_tokens(*usage); count != 0) {
    report_credits_usage(model_cfg, count, limits.credits_timeout);
  }

  const json* choices = jsonutil::get_member(*parsed, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return error("response has no choices");
  const json* message = jsonutil::get_member((*choices)[0], "message");
  if (!message || !message->is_object()) return error("response has no message");

  EngineReply reply;
  if (!text_member(*message, "content", reply.text, shape_error)) return error(shape_error);
  if (!agent_mode) return reply;
  const json* calls = jsonutil::get_member(*message, "tool_calls");
  if (!calls || calls->is_null()) return reply;
  if (!calls->is_array()) return error("unexpected response: \"tool_calls\" is not a list");
  for (const json& c : *calls) {
    const json* function = jsonutil::get_member(c, "function");
    const std::string name = function ? jsonutil::get_string(*function, "name") : "";
    if (name.empty()) return error("tool call without a function name");
    ToolCall call;
    call.name = name;
    const json* arguments = jsonutil::get_member(*function, "arguments");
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

EngineReply openai_reply(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages, bool agent_mode,
                         const std::string& lang, const ClientLimits& limits) {
  const std::string base = without_trailing_slashes(model_cfg.base_url);
  if (base.empty()) return {"[error] no base_url", {}, false};
  try {
    return blocking_reply(model_cfg, base, messages, agent_mode, lang, limits);
  } catch (const std::exception& e) {
    return {std::string("[error] ") + e.what(), {}, false};
  }
}

}  // namespace quindle::engine
