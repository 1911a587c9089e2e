// The window itself: start-up, wiring the parts, language and theme switches, the
// main screen's frame and top bar, the e-mail banner, help and sign-out.
#include "desk/workbench.h"

#include "desk/i18n.h"
#include "desk/icon.h"
#include "desk/textkeys.h"

#include "core/base/text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace quindle::desk {
namespace {

const char* const THEME_CYCLE[] = {"system", "dark", "light"};

// The window's size at start and its minimum, at 96 dpi; the user may enlarge it or
// shrink it to the minimum.
constexpr int START_W = 1280, START_H = 760;
constexpr int MIN_W = 800, MIN_H = 600;
// Narrower than this, the trace pane gives its room to the chat.
constexpr int TRACE_FOLD_W = 1100;
// What the system adds around the window (title bar, borders), at 96 dpi.
constexpr int FRAME_W = 16, FRAME_H = 40;

}  // namespace

Workbench::Workbench(tk::Interp& tk, WorkbenchOptions options)
    : options_(std::move(options)),
      poster_(tk.poster()),
      ui_(tk, platform::choose_fonts(tk.font_families())),
      cfg_(load_desk_cfg(options_.base)),
      saver_(options_.base, cfg_),
      thumbnails_(ui_, poster_, options_.base),
      chat_(ui_, options_.copied_ms, [this](const std::string& url) { return options_.open_url && options_.open_url(url); },
            thumbnails_,
            [this](const std::string& stored) {
              if (options_.open_document) {
                options_.open_document(
                    text::from_path(attachments_dir(text::to_path(options_.base)) / text::to_path(stored)));
              }
            }),
      trace_(ui_),
      tasks_(ui_, chat_,
             {options_.base, &cfg_, [this] { save_cfg(); }, [this] { turns_.reset(); },
              [this](const std::shared_ptr<Task>& task) { turns_.stop_turn_of(task); },
              options_.choose_export_file, options_.report_export_error, [this] { turns_.collect_attachments(); },
              [this](const std::string& collection) { documents_dialog_.update(collection); },
              [this] { documents_dialog_.open(); }}),
      tool_servers_(std::make_shared<ToolServers>(options_.base)),
      turns_(ui_, poster_, chat_, trace_, tasks_, thumbnails_,
             {options_.base, options_.lumbra_host, &cfg_, tool_servers_, options_.choose_files}),
      message_actions_(ui_, chat_, tasks_, turns_),
      search_dialog_(ui_, poster_, tasks_),
      find_bar_(ui_),
      signin_(ui_, poster_,
              {options_.login, [this](const std::string& url) { open_page(url); }, options_.register_url,
               options_.website_url, options_.security_url, [this] { toggle_lang_login(); },
               [this](const json& session) { show_main(session); }}),
      tools_dialog_(ui_, poster_, tool_servers_, [this] { return tasks_.current() ? tasks_.current()->id : ""; }),
      documents_dialog_(ui_, poster_, options_.base) {
  documents_dialog_.on_status = [this](const std::string&) {
    tasks_.set_documents_note(documents_dialog_.indexing() ? documents_dialog_.status() : "");
  };
  ui_.lang = initial_language();
  cfg_["language"] = ui_.lang;
  theme_mode_ = jsonutil::get_string(cfg_, "theme", "system");
  ui_.col = THEMES.at(resolve_theme_name());

  ui_.tk.set_main_class(APP_CLASS);
  add_class_keys(ui_);
  ui_.tk.call({"wm", "title", ".", "Quindle"});
  set_icon_when_shown();
  ui_.style(".", {{"-bg", "bg"}});
  place_main_window();

  signin_.build();
  build_main();
  // Escape stops a running reply from anywhere in the main screen.
  ui_.bind(".", "<Escape>", [this] {
    if (ui_.viewable(w::STOP)) turns_.stop();
  });
  bind_main_keys();
  const std::string on_configure = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& args) {
    // The toplevel's binding sees every child's <Configure> too.
    if (args.size() == 2 && args[0] == ".") fit_width(std::atoi(args[1].c_str()));
  }));
  ui_.tk.call({"bind", ".", "<Configure>", on_configure + " %W %w"});
  show_login();
}

