/*
 * Offers the actions on a chat message in two places: a popup menu, and a small bar that follows
 * the pointer over the chat. Each keeps just the id of its message, `menu_id_` or `bar_id_`, and
 * the handlers work from that id when they run. Editing and regenerating are passed to the turn
 * controller. Switching and deleting check `changeable`, alter the task's tree, save it and redraw
 * the chat, in that order. `build` has to run before the menu or the bar is used, as it creates
 * the widgets and bindings.
 */
#include "desk/messageactions.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/state/tree.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace quindle::desk {

namespace {

// The menu's entries by position.
enum Entry { kCopy, kEdit, kRegenerate, kRegenerateWith, kPrevious, kNext, kFork, kSeparator, kDelete };

}  // namespace

MessageActions::MessageActions(Ui& ui, ChatView& chat, TaskPanel& tasks, TurnController& turns)
    : ui_(ui), chat_(chat), tasks_(tasks), turns_(turns) {}

// The `add` calls must keep the order of `Entry`, since entries are later configured by position.
// The separator takes position 7, which puts delete at 8.
void MessageActions::build() {
  const std::string& menu = w::MESSAGE_MENU;
  ui_.make("menu", menu, {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0});
  ui_.make("menu", w::MESSAGE_MODELS, {"-tearoff", 0, "-font", ui_.font(10), "-relief", "flat", "-bd", 0});
  for (const std::string& path : {menu, w::MESSAGE_MODELS}) {
    ui_.style(path, {{"-bg", "input"}, {"-fg", "text"}, {"-activebackground", "accent"}, {"-activeforeground", "white"}});
  }
  // The command reads `menu_id_` when it is chosen, not when it is created, so one set of entries
  // serves every message.
  auto on_menu_id = [this](void (MessageActions::*act)(const std::string&)) {
    return ui_.tk.command([this, act] { (this->*act)(menu_id_); });
  };
  ui_.tk.call({menu, "add", "command", "-command", on_menu_id(&MessageActions::copy)});
  ui_.tk.call({menu, "add", "command", "-command", on_menu_id(&MessageActions::edit)});
  ui_.tk.call({menu, "add", "command", "-command", ui_.tk.command([this] { regenerate(menu_id_); })});
  ui_.tk.call({menu, "add", "cascade", "-menu", w::MESSAGE_MODELS});
  ui_.tk.call({menu, "add", "command", "-command", ui_.tk.command([this] { switch_sibling(menu_id_, -1); })});
  ui_.tk.call({menu, "add", "command", "-command", ui_.tk.command([this] { switch_sibling(menu_id_, 1); })});
  ui_.tk.call({menu, "add", "command", "-command", on_menu_id(&MessageActions::fork)});
  ui_.tk.call({menu, "add", "separator"});
  ui_.tk.call({menu, "add", "command", "-command", on_menu_id(&MessageActions::remove)});
  apply_texts();

  const std::string at_pointer = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& args) {
    if (args.size() < 4) return;
    open_at_pointer(std::atoi(args[0].c_str()), std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                    std::atoi(args[3].c_str()));
  }));
  // Tk fills in %x %y relative to the chat widget and %X %Y relative to the screen: the first pair
  // finds the message, the second places the menu.
  ui_.tk.call({"bind", w::CHAT, "<Button-3>", at_pointer + " %x %y %X %Y"});
  const std::string at_insert = ui_.tk.command([this] { open_at_insert(); });
  // The menu key is "Menu" on X11 and "App" on Windows; a name the system lacks is skipped.
  for (const char* key : {"<Shift-F10>", "<Key-Menu>", "<Key-App>"}) {
    // `catch` swallows the error Tk raises for an unknown key name. `break` keeps Tk from going on
    // to the widget's later bindings for the same key.
    ui_.tk.call({"catch", tk::Obj::list({"bind", w::CHAT, key, at_insert + "; break"})});
  }
  chat_.on_switch = [this](const std::string& id, int step) { switch_sibling(id, step); };
  build_bar();
}

