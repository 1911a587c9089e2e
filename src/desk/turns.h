// The turn controller: the input row, sending a prompt, the worker thread that
// runs the agent loop, Stop, completion, the quota gate, and the consent and ask
// dialogs the loop raises.
#pragma once

#include "core/agent/conversation.h"
#include "core/agent/documents.h"

#include "core/base/json.h"
#include "desk/attachtray.h"
#include "desk/chatview.h"
#include "desk/oneshot.h"
#include "desk/taskpanel.h"
#include "desk/toolservers.h"
#include "desk/tracepane.h"
#include "desk/ui.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quindle::desk {

// The consent dialog's question in the interface language, naming the subject in full.
std::string consent_question(const ConsentRequest& request, Lang lang);

class TurnController {
 public:
  struct Links {
    std::string base;         // quota files
    std::string lumbra_host;  // empty: the build setting
    const json* cfg = nullptr;  // the signed-in user
    // The user's tool servers for agent-mode turns; null: none. Shared with running
    // workers, which may outlive the window.
    std::shared_ptr<ToolServers> tool_servers;
    // The files picked with the attach button; empty: the system's file dialog.
    AttachmentTray::ChooseFiles choose_files{};
  };
  TurnController(Ui& ui, tk::Poster poster, ChatView& chat, TracePane& trace, TaskPanel& tasks,
                 Thumbnails& thumbnails, Links links);
  // No worker waits for a dialog that will never come; later posts are dropped.
  ~TurnController();

  // The busy text inside w::BOTTOM and the send hint under w::INPUT_ROW, then the
  // input row inside w::INPUT_ROW.
  void build_busy_label();
  void build_input_row();
  void apply_texts();

  void send();
  // Puts a user message's text in the message box; the next send goes beside it.
  void edit_message(const std::string& id);
  // Asks for a new answer beside `answer_id`, with the task's model or `model_id`.
  void regenerate(const std::string& answer_id, const std::string& model_id = "");
  // Whether a turn of `task` is running (its tree must not change under it).
  bool runs(const std::shared_ptr<Task>& task) const;
  void stop();
  // Stops the turn `task` runs, if any (the task is being deleted). Turns share one
  // stop signal, so any other turn still running stops with it.
  void stop_turn_of(const std::shared_ptr<Task>& task);
  // Turns stop at their next check (sign-out); their open responses stay.
  void stop_quietly();
  // A task was shown: the window is ready for the next prompt.
  void reset();
  bool busy() const { return busy_; }

  AttachmentTray& attachments() { return tray_; }
  // Removes stored attachments that no task, transcript or waiting chip refers to.
  void collect_attachments();

  // Asked from a worker thread; the answer comes from a dialog on the UI thread. The
  // turn's worker asks through the same path.
  bool gui_confirm(const std::string& prompt);
  std::string gui_ask(const std::string& question, const std::vector<std::string>& options, const std::string& note);

  // (limit, used today) for a free Lumbra model; no limit for every other model.
  // The conversation of the account signed in now (none: nobody is counted).
  conversation::Conversation talk() const;

 private:
  // Everything a worker needs, taken on the UI thread when the turn starts.
  struct TurnJob {
    std::shared_ptr<Task> task;
    int worker = 0;
    conversation::Turn turn;
    std::string prompt_id;  // the user message the reply goes below
    std::string documents{};  // the task's document collection, searched for the prompt
    std::string base{};       // where its index is
  };
  using Deliver = std::function<void(TraceItem)>;
  // What a worker reaches the window through. Copied into the worker: every call ends
  // in a post to the UI thread, and posts are dropped once the window is gone, so a
  // worker that outlives the window touches no freed memory.
  struct WorkerLine {
    TurnController* controller;
    std::shared_ptr<TurnShared> shared;
    tk::Poster poster;

    bool confirm(const std::string& question) const;
    std::string ask(const std::string& question, const std::vector<std::string>& options,
                    const std::string& note) const;
    mcp::ConsentAnswer consent(const mcp::ConsentRequest& request) const;
    // Runs `fn` on the UI thread once the events posted before it are drawn.
    void after_events(std::function<void()> fn) const;
    // The turn's tool servers, started for the task, their calls traced and asked about.
    std::shared_ptr<mcp::TurnTools> tool_servers(const std::shared_ptr<Task>& task, const std::string& prompt_id,
                                                 ToolServers& servers,
                                                 const Deliver& deliver) const;
    conversation::Hooks hooks(Lang lang, const mcp::TurnTools* tools, const Deliver& deliver) const;
  };
  WorkerLine line() { return {this, shared_, poster_}; }
  // Takes the turn's count at the gate; false (said in the chat) when the quota is spent.
  bool admitted(conversation::Turn& turn);
  // Runs a turn whose prompt is recorded: busy state, the worker, the trace.
  void start(TurnJob job);
  void show_running(const TurnJob& job);
  // The worker thread's whole job: the turn, then its end posted to the window.
  static void run_turn(TurnJob job, WorkerLine line, std::shared_ptr<ToolServers> servers);

  void done(const std::shared_ptr<Task>& task, int worker, const conversation::Turn& turn,
            const std::string& prompt_id, const conversation::Outcome& outcome);
  void show_confirm_dialog(const std::string& prompt, const std::shared_ptr<OneShot<bool>>& shot);
  // Allow once, Allow for this task, or Deny (the focus, Escape, closing the window).
  void show_tool_consent_dialog(const mcp::ConsentRequest& request,
                                const std::shared_ptr<OneShot<mcp::ConsentAnswer>>& shot);
  void show_ask_dialog(const std::string& question, const std::vector<std::string>& options,
                       const std::string& note, const std::shared_ptr<OneShot<std::string>>& shot);
  void record(const std::string& role, const std::string& text, const std::string& ts);
  // Work from the workers runs on the UI thread in the order it came. Events are
  // drawn a slice per turn of the event loop, so however fast a reply streams, input
  // and redraws get through; what came after them (a dialog, the turn's end) waits
  // until they are all drawn.
  void take_items(const std::shared_ptr<Task>& task, std::vector<TraceItem> items);
  void after_events(std::function<void()> fn);
  void draw_backlog();
  std::string session_user() const;

  Ui& ui_;
  tk::Poster poster_;
  ChatView& chat_;
  TracePane& trace_;
  TaskPanel& tasks_;
  Links links_;
  // Shared with running workers, so one that outlives the window touches no freed memory.
  std::shared_ptr<TurnShared> shared_ = std::make_shared<TurnShared>();
  AttachmentTray tray_;
  bool busy_ = false;
  // A message being edited: its task and the parent the edited text goes below.
  struct Editing {
    std::shared_ptr<Task> task;
    std::string parent;
  };
  std::optional<Editing> edit_of_;
  int worker_seq_ = 0;
  std::optional<int> active_worker_;
  std::map<int, std::shared_ptr<Task>> running_;  // worker -> its task, until done
  struct Backlog {
    std::shared_ptr<Task> task;
    std::vector<TraceItem> items;
    std::function<void()> then;  // instead of items
  };
  std::deque<Backlog> backlog_;
  std::size_t backlog_at_ = 0;  // items of the front entry drawn already
  bool backlog_due_ = false;    // a draw runs or a later turn of the event loop draws on
};

}  // namespace quindle::desk