void Workbench::set_icon_when_shown() {
  // Thousands of pixels and calls that no one waits to see: drawn once the window is on
  // the screen. The toplevel's binding sees its children's <Map> too.
  tk::Interp& interp = ui_.tk;
  const std::string on_map = interp.command(tk::Interp::Fn([&interp](const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0] != ".") return;
    interp.call({"bind", ".", "<Map>", ""});
    set_window_icon(interp);
  }));
  interp.call({"bind", ".", "<Map>", on_map + " %W"});
}

std::string Workbench::initial_language() const {
  // The built-in default is no choice of the user's: until a configuration file holds
  // one, the system's locale decides.
  std::error_code ec;
  const bool has_file = std::filesystem::exists(text::to_path(options_.base) / "config.json", ec);
  const std::string chosen = jsonutil::get_string(cfg_, "language", "");
  if (has_file && (chosen == "zh" || chosen == "en")) return chosen;
  const std::string system = options_.system_language ? options_.system_language() : "";
  return system == "zh" ? "zh" : "en";
}

void Workbench::place_main_window() {
  // Scaled for the screen, but never beyond the room windows get on it, title bar
  // included: at 150 % on a screen of 1080 lines the window's foot, the message box,
  // would be under the task bar.
  auto screen = [this](const char* option) { return std::atoi(ui_.tk.call({"winfo", option, "."}).value.c_str()); };
  const std::optional<platform::Area> work = platform::work_area();
  const platform::Area area = work.value_or(platform::Area{0, 0, screen("screenwidth"), screen("screenheight")});
  const int room_w = std::max(1, area.width - ui_.px(FRAME_W));
  const int room_h = std::max(1, area.height - ui_.px(FRAME_H));
  const int width = std::min(ui_.px(START_W), room_w);
  const int height = std::min(ui_.px(START_H), room_h);
  ui_.tk.call({"wm", "minsize", ".", std::min(ui_.px(MIN_W), room_w), std::min(ui_.px(MIN_H), room_h)});
  std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  // Where the system tells its work area, centred in it: a default place lower down
  // could push a window that fills the room past the bottom.
  if (work) {
    geometry += "+" + std::to_string(area.x + (area.width - width - ui_.px(FRAME_W)) / 2) + "+" +
                std::to_string(area.y + (area.height - height - ui_.px(FRAME_H)) / 2);
  }
  ui_.tk.call({"wm", "geometry", ".", geometry});
}

Workbench::~Workbench() {
  // Nothing posted or bound may reach this object once it is gone, and no worker
  // may wait for a dialog that will never come (the turn controller answers them).
  poster_.close();
  for (const char* event : {"<Escape>", "<Configure>", "<Map>"}) ui_.tk.call({"bind", ".", event, ""});
  for (const std::string& event : main_key_events_) ui_.tk.call({"catch", tk::Obj::list({"bind", ".", event, ""})});
  ui_.tk.call({"destroy", w::LOGIN, w::MAIN});
  // The servers end with the program, even while a turn still holds them.
  tool_servers_->shutdown();
}

void Workbench::open_page(const std::string& url) {
  // A page that cannot be opened shows nothing.
  if (options_.open_url) options_.open_url(url);
}

void Workbench::save_cfg() { cfg_ = saver_.save(cfg_); }

// ---- themes ----

std::string Workbench::resolve_theme_name() const {
  if (theme_mode_ == "system") {
    const std::string name = options_.system_theme ? options_.system_theme() : "dark";
    return name == "light" ? "light" : "dark";
  }
  if (theme_mode_ == "light") return "light";
  return "dark";
}

void Workbench::toggle_theme() {
  // An unknown mode is shown as dark, so the cycle goes on from dark.
  std::string next = "light";
  for (std::size_t i = 0; i < 3; ++i) {
    if (theme_mode_ == THEME_CYCLE[i]) next = THEME_CYCLE[(i + 1) % 3];
  }
  theme_mode_ = next;
  cfg_["theme"] = theme_mode_;
  save_cfg();
  apply_theme();
  apply_main_texts();
}

void Workbench::apply_theme() {
  ui_.col = THEMES.at(resolve_theme_name());
  ui_.repaint();
  chat_.apply_theme();
  trace_.apply_theme();
}

std::string Workbench::theme_label() const {
  std::string mode_key = "theme_dark";
  if (theme_mode_ == "system") mode_key = "theme_system";
  if (theme_mode_ == "light") mode_key = "theme_light";
  return t("theme") + ": " + t(mode_key);
}

// ---- language ----

void Workbench::toggle_lang_login() {
  ui_.lang = ui_.lang == "zh" ? "en" : "zh";
  cfg_["language"] = ui_.lang;
  save_cfg();
  signin_.apply_texts();
}

