#include "desk/turns.h"

#include "core/agent/conversation.h"
#include "core/base/settings.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "core/engine/context_budget.h"
#include "desk/draw_budget.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "desk/i18n.h"
#include "desk/pending.h"
#include "desk/textkeys.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <thread>

namespace quindle::desk {
namespace {

// A request's messages: the newest part of the path to `leaf` that fits the model's
// context (the rest is not copied).
std::vector<ChatMessage> sendable_path(const tree::Tree& tree, std::string_view leaf, const ModelConfig& model) {
  std::vector<ChatMessage> path = tree::path_to(tree, leaf);
  path.erase(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(
                                            engine::newest_within(path, engine::context_budget(model))));
  return path;
}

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

std::string consent_question(const ConsentRequest& request, Lang lang) {
  const char* key = request.kind == ConsentRequest::Kind::overwrite    ? "consent_overwrite"
                    : request.kind == ConsentRequest::Kind::powershell ? "consent_powershell"
                                                                       : "consent_command";
  // Shown visibly: a bidi override must not make a file name read as another.
  return i18n::t(lang, key) + text::visible_controls(request.subject);
}

TurnController::TurnController(Ui& ui, tk::Poster poster, ChatView& chat, TracePane& trace, TaskPanel& tasks,
                               Thumbnails& thumbnails, Links links)
    : ui_(ui),
      poster_(std::move(poster)),
      chat_(chat),
      trace_(trace),
      tasks_(tasks),
      links_(std::move(links)),
      tray_(ui_, poster_, links_.base, thumbnails, links_.choose_files,
            [this](const std::string& message) { chat_.append("sys", message); }) {}

TurnController::~TurnController() { shared_->close(); }

void TurnController::build_busy_label() {
  // The row above the message box has no room to spare at the minimum width: a line
  // under it says what the turn is doing (left) and, below Send, that Return makes a
  // new line in the message box (right).
  ui_.make("frame", w::STATUS_ROW, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::STATUS_ROW, {{"-bg", "bg"}});
  ui_.pack(w::STATUS_ROW, {"-side", "bottom", "-fill", "x", "-before", w::INPUT_ROW, "-padx", ui_.px(10),
                           "-pady", ui_.px2(0, 6)});
  ui_.make("label", w::BUSY, {"-text", "", "-font", ui_.font(9)});
  ui_.style(w::BUSY, {{"-bg", "bg"}, {"-fg", "muted"}});
  ui_.pack(w::BUSY, {"-side", "left"});
  ui_.make("label", w::SEND_HINT, {"-text", "", "-font", ui_.font(9)});
  ui_.style(w::SEND_HINT, {{"-bg", "bg"}, {"-fg", "muted"}});
  ui_.pack(w::SEND_HINT, {"-side", "right"});
}

void TurnController::build_input_row() {
  ui_.make_scrolled_text(w::INPUT_BOX, w::INPUT, w::INPUT_SCROLL, "input",
                         {"-font", ui_.font(11), "-width", 1, "-height", 3, "-padx", ui_.px(6), "-pady", ui_.px(4),
                          "-undo", 1},
                         true);
  ui_.pack(w::INPUT_BOX, {"-side", "left", "-fill", "x", "-expand", 1});
  tray_.build_button();
  ui_.make_flat_button(w::SEND, "accent", "white",
                       {"-font", ui_.font(11, true), "-width", 10, "-pady", ui_.px(10),
                        "-command", ui_.tk.command([this] { send(); })});
  ui_.pack(w::SEND, {"-side", "left", "-padx", ui_.px2(8, 0)});
  // Shown beside Send only while a turn runs.
  ui_.make_flat_button(w::STOP, "error", "white",
                       {"-font", ui_.font(11, true), "-width", 10, "-pady", ui_.px(10),
                        "-command", ui_.tk.command([this] { stop(); })});
  add_text_keys(ui_, w::INPUT, true);
  // The key bindings keep the text widget's own ones out (a line feed for Return).
  ui_.bind_key(w::INPUT, "<Control-Return>", [this] { send(); });
  ui_.bind_key(w::INPUT, "<Control-KP_Enter>", [this] { send(); });
}

void TurnController::apply_texts() {
  ui_.set_text(w::SEND, ui_.t("send"));
  ui_.set_text(w::STOP, ui_.t("stop"));
  ui_.set_text(w::SEND_HINT, ui_.t("send_hint"));
}

std::string TurnController::session_user() const {
  const json* session = jsonutil::get_member(*links_.cfg, "session");
  return session != nullptr ? jsonutil::get_string(*session, "user") : "";
}

conversation::Conversation TurnController::talk() const {
  return conversation::Conversation({text::to_path(links_.base), session_user()},
                                    links_.lumbra_host.empty() ? settings::lumbra_host() : links_.lumbra_host);
}

void TurnController::reset() {
  // The stop signal stays as it is: a turn stopped just before (its task deleted)
  // must still see it; the next send clears it.
  shared_->response.publish(nullptr);
  busy_ = false;
  active_worker_.reset();
  ui_.set_text(w::BUSY, "");
  ui_.tk.configure(w::SEND, {"-state", "normal"});
  // Keys must not go to a button that is no longer there.
  const bool stop_had_focus = ui_.tk.call({"focus"}).value == w::STOP;
  ui_.tk.call({"pack", "forget", w::STOP});
  if (stop_had_focus) ui_.focus(w::INPUT);
}

bool TurnController::admitted(conversation::Turn& turn) {
  const conversation::Quota quota = talk().admit(turn);
  if (!quota.exhausted()) return true;
  chat_.append("sys", i18n::fill_counts(ui_.t("fs_limit"), quota.used, *quota.limit));
  return false;
}

bool TurnController::runs(const std::shared_ptr<Task>& task) const {
  for (const auto& [worker, running] : running_) {
    if (running == task) return true;
  }
  return false;
}

void TurnController::edit_message(const std::string& id) {
  const std::shared_ptr<Task> task = tasks_.current();
  if (!task || busy_ || runs(task)) return;
  const std::size_t at = tree::find(task->tree, id);
  if (at == std::string_view::npos || message_role(task->tree.messages[at]) != "user") return;
  ui_.tk.call({w::INPUT, "delete", "1.0", "end"});
  ui_.tk.call({w::INPUT, "insert", "1.0", message_content(task->tree.messages[at])});
  edit_of_ = {task, tree::parent_of(task->tree.messages[at])};
  ui_.focus(w::INPUT);
}

void TurnController::send() {
  if (busy_) return;
  const std::string prompt = text::trim(ui_.tk.call({w::INPUT, "get", "1.0", "end-1c"}).value);
  if (prompt.empty() && tray_.pending().empty()) return;
  // Typing right away needs no task first: the first message makes one and names it.
  const std::shared_ptr<Task> task = tasks_.current_or_new();
  // One turn at a time writes a task: its reply goes below the path it started on.
  if (!task || runs(task)) return;
  const ModelConfig model = tasks_.model_by_id(task->model_id);
  // An edited message goes beside the one it replaces; the view then shows its branch.
  const bool edited = edit_of_ && edit_of_->task == task;
  const std::string parent = edited ? edit_of_->parent : task->tree.active;
  TurnJob job{task, 0, {model, sendable_path(task->tree, parent, model), prompt, "", task->agent_mode, ui_.lang}, {}};
  job.turn.attachments_dir = attachments_dir(text::to_path(links_.base));
  if (const std::string refusal =
          engine::attachments_refusal(tray_.pending(), {job.turn.attachments_dir, true, ui_.lang});
      !refusal.empty()) {
    chat_.append("sys", "[!] " + refusal);
    return;
  }
  if (!admitted(job.turn)) return;
  tasks_.name_from_message(task, prompt);
  tasks_.note_model_used(task->model_id);
  ui_.tk.call({w::INPUT, "delete", "1.0", "end"});
  job.turn.attachments = tray_.take();
  if (edited) task->tree.active = parent;
  edit_of_.reset();
  const std::string ts = timestamp::now_local();
  // The prompt is kept at once: a turn can run for minutes.
  conversation::Record{&task->tree, {}, ts}.add("user", prompt, json::object(), job.turn.attachments);
  job.prompt_id = task->tree.active;
  if (edited) {
    tasks_.show_current();
  } else {
    chat_.append("user", prompt, ts, message_mark(task->tree, job.prompt_id), &task->tree.messages.back());
  }
  tasks_.save();
  start(std::move(job));
}

void TurnController::regenerate(const std::string& answer_id, const std::string& model_id) {
  const std::shared_ptr<Task> task = tasks_.current();
  if (!task || busy_ || runs(task)) return;
  const std::size_t at = tree::find(task->tree, answer_id);
  if (at == std::string_view::npos || message_role(task->tree.messages[at]) != "assistant") return;
  const std::string prompt_id = tree::parent_of(task->tree.messages[at]);
  const std::size_t prompt_at = tree::find(task->tree, prompt_id);
  if (prompt_at == std::string_view::npos || message_role(task->tree.messages[prompt_at]) != "user") return;
  const ChatMessage& prompt = task->tree.messages[prompt_at];
  const ModelConfig model = tasks_.model_by_id(model_id.empty() ? task->model_id : model_id);
  // The request ends at the question: the answer being replaced is not sent.
  TurnJob job{task, 0,
              {model, sendable_path(task->tree, tree::parent_of(prompt), model), message_content(prompt), "",
               task->agent_mode, ui_.lang},
              prompt_id};
  job.turn.attachments = message_attachments(prompt);
  job.turn.attachments_dir = attachments_dir(text::to_path(links_.base));
  if (!admitted(job.turn)) return;
  task->tree.active = prompt_id;
  tasks_.show_current();
  tasks_.save();
  start(std::move(job));
}

void TurnController::start(TurnJob job) {
  job.documents = job.task->documents;
  job.base = links_.base;
  job.worker = ++worker_seq_;
  show_running(job);
  // Detached: a turn never holds the program open.
  std::thread([job = std::move(job), line = line(), servers = links_.tool_servers]() mutable {
    run_turn(std::move(job), line, servers);
  }).detach();
}

void TurnController::show_running(const TurnJob& job) {
  ui_.set_text(w::BUSY, ui_.t("thinking"));
  busy_ = true;
  active_worker_ = job.worker;
  running_[job.worker] = job.task;
  ui_.tk.configure(w::SEND, {"-state", "disabled"});
  ui_.pack(w::STOP, {"-side", "left", "-padx", ui_.px2(8, 0), "-after", w::SEND});
  shared_->stop.clear();
  shared_->response.publish(nullptr);
  trace_.new_turn(job.turn.prompt);
}

void TurnController::run_turn(TurnJob job, WorkerLine line, std::shared_ptr<ToolServers> servers) {
  // Events go through a pending buffer, so however fast a reply streams the UI thread
  // takes them in batches and keeps drawing and answering input; every later post (a
  // dialog, the end of the turn) queues behind the call that takes the events before it.
  auto pending = std::make_shared<Pending<TraceItem>>();
  const Deliver deliver = [line, pending, task = job.task](TraceItem item) {
    if (!pending->push(std::move(item))) return;
    line.poster.post([controller = line.controller, pending, task] { controller->take_items(task, pending->take()); });
  };
  const std::shared_ptr<mcp::TurnTools> tools =
      job.turn.agent_mode && servers ? line.tool_servers(job.task, job.prompt_id, *servers, deliver) : nullptr;
  const conversation::Hooks hooks = line.hooks(job.turn.lang, tools.get(), deliver);
  // The task's documents: the best chunks for the prompt go before it as numbered sources.
  std::optional<documents::Lookup> lookup;
  if (!job.documents.empty()) {
    documents::LookupOptions options;
    options.stop = &line.shared->stop;
    lookup = documents::look_up(text::to_path(job.base), job.documents, job.turn.prompt, options);
    job.turn.context = documents::with_sources(lookup->sources, job.turn.context, job.turn.lang);
    line.after_events([controller = line.controller, lookup] { controller->trace_.documents(*lookup); });
  }
  conversation::Outcome outcome = conversation::Conversation::run(job.turn, hooks);
  line.after_events([controller = line.controller, task = job.task, worker = job.worker, turn = std::move(job.turn),
                     prompt_id = std::move(job.prompt_id), outcome = std::move(outcome), lookup = std::move(lookup)] {
    controller->done(task, worker, turn, prompt_id, outcome);
    // Only the sources sent with this turn, by the numbers they were sent under.
    if (lookup && outcome.kept()) controller->trace_.cited(documents::cited(outcome.reply, lookup->sources));
  });
}

// ---- what a worker reaches the window through ----

void TurnController::WorkerLine::after_events(std::function<void()> fn) const {
  poster.post([controller = controller, fn = std::move(fn)]() mutable { controller->after_events(std::move(fn)); });
}

bool TurnController::WorkerLine::confirm(const std::string& question) const {
  // The dialog is shown from the UI thread, after the events before it.
  return wait_for_dialog<bool>(shared, poster, false, [c = controller, question](const std::shared_ptr<OneShot<bool>>& shot) {
    c->after_events([c, question, shot] { c->show_confirm_dialog(question, shot); });
  });
}

std::string TurnController::WorkerLine::ask(const std::string& question, const std::vector<std::string>& options,
                                            const std::string& note) const {
  return text::trim(wait_for_dialog<std::string>(
      shared, poster, "", [c = controller, question, options, note](const std::shared_ptr<OneShot<std::string>>& shot) {
        c->after_events([c, question, options, note, shot] { c->show_ask_dialog(question, options, note, shot); });
      }));
}

mcp::ConsentAnswer TurnController::WorkerLine::consent(const mcp::ConsentRequest& request) const {
  return wait_for_dialog<mcp::ConsentAnswer>(
      shared, poster, mcp::ConsentAnswer::no,
      [c = controller, request](const std::shared_ptr<OneShot<mcp::ConsentAnswer>>& shot) {
        c->after_events([c, request, shot] { c->show_tool_consent_dialog(request, shot); });
      });
}

std::shared_ptr<mcp::TurnTools> TurnController::WorkerLine::tool_servers(const std::shared_ptr<Task>& task,
                                                                         const std::string& prompt_id,
                                                                         ToolServers& servers,
                                                                         const Deliver& deliver) const {
  // Started here, not on the window's thread: a server has up to 10 s to start.
  std::vector<std::string> notes;
  std::shared_ptr<mcp::TurnTools> tools = servers.prepare(task->id, &shared->stop, notes);
  if (!notes.empty()) {
    after_events([controller = controller, notes, task, prompt_id] {
      // Kept with the prompt they followed (never sent to a model), so drawing the task
      // again keeps them and the path from prompt to reply stays whole.
      const std::size_t at = tree::find(task->tree, prompt_id);
      json* kept = at == std::string_view::npos ? nullptr : &task->tree.messages[at]["notes"];
      if (kept && !kept->is_array()) *kept = json::array();
      for (const std::string& note : notes) {
        if (task == controller->tasks_.current()) controller->chat_.append("sys", "[!] " + note);
        if (kept) kept->push_back("[!] " + note);
      }
    });
  }
  if (!tools) return nullptr;
  tools->ask = [line = *this](const mcp::ConsentRequest& request) { return line.consent(request); };
  tools->on_call = [deliver](const mcp::ExposedTool& tool, const json& arguments) {
    deliver(ToolServerNote{ToolServerNote::Kind::call, tool.server, tool.tool.name,
                           mcp::consent_arguments(arguments), {}});
  };
  tools->on_progress = [deliver](const mcp::ExposedTool& tool, const std::string& progress) {
    deliver(ToolServerNote{ToolServerNote::Kind::progress, tool.server, tool.tool.name, progress, {}});
  };
  tools->on_images = [deliver](const mcp::ExposedTool& tool, const std::vector<mcp::Image>& images) {
    // Checked and cleaned here, on the worker: the UI thread only draws what fits.
    std::vector<TraceImage> prepared;
    for (const mcp::Image& image : images) prepared.push_back(prepare_trace_image(image));
    deliver(ToolServerNote{ToolServerNote::Kind::images, tool.server, tool.tool.name, "", std::move(prepared)});
  };
  return tools;
}

conversation::Hooks TurnController::WorkerLine::hooks(Lang lang, const mcp::TurnTools* tools,
                                                      const Deliver& deliver) const {
  conversation::Hooks hooks;
  hooks.on_event = [deliver, tools](const Event& event) {
    // A tool server's call is traced by its own note, which names server and tool apart.
    // ("mcp" is the `!mcp` directive's entry, whose note came first.)
    if (event.kind == EventKind::tool_call && tools && (event.name == "mcp" || tools->find(event.name))) return;
    deliver(event);
  };
  hooks.consent = [line = *this, lang](const ConsentRequest& request) {
    return line.confirm(consent_question(request, lang));
  };
  hooks.ask = [line = *this](const std::string& question, const std::vector<std::string>& options,
                             const std::string& note) { return line.ask(question, options, note); };
  hooks.word_failure = [lang](const Failure& failure) { return i18n::failure_text(lang, failure); };
  hooks.stop = &shared->stop;
  hooks.response = &shared->response;
  hooks.tool_servers = tools;
  return hooks;
}

void TurnController::collect_attachments() {
  attachments::collect_garbage(text::to_path(links_.base), tray_.pending_hashes());
}

void TurnController::stop() {
  shared_->stop.set();
  shared_->response.close_current();
  ui_.focus(w::INPUT);
}

void TurnController::stop_quietly() { shared_->stop.set(); }

void TurnController::stop_turn_of(const std::shared_ptr<Task>& task) {
  for (const auto& [worker, running] : running_) {
    if (running == task) {
      stop();
      return;
    }
  }
}

void TurnController::done(const std::shared_ptr<Task>& task, int worker, const conversation::Turn& turn,
                          const std::string& prompt_id, const conversation::Outcome& outcome) {
  running_.erase(worker);
  const std::string ts = timestamp::now_local();
  // Nothing moves a task's path while its turn runs, so the reply goes below the
  // prompt or below what the turn itself recorded after it (a question and its answer).
  if (tree::find(task->tree, task->tree.active) == std::string_view::npos) task->tree.active = prompt_id;
  // Counted against the model the task is bound to now, for whoever is signed in now.
  conversation::Turn counted{tasks_.model_by_id(task->model_id), {}, turn.prompt, "", turn.agent_mode, turn.lang};
  counted.counted = turn.counted;  // the count the gate took, so it is not taken twice
  talk().keep(counted, outcome, {&task->tree, {}, ts}, /*prompt_recorded=*/true);
  if (task == tasks_.current()) {
    chat_.finish_reply(outcome.reply, ts, outcome.kept() ? message_mark(task->tree, task->tree.active) : MessageMark{});
    // The reply's tool calls and a failure's style are part of the message as stored:
    // such a reply is drawn again from the store.
    if (!outcome.tools.empty() || outcome.ending == conversation::Ending::failed) tasks_.show_current();
    for (const std::string& notice : outcome.notices) chat_.append("sys", "[*] " + notice);
  }
  if (active_worker_ && *active_worker_ == worker) reset();
  // A task that left memory at sign-out keeps the store as sign-out saved it.
  if (tasks_.holds(task)) tasks_.save();
}

void TurnController::take_items(const std::shared_ptr<Task>& task, std::vector<TraceItem> items) {
  if (items.empty()) return;
  backlog_.push_back({task, std::move(items), {}});
  if (!backlog_due_) draw_backlog();
}

void TurnController::after_events(std::function<void()> fn) {
  if (backlog_.empty()) {
    fn();
    return;
  }
  backlog_.push_back({nullptr, {}, std::move(fn)});
}

void TurnController::draw_backlog() {
  backlog_due_ = true;  // what runs below starts no second draw
  const auto start = std::chrono::steady_clock::now();
  bool drew = false;
  while (!backlog_.empty() && std::chrono::steady_clock::now() - start < draw_budget::TURN_TIME) {
    Backlog& front = backlog_.front();
    if (front.then) {
      // A turn of its own: the end of a turn (the reply finished, the store written)
      // is work enough without a slice of events before it.
      if (drew) break;
      std::function<void()> then = std::move(front.then);
      backlog_.pop_front();
      then();
      break;
    }
    drew = true;
    std::size_t end = backlog_at_;
    std::size_t bytes = 0;
    while (end < front.items.size() && end - backlog_at_ < draw_budget::SLICE_EVENTS && bytes < draw_budget::SLICE_BYTES) {
      bytes += std::visit([](const auto& item) { return item.text.size(); }, front.items[end++]);
    }
    std::vector<TraceItem> slice(std::make_move_iterator(front.items.begin() + backlog_at_),
                                 std::make_move_iterator(front.items.begin() + end));
    const std::shared_ptr<Task> task = front.task;
    if (end == front.items.size()) {
      backlog_.pop_front();
      backlog_at_ = 0;
    } else {
      backlog_at_ = end;
    }
    // The reply fills the chat view too, while its task is the one shown.
    std::vector<Event> events;
    if (task == tasks_.current()) {
      for (const TraceItem& item : slice) {
        if (const Event* event = std::get_if<Event>(&item)) events.push_back(*event);
      }
    }
    trace_.write(std::move(slice));
    if (!events.empty()) chat_.stream(events);
  }
  if (backlog_.empty()) {
    backlog_due_ = false;
    return;
  }
  // A timer not due at once lets Tk redraw (its idle handlers) before the next slice.
  ui_.later(1, [this] { draw_backlog(); });
}

// ---- dialogs: asked from a worker thread, shown on the UI thread ----

bool TurnController::gui_confirm(const std::string& prompt) { return line().confirm(prompt); }

std::string TurnController::gui_ask(const std::string& question, const std::vector<std::string>& options,
                                    const std::string& note) {
  return line().ask(question, options, note);
}

void TurnController::show_confirm_dialog(const std::string& prompt, const std::shared_ptr<OneShot<bool>>& shot) {
  // However the dialog goes (the whole window closing, too), the worker gets an answer.
  ui_.confirm_dialog("confirm", ui_.t("confirm_title"), prompt, ui_.t("confirm_yes"), ui_.t("confirm_no"),
                     [shot](bool yes) { shot->set(yes); });
}

void TurnController::show_tool_consent_dialog(const mcp::ConsentRequest& request,
                                              const std::shared_ptr<OneShot<mcp::ConsentAnswer>>& shot) {
  const std::string dialog = ui_.new_dialog("toolconsent", ui_.t("mcp_consent_title"), 520, 360);
  const std::string panel = ui_.colour("panel");
  ui_.make("label", dialog + ".question",
           {"-text", ui_.t("mcp_consent_q"), "-bg", panel, "-fg", ui_.colour("text"), "-font", ui_.font(12, true),
            "-anchor", "w"});
  ui_.pack(dialog + ".question", {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(16, 8)});
  // Server and tool by name, each on a line of its own: nothing hides which call this is.
  const std::pair<const char*, std::string> names[] = {{"server", request.server}, {"tool", request.tool}};
  for (const auto& [which, value] : names) {
    const std::string label = dialog + "." + which;
    ui_.make("label", label,
             {"-text", ui_.t(std::string("mcp_") + which) + ": " + text::visible_controls(value), "-bg", panel, "-fg", ui_.colour("text"),
              "-font", ui_.font(11), "-anchor", "w", "-justify", "left", "-wraplength", ui_.px(480)});
    ui_.pack(label, {"-fill", "x", "-padx", ui_.px(16)});
  }
  ui_.make("label", dialog + ".argslabel",
           {"-text", ui_.t("mcp_arguments"), "-bg", panel, "-fg", ui_.colour("muted"), "-font", ui_.font(10),
            "-anchor", "w"});
  ui_.pack(dialog + ".argslabel", {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 2)});

