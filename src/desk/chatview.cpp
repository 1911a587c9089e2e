/*
 * Draws a conversation into one read-only text widget and answers the mouse and keyboard there.
 * Stored messages become parts, closures that view_ may draw later; a live reply goes from
 * start_stream through stream to finish_reply, its finished blocks written once and its unfinished
 * tail redrawn as it grows. Tags and marks in the widget carry what the handlers read back:
 * message ids, stamps, links, files and the bounds of the stream. build comes before the other
 * drawing calls, and clear empties the text together with the lists its tags and scripts index.
 */
#include "desk/chatview.h"

#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "desk/draw_budget.h"
#include "desk/i18n.h"
#include "desk/textkeys.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <optional>

namespace quindle::desk {
namespace {

// The longest line the view sets, in average characters of its font: longer lines
// are hard to follow back to their start on a wide screen.
constexpr int kMeasureChars = 90;
// The view's side margins where it is no wider than that, at 96 dpi.
constexpr int MIN_PADX = 4;
// Roles of the messages, each with a label before its text.
constexpr const char* kRoles[] = {"user", "assistant", "tool", "sys", "ask"};

// A result that still begins with "role_" is taken for a key without a translation, so an unknown
// role "x" is shown as "x: ".
std::string role_label(const std::string& role, const std::string& lang) {
  const std::string label = i18n::t(lang, "role_" + role);
  return label.starts_with("role_") ? role + ": " : label;
}

// Marks the role's words only. The plain role tag also covers the stamp and the switcher, which
// relabel must not overwrite.
std::string label_tag(const std::string& role) { return "label_" + role; }

bool opens_in_browser(const std::string& address) {
  const std::string lowered = text::to_lower(address);
  return lowered.starts_with("http://") || lowered.starts_with("https://") || lowered.starts_with("mailto:");
}

// Tags of a message's label: its role, "msg" on every label, "msg:<id>" on its own.
std::string label_tags(const std::string& role, const MessageMark& mark) {
  // Without an id the label gets no "msg" tag, and message_at passes over it.
  return mark.id.empty() ? role : role + " msg msg:" + mark.id;
}

}  // namespace

// The place counts from 1. An id with no siblings listed comes out as 1 of 1, for which add_label
// draws no switcher.
MessageMark message_mark(const tree::Tree& tree, const std::string& id) {
  MessageMark mark{id};
  const std::vector<std::string> siblings = tree::siblings(tree, id);
  mark.count = std::max<std::size_t>(siblings.size(), 1);
  mark.place = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), id) - siblings.begin()) + 1;
  return mark;
}

ChatView::ChatView(Ui& ui, int copied_ms, std::function<bool(const std::string&)> open_url, Thumbnails& thumbnails,
                   std::function<void(const std::string&)> open_attachment)
    : ui_(ui),
      copied_ms_(copied_ms),
      open_url_(std::move(open_url)),
      thumbnails_(thumbnails),
      open_attachment_(std::move(open_attachment)),
      view_(ui, w::CHAT),
      rendered_(ui, w::CHAT, [this](const std::string& code) { return make_copy_button(code); }),
      link_tip_(w::CHAT_BOX + ".linktip") {}

