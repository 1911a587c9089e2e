/*
 * Answers one model call: chat picks the back end, and each branch returns an EngineReply that
 * carries problems in its failure member. The built-in branch answers from keyword rules, the
 * external one hands the messages to a model program, and the chat-completions one first shapes
 * attachments into content parts and may call twice when a server refuses images. Such refusals
 * are remembered for the whole process in one mutex-guarded set, so later calls depend on earlier
 * ones. The caller's messages are never changed; additions go into copies.
 */
#include "core/engine/engine.h"

#include "core/engine/attachment_parts.h"
#include "core/engine/external.h"
#include "core/engine/openai.h"
#include "core/engine/prompts.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace quindle::engine {

namespace {

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (haystack.find(needle) != std::string::npos) return true;
  }
  return false;
}

// "!cmd <captured>" for a request to run something, or nullopt.
std::optional<std::string> command_request(const std::string& message) {
  static const icu::UnicodeString kPattern =
      icu::UnicodeString::fromUTF8("(?:运行|执行|run|execute)\\s*[`:]?\\s*(.+)");
  UErrorCode status = U_ZERO_ERROR;
  // The matcher reads the input in place, so it must outlive the matcher.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(message);
  // UNIX_LINES: only "\n" ends a line for ".", as in the reply grammar.
  std::unique_ptr<icu::RegexMatcher> matcher(
      new icu::RegexMatcher(kPattern, input, UREGEX_UNIX_LINES, status));
  // The search is not anchored, so a request word counts wherever it stands in the message, and
  // the text after it is captured up to a line end.
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::string captured;
  matcher->group(1, status).toUTF8String(captured);
  if (U_FAILURE(status)) return std::nullopt;
  std::string command = text::trim(captured);
  // Strips the quoting the pattern leaves behind: for "run `ls -la`" the pattern takes the first
  // backtick and captures "ls -la`", which ends up as "!cmd ls -la". If only backticks were
  // captured, the command is empty.
  const auto first = command.find_first_not_of('`');
  if (first == std::string::npos) {
    command.clear();
  } else {
    command = command.substr(first, command.find_last_not_of('`') - first + 1);
  }
  return "!cmd " + command;
}

// What the user declined in a round of directives: the subjects of its refused
// header lines ("[cmd BLOCKED_BY_USER] rm -rf x").
std::vector<std::string> declined_subjects(const std::string& round) {
  std::vector<std::string> subjects;
  std::size_t start = 0;
  while (start <= round.size()) {
    std::size_t end = round.find('\n', start);
    if (end == std::string::npos) end = round.size();
    const std::string_view line = std::string_view(round).substr(start, end - start);
    if (const auto mark = line.find(" BLOCKED_BY_USER] "); line.starts_with("[") && mark != std::string_view::npos) {
      // 18 is the length of the mark with both its spaces: in "[cmd BLOCKED_BY_USER] rm -rf x" it
      // is found at 4, so the subject starts at 22.
      subjects.emplace_back(line.substr(mark + 18));
    }
    start = end + 1;
  }
  return subjects;
}

// The built-in responder's closing words after a round of directives: what was not
// run is said, never claimed as done.
std::string after_tool_round(const std::vector<ChatMessage>& messages, Lang lang) {
  const bool zh = lang == Lang::zh;
  // The round is read from the message before the last; with fewer than two messages nothing
  // counts as declined.
  const std::vector<std::string> declined =
      messages.size() >= 2 ? declined_subjects(message_content(messages[messages.size() - 2])) : std::vector<std::string>{};
  if (declined.empty()) return zh ? "已完成上述工具调用。" : "Done with the tool calls above.";
  std::string reply;
  for (const std::string& subject : declined) {
    if (!reply.empty()) reply += '\n';
    reply += (zh ? "未运行：你拒绝了 `" : "Not run: you declined `") + subject + "`";
  }
  return reply;
}

