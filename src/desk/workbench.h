// The workbench window: one top-level window holding the sign-in screen and the
// main screen, the interface language and the colour theme.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"
#include "desk/account.h"
#include "desk/oneshot.h"
#include "desk/platform.h"
#include "desk/taskstore.h"
#include "desk/tk/tk.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::desk {

// Colour role -> "#rrggbb".
using Palette = std::map<std::string, std::string>;

// The two palettes, "dark" and "light", over the same twelve roles.
extern const std::map<std::string, Palette> THEMES;

// Widget paths of the window, fixed so the parts of the workbench (and tests) can
// reach every widget by name.
namespace w {
inline const std::string LOGIN = ".login";
inline const std::string LOGIN_BOX = ".login.box";
inline const std::string LOGIN_TITLE = ".login.box.title";
inline const std::string LOGIN_SUB = ".login.box.sub";
inline const std::string LOGIN_HINT = ".login.box.hint";
inline const std::string USER_LABEL = ".login.box.userlabel";
inline const std::string USER_ENTRY = ".login.box.user";
inline const std::string PASS_LABEL = ".login.box.passlabel";
inline const std::string PASS_ENTRY = ".login.box.pass";
inline const std::string LOGIN_ERR = ".login.box.err";
inline const std::string LOGIN_BTN = ".login.box.signin";
inline const std::string LOGIN_LANG = ".login.box.lang";
inline const std::string LINKS = ".login.box.links";
inline const std::string LINK_REGISTER = ".login.box.links.register";
inline const std::string LINK_WEBSITE = ".login.box.links.website";
inline const std::string LINK_SECURITY = ".login.box.links.security";

inline const std::string MAIN = ".main";
inline const std::string TOP = ".main.top";
inline const std::string TOP_TITLE = ".main.top.title";
inline const std::string TOP_LANG = ".main.top.lang";
inline const std::string TOP_HELP = ".main.top.help";
inline const std::string TOP_TRACE = ".main.top.trace";
inline const std::string TOP_LOGOUT = ".main.top.logout";
inline const std::string TOP_SECURITY = ".main.top.security";
inline const std::string TOP_THEME = ".main.top.theme";
inline const std::string BANNER = ".main.banner";
inline const std::string BANNER_TEXT = ".main.banner.text";
inline const std::string BANNER_BIND = ".main.banner.bind";
inline const std::string BANNER_CLOSE = ".main.banner.close";
inline const std::string BODY = ".main.body";
inline const std::string LEFT = ".main.body.left";
inline const std::string NEW_TASK = ".main.body.left.newtask";
inline const std::string LEFT_EMPTY = ".main.body.left.empty";
inline const std::string TASKS_HEAD = ".main.body.left.taskshead";
inline const std::string TASK_LIST = ".main.body.left.tasks";
inline const std::string LEFT_SEP = ".main.body.left.sep";
inline const std::string MODELS_HEAD = ".main.body.left.modelshead";
inline const std::string MODEL_LIST = ".main.body.left.models";
inline const std::string REFRESH = ".main.body.left.refresh";
inline const std::string ADD_CLOUD = ".main.body.left.addcloud";
inline const std::string TRACE = ".main.body.trace";
inline const std::string TRACE_HEAD = ".main.body.trace.head";
inline const std::string TRACE_TITLE = ".main.body.trace.head.title";
inline const std::string TRACE_CLEAR = ".main.body.trace.head.clear";
inline const std::string TRACE_BOX = ".main.body.trace.box";
inline const std::string TRACE_TEXT = ".main.body.trace.box.text";
inline const std::string TRACE_SCROLL = ".main.body.trace.box.scroll";
inline const std::string RIGHT = ".main.body.right";
inline const std::string CHAT_BOX = ".main.body.right.chatbox";
inline const std::string CHAT = ".main.body.right.chatbox.text";
inline const std::string CHAT_SCROLL = ".main.body.right.chatbox.scroll";
inline const std::string BOTTOM = ".main.body.right.bottom";
inline const std::string MODEL_MENU = ".main.body.right.bottom.model";
inline const std::string MODEL_MENU_LIST = ".main.body.right.bottom.model.menu";
inline const std::string AGENT_CHECK = ".main.body.right.bottom.agent";
inline const std::string BUSY = ".main.body.right.bottom.busy";
inline const std::string INPUT_ROW = ".main.body.right.inputrow";
inline const std::string INPUT_BOX = ".main.body.right.inputrow.box";
inline const std::string INPUT = ".main.body.right.inputrow.box.text";
inline const std::string INPUT_SCROLL = ".main.body.right.inputrow.box.scroll";
inline const std::string SEND = ".main.body.right.inputrow.send";
inline const std::string STOP = ".main.body.right.inputrow.stop";

// Tcl variables bound to widgets.
inline const std::string MODEL_VAR = "quindle_model_choice";
inline const std::string AGENT_VAR = "quindle_agent_mode";
}  // namespace w

// What the window needs from outside; tests replace the parts that reach out.
struct WorkbenchOptions {
  std::string base;                                   // BASE: every file lives below it
  LoginFn login = account_login;                      // runs on a background thread
  std::function<bool(const std::string&)> open_url = platform::open_url;
  std::function<std::string()> system_theme = platform::get_system_theme;
  std::string register_url;
  std::string website_url;
  std::string security_url;
  std::string lumbra_host;  // empty: the build setting
  int copied_ms = 1200;     // how long a copy button says it copied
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
  std::string t(std::string_view key) const;

  // Themes and language.
  std::string _resolve_theme_name() const;
  void apply_theme();
  void toggle_theme();
  std::string _theme_label() const;
  void toggle_lang_login();
  void toggle_lang_main();
  void apply_main_texts();

