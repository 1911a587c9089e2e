// Conversation turns: sending a prompt, the worker thread that runs the agent loop,
// Stop, completion, and the consent and question dialogs the loop raises.
#include "desk/workbench.h"

#include "core/agent/agent.h"
#include "core/state/quota.h"
#include "core/base/settings.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "desk/i18n.h"

#include <exception>
#include <thread>

namespace quindle::desk {
namespace {

std::string session_user(const json& cfg) {
  const json* session = jsonutil::get_member(cfg, "session");
  return session != nullptr ? jsonutil::get_string(*session, "user") : "";
}

// Everything a worker needs, taken on the UI thread when the turn starts.
struct TurnJob {
  std::shared_ptr<Task> task;
  std::vector<ChatMessage> snapshot;
  std::string prompt;
  int worker = 0;
  ModelConfig model;
  bool agent_mode = false;
  std::string lang;
};

// Posts a dialog to the UI thread and waits for its answer. A window that is gone,
// or goes while the worker waits, answers with the fallback.
template <typename T, typename Show>
T wait_for_dialog(const std::shared_ptr<TurnShared>& shared, const tk::Poster& poster, T fallback, Show show) {
  auto shot = std::make_shared<OneShot<T>>(fallback);
  int ticket = 0;
  if (!shared->enlist(&ticket, [shot] { shot->cancel(); })) return fallback;
  if (!poster.post([show, shot] { show(shot); })) shot->cancel();
  T answer = shot->wait();
  shared->leave(ticket);
  return answer;
}

}  // namespace

std::pair<std::optional<int>, long long> Workbench::_fs_quota(const ModelConfig& model) const {
  const std::string host = options_.lumbra_host.empty() ? settings::lumbra_host() : options_.lumbra_host;
  if (!quota::is_lumbra_model(model, host)) return {std::nullopt, 0};
  const std::optional<int> limit = quota::free_model_limit(model, host);
  const std::string user = session_user(cfg_);
  if (!limit || user.empty()) return {std::nullopt, 0};
  return {limit, quota::check(text::to_path(options_.base), user, model.id)};
}

void Workbench::reset_turn_state() {
  turn_->stop.clear();
  turn_->resp.publish(nullptr);
  busy_ = false;
  active_worker_.reset();
  set_text(w::BUSY, "");
  tk_.configure(w::SEND, {"-state", "normal"});
  tk_.call({"pack", "forget", w::STOP});
}

void Workbench::send() {
  if (!current_ || busy_) return;
  const std::string prompt = text::trim(tk_.call({w::INPUT, "get", "1.0", "end-1c"}).value);
  if (prompt.empty()) return;
  const std::shared_ptr<Task> task = current_;
  const ModelConfig model = model_by_id(task->model_id);
  const auto [limit, used] = _fs_quota(model);
  if (limit && used >= *limit) {
    append_msg("sys", i18n::fill_counts(t("fs_limit"), used, *limit));
    return;
  }
  tk_.call({w::INPUT, "delete", "1.0", "end"});
  const std::string ts = timestamp::now_local();
  TurnJob job{task, task->history, prompt, 0, model, task->agent_mode, lang_};
  append_msg("user", prompt, ts);
  task->history.push_back(stored_message("user", prompt, ts));
  save_sessions();

  set_text(w::BUSY, t("thinking"));
  busy_ = true;
  job.worker = ++worker_seq_;
  active_worker_ = job.worker;
  tk_.configure(w::SEND, {"-state", "disabled"});
  pack(w::STOP, {"-side", "left", "-padx", tk::Obj::list({8, 0}), "-after", w::SEND});
  turn_->stop.clear();
  turn_->resp.publish(nullptr);

  // Detached: a turn never holds the program open. The worker reaches the window
  // only through posts, which are dropped once the window is gone.
  std::thread([this, job = std::move(job), shared = turn_, poster = poster_] {
    poster.post([this, prompt = job.prompt] { _trace_newturn(prompt); });
    agent::RunOptions run_options;
    run_options.on_event = [this, poster](const Event& event) {
      poster.post([this, event] { _trace_write(event); });
    };
    run_options.ask = [this, shared, poster](const std::string& question) {
      return wait_for_dialog<bool>(shared, poster, false, [this, question](const std::shared_ptr<OneShot<bool>>& shot) {
        show_confirm_dialog(question, shot);
      });
    };
    run_options.ask_q = [this, shared, poster](const std::string& question, const std::vector<std::string>& options,
                                               const std::string& note) {
      const std::string answer = wait_for_dialog<std::string>(
          shared, poster, "", [this, question, options, note](const std::shared_ptr<OneShot<std::string>>& shot) {
            show_ask_dialog(question, options, note, shot);
          });
      return text::trim(answer);
    };
    run_options.stop = &shared->stop;
    run_options.resp_holder = &shared->resp;
    std::string reply;
    try {
      reply = agent::run(job.model, job.snapshot, job.prompt, job.agent_mode, job.lang, run_options).text;
    } catch (const std::exception& e) {
      reply = std::string("[error] 生成过程异常：") + e.what();
    } catch (...) {
      reply = "[error] 生成过程异常：unknown error";
    }
    poster.post([this, task = job.task, worker = job.worker, reply] { _done(task, worker, reply); });
  }).detach();
}

void Workbench::on_stop() {
  turn_->stop.set();
  turn_->resp.close_current();
}

void Workbench::_done(const std::shared_ptr<Task>& task, int worker, const std::string& reply) {
  const std::string ts = timestamp::now_local();
  if (task == current_) append_msg("assistant", reply, ts);
  task->history.push_back(stored_message("assistant", reply, ts));
  const auto [limit, used] = _fs_quota(model_by_id(task->model_id));
  (void)used;
  if (limit) quota::spend(text::to_path(options_.base), session_user(cfg_), model_by_id(task->model_id).id);
  if (active_worker_ && *active_worker_ == worker) reset_turn_state();
  // A task that left memory at sign-out keeps the store as sign-out saved it.
  bool in_store = false;
  for (const auto& known : tasks_) in_store = in_store || known == task;
  if (in_store) save_sessions();
}

// ---- dialogs: asked from a worker thread, shown on the UI thread ----

bool Workbench::gui_confirm(const std::string& prompt) {
  return wait_for_dialog<bool>(turn_, poster_, false, [this, prompt](const std::shared_ptr<OneShot<bool>>& shot) {
    show_confirm_dialog(prompt, shot);
  });
}

std::string Workbench::gui_ask(const std::string& question, const std::vector<std::string>& options,
                               const std::string& note) {
  return text::trim(wait_for_dialog<std::string>(
      turn_, poster_, "", [this, question, options, note](const std::shared_ptr<OneShot<std::string>>& shot) {
        show_ask_dialog(question, options, note, shot);
      }));
}

void Workbench::show_confirm_dialog(const std::string& prompt, const std::shared_ptr<OneShot<bool>>& shot) {
  const std::string dialog = new_dialog("confirm", t("confirm_title"), 380, 150);
  make("label", dialog + ".prompt",
       {"-text", prompt, "-bg", colour("panel"), "-fg", colour("text"), "-font", font(11), "-wraplength", 340,
        "-justify", "left", "-anchor", "w"});
  pack(dialog + ".prompt", {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({16, 12})});
  const std::string row = dialog + ".row";
  make("frame", row, {"-bg", colour("panel")});
  pack(row, {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({0, 14})});
  auto answer = [this, dialog, shot](bool yes) {
    shot->set(yes);
    tk_.call({"destroy", dialog});
  };
  make("button", row + ".yes",
       {"-text", t("confirm_yes"), "-bg", colour("accent"), "-fg", "#ffffff", "-font", font(11, true),
        "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-pady", 6,
        "-command", tk_.command([answer] { answer(true); })});
  make("button", row + ".no",
       {"-text", t("confirm_no"), "-bg", colour("input"), "-fg", colour("text"), "-font", font(11),
        "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-pady", 6,
        "-command", tk_.command([answer] { answer(false); })});
  pack(row + ".yes", {"-side", "left", "-expand", 1, "-fill", "x", "-padx", tk::Obj::list({0, 6})});
  pack(row + ".no", {"-side", "left", "-expand", 1, "-fill", "x"});
  tk_.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", tk_.command([answer] { answer(false); })});
  // However the dialog goes (the whole window closing, too), the worker gets an answer.
  bind(dialog, "<Destroy>", [shot] { shot->cancel(); });
  grab(dialog);
}

void Workbench::record(const std::string& role, const std::string& text, const std::string& ts) {
  append_msg(role, text, ts);
  if (current_) current_->history.push_back(stored_message(role, text, ts));
}

void Workbench::show_ask_dialog(const std::string& question, const std::vector<std::string>& options,
                                const std::string& note, const std::shared_ptr<OneShot<std::string>>& shot) {
  const std::string ts = timestamp::now_local();
  const bool has_note = !text::is_blank(note);
  if (has_note) record("assistant", note, ts);
  std::string message = t("ask_prefix") + question;
  if (!options.empty()) {
    for (const std::string& option : options) message += "\n  \u00b7 " + option;
  }
  record("ask", message, ts);
  save_sessions();

  const std::string dialog = new_dialog("ask", t("ask_title"), 420, 180);
  make("label", dialog + ".question",
       {"-text", question, "-bg", colour("panel"), "-fg", colour("text"), "-font", font(12, true),
        "-wraplength", 380, "-justify", "left", "-anchor", "w"});
  pack(dialog + ".question", {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({16, 8})});
  if (has_note) {
    make("label", dialog + ".note",
         {"-text", note, "-bg", colour("panel"), "-fg", colour("muted"), "-font", font(10), "-wraplength", 380,
          "-justify", "left", "-anchor", "w"});
    pack(dialog + ".note", {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({0, 8})});
  }
  auto answer = [this, dialog, shot](const std::string& given) {
    if (shot->answered()) return;
    shot->set(given);
    if (!text::is_blank(given) && current_) {
      const std::string line = t("answer_prefix") + given;
      record("user", line, timestamp::now_local());
      save_sessions();
    }
    tk_.call({"destroy", dialog});
  };
  for (std::size_t i = 0; i < options.size() && i < 4; ++i) {
    const std::string button = dialog + ".opt" + std::to_string(i);
    const std::string option = options[i];
    make("button", button,
         {"-text", option, "-bg", colour("input"), "-fg", colour("text"), "-font", font(11), "-relief", "flat",
          "-bd", 0, "-highlightthickness", 0, "-anchor", "w", "-pady", 6,
          "-command", tk_.command([answer, option] { answer(option); })});
    pack(button, {"-fill", "x", "-padx", 16, "-pady", 4});
  }
  const std::string row = dialog + ".row";
  const std::string entry = row + ".entry";
  make("frame", row, {"-bg", colour("panel")});
  pack(row, {"-fill", "x", "-padx", 16, "-pady", tk::Obj::list({8, 14})});
  make("entry", entry, {"-bg", colour("input"), "-fg", colour("text"), "-insertbackground", colour("text"),
                        "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-font", font(11)});
  auto typed = [this, entry, answer] { answer(text::trim(tk_.call({entry, "get"}).value)); };
  make("button", row + ".send",
       {"-text", t("send"), "-bg", colour("accent"), "-fg", "#ffffff", "-font", font(11, true), "-relief", "flat",
        "-bd", 0, "-highlightthickness", 0, "-pady", 6, "-command", tk_.command(typed)});
  pack(row + ".send", {"-side", "right", "-padx", tk::Obj::list({8, 0})});
  pack(entry, {"-side", "left", "-fill", "x", "-expand", 1, "-ipady", 6});
  bind(entry, "<Return>", typed);
  tk_.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", tk_.command([answer] { answer(""); })});
  bind(dialog, "<Destroy>", [shot] { shot->cancel(); });
  tk_.call({"focus", entry});
  grab(dialog);
}

}  // namespace quindle::desk
