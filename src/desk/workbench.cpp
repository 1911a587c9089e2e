// The window itself: start-up, palettes, language and theme switches, the main
// screen's layout, the e-mail banner, help and sign-out.
#include "desk/workbench.h"

#include "desk/i18n.h"

namespace quindle::desk {

const std::map<std::string, Palette> THEMES = {
    {"dark",
     {{"bg", "#1b1c20"},
      {"panel", "#232429"},
      {"input", "#2b2c32"},
      {"text", "#e6e7ea"},
      {"muted", "#9a9da6"},
      {"accent", "#3b82f6"},
      {"accent2", "#2f6fd6"},
      {"line", "#33343b"},
      {"error", "#e5484d"},
      {"warn", "#e0a64a"},
      {"user", "#9ec1ff"},
      {"tool", "#7fe0a8"}}},
    {"light",
     {{"bg", "#ffffff"},
      {"panel", "#f2f3f5"},
      {"input", "#e9eaed"},
      {"text", "#1b1d21"},
      {"muted", "#6b6f76"},
      {"accent", "#2563eb"},
      {"accent2", "#1d4ed8"},
      {"line", "#e2e4e8"},
      {"error", "#d7322e"},
      {"warn", "#b5791f"},
      {"user", "#1d4ed8"},
      {"tool", "#1a8a5a"}}},
};

namespace {

const char* const THEME_CYCLE[] = {"system", "dark", "light"};

// The window's size at start; the user may enlarge it or shrink it to the minimum.
constexpr const char* START_GEOMETRY = "1280x760";

}  // namespace

Workbench::Workbench(tk::Interp& tk, WorkbenchOptions options)
    : tk_(tk), options_(std::move(options)), poster_(tk.poster()) {
  fonts_ = platform::choose_fonts(tk_.font_families());
  cfg_ = load_desk_cfg(options_.base);
  lang_ = jsonutil::get_string(cfg_, "language", "zh") == "en" ? "en" : "zh";
  theme_mode_ = jsonutil::get_string(cfg_, "theme", "system");
  col_ = THEMES.at(_resolve_theme_name());

  tk_.call({"wm", "title", ".", "Quindle"});
  style(".", {{"-bg", "bg"}});
  tk_.call({"wm", "minsize", ".", 1200, 600});
  tk_.call({"wm", "geometry", ".", START_GEOMETRY});

  build_login();
  build_main();
  show_login();
}

Workbench::~Workbench() {
  // Nothing posted or bound may reach this object once it is gone, and no worker
  // may wait for a dialog that will never come.
  poster_.close();
  turn_->close();
  if (!model_trace_cmd_.empty()) {
    tk_.call({"trace", "remove", "variable", w::MODEL_VAR, "write", model_trace_cmd_});
  }
  for (const std::string& help : help_windows_) tk_.call({"destroy", help});
  tk_.call({"destroy", w::LOGIN, w::MAIN});
}

std::string Workbench::t(std::string_view key) const { return i18n::t(lang_, key); }

// ---- helpers ----

std::string Workbench::colour(const std::string& role) const {
  if (role == "white") return "#ffffff";
  auto it = col_.find(role);
  return it == col_.end() ? role : it->second;
}

tk::Font Workbench::font(int size, bool bold, bool italic) const {
  return {fonts_.ui, size, bold, italic};
}

tk::Font Workbench::mono(int size) const { return {fonts_.mono, size}; }

void Workbench::make(const std::string& type, const std::string& path, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> words{type, path};
  words.insert(words.end(), options.begin(), options.end());
  tk_.call(words);
}

void Workbench::pack(const std::string& path, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> words{"pack", path};
  words.insert(words.end(), options.begin(), options.end());
  tk_.call(words);
}

void Workbench::style(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> options) {
  styled_.push_back({path, std::move(options)});
  paint(styled_.back());
}

void Workbench::paint(const Styled& styled) {
  std::vector<tk::Obj> options;
  for (const auto& [option, role] : styled.options) {
    options.emplace_back(option);
    options.emplace_back(colour(role));
  }
  tk_.configure(styled.path, options);
}

void Workbench::bind(const std::string& path, const std::string& event, std::function<void()> fn) {
  tk_.call({"bind", path, event, tk_.command(std::move(fn))});
}

void Workbench::bind_hover(const std::string& path) {
  // The callbacks read the palette in force, so they follow every theme switch.
  bind(path, "<Enter>", [this, path] { tk_.configure(path, {"-bg", colour("accent2")}); });
  bind(path, "<Leave>", [this, path] { tk_.configure(path, {"-bg", colour("accent")}); });
}

void Workbench::set_text(const std::string& path, const std::string& text) {
  tk_.configure(path, {"-text", text});
}

void Workbench::make_flat_button(const std::string& path, const std::string& bg,
                                 const std::string& fg, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> all{"-relief", "flat", "-bd", 0, "-highlightthickness", 0};
  all.insert(all.end(), options.begin(), options.end());
  make("button", path, all);
  const bool primary = bg == "accent";
  style(path, {{"-bg", bg},
               {"-fg", fg},
               {"-activebackground", primary ? "accent2" : bg},
               {"-activeforeground", fg == "white" ? fg : "text"}});
  if (primary) bind_hover(path);
}

void Workbench::make_scrolled_text(const std::string& frame, const std::string& text,
                                   const std::string& scroll, const std::string& bg_role,
                                   std::vector<tk::Obj> text_options) {
  make("frame", frame, {"-bd", 0, "-highlightthickness", 0});
  style(frame, {{"-bg", bg_role}});
  make("scrollbar", scroll,
       {"-orient", "vertical", "-bd", 0, "-highlightthickness", 0, "-width", 12,
        "-elementborderwidth", 0, "-relief", "flat", "-command", tk::Obj::list({text, "yview"})});
  style(scroll, {{"-bg", "input"}, {"-troughcolor", bg_role}, {"-activebackground", "muted"}});
  std::vector<tk::Obj> options{"-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-wrap",
                               "word", "-yscrollcommand", tk::Obj::list({scroll, "set"})};
  options.insert(options.end(), text_options.begin(), text_options.end());
  make("text", text, options);
  style(text, {{"-bg", bg_role}, {"-fg", "text"}, {"-insertbackground", "text"}});
  pack(scroll, {"-side", "right", "-fill", "y"});
  pack(text, {"-side", "left", "-fill", "both", "-expand", 1});
}

void Workbench::open_page(const std::string& url) {
  // A page that cannot be opened shows nothing.
  if (options_.open_url) options_.open_url(url);
}

void Workbench::save_cfg() { save_desk_cfg(options_.base, cfg_); }

// ---- themes ----

std::string Workbench::_resolve_theme_name() const {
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
  col_ = THEMES.at(_resolve_theme_name());
  for (const Styled& styled : styled_) paint(styled);
  style_text_tags();
  recolour_code_buttons();
}

std::string Workbench::_theme_label() const {
  std::string mode_key = "theme_dark";
  if (theme_mode_ == "system") mode_key = "theme_system";
  if (theme_mode_ == "light") mode_key = "theme_light";
  return t("theme") + ": " + t(mode_key);
}

// ---- language ----

void Workbench::toggle_lang_login() {
  lang_ = lang_ == "zh" ? "en" : "zh";
  cfg_["language"] = lang_;
  save_cfg();
  apply_login_texts();
}

void Workbench::toggle_lang_main() {
  lang_ = lang_ == "zh" ? "en" : "zh";
  cfg_["language"] = lang_;
  save_cfg();
  apply_main_texts();
  refresh_models();
}

void Workbench::apply_main_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::TOP_TITLE, "app_title"},      {&w::TOP_LANG, "lang_btn"},
      {&w::TOP_HELP, "help"},            {&w::TOP_LOGOUT, "logout"},
      {&w::TOP_SECURITY, "security_center"}, {&w::TRACE_TITLE, "trace_title"},
      {&w::TRACE_CLEAR, "trace_clear"},  {&w::NEW_TASK, "new_task"},
      {&w::TASKS_HEAD, "tasks"},         {&w::MODELS_HEAD, "models"},
      {&w::REFRESH, "refresh"},          {&w::ADD_CLOUD, "add_cloud"},
      {&w::AGENT_CHECK, "agent_mode"},   {&w::SEND, "send"},
      {&w::STOP, "stop"},                {&w::BANNER_TEXT, "email_prompt"},
      {&w::BANNER_BIND, "bind_now"},
  };
  for (const auto& [path, key] : texts) set_text(*path, t(key));
  set_text(w::TOP_THEME, _theme_label());
  set_text(w::TOP_TRACE, t(trace_shown_ ? "trace_hide" : "trace_show"));
}