void ChatView::build() {
  ui_.make_scrolled_text(w::CHAT_BOX, w::CHAT, w::CHAT_SCROLL, "bg",
                         {"-font", ui_.font(11), "-width", 1, "-height", 1, "-state", "disabled", "-padx",
                          ui_.px(MIN_PADX)});
  ui_.pack(w::CHAT_BOX, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(10), "-pady", ui_.px(10)});
  add_text_keys(ui_, w::CHAT, false);
  // A link shows its address at the view's foot while the mouse is on it.
  ui_.make("label", link_tip_, {"-font", ui_.font(9), "-anchor", "w", "-padx", ui_.px(6), "-pady", ui_.px(2)});
  ui_.style(link_tip_, {{"-bg", "panel"}, {"-fg", "muted"}});
  // Kept so the hand cursor over links can be undone.
  normal_cursor_ = ui_.tk.cget(w::CHAT, "-cursor");
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<Motion>", ui_.tk.command([this] { on_link_motion(); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<Leave>", ui_.tk.command([this] { on_link_leave(); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<ButtonRelease-1>", ui_.tk.command([this] { on_link_click(); })});
  // A click may land anywhere on the heading, so the search for its detail starts at the beginning
  // of the line.
  ui_.tk.call({w::CHAT, "tag", "bind", "md_href_tool", "<ButtonRelease-1>",
               ui_.tk.command([this] { toggle_tool(ui_.tk.call({w::CHAT, "index", "current linestart"}).value); })});
  // Without a mouse: Tab goes from link to link on screen and Return opens one.
  ui_.bind_key(w::CHAT, "<Tab>", [this] { step_link(true); });
  ui_.bind_key(w::CHAT, "<Shift-Tab>", [this] { step_link(false); });
  // On X11 Shift-Tab can arrive under another key name, which this virtual event covers.
  ui_.bind_key(w::CHAT, "<<PrevWindow>>", [this] { step_link(false); });
  ui_.bind_key(w::CHAT, "<Return>", [this] { open_focused_link(); });
  ui_.bind_key(w::CHAT, "<KP_Enter>", [this] { open_focused_link(); });
  ui_.bind(w::CHAT, "<FocusOut>", [this] { drop_link_focus(); });
  ui_.bind(w::CHAT, "<Configure>", [this] { fit_measure(); });
  ui_.hover_tip(w::CHAT, [this](int x, int y) { return stamp_at("@" + std::to_string(x) + "," + std::to_string(y)); });
  ui_.tk.call({w::CHAT, "tag", "bind", "sw_prev", "<ButtonRelease-1>", ui_.tk.command([this] { switch_at_current(-1); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "sw_next", "<ButtonRelease-1>", ui_.tk.command([this] { switch_at_current(1); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "attachment", "<ButtonRelease-1>",
               ui_.tk.command([this] { open_attachment_at("current"); })});
  // These tags are not links, so on_link_motion does not change the cursor for them.
  for (const char* tag : {"sw_prev", "sw_next", "attachment"}) {
    ui_.tk.call({w::CHAT, "tag", "bind", tag, "<Enter>", ui_.tk.command([this] { ui_.tk.configure(w::CHAT, {"-cursor", "hand2"}); })});
    ui_.tk.call({w::CHAT, "tag", "bind", tag, "<Leave>", ui_.tk.command([this] { ui_.tk.configure(w::CHAT, {"-cursor", normal_cursor_}); })});
  }
  apply_theme();
}

void ChatView::fit_measure() {
  // Wider than the measure, the text column stays centred with margins either side.
  const int width = std::atoi(ui_.tk.call({"winfo", "width", w::CHAT}).value.c_str());
  // The width of "0" stands for the average character, so the measure follows the font.
  const int measure =
      kMeasureChars * std::atoi(ui_.tk.call({"font", "measure", ui_.font(11), "0"}).value.c_str());
  // With digits 8 pixels wide the measure is 720: a view of 1200 gets margins of 240, while one of
  // 600 would get -60 and takes the minimum instead.
  const int padx = std::max(ui_.px(MIN_PADX), (width - measure) / 2);
  // A resize that leaves the margin as it was ends here, without wrapping the chat again.
  if (padx == std::atoi(ui_.tk.cget(w::CHAT, "-padx").c_str())) return;
  // The lines wrap anew: a view at the end stays there.
  const bool at_end = ui_.tk.call_list({w::CHAT, "yview"}).back() == "1.0";
  ui_.tk.configure(w::CHAT, {"-padx", padx});
  if (at_end) view_.scroll_to_end();
}

std::string ChatView::short_stamp(const std::string& ts, const std::string& today) {
  // "YYYY-MM-DD HH:MM:SS": today's by the minute, older ones with their date.
  if (ts.size() < 16 || ts[10] != ' ') return ts;
  // Compares the date part alone; for today the five characters from 11, such as "09:30", are
  // enough.
  if (ts.compare(0, 10, today) == 0) return ts.substr(11, 5);
  return ts.substr(0, 16);
}

// Stores the full stamp and returns tags that lead back to it: the first one gets "stamp ts0". The
// number is an index into stamps_, so the list may shrink only when the text goes, as in clear.
std::string ChatView::stamp_tags(const std::string& ts) {
  stamps_.push_back(ts);
  return "stamp ts" + std::to_string(stamps_.size() - 1);
}

// Reads the number back from the "ts" tag at the index and returns the full stamp for the hover
// tip, or nothing where there is no stamp.
std::string ChatView::stamp_at(const std::string& index) {
  for (const std::string& tag : ui_.tk.call_list({w::CHAT, "tag", "names", index})) {
    if (!tag.starts_with("ts")) continue;
    const std::size_t number = std::strtoul(tag.c_str() + 2, nullptr, 10);
    if (number < stamps_.size()) return stamps_[number];
  }
  return "";
}

// Adds the role, then the short stamp if there is one, then the switcher if the message has
// alternatives: the second of three reads "2/3" between two arrows.
void ChatView::add_label(std::vector<TextView::Piece>& out, const std::string& role, const std::string& ts,
                         const MessageMark& mark) {
  const std::string tags = label_tags(role, mark);
  // apply_texts compares this with the language in force to decide whether a relabelling is due.
  drawn_lang_ = ui_.lang;
  out.push_back({role_label(role, ui_.lang), tags + " " + label_tag(role)});
  if (!ts.empty()) {
    // Should the local date be unavailable, the empty string matches no stamp and each is shown
    // with its date.
    const std::string today = timestamp::format_local("%Y-%m-%d").value_or("");
    out.push_back({"[" + short_stamp(ts, today) + "] ", tags + " " + stamp_tags(ts)});
  }
  if (mark.count < 2) return;
  out.push_back({"\u2039", tags + " sw_prev"});
  out.push_back({" " + std::to_string(mark.place) + "/" + std::to_string(mark.count) + " ", tags});
  out.push_back({"\u203a", tags + " sw_next"});
  out.push_back({" ", tags});
}

void ChatView::apply_texts() {
  // A theme switch comes here too: labels already in the language in force stay as they
  // are (relabelling thousands of messages one by one takes seconds).
  if (drawn_lang_ != ui_.lang) relabel();
  for (const std::string& button : code_btns_) {
    // One that says it copied says so for a moment only, then in the new language.
    if (ui_.tk.exists(button) && ui_.tk.cget(button, "-text") != ui_.t("copied")) ui_.set_text(button, ui_.t("copy"));
  }
}

// Finds the labels and untitled code titles by their tags and replaces them in place, leaving the
// messages' own text as it is.
void ChatView::relabel() {
  drawn_lang_ = ui_.lang;
  for (const char* role : kRoles) {
    const std::string tag = label_tag(role);
    const std::string label = role_label(role, ui_.lang);
    // A flat list of start and end indexes. With four of them, i is 4 and then 2, handling the
    // last label and then the first; stopping at 2 keeps the unsigned i from wrapping.
    const std::vector<std::string> ranges = ui_.tk.call_list({w::CHAT, "tag", "ranges", tag});
    // From the end, so the indexes still to go stay where they are.
    for (std::size_t i = ranges.size(); i >= 2; i -= 2) {
      // The label keeps its tags (its message's among them).
      std::string tags;
      for (const std::string& name : ui_.tk.call_list({w::CHAT, "tag", "names", ranges[i - 2]})) tags += name + " ";
      view_.replace(ranges[i - 2], ranges[i - 1], label, tags);
    }
  }
  // Code blocks without a language are titled in the language of their day.
  const std::vector<std::string> untitled = {"\u25af " + i18n::t(Lang::zh, "code_title") + "\n",
                                             "\u25af " + i18n::t(Lang::en, "code_title") + "\n"};
  const std::vector<std::string> titles = ui_.tk.call_list({w::CHAT, "tag", "ranges", "code_title"});
  for (std::size_t i = titles.size(); i >= 2; i -= 2) {
    const std::string title = ui_.tk.call({w::CHAT, "get", titles[i - 2], titles[i - 1]}).value;
    // A title in neither language's default wording is the name of a programming language and
    // stays.
    if (std::find(untitled.begin(), untitled.end(), title) == untitled.end()) continue;
    view_.replace(titles[i - 2], titles[i - 1], "\u25af " + ui_.t("code_title") + "\n", "code_title");
  }
}

void ChatView::on_link_motion() {
  const std::string address = rendered_.link_at("current");
  // Over a spot that has the link style but no address, the cursor and the tip go back to normal.
  if (address.empty()) {
    on_link_leave();
    return;
  }
  ui_.tk.configure(w::CHAT, {"-cursor", "hand2"});
  show_link_tip(address);
}

void ChatView::show_link_tip(const std::string& address) {
  ui_.tk.configure(link_tip_, {"-text", address});
  // Placed over the foot of the view, the tip does not shift the text as it comes and goes.
  ui_.tk.call({"place", link_tip_, "-in", w::CHAT, "-x", 0, "-rely", 1.0, "-anchor", "sw"});
}

void ChatView::on_link_leave() {
  ui_.tk.configure(w::CHAT, {"-cursor", normal_cursor_});
  ui_.tk.call({"place", "forget", link_tip_});
}

void ChatView::on_link_click() { open_link(rendered_.link_at("current")); }

void ChatView::open_link(const std::string& address) {
  // Other schemes (file:, javascript:, custom handlers) could run something: never opened.
  if (opens_in_browser(address) && open_url_) open_url_(address);
}

// Collects the links on screen, picks the one after or before the focused link and marks it with
// md_focus. That tag is the only record of which link has the keyboard; open_focused_link and
// drop_link_focus read it from the widget.
void ChatView::step_link(bool forward) {
  // Only the links on screen are stops, so a long chat never holds Tab for long.
  const int width = std::atoi(ui_.tk.call({"winfo", "width", w::CHAT}).value.c_str());
  const int height = std::atoi(ui_.tk.call({"winfo", "height", w::CHAT}).value.c_str());
  const std::string bottom = "@" + std::to_string(width) + "," + std::to_string(height) + " lineend";
  std::vector<std::string> starts;
  const std::vector<std::string> dump = ui_.tk.call_list({w::CHAT, "dump", "-tag", "@0,0", bottom});
  // The dump is a flat list of threes: kind, value, index. Tool headings count as stops too,
  // because their tag also begins with "md_href".
  for (std::size_t i = 0; i + 2 < dump.size(); i += 3) {
    if (dump[i] == "tagon" && dump[i + 1].starts_with("md_href")) starts.push_back(dump[i + 2]);
  }
  const std::vector<std::string> focused = ui_.tk.call_list({w::CHAT, "tag", "ranges", "md_focus"});
  auto before = [this](const std::string& a, const std::string& b) {
    return ui_.tk.call({w::CHAT, "compare", a, "<", b}).value == "1";
  };
  std::string next;
  if (forward) {
    // The starts come in text order, so the first one past the focus is the nearest. With links at
    // 2.0, 5.3 and 7.1 and the focus on 5.3, forward gives 7.1.
    for (const std::string& start : starts) {
      if (focused.empty() || before(focused[0], start)) {
        next = start;
        break;
      }
    }
  } else if (!focused.empty()) {
    // No early stop here: each earlier start replaces the one before, so the last to remain is the
    // nearest. From 5.3 in the same example that is 2.0.
    for (const std::string& start : starts) {
      if (before(start, focused[0])) next = start;
    }
  }
  // Comes after the choice, which needed the old position, and before the new mark is set, so only
  // one link is marked.
  drop_link_focus();
  // Shift-Tab on the first link only removes the mark and stays in the view; pressed again, it
  // leaves.
  if (next.empty()) {
    // Past the last link, or back from the view itself: on to the next widget.
    if (forward || focused.empty()) move_focus(ui_, w::CHAT, forward);
    return;
  }
  for (const std::string& tag : ui_.tk.call_list({w::CHAT, "tag", "names", next})) {
    if (!tag.starts_with("md_href")) continue;
    // The search starts at the link's first character, so the range found is the whole link and
    // not a later one.
    const std::vector<std::string> range = ui_.tk.call_list({w::CHAT, "tag", "nextrange", tag, next});
    if (range.size() == 2) ui_.tk.call({w::CHAT, "tag", "add", "md_focus", range[0], range[1]});
  }
  ui_.tk.call({w::CHAT, "see", next});
  show_link_tip(rendered_.link_at(next));
}

void ChatView::open_focused_link() {
  const std::vector<std::string> focused = ui_.tk.call_list({w::CHAT, "tag", "ranges", "md_focus"});
  if (focused.empty()) return;
  // A tool heading has no address to open: Return unfolds it, as a click does.
  if (!ui_.tk.call({w::CHAT, "tag", "nextrange", "md_href_tool", focused[0], focused[1]}).value.empty()) {
    toggle_tool(focused[0]);
    return;
  }
  open_link(rendered_.link_at(focused[0]));
}

void ChatView::drop_link_focus() {
  // Stops early when no link is marked, so losing the focus leaves alone a tip the mouse brought
  // up.
  if (ui_.tk.call({w::CHAT, "tag", "ranges", "md_focus"}).value.empty()) return;
  ui_.tk.call({w::CHAT, "tag", "remove", "md_focus", "1.0", "end"});
  on_link_leave();
}

// Serves both for the first drawing and for a theme change, since configuring a tag restyles the
// text that has it. Copy buttons are separate windows and are recoloured one by one.
void ChatView::apply_theme() {
  struct Tag {
    const char* name;
    std::vector<tk::Obj> options;
  };
  const Tag tags[] = {
      {"user", {"-foreground", ui_.colour("user")}},
      {"assistant", {"-foreground", ui_.colour("text")}},
      {"tool", {"-foreground", ui_.colour("tool")}},
      {"sys", {"-foreground", ui_.colour("muted")}},
      {"failed", {"-foreground", ui_.colour("error")}},
      {"tool_detail", {"-elide", 1, "-font", ui_.mono(10), "-lmargin1", ui_.px(18), "-lmargin2", ui_.px(18)}},
      {"tool_open", {"-elide", 0}},
      {"ask", {"-foreground", ui_.colour("warn"), "-font", ui_.font(11, true)}},
      {"stamp", {"-foreground", ui_.colour("muted"), "-font", ui_.font(9)}},
      {"code_title",
       {"-foreground", ui_.colour("accent"), "-font", ui_.font(10, true), "-lmargin1", ui_.px(10), "-lmargin2",
        ui_.px(10), "-spacing1", ui_.px(6)}},
      {"code",
       {"-background", ui_.colour("panel"), "-foreground", ui_.colour("text"), "-font", ui_.mono(10),
        "-lmargin1", ui_.px(10), "-lmargin2", ui_.px(10), "-spacing1", ui_.px(4), "-spacing3", ui_.px(4)}},
  };
  for (const Tag& tag : tags) {
    std::vector<tk::Obj> words{w::CHAT, "tag", "configure", tag.name};
    words.insert(words.end(), tag.options.begin(), tag.options.end());
    ui_.tk.call(words);
  }
  // Each message starts with its label in bold, after the blank line that ends the one before.
  for (const char* role : kRoles) ui_.tk.call({w::CHAT, "tag", "configure", label_tag(role), "-font", ui_.font(11, true)});
  rendered_.apply_theme();
  // The link Tab came to stands out as the menus' active entry does, above every style.
  ui_.tk.call({w::CHAT, "tag", "configure", "md_focus", "-background", ui_.colour("accent"), "-foreground", "#ffffff"});
  ui_.tk.call({w::CHAT, "tag", "raise", "md_focus"});
  // Both tags set -elide and the higher one wins, so adding tool_open to a hidden detail reveals
  // it.
  ui_.tk.call({w::CHAT, "tag", "raise", "tool_open", "tool_detail"});
  for (const std::string& button : code_btns_) {
    // A button whose script has not run yet does not exist; create_copy_button gives it the
    // current colours when it does.
    if (!ui_.tk.exists(button)) continue;
    ui_.tk.configure(button, {"-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
                              ui_.colour("input"), "-activeforeground", ui_.colour("text")});
  }
}

void ChatView::append(const std::string& role, const std::string& text, const std::string& ts,
                      const MessageMark& mark, const ChatMessage* message) {
  // A reply still being drawn in slices is completed first; a message between
  // rounds (a question and its answer) ends the round that streamed.
  while (finishing_ && step_due_) draw_some();
  // A reply still streaming is erased here, because the message being added takes its place.
  drop_stream();
  std::vector<TextView::Part> parts;
  add_message(parts, role, text, ts, mark, message);
  view_.write_parts(std::move(parts));
  view_.scroll_to_end();
}

// Replaces the whole view with the path to the active message. `first_sent` is a position on that
// path: the messages before it are followed by a line saying they were not sent, and 0 means there
// are none.
void ChatView::show_history(const tree::Tree& tree, std::size_t first_sent) {
  clear();
  const std::vector<std::size_t> path = tree::path_indices(tree, tree.active);
  // Sibling counts for the whole path in one pass over the tree.
  std::unordered_map<std::string, std::vector<std::string>> children;
  // Without this table each message on the path would need its own search for siblings.
  for (const ChatMessage& message : tree.messages) children[tree::parent_of(message)].push_back(tree::id_of(message));
  std::vector<TextView::Part> parts;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (at == first_sent && at > 0) {
      parts.push_back([this](std::vector<TextView::Piece>& out) { out.push_back({ui_.t("not_sent") + "\n\n", "sys"}); });
    }
    const ChatMessage& message = tree.messages[path[at]];
    MessageMark mark{tree::id_of(message)};
    // The message itself is in this list, so the count is at least 1 and the search for its place
    // succeeds.
    const std::vector<std::string>& siblings = children[tree::parent_of(message)];
    mark.count = siblings.size();
    mark.place = static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), mark.id) - siblings.begin()) + 1;
    add_message(parts, message_role(message), message_content(message), jsonutil::get_string(message, "ts"), mark,
                &message);
  }
  view_.write_parts(std::move(parts));
  view_.scroll_to_end();
}

// Looks back from the index for the nearest label, which is the one the message at that spot
// begins with.
std::string ChatView::message_at(const std::string& index) {
  // prevrange finds only ranges that start before its index; one character more includes a label
  // starting exactly there.
  const std::vector<std::string> range = ui_.tk.call_list({w::CHAT, "tag", "prevrange", "msg", index + " +1c"});
  if (range.empty()) return "";
  for (const std::string& tag : ui_.tk.call_list({w::CHAT, "tag", "names", range[0]})) {
    if (tag.starts_with("msg:")) return tag.substr(4);
  }
  return "";
}

std::string ChatView::message_start(const std::string& id) {
  const std::vector<std::string> range = ui_.tk.call_list({w::CHAT, "tag", "nextrange", "msg:" + id, "1.0"});
  return range.empty() ? "" : range[0];
}

// A message may not be drawn yet while the view is filling, so the call repeats itself every 20 ms
// until it is.
void ChatView::show_message(const std::string& id) {
  if (view_.filling()) {
    const int seq = ++show_seq_;
    ui_.later(20, [this, id, seq] {
      // A newer request during the wait raises the number, and the older one gives up instead of
      // pulling the view back.
      if (seq == show_seq_) show_message(id);
    });
    return;
  }
  const std::string start = message_start(id);
  if (start.empty()) return;
  ui_.tk.call({w::CHAT, "mark", "set", "insert", start});
  ui_.tk.call({w::CHAT, "yview", start});
}

void ChatView::switch_at_current(int step) {
  const std::string id = message_at("current");
  if (!id.empty() && on_switch) on_switch(id, step);
}

// Turns one message into parts for view_. `message` may be null, and then there are no tools,
// notes or attachments. Since a part can be drawn after this call has returned, the closures hold
// copies and not the pointer.
void ChatView::add_message(std::vector<TextView::Part>& parts, const std::string& role, const std::string& text,
                           const std::string& ts, const MessageMark& mark, const ChatMessage* message) {
  const json* found = message ? jsonutil::get_member(*message, "tools") : nullptr;
  // A member that is not an array is treated as absent.
  const json tools = found && found->is_array() ? *found : json::array();
  // A failed turn reads as what it is, not as something the assistant said.
  const bool failed = message && jsonutil::get_bool(*message, "failed", false);
  // What the program said about the turn a prompt started (a tool server that did not start).
  const json* noted = message ? jsonutil::get_member(*message, "notes") : nullptr;
  const json notes = noted && noted->is_array() ? *noted : json::array();
  const std::vector<Attachment> attached = message ? message_attachments(*message) : std::vector<Attachment>{};
  // Labels are made when drawn: a part drawn later takes the language in force then.
  if (role != "assistant" || failed) {
    parts.push_back([this, role, text, ts, mark, tools, failed, notes, attached](std::vector<TextView::Piece>& out) {
      add_label(out, role, ts, mark);
      add_tool_lines(out, tools);
      if (failed) {
        out.push_back({text + "\n\n", "failed"});
      } else if (!text.empty() || attached.empty()) {
        // The last piece add_plain leaves is the blank line after the text; the step below
        // shortens that very piece.
        add_plain(out, text);
        // The attachments follow the text closely, the gap comes after them.
        if (!attached.empty()) out.back().text = "\n";
      }
      add_attachments(out, attached);
      for (const json& note : notes) {
        if (note.is_string()) out.push_back({note.get<std::string>() + "\n\n", "sys"});
      }
    });
    return;
  }
  // A short reply is a single part, parsed only when it is drawn.
  if (text.size() <= draw_budget::SLICE_BYTES) {
    parts.push_back([this, text, ts, mark, tools](std::vector<TextView::Piece>& out) {
      add_label(out, "assistant", ts, mark);
      add_tool_lines(out, tools);
      bool first = true;
      rendered_.render(out, markdown::parse(text), first);
      out.push_back({"\n\n", ""});
    });
    return;
  }
  // A long reply is parsed now and drawn a few blocks at a time, its end first.
  auto blocks = std::make_shared<const std::vector<markdown::Block>>(markdown::parse(text));
  std::size_t begin = 0;
  // Runs at least once, so a reply that parses to no blocks still gets its label and closing gap.
  do {
    std::size_t end = begin;
    // A slice takes at least one block, however large, and closes once it has reached the limit.
    // If the limit were 100 and the blocks 60 each, the first slice would hold two of them.
    for (std::size_t bytes = 0; end < blocks->size() && (end == begin || bytes < draw_budget::SLICE_BYTES); ++end) {
      bytes += markdown::shown_bytes((*blocks)[end]);
    }
    parts.push_back([this, ts, mark, blocks, begin, end, tools](std::vector<TextView::Piece>& out) {
      // Only the slice that starts at block 0 has the label and the tool lines, and only the one
      // that reaches the last block adds the gap, whatever order they are drawn in.
      bool first = begin == 0;
      if (first) add_label(out, "assistant", ts, mark);
      if (first) add_tool_lines(out, tools);
      rendered_.render(out, std::span(*blocks).subspan(begin, end - begin), first);
      if (end == blocks->size()) out.push_back({"\n\n", ""});
    });
    begin = end;
  } while (begin < blocks->size());
}

// For text that is not rendered as Markdown: only fenced code gets a shape of its own, the rest
// appears as typed. It ends with a blank line even when the text is empty.
void ChatView::add_plain(std::vector<TextView::Piece>& out, const std::string& text) {
  std::size_t at = 0;
  while (std::optional<markdown::Fence> fence = markdown::find_fence(text, at)) {
    if (fence->begin > at) out.push_back({text.substr(at, fence->begin - at), ""});
    std::string lang = text::trim(fence->lang);
    if (lang.empty()) lang = ui_.t("code_title");
    const std::string code = markdown::fence_code(*fence);
    out.push_back({"\u25af " + lang + "\n", "code_title"});
    out.push_back({code + "\n", "code"});
    out.push_back({"", "", make_copy_button(code)});
    at = fence->end;
  }
  if (at < text.size()) out.push_back({text.substr(at), ""});
  out.push_back({"\n\n", ""});
}

void ChatView::add_attachments(std::vector<TextView::Piece>& out, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return;
  for (const Attachment& a : attachments) {
    // Each attachment's pieces carry a tag naming its stored file: the click reads it back.
    const std::string tags = "attachment att:" + a.file_name();
    // With no picture to show, the attachment has its line of text alone.
    if (const std::string photo = thumbnails_.photo(a); !photo.empty()) {
      out.push_back({"", tags, "", photo});
      out.push_back({"\n", ""});
    }
    out.push_back({"\u2398 " + describe(a, ui_.lang) + "\n", tags});
  }
  out.push_back({"\n", ""});
}

void ChatView::open_attachment_at(const std::string& index) {
  for (const std::string& tag : ui_.tk.call_list({w::CHAT, "tag", "names", index})) {
    // Four is the length of "att:"; what follows is the stored file's name.
    if (tag.starts_with("att:") && open_attachment_) open_attachment_(tag.substr(4));
  }
}

// Draws the bare label and sets three marks: md_msg where the reply begins, md_label_end after its
// role, and md_tail where text that may still change begins. Stamp and switcher wait for
// draw_some, which adds them when the reply is complete.
void ChatView::start_stream() {
  drop_stream();
  // A Tk text always ends in a line feed of its own; end-1c is the place just before it, where new
  // text goes.
  ui_.tk.call({w::CHAT, "mark", "set", "md_msg", "end-1c"});
  // With left gravity a mark stays in front of text inserted at it, so all that is written next
  // lies after it.
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_msg", "left"});
  std::vector<TextView::Piece> label;
  add_label(label, "assistant", "", {});
  view_.write(label);
  ui_.tk.call({w::CHAT, "mark", "set", "md_label_end", "end-1c"});
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_label_end", "left"});
  ui_.tk.call({w::CHAT, "mark", "set", "md_tail", "end-1c"});
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_tail", "left"});
  stream_ = markdown::Stream();
  stream_first_ = true;
  // For both positions npos means that nothing of the kind is on screen: no open code block, no
  // rendered tail.
  code_drawn_ = std::string::npos;
  tail_written_ = std::string::npos;
  tail_rendered_ = 0;
  streaming_ = true;
}

// Ends the stream in either of two ways: a reply already being finished keeps what is drawn, a
// live one is erased from its label on.
void ChatView::drop_stream() {
  // A step already queued with ui_.later holds the old number and does nothing when it runs.
  ++stream_seq_;
  undrawn_.clear();
  undrawn_at_ = 0;
  step_due_ = false;
  if (finishing_) {
    finishing_ = false;
    streaming_ = false;
    return;
  }
  if (!streaming_) return;
  view_.erase_from("md_msg");
  streaming_ = false;
}

void ChatView::draw_stream() {
  for (markdown::Block& block : stream_.take_final()) undrawn_.push_back(std::move(block));
  // If a step is due, it will draw the blocks just queued; starting another would make two chains.
  if (!step_due_) draw_some();
}

// Draws one slice of the finished blocks and schedules itself while some remain. When none do, it
// either completes the reply or, while text is still arriving, draws the tail, which must come
// after the finished blocks.
void ChatView::draw_some() {
  step_due_ = false;
  std::vector<markdown::Block> slice;
  std::size_t bytes = 0;
  // The first block is taken whatever its size, so each step makes progress.
  while (undrawn_at_ < undrawn_.size() && (slice.empty() || bytes < draw_budget::SLICE_BYTES)) {
    markdown::Block& block = undrawn_[undrawn_at_++];
    bytes += markdown::shown_bytes(block);
    slice.push_back(std::move(block));
  }
  if (undrawn_at_ == undrawn_.size()) {
    undrawn_.clear();
    undrawn_at_ = 0;
  }
  // When finishing, even an empty slice is passed on: draw_slice then removes a tail left from the
  // last round.
  if (!slice.empty() || finishing_) draw_slice(slice);
  if (!undrawn_.empty()) {
    step_due_ = true;
    // A delay of 0 returns to the event loop between slices, so the window keeps responding during
    // a long reply.
    ui_.later(0, [this, seq = stream_seq_] {
      if (seq == stream_seq_ && step_due_) draw_some();
    });
    view_.scroll_soon();
    return;
  }
  if (finishing_) {
    view_.write({{"\n\n", ""}});
    // The role is drawn already; the rest of the label goes in after it. Each insert at
    // the mark lands before the one made before it: last piece first.
    std::vector<TextView::Piece> label;
    add_label(label, "assistant", finish_ts_, finish_mark_);
    // Stops one short of the end, because the first piece is the role already on screen.
    for (auto piece = label.rbegin(); piece + 1 != label.rend(); ++piece) {
      view_.insert_at("md_label_end", piece->text, piece->tag);
    }
    // The role was drawn before the message had an id. Now it gets the tags message_at and
    // message_start look for; the pieces just inserted came with theirs.
    if (!finish_mark_.id.empty()) {
      ui_.tk.call({w::CHAT, "tag", "add", "msg", "md_msg", "md_label_end"});
      ui_.tk.call({w::CHAT, "tag", "add", "msg:" + finish_mark_.id, "md_msg", "md_label_end"});
    }
    finishing_ = false;
    streaming_ = false;
    view_.scroll_to_end();
    return;
  }
  draw_tail();
  view_.scroll_soon();
}

// Writes finished blocks where the tail stood and moves md_tail behind them, so they are not drawn
// again. It also forgets how far the tail had got, since that text is now final or gone.
void ChatView::draw_slice(std::vector<markdown::Block>& slice) {
  std::span<const markdown::Block> rest(slice);
  std::vector<TextView::Piece> pieces;
  // An offset in code_drawn_ means draw_tail has an open code block on screen; a code block coming
  // first here is that one, now closed.
  if (code_drawn_ != std::string::npos && !slice.empty() && slice.front().kind == markdown::BlockKind::code) {
    // The block the tail extended: only its last lines and its Copy button are new.
    const std::string& code = slice.front().text;
    const std::string whole = code + "\n";
    // If the code is "ab\ncd" and 3 characters are on screen, "cd" and the closing line feed are
    // what remains to write.
    if (code_drawn_ < whole.size()) pieces.push_back({whole.substr(code_drawn_), "code"});
    pieces.push_back({"", "", make_copy_button(code)});
    rest = rest.subspan(1);
  } else {
    view_.erase_from("md_tail");
    // draw_tail had cleared the flag when it drew the supposed code block; with that text erased,
    // the earlier value holds again.
    if (code_drawn_ != std::string::npos) stream_first_ = code_first_;  // the fence never closed
  }
  code_drawn_ = std::string::npos;
  tail_written_ = std::string::npos;
  rendered_.render(pieces, rest, stream_first_);
  view_.write(pieces);
  ui_.tk.call({w::CHAT, "mark", "set", "md_tail", "end-1c"});
}

// Shows the unfinished end of the reply in the cheapest way that will do: open code is only added
// to, a long text may grow unformatted for a while, and anything else is erased and rendered
// again.
void ChatView::draw_tail() {
  constexpr std::size_t kAlwaysRedrawn = 4 * 1024;
  const std::string& text = stream_.text();
  if (const std::optional<markdown::Stream::OpenCode> code = stream_.open_code()) {
    std::vector<TextView::Piece> pieces;
    if (code_drawn_ == std::string::npos) {
      view_.erase_from("md_tail");
      // Saved so the flag can be restored if this turns out not to be a code block.
      code_first_ = stream_first_;
      if (!stream_first_) pieces.push_back({"\n", ""});
      stream_first_ = false;
      const std::string title = code->language.empty() ? ui_.t("code_title") : code->language;
      pieces.push_back({"\u25af " + title + "\n", "code_title"});
      code_drawn_ = 0;
    }
    // Only the new characters are written, so a long code block costs no more per step than a
    // short one.
    if (code->code.size() > code_drawn_) pieces.push_back({std::string(code->code.substr(code_drawn_)), "code"});
    code_drawn_ = code->code.size();
    view_.write(pieces);
    return;
  }
  const std::size_t size = stream_.unfinished();
  // Above 4 KiB the tail is rendered again only after growing by a quarter. One rendered at 8000
  // bytes takes plain additions until it reaches 10000, so rendering does not repeat for each
  // small piece.
  if (code_drawn_ == std::string::npos && tail_written_ != std::string::npos && size > kAlwaysRedrawn &&
      size < tail_rendered_ + tail_rendered_ / 4) {
    view_.write({{text.substr(tail_written_), ""}});
    // tail_rendered_ stays as it was: growth is measured from the last full rendering.
    tail_written_ = text.size();
    return;
  }
  view_.erase_from("md_tail");
  if (code_drawn_ != std::string::npos) stream_first_ = code_first_;
  code_drawn_ = std::string::npos;
  std::vector<TextView::Piece> pieces;
  // render gets a copy, so nothing it does to the flag reaches stream_first_; this text is going
  // to be drawn again.
  bool first = stream_first_;
  rendered_.render(pieces, stream_.tail(), first, /*growing=*/true);
  view_.write(pieces);
  tail_rendered_ = size;
  tail_written_ = text.size();
}

// Takes a batch of events but draws once at its end. Only the start and the text of a reply count
// here, and text arriving before a start is ignored.
void ChatView::stream(const std::vector<Event>& events) {
  bool grew = false;
  for (const Event& event : events) {
    if (event.kind == EventKind::out_start) {
      start_stream();
      grew = true;
    } else if (event.kind == EventKind::out && streaming_ && !event.text.empty()) {
      stream_.append(event.text);
      grew = true;
    }
  }
  if (grew && streaming_) draw_stream();
}

// Keeps the streamed text when it matches the stored reply and only completes it. Otherwise append
// removes what streamed and writes the stored text instead.
void ChatView::finish_reply(const std::string& text, const std::string& ts, const MessageMark& mark) {
  // The stored reply may have lost the white space around what streamed.
  if (!streaming_ || finishing_ || text::trim_view(stream_.text()) != text::trim_view(text)) {
    append("assistant", text, ts, mark);
    return;
  }
  stream_.finish();
  // Set before draw_stream, because draw_some decides by it whether to close the reply. If a step
  // is already due, that step does the closing.
  finishing_ = true;
  finish_ts_ = ts;
  finish_mark_ = mark;
  draw_stream();
}

// Each record becomes a heading line and, under it, a detail that stays hidden until toggle_tool
// opens it.
void ChatView::add_tool_lines(std::vector<TextView::Piece>& out, const json& tools) {
  constexpr std::size_t kShownArguments = 60;
  // The label has no line feed of its own, so the first heading needs one.
  if (!tools.empty()) out.push_back({"\n", ""});
  for (const json& stored : tools) {
    const std::optional<ToolRecord> record = ToolRecord::from_json(stored);
    // A record that cannot be read still gets a line, so the call does not vanish from the chat.
    if (!record) {
      out.push_back({"\u25b8 " + ui_.t("tool_broken") + "\n", "tool"});
      continue;
    }
    const std::string subject = tool_subject(record->arguments);
    std::string line;
    if (record->ending == ToolEnding::declined) {
      line = ui_.t("tool_declined") + "`" + subject + "`";
    } else {
      // A subject of 60 is shown whole, one of 61 is cut to 60 with an ellipsis; a declined call
      // above shows its subject in full.
      line = record->tool + " " + text::cut(subject, kShownArguments) + (text::length(subject) > kShownArguments ? "\u2026" : "") +
             " \u2014 " + ui_.t(i18n::tool_ending_key(record->ending));
    }
    // A line Tab stops at (as at a link) and Return or a click opens.
    out.push_back({"\u25b8 " + line + "\n", "tool md_href_tool"});
    out.push_back({jsonutil::dump_readable(record->arguments) + "\n" + record->result + "\n", "tool_detail"});
  }
}

// Finds the detail that follows the given heading and adds or removes tool_open over exactly that
// range, so other calls keep their state. Where no detail follows, nothing happens.
void ChatView::toggle_tool(const std::string& index) {
  const std::vector<std::string> detail = ui_.tk.call_list({w::CHAT, "tag", "nextrange", "tool_detail", index});
  if (detail.size() != 2) return;
  const bool open = !ui_.tk.call({w::CHAT, "tag", "nextrange", "tool_open", detail[0], detail[1]}).value.empty();
  ui_.tk.call({w::CHAT, "tag", open ? "remove" : "add", "tool_open", detail[0], detail[1]});
}

// Returns a Tcl script instead of a button: the widget comes into being when the script runs. All
// blocks share one Tcl command and differ in the number passed to it, an index into code_btns_ and
// code_texts_, which grow together.
std::string ChatView::make_copy_button(const std::string& code) {
  if (button_maker_.empty()) {
    button_maker_ = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& args) {
      if (!args.empty()) create_copy_button(std::strtoul(args[0].c_str(), nullptr, 10));
    }));
  }
  // In a fresh view the third block gets the path ending in ".copy3" and the number 2. clear
  // empties the lists but leaves the counter, so paths are not used twice.
  code_btns_.push_back(w::CHAT + ".copy" + std::to_string(++code_btn_seq_));
  code_texts_.push_back(code);
  const std::size_t number = code_btns_.size() - 1;
  // The script's result names the window to Tk.
  return button_maker_ + " " + std::to_string(number) + "; lindex " + code_btns_.back();
}