void MessageActions::build_bar() {
  ui_.make("frame", w::MESSAGE_BAR, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::MESSAGE_BAR, {{"-bg", "panel"}});
  const struct {
    const char* name;
    std::function<void()> act;
  } buttons[] = {
      {"copy", [this] { copy(bar_id_); }},
      {"again", [this] {
         const ChatMessage* found = message(bar_id_);
         if (found && message_role(*found) == "user") edit(bar_id_);
         if (found && message_role(*found) == "assistant") regenerate(bar_id_);
       }},
      {"fork", [this] { fork(bar_id_); }},
      {"delete", [this] { remove(bar_id_); }},
      {"more", [this] {
         // Opens the menu at the button's lower left corner: a button at screen y 300 that is 20
         // high gives 320.
         const std::string button = w::MESSAGE_BAR + ".more";
         open_menu(bar_id_, std::atoi(ui_.tk.call({"winfo", "rootx", button}).value.c_str()),
                   std::atoi(ui_.tk.call({"winfo", "rooty", button}).value.c_str()) +
                       std::atoi(ui_.tk.call({"winfo", "height", button}).value.c_str()));
       }},
  };
  for (const auto& button : buttons) {
    const std::string path = w::MESSAGE_BAR + "." + button.name;
    // Out of the Tab order: the keyboard has the same actions in the menu.
    ui_.make_flat_button(path, "panel", "text",
                         {"-font", ui_.font(9), "-takefocus", 0, "-padx", ui_.px(6), "-pady", 0,
                          "-command", ui_.tk.command(button.act)});
    ui_.pack(path, {"-side", "left"});
  }
  const std::string motion = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& args) {
    if (args.size() >= 2) hover(std::atoi(args[0].c_str()), std::atoi(args[1].c_str()));
  }));
  // The leading "+" adds this script to any motion binding the chat already has instead of
  // replacing it.
  ui_.tk.call({"bind", w::CHAT, "<Motion>", "+" + motion + " %x %y"});
  // Moving between the text and the bar keeps the bar; leaving both hides it.
  const auto left = [this] {
    const std::vector<std::string> pointer = ui_.tk.call_list({"winfo", "pointerxy", "."});
    const std::string under =
        pointer.size() < 2 ? "" : ui_.tk.call({"winfo", "containing", pointer[0], pointer[1]}).value;
    // The prefix test also accepts the bar's buttons, whose paths begin with the bar's own. With
    // the pointer outside the program's windows `under` is empty and the bar is hidden.
    if (under != w::CHAT && !under.starts_with(w::MESSAGE_BAR)) hide_bar();
  };
  ui_.bind(w::CHAT, "<Leave>", left);
  ui_.bind(w::MESSAGE_BAR, "<Leave>", left);
}

// Runs on every pointer movement, so it returns at once while the pointer stays on the same
// message. Otherwise it moves the bar to the new message and sets its labels and states, or hides
// it when there is no message there.
void MessageActions::hover(int x, int y) {
  const std::string id = chat_.message_at("@" + std::to_string(x) + "," + std::to_string(y));
  if (id == bar_id_) return;
  const ChatMessage* found = message(id);
  const std::string start = found ? chat_.message_start(id) : "";
  // `bbox` returns nothing when the message's first character is scrolled out of view; the bar
  // then has no line to sit on and is hidden.
  const std::vector<std::string> box =
      start.empty() ? std::vector<std::string>{} : ui_.tk.call_list({w::CHAT, "bbox", start});
  if (box.size() < 4) {
    hide_bar();
    return;
  }
  bar_id_ = id;
  const std::string role = message_role(*found);
  const bool change = changeable();
  ui_.set_text(w::MESSAGE_BAR + ".copy", ui_.t("msg_copy"));
  // A failed turn is asked again: its answer never came.
  const bool failed = jsonutil::get_bool(*found, "failed", false);
  ui_.set_text(w::MESSAGE_BAR + ".again", ui_.t(role == "user" ? "msg_edit" : failed ? "msg_retry" : "msg_regenerate"));
  ui_.tk.configure(w::MESSAGE_BAR + ".again",
                   {"-state", change && (role == "user" || role == "assistant") ? "normal" : "disabled"});
  ui_.set_text(w::MESSAGE_BAR + ".fork", ui_.t("msg_fork"));
  ui_.set_text(w::MESSAGE_BAR + ".delete", ui_.t("msg_delete"));
  ui_.tk.configure(w::MESSAGE_BAR + ".delete", {"-state", change ? "normal" : "disabled"});
  ui_.set_text(w::MESSAGE_BAR + ".more", "⋯");
  // Puts the bar's right edge a scaled 20 pixels in from the chat's right edge, level with the top
  // of the message's first line.
  ui_.tk.call({"place", w::MESSAGE_BAR, "-in", w::CHAT, "-relx", 1.0, "-x", -ui_.px(20), "-anchor", "ne", "-y",
               std::atoi(box[1].c_str())});
  ui_.tk.call({"raise", w::MESSAGE_BAR});
}