// ---- screens ----

void Workbench::show_login() {
  tk_.call({"pack", "forget", w::MAIN});
  pack(w::LOGIN, {"-fill", "both", "-expand", 1});
  apply_login_texts();
}

void Workbench::show_main() {
  tk_.call({"pack", "forget", w::LOGIN});
  pack(w::MAIN, {"-fill", "both", "-expand", 1});
  apply_main_texts();
  append_msg("sys", t("welcome"));
  refresh_models();
  restore_tasks(load_sessions());
  const json* session = jsonutil::get_member(cfg_, "session");
  const bool bound = session != nullptr && session->is_object() &&
                     jsonutil::get_bool(*session, "email_bound", false);
  if (bound) {
    hide_email_prompt();
  } else {
    show_email_prompt();
  }
}

void Workbench::show_email_prompt() {
  pack(w::BANNER, {"-side", "top", "-fill", "x", "-after", w::TOP});
}

void Workbench::hide_email_prompt() { tk_.call({"pack", "forget", w::BANNER}); }

void Workbench::show_help() {
  const std::string path = ".help" + std::to_string(++help_seq_);
  make("toplevel", path, {"-bg", colour("panel")});
  tk_.call({"wm", "title", path, t("help")});
  tk_.call({"wm", "minsize", path, 560, 460});
  tk_.call({"wm", "transient", path, "."});
  const std::string box = path + ".box";
  const std::string text = box + ".text";
  // Colours of the moment: an open dialog is not re-coloured later.
  make("frame", box, {"-bg", colour("bg"), "-bd", 0});
  make("scrollbar", box + ".scroll",
       {"-orient", "vertical", "-bd", 0, "-highlightthickness", 0, "-width", 12,
        "-elementborderwidth", 0, "-bg", colour("input"), "-troughcolor", colour("bg"),
        "-command", tk::Obj::list({text, "yview"})});
  make("text", text,
       {"-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-wrap", "word", "-font", font(11),
        "-bg", colour("bg"), "-fg", colour("text"), "-insertbackground", colour("text"),
        "-padx", 8, "-pady", 8, "-yscrollcommand", tk::Obj::list({box + ".scroll", "set"})});
  pack(box + ".scroll", {"-side", "right", "-fill", "y"});
  pack(text, {"-side", "left", "-fill", "both", "-expand", 1});
  pack(box, {"-fill", "both", "-expand", 1, "-padx", 12, "-pady", 12});
  tk_.call({text, "insert", "end", t("help_text")});
  tk_.configure(text, {"-state", "disabled"});
  help_windows_.push_back(path);
}

