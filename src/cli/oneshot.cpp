#include "cli/oneshot.h"

#include "cli/chat_loop.h"
#include "cli/console.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "cli/terminal_reply.h"
#include "cli/turn_interrupt.h"
#include "core/agent/conversation.h"
#include "core/base/text.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "core/platform/http.h"
#include "core/state/config.h"
#include "core/state/history.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace quindle::cli {

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

void complain(const std::string& line) { std::fprintf(stderr, "quindle-cli: %s\n", line.c_str()); }

// The saved interface language; without one, the environment's (no first-run question
// here: nobody may be there to answer it).
Lang language(const json& cfg) {
  const std::string saved = jsonutil::get_string(cfg, "language");
  if (saved == "zh" || saved == "en") return Lang(saved);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string_view(value).starts_with("zh") ? Lang::zh : Lang::en;
  }
  return Lang::en;
}

// Only the reply's text reaches standard output: thinking and tool rounds stay off it.
// Pieces are held until the next network wait, so a failure, which comes as a section
// of its own at the very end, can still be kept off standard output (it goes to
// standard error).
class ReplyWriter {
 public:
  explicit ReplyWriter(Lang lang) : lang_(lang) {}

  void operator()(const Event& event) {
    if (event.kind == EventKind::out_start) {
      section_start_ = held_.size();
    } else if (event.kind == EventKind::out) {
      add(event.text);
    } else if (event.kind == EventKind::out_end) {
      end_section();
    }
  }

  void add(std::string_view piece) {
    if (piece.empty()) return;
    wrote_ = true;
    if (!console::styled()) {
      held_.append(piece);
      return;
    }
    if (!reply_) {
      const console::TerminalSize size = console::terminal_size();
      reply_.emplace(TerminalLayout{size.columns, size.rows, 0, tr(lang_, "code_title")});
    }
    held_ += reply_->add(piece);
  }

  void flush() {
    if (held_.empty()) return;
    console::write(held_);
    written_ = true;
    ends_line_ = held_.back() == '\n';
    held_.clear();
    section_start_ = std::string::npos;
  }

  // Drops the last section when none of it went out yet.
  void drop_last_section() {
    if (section_start_ != std::string::npos) held_.resize(section_start_);
    reply_.reset();
  }

  // Writes what is held; the output ends at the start of a line.
  void finish() {
    end_section();
    flush();
    if (written_ && !ends_line_) console::write("\n");
  }

  bool wrote() const { return wrote_; }

 private:
  void end_section() {
    if (!reply_) return;
    held_ += reply_->finish();
    if (!reply_->drew_lines()) held_ += "\n";
    reply_.reset();
  }

  Lang lang_;
  std::optional<TerminalReply> reply_;
  std::string held_;
  std::size_t section_start_ = std::string::npos;
  bool wrote_ = false;    // pieces came (held or written)
  bool written_ = false;  // something went out
  bool ends_line_ = false;
};

// The files given with -f, stored and handed to the turn; false (said on standard
// error) when one cannot be attached or sent.
bool attach_files(const std::string& base, const std::vector<std::string>& files, const json& cfg, Lang lang,
                  conversation::Turn& turn) {
  attachments::Options options;
  options.lang = lang;
  options.pdf = attachments::pdf_options(cfg);
  for (const std::string& file : files) {
    const attachments::Attached attached =
        file == "-" ? attachments::attach_bytes(text::to_path(base), console::read_all_input(attachments::MAX_FILE_BYTES),
                                                tr(lang, "attach_stdin"), options)
                    : attachments::attach_file(text::to_path(base), text::to_path(file), options);
    if (!attached.attachment) {
      complain(format(lang, "attach_failed", {attached.error}));
      return false;
    }
    turn.attachments.push_back(*attached.attachment);
  }
  turn.attachments_dir = attachments_dir(text::to_path(base));
  const std::string refusal = engine::attachments_refusal(turn.attachments, {turn.attachments_dir, true, lang});
  if (!refusal.empty()) complain(format(lang, "attach_failed", {refusal}));
  return refusal.empty();
}

}  // namespace

int answer_once(const std::string& base, const Arguments& args) {
  json cfg = load_config(base);
  const Lang lang = language(cfg);
  std::string question = args.question;
  // Standard input is the question unless a file is attached from it.
  const bool stdin_attached = std::find(args.files.begin(), args.files.end(), "-") != args.files.end();
  if (question.empty() && !stdin_attached && !console::stdin_is_terminal()) {
    question = text::trim(text::sanitize_utf8(console::read_all_input(SIZE_MAX)));
  }
  if (question.empty()) {
    complain(tr(lang, "oneshot_no_question"));
    return kUsage;
  }

  const std::optional<SignIn> signed_in = sign_in_quietly(base, std::move(cfg), args.token, lang);
  if (!signed_in) return kFailed;
  history::adopt_unowned_topics(text::to_path(base), signed_in->info.user);

  const std::vector<ModelConfig> models = available_models(base, signed_in->cfg);
  const std::optional<ModelConfig> model = args.model.empty() ? models.front() : find_model(models, args.model);
  if (!model) {
    complain(format(lang, "model_unknown", {args.model}));
    return kUsage;
  }

  const conversation::Conversation talk({text::to_path(base), signed_in->info.user});
  if (const conversation::Quota quota = talk.quota(*model); quota.exhausted()) {
    complain(format(lang, "fs_limit", {std::to_string(quota.used), std::to_string(*quota.limit)}));
    return kFailed;
  }
  const std::filesystem::path topics = history::account_root(text::to_path(base), signed_in->info.user);
  const std::string topic = history::safe_topic(model->name);
  const std::string recall = history::load_topic(topics, topic, config::recall_chars(signed_in->cfg));
  const std::filesystem::path transcript =
      history::new_session(topics, topic, transcript_system_text(lang, *model));

  conversation::Turn turn{*model, {}, question, recall, /*agent_mode=*/false, lang};
  if (!attach_files(base, args.files, signed_in->cfg, lang, turn)) return kUsage;
  ReplyWriter writer(lang);
  TurnInterrupt interrupt;
  const http::BeforeWait flush_before_wait([&writer] { writer.flush(); });
  conversation::Hooks hooks;
  hooks.on_event = [&interrupt, &writer](const Event& event) {
    if (!interrupt.interrupted()) writer(event);
  };
  hooks.word_failure = [lang](const Failure& failure) { return failure_text(lang, failure); };
  hooks.stop = &interrupt.stop_signal();
  hooks.response = &interrupt.response_holder();
  conversation::Outcome outcome = conversation::Conversation::run(turn, hooks);
  if (interrupt.finish()) outcome.ending = conversation::Ending::abandoned;
  talk.keep(turn, outcome, {nullptr, transcript, ""});

  if (outcome.ending == conversation::Ending::abandoned) {
    writer.finish();
    return kInterrupted;
  }
  if (outcome.ending == conversation::Ending::failed) {
    writer.drop_last_section();
    writer.finish();
    complain(outcome.reply);
    return kFailed;
  }
  if (!writer.wrote()) writer.add(outcome.reply);
  writer.finish();
  return 0;
}

}  // namespace quindle::cli