// Clearing the id matters as much as removing the bar: `hover` skips the message in `bar_id_`, so
// the bar would not come back on the same message.
void MessageActions::hide_bar() {
  bar_id_.clear();
  ui_.tk.call({"place", "forget", w::MESSAGE_BAR});
}

// Needs the entries to exist already. The two sibling entries get bare arrows here; `open_menu`
// adds their counts.
void MessageActions::apply_texts() {
  const std::pair<int, const char*> labels[] = {
      {kCopy, "msg_copy"}, {kEdit, "msg_edit"}, {kRegenerate, "msg_regenerate"},
      {kRegenerateWith, "msg_regenerate_with"}, {kFork, "msg_fork"}, {kDelete, "msg_delete"}};
  for (const auto& [entry, key] : labels) {
    ui_.tk.call({w::MESSAGE_MENU, "entryconfigure", entry, "-label", ui_.t(key)});
  }
  ui_.tk.call({w::MESSAGE_MENU, "entryconfigure", kPrevious, "-label", "\u2039"});
  ui_.tk.call({w::MESSAGE_MENU, "entryconfigure", kNext, "-label", "\u203a"});
}

// Null when there is no current task or its tree lacks the id. The pointer leads into the tree, so
// look the message up again after changing the tree instead of keeping it.
const ChatMessage* MessageActions::message(const std::string& id) const {
  const std::shared_ptr<Task>& task = tasks_.current();
  if (!task) return nullptr;
  const std::size_t at = tree::find(task->tree, id);
  return at == std::string::npos ? nullptr : &task->tree.messages[at];
}

// False without a current task, while the turn controller is busy, or while it runs a turn for
// this task. Code that alters the tree asks this first.
bool MessageActions::changeable() const {
  const std::shared_ptr<Task>& task = tasks_.current();
  return task && !turns_.busy() && !turns_.runs(task);
}

void MessageActions::copy(const std::string& id) {
  if (const ChatMessage* found = message(id)) ui_.tk.clipboard_set(message_content(*found));
}

void MessageActions::edit(const std::string& id) { turns_.edit_message(id); }

void MessageActions::regenerate(const std::string& id, const std::string& model_id) {
  turns_.regenerate(id, model_id);
}

// Moves among the alternatives at the message's place without wrapping round: with three siblings,
// step -1 from the first gives -1 and step 1 from the last gives 3, and both are ignored.
void MessageActions::switch_sibling(const std::string& id, int step) {
  const std::shared_ptr<Task>& task = tasks_.current();
  if (!changeable() || !message(id)) return;
  const std::vector<std::string> siblings = tree::siblings(task->tree, id);
  const auto at = std::find(siblings.begin(), siblings.end(), id);
  const long long to = (at - siblings.begin()) + step;
  if (to < 0 || to >= static_cast<long long>(siblings.size())) return;
  const std::string& target = siblings[static_cast<std::size_t>(to)];
  tree::select(task->tree, target);
  tasks_.save();
  tasks_.show_current();
  // Comes after the redraw, which has put the chosen branch into the chat.
  chat_.show_message(target);
}

void MessageActions::fork(const std::string& id) {
  // A copy of the pointer, not a reference, so the source task stays the same and alive even if
  // forking changes the current one. Unlike deletion, this does not ask `changeable`.
  const std::shared_ptr<Task> task = tasks_.current();
  if (task && message(id)) tasks_.fork_task(task, id);
}

// Only asks the question; `remove_now` deletes once the answer is yes. The callback keeps the task
// it was asked about, so an answer given after switching tasks deletes nothing.
void MessageActions::remove(const std::string& id) {
  const ChatMessage* found = message(id);
  if (!found || !changeable()) return;
  const std::string excerpt = message_content(*found).substr(0, 200);
  ui_.confirm_dialog("deletemessage", ui_.t("confirm_title"), ui_.t("delete_message_q") + excerpt, ui_.t("delete"),
                     ui_.t("cancel"), [this, task = tasks_.current(), id](bool yes) {
                       // The task must still be the one shown when the question was asked.
                       if (yes && task == tasks_.current()) remove_now(id);
                     });
}

void MessageActions::remove_now(const std::string& id) {
  // Checked again because a turn may have started, or the message gone, while the question was
  // open.
  if (!changeable() || !message(id)) return;
  tree::remove(tasks_.current()->tree, id);
  tasks_.save();
  tasks_.show_current();
}