void Workbench::toggle_lang_main() {
  ui_.lang = ui_.lang == "zh" ? "en" : "zh";
  cfg_["language"] = ui_.lang;
  save_cfg();
  apply_main_texts();
  tasks_.refresh_models();
}

void Workbench::apply_main_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::TOP_TITLE, "app_title"},          {&w::TOP_LANG, "lang_btn"},      {&w::TOP_HELP, "help"},
      {&w::TOP_LOGOUT, "logout"},            {&w::TOP_SECURITY, "security_center"},
      {&w::TOP_TOOLS, "tools_btn"},
      {&w::BANNER_TEXT, "email_prompt"},     {&w::BANNER_BIND, "bind_now"},
  };
  for (const auto& [path, key] : texts) ui_.set_text(*path, t(key));
  ui_.set_text(w::TOP_THEME, theme_label());
  ui_.set_text(w::TOP_TRACE, t(trace_.shown() ? "trace_hide" : "trace_show"));
  trace_.apply_texts();
  tasks_.apply_texts();
  turns_.apply_texts();
  chat_.apply_texts();
  message_actions_.apply_texts();
}

// ---- screens ----

void Workbench::show_login() {
  ui_.tk.call({"pack", "forget", w::MAIN});
  ui_.pack(w::LOGIN, {"-fill", "both", "-expand", 1});
  signin_.apply_texts();
  signin_.focus_first_field();
}

void Workbench::focus_main() { ui_.focus(w::INPUT); }

void Workbench::show_main(const json& session) {
  cfg_["session"] = session;
  save_cfg();
  ui_.tk.call({"pack", "forget", w::LOGIN});
  ui_.pack(w::MAIN, {"-fill", "both", "-expand", 1});
  apply_main_texts();
  chat_.append("sys", t("welcome"));
  tasks_.refresh_models();
  tasks_.load_and_show(session.is_object() ? jsonutil::get_string(session, "user") : "");
  const bool bound = session.is_object() && jsonutil::get_bool(session, "email_bound", false);
  if (bound) {
    hide_email_prompt();
  } else {
    ui_.pack(w::BANNER, {"-side", "top", "-fill", "x", "-after", w::TOP});
  }
  // Typing goes on where the user left the sign-in screen, never into its hidden fields.
  focus_main();
}

void Workbench::hide_email_prompt() {
  const std::string had_focus = ui_.tk.call({"focus"}).value;
  ui_.tk.call({"pack", "forget", w::BANNER});
  if (had_focus.rfind(w::BANNER + ".", 0) == 0) focus_main();
}

void Workbench::show_help() {
  const std::string path = ui_.new_dialog("help", t("help"), 560, 460);
  const std::string box = path + ".box";
  const std::string text = box + ".text";
  // Read-only, yet it takes the focus so the page keys scroll it.
  ui_.dialog_text(box, text, {"-font", ui_.font(11)});
  ui_.pack(box, {"-fill", "both", "-expand", 1, "-padx", ui_.px(12), "-pady", ui_.px(12)});
  ui_.tk.call({text, "insert", "end",
               "Quindle " QUINDLE_VERSION "\n\n" + t(platform::help_text_key()) + "\n\n" + t("help_keys") + "\n\n" +
                   t("help_more")});
  ui_.tk.configure(text, {"-state", "disabled"});
  ui_.dialog_keys(path, nullptr, [this, path] { ui_.tk.call({"destroy", path}); });
  ui_.tk.call({"focus", text});
  help_windows_.push_back(path);
}

void Workbench::do_logout() {
  turns_.stop_quietly();
  // The next account's first agent turn starts them again.
  tool_servers_->shutdown();
  tasks_.save();
  turns_.collect_attachments();
  tasks_.forget();
  cfg_["session"] = nullptr;
  save_cfg();
  chat_.clear();
  // What the account did stays with the account.
  trace_.clear();
  signin_.clear_password();
  show_login();
}

void Workbench::show_tools() { tools_dialog_.open(); }

void Workbench::toggle_trace() {
  trace_folded_ = false;
  trace_.toggle();
  ui_.set_text(w::TOP_TRACE, t(trace_.shown() ? "trace_hide" : "trace_show"));
}