void Workbench::do_logout() {
  // A running turn stops at its next check; its open response stays as it is.
  turn_->stop.set();
  save_sessions();
  store_loaded_ = false;
  current_.reset();
  tasks_.clear();
  task_seq_ = 1;
  tk_.call({w::TASK_LIST, "delete", 0, "end"});
  cfg_["session"] = nullptr;
  save_cfg();
  clear_chat();
  tk_.call({"set", w::MODEL_VAR, ""});
  show_login();
}

// ---- main screen layout ----

void Workbench::build_main() {
  make("frame", w::MAIN, {"-bd", 0, "-highlightthickness", 0});
  style(w::MAIN, {{"-bg", "bg"}});
  build_top_bar();
  build_banner();
  make("frame", w::BODY, {"-bd", 0, "-highlightthickness", 0});
  style(w::BODY, {{"-bg", "bg"}});
  pack(w::BODY, {"-side", "top", "-fill", "both", "-expand", 1});
  build_left_panel();
  build_trace_pane();
  build_right_column();
  style_text_tags();
  wire_main();
}

void Workbench::build_top_bar() {
  make("frame", w::TOP, {"-height", 46, "-bd", 0, "-highlightthickness", 0});
  style(w::TOP, {{"-bg", "panel"}});
  tk_.call({"pack", "propagate", w::TOP, 0});
  pack(w::TOP, {"-side", "top", "-fill", "x"});

  make("label", w::TOP_TITLE, {"-font", font(14, true)});
  style(w::TOP_TITLE, {{"-bg", "panel"}, {"-fg", "text"}});
  pack(w::TOP_TITLE, {"-side", "left", "-padx", 14});

  // Packed from the right edge inwards.
  const std::pair<const std::string*, std::function<void()>> buttons[] = {
      {&w::TOP_LANG, [this] { toggle_lang_main(); }},
      {&w::TOP_HELP, [this] { show_help(); }},
      {&w::TOP_TRACE, [this] { toggle_trace(); }},
      {&w::TOP_LOGOUT, [this] { do_logout(); }},
      {&w::TOP_SECURITY, [this] { open_page(options_.security_url); }},
      {&w::TOP_THEME, [this] { toggle_theme(); }},
  };
  for (const auto& [path, action] : buttons) {
    make_flat_button(*path, "panel", "muted", {"-font", font(10), "-command", tk_.command(action)});
    pack(*path, {"-side", "right", "-padx", *path == w::TOP_LANG ? 8 : 4});
  }
}