  // The arguments in full, read-only, in a box that scrolls rather than grows.
  const std::string box = dialog + ".args";
  const std::string text = box + ".text";
  ui_.dialog_text(box, text,
                  {"-wrap", "char", "-font", ui_.mono(10), "-width", 60, "-height", 10, "-padx", ui_.px(6), "-pady",
                   ui_.px(6), "-highlightthickness", ui_.px(2), "-highlightbackground", ui_.colour("bg"),
                   "-highlightcolor", ui_.colour("accent")});
  ui_.tk.call({text, "insert", "end", quindle::text::visible_controls(request.arguments)});
  ui_.tk.configure(text, {"-state", "disabled"});

  // The server's own words about the tool: information, never a reason to skip asking.
  std::vector<std::string> hints;
  if (request.hints.read_only) hints.push_back(ui_.t(*request.hints.read_only ? "mcp_hint_read_only" : "mcp_hint_writes"));
  if (request.hints.destructive) {
    hints.push_back(ui_.t(*request.hints.destructive ? "mcp_hint_destructive" : "mcp_hint_not_destructive"));
  }
  const std::string row = dialog + ".row";
  ui_.make("frame", row, {"-bg", panel});
  ui_.pack(row, {"-side", "bottom", "-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 14)});
  if (!hints.empty()) {
    std::string line = ui_.t("mcp_hints");
    for (std::size_t i = 0; i < hints.size(); ++i) line += (i ? ", " : "") + hints[i];
    ui_.make("label", dialog + ".hints",
             {"-text", line + ui_.t("mcp_hints_unchecked"), "-bg", panel, "-fg", ui_.colour("muted"), "-font",
              ui_.font(10), "-anchor", "w", "-justify", "left", "-wraplength", ui_.px(480)});
    ui_.pack(dialog + ".hints", {"-side", "bottom", "-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(6, 0)});
  }
  ui_.pack(box, {"-fill", "both", "-expand", 1, "-padx", ui_.px(16)});

  auto reply = [this, dialog, shot](mcp::ConsentAnswer answer) {
    if (shot->answered()) return;
    shot->set(answer);
    ui_.tk.call({"destroy", dialog});
  };
  const struct {
    const char* name;
    const char* key;
    mcp::ConsentAnswer answer;
  } buttons[] = {{"once", "mcp_allow_once", mcp::ConsentAnswer::once},
                 {"task", "mcp_allow_task", mcp::ConsentAnswer::for_task},
                 {"deny", "mcp_deny", mcp::ConsentAnswer::no}};
  for (const auto& button : buttons) {
    const std::string path = row + "." + button.name;
    ui_.dialog_button(dialog, path, ui_.t(button.key), button.answer == mcp::ConsentAnswer::once,
                      [reply, answer = button.answer] { reply(answer); }, {"-padx", ui_.px(10)});
    ui_.pack(path, {"-side", "left", "-expand", 1, "-fill", "x", "-padx", ui_.px2(0, 6)});
  }
  const auto deny = [reply] { reply(mcp::ConsentAnswer::no); };
  ui_.tk.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", ui_.dialog_command(dialog, deny)});
  // Return presses the focused button (Deny at first); Escape denies.
  ui_.dialog_keys(dialog, nullptr, deny);
  ui_.on_dialog_closed(dialog, [shot] { shot->cancel(); });
  ui_.tk.call({"focus", row + ".deny"});
  ui_.grab(dialog);
}

void TurnController::record(const std::string& role, const std::string& text, const std::string& ts) {
  chat_.append(role, text, ts);
  if (tasks_.current()) conversation::Record{&tasks_.current()->tree, {}, ts}.add(role, text);
}

void TurnController::show_ask_dialog(const std::string& question, const std::vector<std::string>& options,
                                     const std::string& note, const std::shared_ptr<OneShot<std::string>>& shot) {
  const std::string ts = timestamp::now_local();
  const bool has_note = !text::is_blank(note);
  if (has_note) record("assistant", note, ts);
  std::string message = ui_.t("ask_prefix") + question;
  for (const std::string& option : options) message += "\n  \u00b7 " + option;
  record("ask", message, ts);
  tasks_.save();

  // The model's words are shown with their control characters visible; an option
  // chosen is answered as the model sent it.
  const std::string dialog = ui_.new_dialog("ask", ui_.t("ask_title"), 420, 180);
  ui_.make("label", dialog + ".question",
           {"-text", text::visible_controls(question), "-bg", ui_.colour("panel"), "-fg", ui_.colour("text"), "-font",
            ui_.font(12, true), "-wraplength", ui_.px(380), "-justify", "left", "-anchor", "w"});
  ui_.pack(dialog + ".question", {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(16, 8)});
  if (has_note) {
    ui_.make("label", dialog + ".note",
             {"-text", text::visible_controls(note), "-bg", ui_.colour("panel"), "-fg", ui_.colour("muted"), "-font",
              ui_.font(10), "-wraplength", ui_.px(380), "-justify", "left", "-anchor", "w"});
    ui_.pack(dialog + ".note", {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(0, 8)});
  }
  auto answer = [this, dialog, shot](const std::string& given) {
    if (shot->answered()) return;
    shot->set(given);
    if (!text::is_blank(given) && tasks_.current()) {
      record("user", ui_.t("answer_prefix") + given, timestamp::now_local());
      tasks_.save();
    }
    ui_.tk.call({"destroy", dialog});
  };
  for (std::size_t i = 0; i < options.size() && i < 4; ++i) {
    const std::string button = dialog + ".opt" + std::to_string(i);
    const std::string option = options[i];
    ui_.dialog_button(dialog, button, text::visible_controls(option), false, [answer, option] { answer(option); },
                      {"-font", ui_.font(11), "-anchor", "w"});
    ui_.pack(button, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px(4)});
  }
  const std::string row = dialog + ".row";
  const std::string entry = row + ".entry";
  ui_.make("frame", row, {"-bg", ui_.colour("panel")});
  ui_.pack(row, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 14)});
  ui_.dialog_entry(entry);
  auto typed = [this, entry, answer] { answer(text::trim(ui_.tk.call({entry, "get"}).value)); };
  ui_.dialog_button(dialog, row + ".send", ui_.t("send"), true, typed);
  ui_.pack(row + ".send", {"-side", "right", "-padx", ui_.px2(8, 0)});
  ui_.pack(entry, {"-side", "left", "-fill", "x", "-expand", 1, "-ipady", ui_.px(6)});
  // Return in the entry answers with its text; Escape, like closing the window, with nothing.
  ui_.dialog_keys(dialog, typed, [answer] { answer(""); });
  ui_.tk.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", ui_.dialog_command(dialog, [answer] { answer(""); })});
  ui_.on_dialog_closed(dialog, [shot] { shot->cancel(); });
  ui_.tk.call({"focus", entry});
  ui_.grab(dialog);
}

}  // namespace quindle::desk
