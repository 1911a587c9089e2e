// What every part of the window shares: the interpreter, the language and palette
// in force, the fonts, and helpers that make widgets so that a theme switch can
// repaint them and a closed dialog leaves no Tcl command behind.
#pragma once

#include "desk/platform.h"
#include "desk/tk/tk.h"
#include "desk/widgets.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle::desk {

// Colour role -> "#rrggbb".
using Palette = std::map<std::string, std::string>;

// The two palettes, "dark" and "light", over the same twelve roles.
extern const std::map<std::string, Palette> THEMES;

class Ui {
 public:
  Ui(tk::Interp& tk, platform::FontFamilies fonts);
  // Closes the dialogs still open; callbacks scheduled with later() no longer run.
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  tk::Interp& tk;
  std::string lang = "zh";
  Palette col;

  // Text of `key` in the current language.
  std::string t(std::string_view key) const;
  // A palette role's colour ("white" and literal colours pass through).
  std::string colour(const std::string& role) const;
  tk::Font font(int size, bool bold = false, bool italic = false) const;
  tk::Font mono(int size) const;
  // Sizes are given as pixels at 96 dpi; the screen's scaling makes them real pixels,
  // so they grow with the fonts on a high-DPI screen.
  int px(int pixels_at_96dpi) const;
  // A (before, after) padding pair, scaled.
  tk::Obj px2(int before, int after) const;
  double scale() const { return scale_; }

  void make(const std::string& type, const std::string& path, std::vector<tk::Obj> options);
  void pack(const std::string& path, std::vector<tk::Obj> options);
  void set_text(const std::string& path, const std::string& text);
  // Colours by palette role, applied now and again by repaint().
  void style(const std::string& path, std::vector<std::pair<std::string, std::string>> options);
  void repaint();
  void bind(const std::string& path, const std::string& event, std::function<void()> fn);
  // A key binding that acts only while `path` is on screen (a hidden screen's widget
  // that still holds the focus must not act) and keeps the class bindings out.
  void bind_key(const std::string& path, const std::string& event, std::function<void()> fn);
  bool viewable(const std::string& path);
  // The widget holding the keyboard focus, or the one that gets it when the window
  // gets it back.
  std::string focus_widget();
  // Whether `path` is part of what the window shows (or shows once it is drawn).
  bool shown(const std::string& path);
  // Gives the focus to `path` if it is shown.
  void focus(const std::string& path);
  // A focus ring that shows only while the widget has the focus: drawn in `ring`
  // (a palette role) on the background role of the widget's parent.
  void focus_ring(const std::string& path, const std::string& ring);
  // A flat button; one on "accent" gets the hover colours of primary buttons.
  void make_flat_button(const std::string& path, const std::string& bg, const std::string& fg,
                        std::vector<tk::Obj> options);
  // A vertical scroll bar for `target`: the slider in `slider_role` on a trough in `trough_role`.
  // A `lasting` one follows theme switches; a dialog's keeps the colours it opened with
  // (where themed scroll bars stand in for the classic one, every one follows them).
  struct ScrollColours {
    std::string trough;
    std::string slider = "input";
  };
  void make_scrollbar(const std::string& path, const std::string& target, const ScrollColours& colours,
                      bool lasting = true);
  // A text widget with a vertical scroll bar in `frame`. With `bar_when_needed` the bar
  // shows only while the text is longer than the view, in a slider of its own colour.
  void make_scrolled_text(const std::string& frame, const std::string& text, const std::string& scroll,
                          const std::string& bg_role, std::vector<tk::Obj> text_options,
                          bool bar_when_needed = false);

  // A hover text over `path`: `text_at(x, y)` (the pointer within the widget) says
  // what to show there, empty for nothing. One tip window serves every widget.
  void hover_tip(const std::string& path, std::function<std::string(int x, int y)> text_at);

  // Runs `fn` after `ms` milliseconds unless this Ui is gone by then.
  void later(int ms, std::function<void()> fn);

  // ---- dialogs: coloured once when opened; their commands go with them ----
  // A new transient toplevel ".<stem><n>", shown centred over the main window.
  std::string new_dialog(const std::string& stem, const std::string& title, int min_w, int min_h);
  // A Tcl command that is deleted when `dialog` is destroyed.
  std::string dialog_command(const std::string& dialog, std::function<void()> fn);
  void dialog_bind(const std::string& dialog, const std::string& path, const std::string& event,
                   std::function<void()> fn);
  // Runs `fn` when the dialog goes, however it goes (the whole window closing, too).
  void on_dialog_closed(const std::string& dialog, std::function<void()> fn);
  // A flat dialog button: primary (accent) or secondary (input), with hover colours.
  void dialog_button(const std::string& dialog, const std::string& path, const std::string& text, bool primary,
                     std::function<void()> fn, std::vector<tk::Obj> options = {});
  // A text in the frame `box` with a vertical scroll bar, in the dialog's colours; it
  // takes the focus, so the page keys scroll it. Packed to fill the frame.
  void dialog_text(const std::string& box, const std::string& text, std::vector<tk::Obj> options = {});
  // A flat entry in the dialog's colours.
  void dialog_entry(const std::string& path, std::vector<tk::Obj> options = {});
  // Return runs `on_return` in the dialog, but for a focused button, which it presses
  // (see add_class_keys); Escape runs `on_escape`. Either may be empty.
  void dialog_keys(const std::string& dialog, std::function<void()> on_return, std::function<void()> on_escape);
  // A yes/no question with the safe choice as default: the no button has the focus,
  // and Escape and closing the window answer no. `answer` runs once, before the
  // dialog goes (with no when the whole window closes first). Returns the dialog.
  std::string confirm_dialog(const std::string& stem, const std::string& title, const std::string& question,
                             const std::string& yes, const std::string& no, std::function<void(bool)> answer);
  // Makes the dialog modal once it can be (the grab needs a viewable window).
  void grab(const std::string& dialog);
  // The dialog opened last, for tests.
  const std::string& last_dialog() const { return last_dialog_; }

 private:
  struct Styled {
    std::string path;
    std::vector<std::pair<std::string, std::string>> options;
  };
  void paint(const Styled& styled);
  // The themed scroll bar style for these colours, made on first use.
  std::string scrollbar_style(const ScrollColours& colours);
  void paint_scrollbar_style(const ScrollColours& colours);
  // Shows `text` near the pointer at (x_root, y_root); empty hides the tip.
  void show_tip(const std::string& text, int x_root, int y_root);
  // The palette role `path` was styled with for `option`; empty when none.
  std::string role_of(const std::string& path, const std::string& option) const;
  // When a dialog goes: back to the widget that had the focus before it opened.
  void restore_focus(const std::string& dialog, const std::string& before);
  // Moves a dialog not yet shown to the middle of the main window, inside the screen.
  void centre_over_main(const std::string& dialog);

  platform::FontFamilies fonts_;
  double scale_ = 1.0;
  std::vector<Styled> styled_;
  // The colours of the themed scroll bar styles made so far.
  std::vector<ScrollColours> scrollbar_styles_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  struct OpenDialog {
    std::vector<std::string> commands;
    std::vector<std::function<void()>> on_close;
  };
  using OpenDialogs = std::map<std::string, OpenDialog>;
  // Shared with the dialogs' <Destroy> handlers, which may run after this Ui is gone.
  std::shared_ptr<OpenDialogs> dialogs_ = std::make_shared<OpenDialogs>();
  int dialog_seq_ = 0;
  std::string last_dialog_;
};

}  // namespace quindle::desk
