#include "desk/ui.h"

#include "desk/i18n.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quindle::desk {
namespace {

// Pixels per point at 96 dpi, Tk's measure of a screen's density.
constexpr double POINTS_AT_96DPI = 96.0 / 72.0;
// Width of the ring that shows which widget has the keyboard focus.
constexpr int FOCUS_RING = 2;

// The screen's scaling in the steps desktops offer (100 %, 125 %, 150 % ...), so a
// screen of 100 dpi keeps the sizes of 96 dpi; never below 100 %.
double scale_of(const std::string& tk_scaling) {
  const double points = std::atof(tk_scaling.c_str());
  if (!(points > 0)) return 1.0;
  return std::max(1.0, std::round(points / POINTS_AT_96DPI * 4.0) / 4.0);
}

// Whether `path` is `window` or one of its descendants.
bool inside(const std::string& path, const std::string& window) {
  return path == window || path.rfind(window + ".", 0) == 0;
}

// The slider's colour under the pointer: brighter than the slider.
std::string hover_role(const Ui::ScrollColours& colours) { return colours.slider == "muted" ? "text" : "muted"; }

// Named after the roles, so each pair of colours has a themed style of its own.
std::string scrollbar_style_name(const Ui::ScrollColours& colours) {
  return colours.trough + "-" + colours.slider + ".Quindle.Vertical.TScrollbar";
}

}  // namespace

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

Ui::Ui(tk::Interp& interp, platform::FontFamilies fonts)
    : tk(interp), fonts_(std::move(fonts)), scale_(scale_of(interp.call({"tk", "scaling"}).value)) {}

Ui::~Ui() {
  std::vector<std::string> open;
  for (const auto& [path, dialog] : *dialogs_) open.push_back(path);
  for (const std::string& path : open) tk.call({"destroy", path});
  if (tk.exists(w::TIP)) tk.call({"destroy", w::TIP});
}

std::string Ui::t(std::string_view key) const { return i18n::t(lang, key); }

std::string Ui::colour(const std::string& role) const {
  if (role == "white") return "#ffffff";
  auto it = col.find(role);
  return it == col.end() ? role : it->second;
}

tk::Font Ui::font(int size, bool bold, bool italic) const { return {fonts_.ui, size, bold, italic}; }

tk::Font Ui::mono(int size) const { return {fonts_.mono, size}; }

int Ui::px(int pixels_at_96dpi) const { return static_cast<int>(std::lround(pixels_at_96dpi * scale_)); }

tk::Obj Ui::px2(int before, int after) const { return tk::Obj::list({px(before), px(after)}); }

void Ui::make(const std::string& type, const std::string& path, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> words{type, path};
  words.insert(words.end(), options.begin(), options.end());
  tk.call(words);
}

void Ui::pack(const std::string& path, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> words{"pack", path};
  words.insert(words.end(), options.begin(), options.end());
  tk.call(words);
}

void Ui::set_text(const std::string& path, const std::string& text) { tk.configure(path, {"-text", text}); }

void Ui::style(const std::string& path, std::vector<std::pair<std::string, std::string>> options) {
  styled_.push_back({path, std::move(options)});
  paint(styled_.back());
}

std::string Ui::role_of(const std::string& path, const std::string& option) const {
  for (const Styled& styled : styled_) {
    if (styled.path != path) continue;
    for (const auto& [opt, role] : styled.options) {
      if (opt == option) return role;
    }
  }
  return "";
}

void Ui::paint(const Styled& styled) {
  std::vector<tk::Obj> options;
  for (const auto& [option, role] : styled.options) {
    options.emplace_back(option);
    options.emplace_back(colour(role));
  }
  tk.configure(styled.path, options);
}

void Ui::repaint() {
  for (const Styled& styled : styled_) paint(styled);
  for (const ScrollColours& colours : scrollbar_styles_) paint_scrollbar_style(colours);
}

void Ui::bind(const std::string& path, const std::string& event, std::function<void()> fn) {
  tk.call({"bind", path, event, tk.command(std::move(fn))});
}

bool Ui::viewable(const std::string& path) { return tk.call({"winfo", "viewable", path}).value == "1"; }

void Ui::bind_key(const std::string& path, const std::string& event, std::function<void()> fn) {
  const std::string command = tk.command([this, path, fn = std::move(fn)] {
    if (viewable(path)) fn();
  });
  tk.call({"bind", path, event, command + "; break"});
}

std::string Ui::focus_widget() {
  std::string now = tk.call({"focus"}).value;
  return now.empty() ? tk.call({"focus", "-lastfor", "."}).value : now;
}