  // Screens.
  void show_login();
  void show_main();
  void show_email_prompt();
  void hide_email_prompt();
  void show_help();
  void do_logout();

  // Sign-in screen.
  void build_login();
  void apply_login_texts();
  void do_login();
  void _login_done(const LoginOutcome& outcome);
  void set_login_err(const std::string& message);

  // Tasks, models and the task store.
  std::optional<std::string> load_sessions();
  void save_sessions();
  void restore_tasks(const std::optional<std::string>& current_id);
  void new_task();
  void on_task_select();
  void select_task(long long index);
  void refresh_models();
  void build_model_menu();
  void on_model_select();
  void on_model_menu();
  ModelConfig model_by_id(const std::string& id) const;
  void on_agent_toggle();
  void add_cloud_dialog();

  // Turns, stop and the consent and ask dialogs.
  void send();
  std::pair<std::optional<int>, long long> _fs_quota(const ModelConfig& model) const;
  void on_stop();
  void _done(const std::shared_ptr<Task>& task, int worker, const std::string& reply);
  bool gui_confirm(const std::string& prompt);
  std::string gui_ask(const std::string& question, const std::vector<std::string>& options,
                      const std::string& note);

  // Chat view and trace pane.
  void append_msg(const std::string& role, const std::string& text, const std::string& ts = "");
  void _render_body(const std::string& text);
  void _copy_code(const std::string& code, const std::string& button);
  void clear_chat();
  void toggle_trace();
  void _trace_newturn(const std::string& prompt);
  void _trace_write(const Event& event);
  void _trace_clear();

  // State, for the other parts of the workbench and for tests.
  const json& cfg() const { return cfg_; }
  const std::string& lang() const { return lang_; }
  const std::string& theme_mode() const { return theme_mode_; }
  const Palette& col() const { return col_; }
  bool trace_shown() const { return trace_shown_; }
  bool login_in_flight() const { return login_in_flight_; }
  const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }
  const std::shared_ptr<Task>& current() const { return current_; }
  long long task_seq() const { return task_seq_; }
  const std::vector<ModelConfig>& models() const { return models_; }
  bool busy() const { return busy_; }
  const std::vector<std::string>& chat_code_btns() const { return chat_code_btns_; }
  // The dialog opened last (consent, question or add-cloud), for tests.
  const std::string& last_dialog() const { return last_dialog_; }
  const std::vector<std::string>& help_windows() const { return help_windows_; }
  tk::Interp& tk() { return tk_; }

 private:
  // One widget option that takes a palette role (or "white").
  struct Styled {
    std::string path;
    std::vector<std::pair<std::string, std::string>> options;
  };

  std::string colour(const std::string& role) const;
  tk::Font font(int size, bool bold = false, bool italic = false) const;
  tk::Font mono(int size) const;
  void make(const std::string& type, const std::string& path, std::vector<tk::Obj> options);
  void pack(const std::string& path, std::vector<tk::Obj> options);
  void style(const std::string& path, std::vector<std::pair<std::string, std::string>> options);
  void paint(const Styled& styled);
  void bind(const std::string& path, const std::string& event, std::function<void()> fn);
  void bind_hover(const std::string& path);
  void set_text(const std::string& path, const std::string& text);
  void make_scrolled_text(const std::string& frame, const std::string& text,
                          const std::string& scroll, const std::string& bg_role,
                          std::vector<tk::Obj> text_options);
  void make_flat_button(const std::string& path, const std::string& bg, const std::string& fg,
                        std::vector<tk::Obj> options);

  void fit_login_box();
  void build_main();
  void build_top_bar();
  void build_banner();
  void build_left_panel();
  void build_trace_pane();
  void build_right_column();
  void style_text_tags();
  void open_page(const std::string& url);
  void save_cfg();
  void wire_main();
  void trace_insert(const std::vector<std::pair<std::string, std::string>>& pieces);
  void recolour_code_buttons();
  void reset_turn_state();
  void set_agent_check(bool on);
  void select_row(const std::string& list, long long index);
  void record(const std::string& role, const std::string& text, const std::string& ts);
  void show_confirm_dialog(const std::string& prompt, const std::shared_ptr<OneShot<bool>>& shot);
  void show_ask_dialog(const std::string& question, const std::vector<std::string>& options,
                       const std::string& note, const std::shared_ptr<OneShot<std::string>>& shot);
  std::string new_dialog(const std::string& stem, const std::string& title, int min_w, int min_h);
  void grab(const std::string& dialog);

  tk::Interp& tk_;
  WorkbenchOptions options_;
  tk::Poster poster_;
  platform::FontFamilies fonts_;

  json cfg_;
  std::string lang_ = "zh";
  std::string theme_mode_ = "system";
  Palette col_;

  // Shared with running workers, so one that outlives the window touches no freed memory.
  std::shared_ptr<TurnShared> turn_ = std::make_shared<TurnShared>();
  bool busy_ = false;
  int worker_seq_ = 0;
  std::optional<int> active_worker_;

  std::vector<std::shared_ptr<Task>> tasks_;
  std::shared_ptr<Task> current_;
  long long task_seq_ = 1;
  bool store_loaded_ = false;  // a signed-in user's store is in memory
  std::vector<ModelConfig> models_;

  std::vector<std::string> chat_code_btns_;
  std::vector<std::string> chat_code_cmds_;
  int code_btn_seq_ = 0;
  int dialog_seq_ = 0;
  std::string last_dialog_;
  std::string model_trace_cmd_;

  bool trace_shown_ = true;
  bool login_in_flight_ = false;
  std::vector<Styled> styled_;
  std::vector<std::string> help_windows_;
  int help_seq_ = 0;
};

}  // namespace quindle::desk