void Workbench::build_banner() {
  make("frame", w::BANNER, {"-height", 40, "-bd", 0, "-highlightthickness", 0});
  style(w::BANNER, {{"-bg", "panel"}});
  tk_.call({"pack", "propagate", w::BANNER, 0});

  make("label", w::BANNER_TEXT, {"-font", font(10), "-anchor", "w", "-justify", "left"});
  style(w::BANNER_TEXT, {{"-bg", "panel"}, {"-fg", "warn"}});
  pack(w::BANNER_TEXT, {"-side", "left", "-padx", 12});

  make_flat_button(w::BANNER_BIND, "accent", "white",
                   {"-font", font(10, true), "-pady", 2,
                    "-command", tk_.command([this] { open_page(options_.security_url); })});
  pack(w::BANNER_BIND, {"-side", "left", "-padx", 4});

  make("button", w::BANNER_CLOSE,
       {"-text", "\u2715", "-font", font(10), "-relief", "flat", "-bd", 0,
        "-highlightthickness", 0, "-command", tk_.command([this] { hide_email_prompt(); })});
  style(w::BANNER_CLOSE, {{"-bg", "panel"},
                          {"-fg", "warn"},
                          {"-activebackground", "panel"},
                          {"-activeforeground", "warn"}});
  pack(w::BANNER_CLOSE, {"-side", "right", "-padx", 10});
}