bool Ui::shown(const std::string& path) {
  if (!tk.exists(path)) return false;
  // Up to its window, every level placed by a geometry manager: a hidden screen,
  // pane or button has been taken out of its parent's layout. (Viewable would say
  // no for a window that is about to show for the first time.)
  for (std::string at = path; !at.empty(); at = at.substr(0, at.rfind('.'))) {
    if (tk.call({"winfo", "manager", at}).value.empty()) return false;
  }
  return true;
}

void Ui::focus(const std::string& path) {
  if (shown(path)) tk.call({"focus", path});
}

void Ui::focus_ring(const std::string& path, const std::string& ring) {
  const std::string parent = path.substr(0, path.rfind('.'));
  std::string around = role_of(parent.empty() ? "." : parent, "-bg");
  if (around.empty()) around = "bg";
  tk.configure(path, {"-highlightthickness", px(FOCUS_RING)});
  style(path, {{"-highlightbackground", around}, {"-highlightcolor", ring}});
}

void Ui::make_flat_button(const std::string& path, const std::string& bg, const std::string& fg,
                          std::vector<tk::Obj> options) {
  std::vector<tk::Obj> all{"-relief", "flat", "-bd", 0, "-highlightthickness", 0};
  all.insert(all.end(), options.begin(), options.end());
  make("button", path, all);
  const bool primary = bg == "accent";
  style(path, {{"-bg", bg},
               {"-fg", fg},
               {"-activebackground", primary ? "accent2" : bg},
               {"-activeforeground", fg == "white" ? fg : "text"}});
  // An accent ring would melt into an accent or red button.
  focus_ring(path, fg == "white" ? "text" : "accent");
  if (!primary) return;
  // The callbacks read the palette in force, so they follow every theme switch.
  bind(path, "<Enter>", [this, path] { tk.configure(path, {"-bg", colour("accent2")}); });
  bind(path, "<Leave>", [this, path] { tk.configure(path, {"-bg", colour("accent")}); });
}

void Ui::make_scrollbar(const std::string& path, const std::string& target, const ScrollColours& colours,
                        bool lasting) {
  const tk::Obj command = tk::Obj::list({target, "yview"});
  if (!platform::classic_scrollbar_takes_colours()) {
    make("ttk::scrollbar", path,
         {"-orient", "vertical", "-takefocus", 0, "-style", scrollbar_style(colours), "-command", command});
    return;
  }
  make("scrollbar", path,
       {"-orient", "vertical", "-bd", 0, "-highlightthickness", 0, "-width", px(12), "-elementborderwidth", 0,
        "-relief", "flat", "-takefocus", 0, "-command", command});
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"-bg", colours.slider}, {"-troughcolor", colours.trough}, {"-activebackground", hover_role(colours)}};
  if (lasting) {
    style(path, roles);
  } else {
    paint({path, roles});
  }
}

std::string Ui::scrollbar_style(const ScrollColours& colours) {
  const auto same = [&](const ScrollColours& made) {
    return made.trough == colours.trough && made.slider == colours.slider;
  };
  if (std::find_if(scrollbar_styles_.begin(), scrollbar_styles_.end(), same) != scrollbar_styles_.end()) {
    return scrollbar_style_name(colours);
  }
  if (scrollbar_styles_.empty()) {
    // The clam theme's trough and slider take any colours; the native theme's do not.
    // A flat slider on its trough, without arrows.
    for (const char* element : {"trough", "thumb"}) {
      tk.call({"ttk::style", "element", "create", std::string("Quindle.") + element, "from", "clam", element});
    }
    tk.call({"ttk::style", "layout", "Quindle.Vertical.TScrollbar",
             tk::Obj::list({"Quindle.trough", "-sticky", "ns", "-children",
                            tk::Obj::list({"Quindle.thumb", "-expand", 1, "-sticky", "nswe"})})});
  }
  scrollbar_styles_.push_back(colours);
  paint_scrollbar_style(colours);
  return scrollbar_style_name(colours);
}

void Ui::paint_scrollbar_style(const ScrollColours& colours) {
  const std::string name = scrollbar_style_name(colours);
  const std::string trough = colour(colours.trough);
  const std::string slider = colour(colours.slider);
  // The slider's edges (light, dark) in its own colour keep it flat; its border in the
  // trough's colour sets it off the window's edge.
  tk.call({"ttk::style", "configure", name, "-troughcolor", trough, "-bordercolor", trough, "-background", slider,
           "-lightcolor", slider, "-darkcolor", slider, "-arrowsize", px(12)});
  const std::string hover = colour(hover_role(colours));
  const tk::Obj states = tk::Obj::list({"pressed", hover, "active", hover});
  tk.call({"ttk::style", "map", name, "-background", states, "-lightcolor", states, "-darkcolor", states});
}