void Workbench::fit_width(int width) {
  const bool narrow = width < ui_.px(TRACE_FOLD_W);
  if (narrow == narrow_) return;
  narrow_ = narrow;
  // The agent switch's long label takes two lines in a narrow window, so the row fits.
  ui_.tk.configure(w::AGENT_CHECK, {"-wraplength", narrow ? ui_.px(200) : 0});
  tasks_.set_narrow(narrow);
  const bool fold = narrow && trace_.shown();
  const bool unfold = !narrow && trace_folded_ && !trace_.shown();
  if (!fold && !unfold) return;
  toggle_trace();
  trace_folded_ = fold;
}

// ---- keys ----

void Workbench::bind_main_keys() {
  const std::pair<std::vector<const char*>, std::function<void()>> keys[] = {
      {{"<Control-Key-n>", "<Control-Lock-Key-N>"}, [this] { tasks_.new_task(); }},
      {{"<Control-Key-Tab>", "<Control-Key-Next>"}, [this] { tasks_.step_task(1); }},
      // Shift+Tab is ISO_Left_Tab on X11; a name the system lacks is skipped below.
      {{"<Control-Shift-Key-Tab>", "<Control-Key-ISO_Left_Tab>", "<Control-Key-Prior>"},
       [this] { tasks_.step_task(-1); }},
      {{"<Control-Key-l>", "<Control-Lock-Key-L>"}, [this] { ui_.focus(w::INPUT); }},
      {{"<Key-F6>"}, [this] { cycle_pane(true); }},
      {{"<Shift-Key-F6>"}, [this] { cycle_pane(false); }},
      {{"<Key-F2>"}, [this] { tasks_.rename_task(tasks_.current_row()); }},
      {{"<Control-Key-f>", "<Control-Lock-Key-F>"}, [this] { find_bar_.open(); }},
      // Search every task: Ctrl+Shift+F reports the upper-case key (Caps Lock too).
      {{"<Control-Shift-Key-F>", "<Control-Shift-Key-f>", "<Control-Key-F>"}, [this] { search_dialog_.open(); }},
  };
  for (const auto& [events, action] : keys) {
    const std::string command = ui_.tk.command([this, action] {
      // The toplevel's bindings reach the sign-in screen's fields too.
      if (ui_.viewable(w::MAIN)) action();
    });
    for (const char* event : events) {
      ui_.tk.call({"catch", tk::Obj::list({"bind", ".", event, command})});
      main_key_events_.emplace_back(event);
      // The text areas have their own meaning for some of these keys (moving the
      // cursor, Ctrl+Tab as Tab): the window's comes first there.
      for (const std::string& text : {w::INPUT, w::CHAT, w::TRACE_TEXT}) {
        ui_.tk.call({"catch", tk::Obj::list({"bind", text, event, command + "; break"})});
      }
    }
  }
}

void Workbench::cycle_pane(bool forward) {
  // Each pane: the part of the window it covers and the widget that takes the focus.
  std::vector<std::pair<std::string, std::string>> panes = {{w::LEFT, w::TASK_LIST}};
  if (trace_.shown()) panes.emplace_back(w::TRACE, w::TRACE_TEXT);
  panes.emplace_back(w::CHAT_BOX, w::CHAT);
  panes.emplace_back(w::RIGHT, w::INPUT);
  const std::string now = ui_.focus_widget();
  const auto holds = [&now](const std::string& area) { return now == area || now.starts_with(area + "."); };
  std::size_t at = panes.size();  // none: the first pane comes next, the last one before
  for (std::size_t i = 0; i < panes.size(); ++i) {
    if (holds(panes[i].first)) {
      at = i;
      break;
    }
  }
  const std::size_t count = panes.size();
  const std::size_t next = at == count ? (forward ? 0 : count - 1) : (forward ? at + 1 : at + count - 1) % count;
  ui_.focus(panes[next].second);
}

// ---- main screen layout ----

void Workbench::build_main() {
  ui_.make("frame", w::MAIN, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::MAIN, {{"-bg", "bg"}});
  build_top_bar();
  build_banner();
  ui_.make("frame", w::BODY, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::BODY, {{"-bg", "bg"}});
  ui_.pack(w::BODY, {"-side", "top", "-fill", "both", "-expand", 1});
  tasks_.build_panel();
  trace_.build();
  build_right_column();
}