void ChatView::create_copy_button(std::size_t number) {
  // A number past the lists, or a button that exists already, is left alone.
  if (number >= code_btns_.size() || ui_.tk.exists(code_btns_[number])) return;
  const std::string button = code_btns_[number];
  const std::string command =
      ui_.tk.command([this, code = code_texts_[number], button] { copy_code(code, button); });
  ui_.make("button", button,
           {"-text", ui_.t("copy"), "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-font", ui_.font(9),
            // Out of the Tab order: a long chat would hold dozens; keyboard users
            // select and copy the text itself.
            "-takefocus", 0, "-padx", ui_.px(8), "-pady", ui_.px(2), "-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
            ui_.colour("input"), "-activeforeground", ui_.colour("text"), "-command", command});
  // Remembered separately from the button, because the command does not disappear with it.
  code_cmds_.push_back(command);
}

void ChatView::copy_code(const std::string& code, const std::string& button) {
  ui_.tk.clipboard_set(code);  // an unreachable clipboard is not worth a message
  if (!ui_.tk.exists(button)) return;
  ui_.set_text(button, ui_.t("copied"));
  // The button can be destroyed while the timer runs, so it is checked for again.
  ui_.later(copied_ms_, [this, button] {
    if (ui_.tk.exists(button)) ui_.set_text(button, ui_.t("copy"));
  });
}

// Text, stream and lists go together: tags and scripts in the text refer to stamps and buttons by
// index, and those indexes start again at 0 afterwards.
void ChatView::clear() {
  view_.clear();
  drop_stream();
  streaming_ = false;
  rendered_.reset();
  for (const std::string& button : code_btns_) {
    if (ui_.tk.exists(button)) ui_.tk.call({"destroy", button});
  }
  // Each command holds a copy of its block's code, which is released here.
  for (const std::string& command : code_cmds_) ui_.tk.forget_command(command);
  code_btns_.clear();
  code_texts_.clear();
  code_cmds_.clear();
  stamps_.clear();
}

}  // namespace quindle::desk