void Ui::make_scrolled_text(const std::string& frame, const std::string& text, const std::string& scroll,
                            const std::string& bg_role, std::vector<tk::Obj> text_options, bool bar_when_needed) {
  make("frame", frame, {"-bd", 0, "-highlightthickness", 0});
  style(frame, {{"-bg", bg_role}});
  // A bar that comes and goes needs a slider that shows on its own trough.
  make_scrollbar(scroll, text, {bg_role, bar_when_needed ? "muted" : "input"});
  tk::Obj on_scroll = tk::Obj::list({scroll, "set"});
  if (bar_when_needed) {
    // Stable either way: a text that fits beside the bar fits without it too, and one
    // too long without the bar is longer still beside it.
    on_scroll = tk.command(tk::Interp::Fn([this, scroll, text](const std::vector<std::string>& args) {
      if (args.size() < 2) return;
      tk.call({scroll, "set", args[0], args[1]});
      const bool all_shown = std::atof(args[0].c_str()) <= 0.0 && std::atof(args[1].c_str()) >= 1.0;
      const bool packed = !tk.call({"winfo", "manager", scroll}).value.empty();
      if (all_shown && packed) tk.call({"pack", "forget", scroll});
      if (!all_shown && !packed) pack(scroll, {"-side", "right", "-fill", "y", "-before", text});
    }));
  }
  std::vector<tk::Obj> options{"-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-wrap", "word",
                               "-yscrollcommand", on_scroll};
  options.insert(options.end(), text_options.begin(), text_options.end());
  make("text", text, options);
  focus_ring(text, "accent");
  // Tk's own selection colours are light grey, unreadable under the dark palette's text.
  style(text, {{"-bg", bg_role},
               {"-fg", "text"},
               {"-insertbackground", "text"},
               {"-selectbackground", "accent"},
               {"-selectforeground", "white"},
               {"-inactiveselectbackground", "accent2"}});
  if (!bar_when_needed) pack(scroll, {"-side", "right", "-fill", "y"});
  pack(text, {"-side", "left", "-fill", "both", "-expand", 1});
}

void Ui::hover_tip(const std::string& path, std::function<std::string(int x, int y)> text_at) {
  const std::string motion =
      tk.command(tk::Interp::Fn([this, text_at = std::move(text_at)](const std::vector<std::string>& args) {
        if (args.size() < 4) return;
        const auto number = [&](std::size_t i) { return std::atoi(args[i].c_str()); };
        show_tip(text_at(number(0), number(1)), number(2), number(3));
      }));
  tk.call({"bind", path, "<Motion>", motion + " %x %y %X %Y"});
  tk.call({"bind", path, "<Leave>", tk.command([this] { show_tip("", 0, 0); })});
}

void Ui::show_tip(const std::string& text, int x_root, int y_root) {
  if (text.empty()) {
    if (tk.exists(w::TIP)) tk.call({"wm", "withdraw", w::TIP});
    return;
  }
  const std::string label = w::TIP + ".text";
  if (!tk.exists(w::TIP)) {
    make("toplevel", w::TIP, {"-bd", 0});
    tk.call({"wm", "overrideredirect", w::TIP, 1});
    make("label", label, {"-bd", 1, "-relief", "solid", "-justify", "left"});
    pack(label, {});
  }
  // Colours and size of the moment: a tip lives only while the pointer rests.
  tk.configure(label, {"-text", text, "-font", font(10), "-bg", colour("input"), "-fg", colour("text"), "-padx", px(6),
                       "-pady", px(3), "-wraplength", px(480)});
  tk.call({"wm", "geometry", w::TIP, "+" + std::to_string(x_root + px(12)) + "+" + std::to_string(y_root + px(16))});
  tk.call({"wm", "deiconify", w::TIP});
  tk.call({"raise", w::TIP});
}