void Workbench::build_left_panel() {
  make("frame", w::LEFT, {"-width", 250, "-bd", 0, "-highlightthickness", 0});
  style(w::LEFT, {{"-bg", "panel"}});
  tk_.call({"pack", "propagate", w::LEFT, 0});
  pack(w::LEFT, {"-side", "left", "-fill", "y"});

  make_flat_button(w::NEW_TASK, "accent", "white", {"-font", font(11, true), "-pady", 6});
  pack(w::NEW_TASK, {"-side", "top", "-fill", "x", "-padx", 10, "-pady", 10});

  make("label", w::LEFT_EMPTY, {"-text", "", "-font", font(10)});
  style(w::LEFT_EMPTY, {{"-bg", "panel"}});
  pack(w::LEFT_EMPTY, {"-side", "top", "-padx", 12, "-pady", tk::Obj::list({4, 0})});

  auto heading = [this](const std::string& path) {
    make("label", path, {"-font", font(10), "-anchor", "w"});
    style(path, {{"-bg", "panel"}, {"-fg", "muted"}});
    pack(path, {"-side", "top", "-fill", "x", "-padx", 12, "-pady", tk::Obj::list({4, 0})});
  };
  auto list = [this](const std::string& path) {
    // Equal small requests so the two lists share the free height equally.
    make("listbox", path,
         {"-bd", 0, "-relief", "flat", "-highlightthickness", 0, "-font", font(11), "-height", 1,
          "-activestyle", "none", "-exportselection", 0});
    style(path, {{"-bg", "panel"},
                 {"-fg", "text"},
                 {"-selectbackground", "accent"},
                 {"-selectforeground", "white"}});
    pack(path, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 4});
  };

  heading(w::TASKS_HEAD);
  list(w::TASK_LIST);
  make("frame", w::LEFT_SEP, {"-height", 1, "-bd", 0, "-highlightthickness", 0});
  style(w::LEFT_SEP, {{"-bg", "line"}});
  pack(w::LEFT_SEP, {"-side", "top", "-fill", "x", "-padx", 10, "-pady", 6});
  heading(w::MODELS_HEAD);
  list(w::MODEL_LIST);

  make_flat_button(w::REFRESH, "input", "text", {"-font", font(10), "-pady", 5});
  pack(w::REFRESH, {"-side", "top", "-fill", "x", "-padx", 10, "-pady", tk::Obj::list({4, 4})});
  make_flat_button(w::ADD_CLOUD, "input", "text", {"-font", font(10), "-pady", 5});
  pack(w::ADD_CLOUD, {"-side", "top", "-fill", "x", "-padx", 10, "-pady", tk::Obj::list({0, 10})});
}

void Workbench::build_trace_pane() {
  make("frame", w::TRACE, {"-width", 320, "-bd", 0, "-highlightthickness", 0});
  style(w::TRACE, {{"-bg", "panel"}});
  tk_.call({"pack", "propagate", w::TRACE, 0});
  pack(w::TRACE, {"-side", "left", "-fill", "y"});

  make("frame", w::TRACE_HEAD, {"-bd", 0, "-highlightthickness", 0});
  style(w::TRACE_HEAD, {{"-bg", "panel"}});
  pack(w::TRACE_HEAD, {"-side", "top", "-fill", "x", "-padx", 8, "-pady", tk::Obj::list({8, 4})});
  make("label", w::TRACE_TITLE, {"-font", font(11, true)});
  style(w::TRACE_TITLE, {{"-bg", "panel"}, {"-fg", "text"}});
  pack(w::TRACE_TITLE, {"-side", "left"});
  make_flat_button(w::TRACE_CLEAR, "input", "muted",
                   {"-font", font(9), "-padx", 8,
                    "-command", tk_.command([this] {
                      tk_.configure(w::TRACE_TEXT, {"-state", "normal"});
                      tk_.call({w::TRACE_TEXT, "delete", "1.0", "end"});
                      tk_.configure(w::TRACE_TEXT, {"-state", "disabled"});
                    })});
  pack(w::TRACE_CLEAR, {"-side", "right"});

  make_scrolled_text(w::TRACE_BOX, w::TRACE_TEXT, w::TRACE_SCROLL, "bg",
                     {"-font", font(10), "-width", 1, "-height", 1, "-state", "disabled"});
  pack(w::TRACE_BOX,
       {"-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", tk::Obj::list({0, 8})});
}