// Each command holds the message id, so the list is rebuilt whenever the menu opens. The previous
// commands are released first, or they would pile up with every opening.
void MessageActions::fill_model_menu(const std::string& id) {
  for (const std::string& command : model_cmds_) ui_.tk.forget_command(command);
  model_cmds_.clear();
  ui_.tk.call({w::MESSAGE_MODELS, "delete", 0, "end"});
  for (const ModelConfig& model : tasks_.models()) {
    model_cmds_.push_back(ui_.tk.command([this, id, model_id = model.id] { regenerate(id, model_id); }));
    ui_.tk.call({w::MESSAGE_MODELS, "add", "command", "-label", text::visible_controls(model.name), "-command",
                 model_cmds_.back()});
  }
}

// Sets the states and labels for this message before showing the menu. The sibling labels name the
// position each entry leads to, counted from 1: on the second of three they read "1/3" and "3/3".
// At either end the number is held within range and the entry is disabled.
void MessageActions::open_menu(const std::string& id, int x_root, int y_root) {
  const std::shared_ptr<Task>& task = tasks_.current();
  const ChatMessage* found = message(id);
  if (!found) return;
  // Must be set before the popup, as the menu's commands act on this id.
  menu_id_ = id;
  const std::string role = message_role(*found);
  const bool change = changeable();
  const std::vector<std::string> siblings = tree::siblings(task->tree, id);
  const std::size_t place = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), id) - siblings.begin());
  const std::string count = "/" + std::to_string(siblings.size());
  auto state = [](bool on) { return on ? "normal" : "disabled"; };
  const auto set = [](int entry, const char* option, const std::string& value, std::vector<tk::Obj>& out) {
    out = {w::MESSAGE_MENU, "entryconfigure", entry, option, value};
  };
  std::vector<tk::Obj> words;
  set(kEdit, "-state", state(change && role == "user"), words);
  ui_.tk.call(words);
  set(kRegenerate, "-state", state(change && role == "assistant"), words);
  ui_.tk.call(words);
  set(kRegenerateWith, "-state", state(change && role == "assistant"), words);
  ui_.tk.call(words);
  set(kPrevious, "-state", state(change && place > 0), words);
  ui_.tk.call(words);
  set(kNext, "-state", state(change && place + 1 < siblings.size()), words);
  ui_.tk.call(words);
  set(kDelete, "-state", state(change), words);
  ui_.tk.call(words);
  set(kPrevious, "-label", "\u2039 " + std::to_string(std::max<std::size_t>(place, 1)) + count, words);
  ui_.tk.call(words);
  set(kNext, "-label", std::to_string(std::min(place + 2, siblings.size())) + count + " \u203a", words);
  ui_.tk.call(words);
  fill_model_menu(id);
  ui_.tk.call({"tk_popup", w::MESSAGE_MENU, x_root, y_root});
}

// Also moves the insertion mark to the click, so the keyboard menu opened next refers to the same
// place. The mark moves even when no message is found there.
void MessageActions::open_at_pointer(int x, int y, int x_root, int y_root) {
  const std::string index = "@" + std::to_string(x) + "," + std::to_string(y);
  ui_.tk.call({w::CHAT, "mark", "set", "insert", index});
  const std::string id = chat_.message_at(index);
  if (!id.empty()) open_menu(id, x_root, y_root);
}

void MessageActions::open_at_insert() {
  const std::string id = chat_.message_at("insert");
  if (id.empty()) return;
  // Scrolls the mark into view first, because `bbox` gives nothing for a hidden character. Should
  // it still be empty, the menu opens at the chat's top left corner.
  ui_.tk.call({w::CHAT, "see", "insert"});
  const std::vector<std::string> box = ui_.tk.call_list({w::CHAT, "bbox", "insert"});
  int x = 0;
  int y = 0;
  if (box.size() >= 4) {
    x = std::atoi(box[0].c_str());
    // Top plus height places the menu below the line, leaving its text readable.
    y = std::atoi(box[1].c_str()) + std::atoi(box[3].c_str());
  }
  open_menu(id, std::atoi(ui_.tk.call({"winfo", "rootx", w::CHAT}).value.c_str()) + x,
            std::atoi(ui_.tk.call({"winfo", "rooty", w::CHAT}).value.c_str()) + y);
}

}  // namespace quindle::desk