void Ui::later(int ms, std::function<void()> fn) {
  tk.after(ms, [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// ---- dialogs ----

std::string Ui::new_dialog(const std::string& stem, const std::string& title, int min_w, int min_h) {
  const std::string path = "." + stem + std::to_string(++dialog_seq_);
  const std::string before = focus_widget();
  // The program's class, so window lists group the dialog with the main window.
  make("toplevel", path, {"-bg", colour("panel"), "-class", tk.call({"winfo", "class", "."}).value});
  tk.call({"wm", "title", path, title});
  tk.call({"wm", "minsize", path, px(min_w), px(min_h)});
  tk.call({"wm", "transient", path, "."});
  last_dialog_ = path;
  (*dialogs_)[path] = {};
  // At once, while the dialog goes: what its answer does next may move the focus on.
  (*dialogs_)[path].on_close.push_back([this, alive = std::weak_ptr<int>(alive_), path, before] {
    if (alive.lock()) restore_focus(path, before);
  });
  // <Destroy> reaches the toplevel's binding for every child too; only the
  // toplevel's own ends the dialog. The handler holds no reference to this Ui.
  tk::Interp* interp = &tk;
  const std::string handler =
      tk.command(tk::Interp::Fn([interp, path, dialogs = dialogs_](const std::vector<std::string>& args) {
        if (args.empty() || args[0] != path) return;
        auto it = dialogs->find(path);
        if (it == dialogs->end()) return;
        OpenDialog closed = std::move(it->second);
        dialogs->erase(it);
        for (const auto& fn : closed.on_close) fn();
        for (const std::string& command : closed.commands) interp->forget_command(command);
      }));
  (*dialogs_)[path].commands.push_back(handler);
  tk.call({"bind", path, "<Destroy>", handler + " %W"});
  // Placed before Tk first shows it, once its content is laid out (Tk maps a new
  // toplevel when idle, after the other idle work).
  tk.when_idle([this, alive = std::weak_ptr<int>(alive_), path] {
    if (alive.lock() && tk.exists(path)) centre_over_main(path);
  });
  return path;
}

void Ui::centre_over_main(const std::string& dialog) {
  // Without this a dialog opens wherever the system puts new windows: on Windows the
  // screen's top-left corner, far from the window it belongs to.
  tk.call({"update", "idletasks"});
  auto number = [this](const std::string& what, const std::string& path) {
    return std::atoi(tk.call({"winfo", what, path}).value.c_str());
  };
  const auto min_size = tk.call_list({"wm", "minsize", dialog});
  const int width = std::max(number("reqwidth", dialog), min_size.empty() ? 0 : std::atoi(min_size[0].c_str()));
  const int height = std::max(number("reqheight", dialog), min_size.size() < 2 ? 0 : std::atoi(min_size[1].c_str()));
  int x = (number("screenwidth", dialog) - width) / 2;
  int y = (number("screenheight", dialog) - height) / 2;
  if (tk.call({"winfo", "ismapped", "."}).value == "1") {
    x = number("rootx", ".") + (number("width", ".") - width) / 2;
    y = number("rooty", ".") + (number("height", ".") - height) / 2;
  }
  // Whole on the screen, its title bar first.
  x = std::max(0, std::min(x, number("screenwidth", dialog) - width));
  y = std::max(0, std::min(y, number("screenheight", dialog) - height));
  tk.call({"wm", "geometry", dialog, "+" + std::to_string(x) + "+" + std::to_string(y)});
}

std::string Ui::dialog_command(const std::string& dialog, std::function<void()> fn) {
  const std::string name = tk.command(std::move(fn));
  (*dialogs_)[dialog].commands.push_back(name);
  return name;
}

void Ui::dialog_bind(const std::string& dialog, const std::string& path, const std::string& event,
                     std::function<void()> fn) {
  tk.call({"bind", path, event, dialog_command(dialog, std::move(fn))});
}

void Ui::restore_focus(const std::string& dialog, const std::string& before) {
  // The user may have gone on to another window meanwhile: leave the focus there.
  const std::string now = tk.call({"focus"}).value;
  if (!now.empty() && !inside(now, dialog)) return;
  if (!before.empty() && !inside(before, dialog)) focus(before);
}

void Ui::dialog_keys(const std::string& dialog, std::function<void()> on_return, std::function<void()> on_escape) {
  // A focused button takes Return itself (its class binding), before this runs.
  auto on_enter = [on_return] {
    if (on_return) on_return();
  };
  dialog_bind(dialog, dialog, "<Return>", on_enter);
  dialog_bind(dialog, dialog, "<KP_Enter>", on_enter);
  if (on_escape) dialog_bind(dialog, dialog, "<Escape>", on_escape);
}

void Ui::on_dialog_closed(const std::string& dialog, std::function<void()> fn) {
  (*dialogs_)[dialog].on_close.push_back(std::move(fn));
}

void Ui::dialog_button(const std::string& dialog, const std::string& path, const std::string& text, bool primary,
                       std::function<void()> fn, std::vector<tk::Obj> options) {
  // Colours of the moment: an open dialog is not re-coloured later.
  const std::string bg = colour(primary ? "accent" : "input");
  const std::string hover = colour(primary ? "accent2" : "input");
  const std::string fg = primary ? "#ffffff" : colour("text");
  // The ring shows which button Return or the space bar presses.
  std::vector<tk::Obj> all{"-text", text, "-font", font(11, primary), "-relief", "flat", "-bd", 0,
                           "-highlightthickness", px(FOCUS_RING), "-highlightbackground", colour("panel"),
                           "-highlightcolor", colour(primary ? "text" : "accent"), "-bg", bg, "-fg", fg,
                           "-activebackground", hover, "-activeforeground", fg, "-pady", px(6),
                           "-command", dialog_command(dialog, std::move(fn))};
  all.insert(all.end(), options.begin(), options.end());
  make("button", path, all);
  if (!primary) return;
  tk::Interp* interp = &tk;
  dialog_bind(dialog, path, "<Enter>", [interp, path, hover] { interp->configure(path, {"-bg", hover}); });
  dialog_bind(dialog, path, "<Leave>", [interp, path, bg] { interp->configure(path, {"-bg", bg}); });
}

void Ui::dialog_text(const std::string& box, const std::string& text, std::vector<tk::Obj> options) {
  make("frame", box, {"-bg", colour("bg"), "-bd", 0});
  // Colours of the moment: an open dialog is not re-coloured later.
  make_scrollbar(box + ".scroll", text, {"bg"}, false);
  std::vector<tk::Obj> all{"-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-wrap", "word", "-bg",
                           colour("bg"), "-fg", colour("text"), "-insertbackground", colour("text"),
                           "-selectbackground", colour("accent"), "-selectforeground", "#ffffff", "-padx", px(8),
                           "-pady", px(8), "-takefocus", 1, "-yscrollcommand", tk::Obj::list({box + ".scroll", "set"})};
  all.insert(all.end(), options.begin(), options.end());
  make("text", text, all);
  pack(box + ".scroll", {"-side", "right", "-fill", "y"});
  pack(text, {"-side", "left", "-fill", "both", "-expand", 1});
}

void Ui::dialog_entry(const std::string& path, std::vector<tk::Obj> options) {
  std::vector<tk::Obj> all{"-font", font(11), "-relief", "flat", "-bd", 0, "-highlightthickness", px(FOCUS_RING),
                           "-highlightbackground", colour("panel"), "-highlightcolor", colour("accent"),
                           "-bg", colour("input"), "-fg", colour("text"), "-insertbackground", colour("text"),
                           "-selectbackground", colour("accent"), "-selectforeground", "#ffffff"};
  all.insert(all.end(), options.begin(), options.end());
  make("entry", path, all);
}

std::string Ui::confirm_dialog(const std::string& stem, const std::string& title, const std::string& question,
                               const std::string& yes, const std::string& no, std::function<void(bool)> answer) {
  const std::string dialog = new_dialog(stem, title, 380, 150);
  make("label", dialog + ".prompt",
       {"-text", question, "-bg", colour("panel"), "-fg", colour("text"), "-font", font(11), "-wraplength", px(340),
        "-justify", "left", "-anchor", "w"});
  pack(dialog + ".prompt", {"-fill", "x", "-padx", px(16), "-pady", px2(16, 12)});
  const std::string row = dialog + ".row";
  make("frame", row, {"-bg", colour("panel")});
  pack(row, {"-fill", "x", "-padx", px(16), "-pady", px2(0, 14)});
  auto answered = std::make_shared<bool>(false);
  auto reply = [this, dialog, answer, answered](bool agreed) {
    if (*answered) return;
    *answered = true;
    answer(agreed);
    tk.call({"destroy", dialog});
  };
  dialog_button(dialog, row + ".yes", yes, true, [reply] { reply(true); });
  dialog_button(dialog, row + ".no", no, false, [reply] { reply(false); });
  pack(row + ".yes", {"-side", "left", "-expand", 1, "-fill", "x", "-padx", px2(0, 6)});
  pack(row + ".no", {"-side", "left", "-expand", 1, "-fill", "x"});
  tk.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", dialog_command(dialog, [reply] { reply(false); })});
  // Return on the first focus refuses, and so does Escape.
  dialog_keys(dialog, nullptr, [reply] { reply(false); });
  on_dialog_closed(dialog, [answer, answered] {
    if (*answered) return;
    *answered = true;
    answer(false);
  });
  tk.call({"focus", row + ".no"});
  grab(dialog);
  return dialog;
}

void Ui::grab(const std::string& dialog) {
  // The grab needs a viewable window; without one the dialog opens ungrabbed.
  tk.call({"update", "idletasks"});
  tk.call({"catch", tk::Obj::list({"grab", "set", dialog})});
}

}  // namespace quindle::desk
