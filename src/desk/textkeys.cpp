#include "desk/textkeys.h"

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace quindle::desk {
namespace {

void select_all(Ui& ui, const std::string& text) {
  ui.tk.call({text, "tag", "add", "sel", "1.0", "end-1c"});
}

struct Entry {
  std::string key;
  std::function<void()> action;
  bool needs_selection;
};

void popup(Ui& ui, const std::string& text, const std::vector<Entry>& entries, int x, int y) {
  const std::string menu = text_menu_of(text);
  const bool selected = !ui.tk.call({text, "tag", "ranges", "sel"}).value.empty();
  ui.tk.configure(menu, {"-bg", ui.colour("input"), "-fg", ui.colour("text"), "-activebackground",
                         ui.colour("accent"), "-activeforeground", "#ffffff", "-disabledforeground",
                         ui.colour("muted")});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int index = static_cast<int>(i);
    ui.tk.call({menu, "entryconfigure", index, "-label", ui.t(entries[i].key), "-state",
                entries[i].needs_selection && !selected ? "disabled" : "normal"});
  }
  ui.focus(text);
  ui.tk.call({"tk_popup", menu, x, y});
}

// Where the keyboard opens the menu: at the insertion cursor when it shows, else
// at the area's top left corner.
std::pair<int, int> keyboard_spot(Ui& ui, const std::string& text) {
  auto number = [&](const char* option) { return std::atoi(ui.tk.call({"winfo", option, text}).value.c_str()); };
  int x = number("rootx") + ui.px(10);
  int y = number("rooty") + ui.px(10);
  const std::vector<std::string> box = ui.tk.call_list({text, "bbox", "insert"});
  if (box.size() == 4) {
    x = number("rootx") + std::atoi(box[0].c_str());
    y = number("rooty") + std::atoi(box[1].c_str()) + std::atoi(box[3].c_str());
  }
  return {x, y};
}

}  // namespace

void move_focus(Ui& ui, const std::string& from, bool forward) {
  const std::string next = ui.tk.call({forward ? "tk_focusNext" : "tk_focusPrev", from}).value;
  if (!next.empty()) ui.focus(next);
}

std::string text_menu_of(const std::string& text) { return text + ".menu"; }

void add_class_keys(Ui& ui) {
  // Class bindings outlive the window's parts: they hold only the interpreter.
  tk::Interp* tk = &ui.tk;
  const std::string press = tk->command(tk::Interp::Fn([tk](const std::vector<std::string>& args) {
    if (args.size() == 1 && tk->cget(args[0], "-state") != "disabled") tk->call({args[0], "invoke"});
  }));
  // The break keeps a dialog's own Return (its default answer) from running as well.
  for (const char* cls : {"Button", "Checkbutton", "Radiobutton"}) {
    for (const char* key : {"<Key-Return>", "<Key-KP_Enter>"}) tk->call({"bind", cls, key, press + " %W; break"});
  }
  // On X11 Ctrl+A moves to the line's start; people expect it to select all.
  const std::string select_all = tk->command(tk::Interp::Fn([tk](const std::vector<std::string>& args) {
    if (args.size() != 1) return;
    tk->call({args[0], "selection", "range", 0, "end"});
    tk->call({args[0], "icursor", "end"});
  }));
  for (const char* key : {"<Control-Key-a>", "<Control-Lock-Key-A>"}) {
    tk->call({"bind", "Entry", key, select_all + " %W; break"});
  }
}

void add_text_keys(Ui& ui_ref, const std::string& text, bool editable) {
  Ui* ui = &ui_ref;  // outlives every widget and binding made here
  auto send = [ui, text](const char* event) {
    return [ui, text, event] { ui->tk.call({"event", "generate", text, event}); };
  };
  std::vector<Entry> entries;
  if (editable) entries.push_back({"cut", send("<<Cut>>"), true});
  entries.push_back({"copy", send("<<Copy>>"), true});
  if (editable) entries.push_back({"paste", send("<<Paste>>"), false});
  entries.push_back({"select_all", [ui, text] { select_all(*ui, text); }, false});

  const std::string menu = text_menu_of(text);
  ui->make("menu", menu, {"-tearoff", 0, "-font", ui->font(10), "-relief", "flat", "-bd", 0});
  for (const Entry& entry : entries) {
    ui->tk.call({menu, "add", "command", "-label", entry.key, "-command", ui->tk.command(entry.action)});
  }
  const std::string open_at_pointer = ui->tk.command(tk::Interp::Fn([ui, text, entries](const std::vector<std::string>& at) {
    if (at.size() == 2) popup(*ui, text, entries, std::atoi(at[0].c_str()), std::atoi(at[1].c_str()));
  }));
  ui->tk.call({"bind", text, "<<ContextMenu>>", open_at_pointer + " %X %Y"});
  ui->bind_key(text, "<Shift-F10>", [ui, text, entries] {
    const auto [x, y] = keyboard_spot(*ui, text);
    popup(*ui, text, entries, x, y);
  });

  // On X11 Ctrl+A is no shortcut of the text widget; everywhere it selects all.
  ui->bind_key(text, "<Control-Key-a>", [ui, text] { select_all(*ui, text); });
  ui->bind_key(text, "<Control-Lock-Key-A>", [ui, text] { select_all(*ui, text); });

  if (!editable) {
    // A read-only area still takes the focus, by Tab or by a click, to scroll with
    // the page keys and to copy with Ctrl+C.
    ui->tk.configure(text, {"-takefocus", 1});
    ui->bind(text, "<Button-1>", [ui, text] { ui->focus(text); });
    return;
  }
  ui->bind_key(text, "<Tab>", [ui, text] { move_focus(*ui, text, true); });
  ui->bind_key(text, "<Shift-Tab>", [ui, text] { move_focus(*ui, text, false); });
  ui->bind_key(text, "<<PrevWindow>>", [ui, text] { move_focus(*ui, text, false); });
  // Ctrl+Z undoes (the widget's own binding); redo is Ctrl+Shift+Z on every system.
  ui->bind_key(text, "<Control-Key-Z>", [ui, text] { ui->tk.call({"catch", tk::Obj::list({text, "edit", "redo"})}); });
}

}  // namespace quindle::desk