void Workbench::build_top_bar() {
  ui_.make("frame", w::TOP, {"-height", ui_.px(46), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::TOP, {{"-bg", "panel"}});
  ui_.tk.call({"pack", "propagate", w::TOP, 0});
  ui_.pack(w::TOP, {"-side", "top", "-fill", "x"});

  ui_.make("label", w::TOP_TITLE, {"-font", ui_.font(14, true)});
  ui_.style(w::TOP_TITLE, {{"-bg", "panel"}, {"-fg", "text"}});
  ui_.pack(w::TOP_TITLE, {"-side", "left", "-padx", ui_.px(14)});

  // Made from left to right, so Tab visits them in the order they stand.
  const std::pair<const std::string*, std::function<void()>> buttons[] = {
      {&w::TOP_THEME, [this] { toggle_theme(); }},
      {&w::TOP_SECURITY, [this] { open_page(options_.security_url); }},
      {&w::TOP_LOGOUT, [this] { do_logout(); }},
      {&w::TOP_TOOLS, [this] { show_tools(); }},
      {&w::TOP_TRACE, [this] { toggle_trace(); }},
      {&w::TOP_HELP, [this] { show_help(); }},
      {&w::TOP_LANG, [this] { toggle_lang_main(); }},
  };
  for (const auto& [path, action] : buttons) {
    ui_.make_flat_button(*path, "panel", "muted", {"-font", ui_.font(10), "-command", ui_.tk.command(action)});
  }
  // Packed from the right edge inwards.
  for (auto it = std::rbegin(buttons); it != std::rend(buttons); ++it) {
    const std::string& path = *it->first;
    ui_.pack(path, {"-side", "right", "-padx", ui_.px(path == w::TOP_LANG ? 8 : 4)});
  }
}

void Workbench::build_banner() {
  ui_.make("frame", w::BANNER, {"-height", ui_.px(40), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::BANNER, {{"-bg", "panel"}});
  ui_.tk.call({"pack", "propagate", w::BANNER, 0});

  ui_.make("label", w::BANNER_TEXT, {"-font", ui_.font(10), "-anchor", "w", "-justify", "left"});
  ui_.style(w::BANNER_TEXT, {{"-bg", "panel"}, {"-fg", "warn"}});
  ui_.pack(w::BANNER_TEXT, {"-side", "left", "-padx", ui_.px(12)});

  ui_.make_flat_button(w::BANNER_BIND, "accent", "white",
                       {"-font", ui_.font(10, true), "-pady", ui_.px(2),
                        "-command", ui_.tk.command([this] { open_page(options_.security_url); })});
  ui_.pack(w::BANNER_BIND, {"-side", "left", "-padx", ui_.px(4)});

  ui_.make("button", w::BANNER_CLOSE,
           {"-text", "\u2715", "-font", ui_.font(10), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
            "-command", ui_.tk.command([this] { hide_email_prompt(); })});
  ui_.style(w::BANNER_CLOSE,
            {{"-bg", "panel"}, {"-fg", "warn"}, {"-activebackground", "panel"}, {"-activeforeground", "warn"}});
  ui_.focus_ring(w::BANNER_CLOSE, "accent");
  ui_.pack(w::BANNER_CLOSE, {"-side", "right", "-padx", ui_.px(10)});
}

void Workbench::build_right_column() {
  ui_.make("frame", w::RIGHT, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::RIGHT, {{"-bg", "bg"}});
  ui_.pack(w::RIGHT, {"-side", "left", "-fill", "both", "-expand", 1});

  // The rows under the chat are packed first from the bottom, so a small window
  // shrinks the chat view and never the input.
  ui_.make("frame", w::INPUT_ROW, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::INPUT_ROW, {{"-bg", "bg"}});
  ui_.pack(w::INPUT_ROW, {"-side", "bottom", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(0, 10)});
  ui_.make("frame", w::BOTTOM, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::BOTTOM, {{"-bg", "bg"}});
  ui_.pack(w::BOTTOM, {"-side", "bottom", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(0, 10)});

  chat_.build();
  tasks_.build_bottom_row();
  turns_.build_busy_label();
  turns_.build_input_row();
  message_actions_.build();
  find_bar_.build();
  // Tab follows the stacking order: the chat, then the row under it, then the input.
  ui_.tk.call({"raise", w::BOTTOM});
  ui_.tk.call({"raise", w::INPUT_ROW});
  // From the message box, Send and then the task list: the chat column comes first
  // in the body, the list first in its panel.
  ui_.tk.call({"lower", w::RIGHT});
  ui_.tk.call({"lower", w::TASK_LIST});
}

}  // namespace quindle::desk
