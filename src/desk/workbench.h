// The workbench window: one top-level window holding the sign-in screen and the
// main screen. It builds the window, holds the theme and the language, and wires
// the parts that own the rest: the sign-in screen, the task and model panel, the
// turn controller, the chat view and the trace pane.
#pragma once

#include "core/base/json.h"
#include "desk/account.h"
#include "desk/cfgsaver.h"
#include "desk/documentsdialog.h"
#include "desk/chatview.h"
#include "desk/findbar.h"
#include "desk/messageactions.h"
#include "desk/searchdialog.h"
#include "desk/platform.h"
#include "desk/signin.h"
#include "desk/taskpanel.h"
#include "desk/thumbnails.h"
#include "desk/tk/tk.h"
#include "desk/toolsdialog.h"
#include "desk/toolservers.h"
#include "desk/tracepane.h"
#include "desk/turns.h"
#include "desk/ui.h"
#include "desk/widgets.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::desk {

// The window class, by which task bars and window lists name the program.
inline const std::string APP_CLASS = "Quindle";

// What the window needs from outside; tests replace the parts that reach out.
struct WorkbenchOptions {
  std::string base;                                   // BASE: every file lives below it
  LoginFn login = account_login;                      // runs on a background thread
  std::function<bool(const std::string&)> open_url = platform::open_url;
  // Opens a stored attachment (a path) in the system's viewer.
  std::function<bool(const std::string&)> open_document = platform::open_document;
  std::function<std::string()> system_theme = platform::get_system_theme;
  std::function<std::string()> system_language = platform::system_language;
  std::string register_url;
  std::string website_url;
  std::string security_url;
  std::string lumbra_host;  // empty: the build setting
  int copied_ms = 1200;     // how long a copy button says it copied
  // Export of a task: the file chosen (empty: Tk's save dialog) and where an error
  // is told (empty: a message box).
  std::function<std::string(const std::string& initial_name)> choose_export_file;
  std::function<void(const std::string& message)> report_export_error;
  // The files the attach button picks (empty: the system's file dialog).
  std::function<std::vector<std::string>()> choose_files;
};

class Workbench {
 public:
  // Start-up: reads the configuration, resolves the theme, builds both screens and
  // shows the sign-in screen.
  Workbench(tk::Interp& tk, WorkbenchOptions options);
  ~Workbench();
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  // Text of `key` in the current language.
  std::string t(std::string_view key) const { return ui_.t(key); }

  void toggle_theme();
  void toggle_lang_login();
  void toggle_lang_main();
  void show_help();
  void do_logout();
  void toggle_trace();
  // The Tools dialog: tool servers, their tools, the current task's grants, secrets.
  void show_tools();
  // The main screen for a signed-in session (kept in the configuration).
  void show_main(const json& session);
  void hide_email_prompt();

  // The parts.
  SignIn& signin() { return signin_; }
  TaskPanel& tasks() { return tasks_; }
  TurnController& turns() { return turns_; }
  ChatView& chat() { return chat_; }
  MessageActions& message_actions() { return message_actions_; }
  SearchDialog& search_dialog() { return search_dialog_; }
  FindBar& find_bar() { return find_bar_; }
  TracePane& trace() { return trace_; }
  ToolServers& tool_servers() { return *tool_servers_; }
  ToolsDialog& tools_dialog() { return tools_dialog_; }
  DocumentsDialog& documents_dialog() { return documents_dialog_; }

  const json& cfg() const { return cfg_; }
  // Waits until the secrets of every save so far are in protected storage.
  void flush_saves() { saver_.flush(); }
  const std::string& lang() const { return ui_.lang; }
  const std::string& theme_mode() const { return theme_mode_; }
  const Palette& col() const { return ui_.col; }
  std::string theme_label() const;
  // The dialog opened last (task name, consent, question or add-cloud), for tests.
  const std::string& last_dialog() const { return ui_.last_dialog(); }
  const std::vector<std::string>& help_windows() const { return help_windows_; }

 private:
  // The language a start-up opens in: the user's choice, else the system's.
  std::string initial_language() const;
  // The window's first size (and place, where the system tells its work area).
  void place_main_window();
  void set_icon_when_shown();
  // Below a width the trace folds away, so the chat keeps its room; it comes back
  // when the window is wide again, unless the user showed or hid it meanwhile.
  void fit_width(int width);
  // The main screen's keys, whichever of its widgets holds the focus.
  void bind_main_keys();
  // F6: the focus to the next (or previous) pane: task list, trace, chat, message box.
  void cycle_pane(bool forward);
  std::string resolve_theme_name() const;
  void apply_theme();
  void apply_main_texts();
  void show_login();
  // The keyboard to the message box: typing there starts a task when there is none.
  void focus_main();
  void save_cfg();
  void open_page(const std::string& url);
  void build_main();
  void build_top_bar();
  void build_banner();
  void build_right_column();

  WorkbenchOptions options_;
  tk::Poster poster_;
  Ui ui_;
  json cfg_;
  CfgSaver saver_;
  std::string theme_mode_ = "system";
  std::vector<std::string> help_windows_;
  bool narrow_ = false;
  bool trace_folded_ = false;  // hidden by a narrow window, not by the user
  std::vector<std::string> main_key_events_;  // bound on the window, unbound with it

  Thumbnails thumbnails_;
  ChatView chat_;
  TracePane trace_;
  TaskPanel tasks_;
  // Shared with running turns, which may outlive the window.
  std::shared_ptr<ToolServers> tool_servers_;
  TurnController turns_;
  MessageActions message_actions_;
  SearchDialog search_dialog_;
  FindBar find_bar_;
  SignIn signin_;
  ToolsDialog tools_dialog_;
  DocumentsDialog documents_dialog_;
};

}  // namespace quindle::desk