void Workbench::build_right_column() {
  make("frame", w::RIGHT, {"-bd", 0, "-highlightthickness", 0});
  style(w::RIGHT, {{"-bg", "bg"}});
  pack(w::RIGHT, {"-side", "left", "-fill", "both", "-expand", 1});

  // The rows under the chat are packed first from the bottom, so a small window
  // shrinks the chat view and never the input.
  make("frame", w::INPUT_ROW, {"-bd", 0, "-highlightthickness", 0});
  style(w::INPUT_ROW, {{"-bg", "bg"}});
  pack(w::INPUT_ROW, {"-side", "bottom", "-fill", "x", "-padx", 10, "-pady", tk::Obj::list({0, 10})});
  make("frame", w::BOTTOM, {"-bd", 0, "-highlightthickness", 0});
  style(w::BOTTOM, {{"-bg", "bg"}});
  pack(w::BOTTOM, {"-side", "bottom", "-fill", "x", "-padx", 10, "-pady", tk::Obj::list({0, 10})});

  make_scrolled_text(w::CHAT_BOX, w::CHAT, w::CHAT_SCROLL, "bg",
                     {"-font", font(11), "-width", 1, "-height", 1, "-state", "disabled"});
  pack(w::CHAT_BOX, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", 10, "-pady", 10});

  tk_.call({"set", w::MODEL_VAR, ""});
  make("menubutton", w::MODEL_MENU,
       {"-textvariable", w::MODEL_VAR, "-menu", w::MODEL_MENU_LIST, "-indicatoron", 1,
        "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-font", font(10), "-padx", 8,
        "-pady", 4, "-direction", "above"});
  style(w::MODEL_MENU, {{"-bg", "input"},
                        {"-fg", "text"},
                        {"-activebackground", "input"},
                        {"-activeforeground", "text"}});
  make("menu", w::MODEL_MENU_LIST, {"-tearoff", 0, "-font", font(10), "-relief", "flat", "-bd", 0});
  style(w::MODEL_MENU_LIST, {{"-bg", "input"},
                             {"-fg", "text"},
                             {"-activebackground", "accent"},
                             {"-activeforeground", "white"}});
  pack(w::MODEL_MENU, {"-side", "left", "-padx", tk::Obj::list({0, 8})});

  tk_.call({"set", w::AGENT_VAR, 0});
  make("checkbutton", w::AGENT_CHECK,
       {"-variable", w::AGENT_VAR, "-font", font(10), "-bd", 0, "-highlightthickness", 0,
        "-relief", "flat"});
  style(w::AGENT_CHECK, {{"-bg", "bg"},
                         {"-fg", "muted"},
                         {"-selectcolor", "input"},
                         {"-activebackground", "bg"},
                         {"-activeforeground", "text"}});
  pack(w::AGENT_CHECK, {"-side", "left"});

  make("label", w::BUSY, {"-text", "", "-font", font(10)});
  style(w::BUSY, {{"-bg", "bg"}, {"-fg", "muted"}});
  pack(w::BUSY, {"-side", "left", "-padx", 10});

  make_scrolled_text(w::INPUT_BOX, w::INPUT, w::INPUT_SCROLL, "input",
                     {"-font", font(11), "-width", 1, "-height", 3, "-padx", 6, "-pady", 4});
  pack(w::INPUT_BOX, {"-side", "left", "-fill", "x", "-expand", 1});

  make_flat_button(w::SEND, "accent", "white", {"-font", font(11, true), "-width", 10, "-pady", 10});
  pack(w::SEND, {"-side", "left", "-padx", tk::Obj::list({8, 0})});
  // Shown beside Send only while a turn runs.
  make_flat_button(w::STOP, "error", "white", {"-font", font(11, true), "-width", 10, "-pady", 10});
}

}  // namespace quindle::desk