// Models whose server refused images during this run ("vision": "auto"); they get
// placeholders from then on.
class TextOnlyModels {
 public:
  // The server address and model name are part of the key, so an entry that is pointed elsewhere
  // is tried with images again.
  static std::string key(const ModelConfig& m) { return m.id + "\n" + m.base_url + "\n" + m.model; }
  bool contains(const ModelConfig& m) {
    std::lock_guard lock(mutex_);
    return keys_.contains(key(m));
  }
  void add(const ModelConfig& m) {
    std::lock_guard lock(mutex_);
    keys_.insert(key(m));
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

TextOnlyModels& text_only_models() {
  static TextOnlyModels models;
  return models;
}

std::string withheld_notice(const ModelConfig& m, Lang lang) {
  return lang == Lang::zh ? "模型 " + m.name + " 不接受图片：图片以文字占位发送。"
                          : "The model " + m.name + " does not take images: they were sent as text placeholders.";
}

std::string retried_notice(const ModelConfig& m, Lang lang) {
  return lang == Lang::zh ? "模型 " + m.name + " 不接受图片：已改为不带图片重新发送，本次运行中不再向它发送图片。"
                          : "The model " + m.name +
                                " refused the images: the message went again without them, and no images go to it "
                                "for the rest of this run.";
}

EngineReply shaping_failure(std::string text) {
  EngineReply reply;
  reply.failure = {FailureKind::config, 0, std::move(text)};
  return reply;
}

// A chat-completions call with the messages' attachments as content parts. With
// "vision": "auto", a refusal that speaks of images is answered by one more call
// without them.
EngineReply openai_chat(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages,
                        const ChatContext& context) {
  // "false" never sends images, "auto" sends them until this model is recorded as refusing, and
  // any other value always sends them.
  const bool images = model_cfg.vision != "false" &&
                      !(model_cfg.vision == "auto" && text_only_models().contains(model_cfg));
  ShapedMessages shaped = shape_attachments(messages, {context.attachments_dir, images, context.lang});
  if (!shaped.error.empty()) return shaping_failure(std::move(shaped.error));

  ClientLimits limits;
  limits.extra_tools = context.tool_server_entries;
  // Captures limits by reference, so each call uses the values held at that moment; the changes to
  // limits below rely on this.
  const auto call = [&](const std::vector<ChatMessage>& wire) {
    if (!context.stream) return openai_reply(model_cfg, wire, context.agent_mode, context.lang, limits);
    return openai_stream_reply(model_cfg, wire, context.agent_mode, context.lang, context.on_event, context.stop,
                               context.response, limits);
  };
  // A server's refusal of a request with images: the user learns which model refused.
  const auto naming_model = [&](EngineReply reply) {
    if (reply.failure.kind == FailureKind::http_status) reply.failure.detail = model_cfg.name + ": " + reply.failure.detail;
    return reply;
  };
  // Without images there is no refusal to handle, so the limits keep their defaults and the one
  // thing to report is images that were withheld.
  if (!shaped.images_sent) {
    EngineReply reply = call(shaped.messages);
    if (shaped.images_withheld) reply.notices.push_back(withheld_notice(model_cfg, context.lang));
    return reply;
  }

  limits.retry_server_errors = false;
  EngineReply reply = call(shaped.messages);
  // Only an "auto" model whose failure speaks of images goes on to the second call; a success,
  // another failure or a fixed setting returns here.
  if (!reply.failure || model_cfg.vision != "auto" || !refuses_images(reply.failure)) return naming_model(std::move(reply));

  // Recorded before the second call, so later requests leave images out even if that call fails.
  text_only_models().add(model_cfg);
  // Shaped afresh from the original messages, since shaped.messages already holds the image parts.
  ShapedMessages without = shape_attachments(messages, {context.attachments_dir, false, context.lang});
  if (!without.error.empty()) return shaping_failure(std::move(without.error));
  // Restores the defaults for the call without images; this also clears extra_tools, which must be
  // set again.
  limits = ClientLimits{};
  limits.extra_tools = context.tool_server_entries;
  EngineReply retried = call(without.messages);
  retried.notices.insert(retried.notices.begin(), retried_notice(model_cfg, context.lang));
  return naming_model(std::move(retried));
}

// Model programs read attachments from their files: each reference gains its path.
std::vector<ChatMessage> with_attachment_paths(const std::vector<ChatMessage>& messages,
                                               const std::filesystem::path& dir) {
  std::vector<ChatMessage> out = messages;
  for (ChatMessage& message : out) {
    const std::vector<Attachment> attachments = message_attachments(message);
    if (attachments.empty()) continue;
    json list = json::array();
    for (const Attachment& a : attachments) {
      json record = a.to_json();
      record["path"] = text::from_path(dir / a.file_name());
      // A PDF gets a second path, to the file that send_file_name names, beside the one to the
      // attachment itself.
      if (a.kind == AttachmentKind::pdf) record["text_path"] = text::from_path(dir / a.send_file_name());
      list.push_back(std::move(record));
    }
    message[ATTACHMENTS_MEMBER] = std::move(list);
  }
  return out;
}

}  // namespace

std::string describe_attachments(const std::vector<Attachment>& attachments, Lang lang) {
  const bool en = lang != Lang::zh;
  std::string out = en ? "I was given " + std::to_string(attachments.size()) + " attachment(s):"
                       : "我收到了 " + std::to_string(attachments.size()) + " 个附件：";
  for (const Attachment& a : attachments) out += "\n- " + describe(a, lang);
  return out;
}

// The first rule that matches gives the answer, so their order matters: "hello, what time is it"
// gets the greeting, not the clock. A message that matches none gets a hint at what can be asked.
std::string builtin_reply(const std::string& message, bool agent_mode, Lang lang) {
  const bool zh = lang == Lang::zh;
  const std::string unindented = text::trim_left(message);

  // The directive is returned exactly as given, indentation included, so the reply itself is the
  // directive.
  if (unindented.starts_with("!")) return message;
  if (unindented.starts_with("[tool results]")) {
    return zh ? "已完成上述工具调用。" : "Done with the tool calls above.";
  }
  const std::string lower = text::to_lower(message);
  if (contains_any(lower, {"你好", "您好", "hi", "hello", "hey"})) {
    return zh ? "你好，我是 Quindle 内置助手。可以和我对话，或在 Agent 模式下让我运行命令、写文件。"
              : "Hi, I am the Quindle built-in assistant. Chat with me, or in Agent mode let me run commands "
                "and write files.";
  }
  if (contains_any(lower, {"时间", "日期", "time", "date", "几号", "星期"})) {
    return (zh ? "现在时间：" : "Current time: ") + timestamp::now_local();
  }
  if (agent_mode) {
    // Takes message and not lower, because a command's paths and arguments may depend on case. It
    // is tried before the file rule, so a message that matches both becomes a command.
    if (auto command = command_request(message)) return *command;
    if (contains_any(lower, {"写", "保存", "write", "save"}) && contains_any(lower, {"文件", "file"})) {
      return zh ? "请用 !write <路径> 换行写内容，结尾 !endwrite 。例：\n!write C:/test.txt\n你好\n!endwrite"
                : "Use !write <path> then content then !endwrite.";
    }
  }
  return zh ? "我不懂这条，但我能做：对话、报时间、Agent 模式运行命令/写文件。试试「运行 dir」或「!calc 1+2」。"
            : "I did not catch that. I can chat, tell time, or in agent mode run commands / write files. Try "
              "'run dir' or '!calc 1+2'.";
}

EngineReply chat(const ModelConfig& model_cfg, const std::vector<ChatMessage>& messages, const ChatContext& context) {
  switch (backend_of(model_cfg)) {
    case Backend::builtin: {
      // Typed text wins over the last message, whose recall context could otherwise set off the
      // keyword rules.
      const std::string message = !context.typed.empty() ? context.typed
                                  : messages.empty()     ? std::string()
                                                         : message_content(messages.back());
      // Tool results are looked for only when nothing was typed, so a user's own text that begins
      // this way goes to builtin_reply instead.
      if (context.typed.empty() && text::trim_left(message).starts_with("[tool results]")) {
        return {after_tool_round(messages, context.lang), {}, false};
      }
      const std::vector<Attachment> attachments =
          messages.empty() ? std::vector<Attachment>{} : message_attachments(messages.back());
      if (attachments.empty()) return {builtin_reply(message, context.agent_mode, context.lang), {}, false};
      std::string reply = describe_attachments(attachments, context.lang);
      // A blank message is left out because builtin_reply would answer it with its hint for
      // messages it does not understand.
      if (!text::is_blank(message)) reply += "\n\n" + builtin_reply(message, context.agent_mode, context.lang);
      return {std::move(reply), {}, false};
    }
    case Backend::external: {
      ExternalOptions options;
      options.stop = context.stop;
      // Model programs learn of the tool servers' directive from a system message first.
      std::vector<ChatMessage> with_prompt;
      if (context.agent_mode && !context.tool_server_prompt.empty()) {
        with_prompt.reserve(messages.size() + 1);
        with_prompt.push_back(make_message("system", context.tool_server_prompt));
        with_prompt.insert(with_prompt.end(), messages.begin(), messages.end());
      }
      // An empty with_prompt means that no prompt was added, since otherwise it holds at least the
      // system message.
      const std::vector<ChatMessage>& given = with_prompt.empty() ? messages : with_prompt;
      EngineReply reply = external_reply(model_cfg, with_attachment_paths(given, context.attachments_dir), options);
      // external_reply discards the output of a stopped program, so this mark is all the text such
      // a reply has.
      if (reply.stopped) reply.text += stop_mark(context.lang);
      return reply;
    }
    case Backend::openai:
      return openai_chat(model_cfg, messages, context);
    case Backend::unknown:
      break;
  }
  // Reached only for an unknown back end, as the other cases return inside the switch.
  EngineReply reply;
  reply.failure = {FailureKind::config, 0, "unknown model backend: " + model_cfg.effective_backend()};
  return reply;
}

}  // namespace quindle::engine
