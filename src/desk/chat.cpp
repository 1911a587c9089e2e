// The chat view and the trace pane: text styles, adding messages, clearing, and
// showing or hiding the trace pane.
#include "desk/workbench.h"

#include "core/base/text.h"

namespace quindle::desk {
namespace {

// `role` doubles as the name of a text tag: append_msg tags the label with it, so a role listed
// here needs its entry in style_text_tags to be coloured.
struct RoleLabel {
  const char* role;
  const char* zh;
  const char* en;
};

constexpr RoleLabel ROLE_LABELS[] = {
    {"user", "你: ", "You: "},
    {"assistant", "助手: ", "Assistant: "},
    {"tool", "工具: ", "Tool: "},
    {"sys", "系统: ", "System: "},
    {"ask", "助手提问: ", "Assistant asks: "},
};

// A role missing from the table is shown by its own name, and a language other than "zh" gets the
// English label.
std::string role_label(const std::string& role, const std::string& lang) {
  for (const RoleLabel& label : ROLE_LABELS) {
    if (role == label.role) return lang == "zh" ? label.zh : label.en;
  }
  return role + ": ";
}

struct Fence {
  std::size_t begin = 0;  // first backtick of the opening fence
  std::size_t end = 0;    // just past the closing fence
  std::string lang;
  std::string code;
};

// The leftmost fenced block at or after `from`: three backticks, a language without
// line feeds or backticks, a line feed, the shortest code, three backticks. Written
// out by hand because a backtracking regex recurses per character of the code.
std::optional<Fence> find_fence(const std::string& text, std::size_t from) {
  // A failed opening moves the search on by one character. With four backticks and a line feed,
  // the try at 0 stops at the fourth backtick and the one at 1 succeeds.
  for (std::size_t open = text.find("```", from); open != std::string::npos; open = text.find("```", open + 1)) {
    std::size_t q = open + 3;
    while (q < text.size() && text[q] != '\n' && text[q] != '`') ++q;
    // Three backticks with no line feed after the language, as in code quoted within a line, open
    // no block.
    if (q >= text.size() || text[q] != '\n') continue;
    const std::size_t close = text.find("```", q + 1);
    // Any later opening would search for its close even later.
    if (close == std::string::npos) return std::nullopt;
    // For "```py\nx\n```" open is 0, q is 5 and close is 8: the language is the 2 characters from
    // 3, the code "x\n" from 6, and the end is 11.
    return Fence{open, close + 3, text.substr(open + 3, q - open - 3), text.substr(q + 1, close - q - 1)};
  }
  return std::nullopt;
}

// Longest tool result the trace pane shows, in the units text::length counts.
constexpr std::size_t TOOL_RESULT_MAX = 4000;

}  // namespace

// Tk restyles text that already carries a tag, so calling this again after a change of colours or
// fonts updates what is on screen without inserting it anew.
void Workbench::style_text_tags() {
  struct Tag {
    const std::string* widget;
    const char* name;
    std::vector<tk::Obj> options;
  };
  const Tag tags[] = {
      {&w::CHAT, "user", {"-foreground", colour("user")}},
      {&w::CHAT, "assistant", {"-foreground", colour("text")}},
      {&w::CHAT, "tool", {"-foreground", colour("tool")}},
      {&w::CHAT, "sys", {"-foreground", colour("muted")}},
      {&w::CHAT, "ask", {"-foreground", colour("warn"), "-font", font(11, true)}},
      {&w::CHAT, "code_title",
       {"-foreground", colour("accent"), "-font", font(10, true), "-lmargin1", 10, "-lmargin2", 10,
        "-spacing1", 6}},
      {&w::CHAT, "code",
       {"-background", colour("panel"), "-foreground", colour("text"), "-font", mono(10),
        "-lmargin1", 10, "-lmargin2", 10, "-spacing1", 4, "-spacing3", 4}},
      {&w::TRACE_TEXT, "turn", {"-foreground", colour("accent"), "-font", font(10, true)}},
      {&w::TRACE_TEXT, "think", {"-foreground", colour("muted"), "-font", font(10, false, true)}},
      {&w::TRACE_TEXT, "thstart", {"-foreground", colour("muted"), "-font", font(10, true)}},
      {&w::TRACE_TEXT, "out", {"-foreground", colour("text")}},
      {&w::TRACE_TEXT, "outstart", {"-foreground", colour("muted"), "-font", font(10, true)}},
      {&w::TRACE_TEXT, "tc", {"-foreground", colour("tool"), "-font", font(10, true)}},
      {&w::TRACE_TEXT, "tcarg", {"-foreground", colour("muted"), "-font", mono(9)}},
      {&w::TRACE_TEXT, "tr", {"-foreground", colour("muted"), "-font", mono(9)}},
  };
  for (const Tag& tag : tags) {
    std::vector<tk::Obj> words{*tag.widget, "tag", "configure", tag.name};
    words.insert(words.end(), tag.options.begin(), tag.options.end());
    tk_.call(words);
  }
}

// Writes the label, the body and a blank line at the end of the chat. With a time of "12:05" an
// English user label reads "You: [12:05] "; an empty time leaves the brackets out.
void Workbench::append_msg(const std::string& role, const std::string& text, const std::string& ts) {
  std::string label = role_label(role, lang_);
  if (!ts.empty()) label += "[" + ts + "] ";
  // A disabled text widget ignores inserts from the program too, so it is enabled for the writing
  // and disabled again before returning.
  tk_.configure(w::CHAT, {"-state", "normal"});
  tk_.call({w::CHAT, "insert", "end", label, role});
  _render_body(text);
  tk_.call({w::CHAT, "insert", "end", "\n\n"});
  tk_.configure(w::CHAT, {"-state", "disabled"});
  // Scrolling lays the text out; a hidden view would do it at a width of one pixel.
  // "yview moveto" rather than "see": see walks every display line of a very long line.
  if (tk_.call({"winfo", "ismapped", w::CHAT}).value == "1") tk_.call({w::CHAT, "yview", "moveto", 1.0});
}

// Goes from fence to fence: the plain text before it, then a title, the code and a copy button,
// with the text after the last fence at the end. The caller must have enabled the widget.
void Workbench::_render_body(const std::string& text) {
  std::size_t at = 0;
  while (std::optional<Fence> fence = find_fence(text, at)) {
    if (fence->begin > at) tk_.call({w::CHAT, "insert", "end", text.substr(at, fence->begin - at)});
    std::string lang = text::trim(fence->lang);
    if (lang.empty()) lang = lang_ == "zh" ? "代码" : "code";
    std::string code = fence->code;
    // Drops only the line feed that stands before the closing fence; blank lines within the code
    // stay. The button copies this same text.
    if (!code.empty() && code.back() == '\n') code.pop_back();
    tk_.call({w::CHAT, "insert", "end", "\u25af " + lang + "\n", "code_title"});
    tk_.call({w::CHAT, "insert", "end", code + "\n", "code"});

    // clear_chat leaves the counter alone, so a new button gets a path no earlier one had, and a
    // late timer of _copy_code cannot relabel it.
    const std::string button = w::CHAT + ".copy" + std::to_string(++code_btn_seq_);
    const std::string command = tk_.command([this, code, button] { _copy_code(code, button); });
    make("button", button,
         {"-text", t("copy"), "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-font", font(9),
          "-padx", 8, "-pady", 2, "-bg", colour("input"), "-fg", colour("text"),
          "-activebackground", colour("input"), "-activeforeground", colour("text"), "-command", command});
    tk_.call({w::CHAT, "window", "create", "end", "-window", button});
    // Both lists are kept for clear_chat, which has to remove buttons and commands;
    // recolour_code_buttons uses the first.
    chat_code_btns_.push_back(button);
    chat_code_cmds_.push_back(command);
    at = fence->end;
  }
  if (at < text.size()) tk_.call({w::CHAT, "insert", "end", text.substr(at)});
}

void Workbench::_copy_code(const std::string& code, const std::string& button) {
  tk_.clipboard_set(code);  // an unreachable clipboard is not worth a message
  if (!tk_.exists(button)) return;
  set_text(button, t("copied"));
  // The chat may be cleared before the delay is over, so the button is looked up again by its
  // path.
  tk_.after(options_.copied_ms, [this, button] {
    if (tk_.exists(button)) set_text(button, t("copy"));
  });
}

void Workbench::clear_chat() {
  tk_.configure(w::CHAT, {"-state", "normal"});
  tk_.call({w::CHAT, "delete", "1.0", "end"});
  tk_.configure(w::CHAT, {"-state", "disabled"});
  for (const std::string& button : chat_code_btns_) {
    // Deleting the text already destroys the windows embedded in it, hence the check.
    if (tk_.exists(button)) tk_.call({"destroy", button});
  }
  // A Tcl command outlives the button that calls it and would keep its copy of the code, so each
  // is dropped by name.
  for (const std::string& command : chat_code_cmds_) tk_.forget_command(command);
  chat_code_btns_.clear();
  chat_code_cmds_.clear();
}

void Workbench::_trace_newturn(const std::string& prompt) {
  std::string line = "\n";
  for (int i = 0; i < 14; ++i) line += "\u2500";
  line += "\n\U0001F464 " + prompt + "\n";
  trace_insert({{line, "turn"}});
}

// Start events write a heading, the pieces that follow are added as they come, and end events
// close the line. A kind not listed writes nothing.
void Workbench::_trace_write(const Event& event) {
  const EventKind kind = event.kind;
  if (kind == EventKind::think_start) {
    trace_insert({{"\n\U0001F9E0 " + t("thinking_label") + "\n", "thstart"}});
  } else if (kind == EventKind::think) {
    trace_insert({{event.text, "think"}});
  } else if (kind == EventKind::think_end) {
    trace_insert({{"\n", "think"}});
  } else if (kind == EventKind::out_start) {
    trace_insert({{"\n\U0001F4AC " + t("output_label") + "\n", "outstart"}});
  } else if (kind == EventKind::out) {
    trace_insert({{event.text, "out"}});
  } else if (kind == EventKind::out_end) {
    trace_insert({{"\n", "out"}});
  } else if (kind == EventKind::tool_call) {
    const std::string name = event.name.empty() ? "?" : event.name;
    // A call without arguments shows as an empty object rather than as null.
    const std::string args = jsonutil::dump_readable(event.arguments.is_null() ? json::object() : event.arguments);
    trace_insert({{"\n\U0001F527 " + t("tool_call_label") + ": " + name + "\n", "tc"},
                  {"   " + args + "\n", "tcarg"}});
  } else if (kind == EventKind::tool_result) {
    std::string result = event.text;
    // A result of exactly 4000 is shown whole; one of 4001 is cut to 4000 and gets an ellipsis.
    if (text::length(result) > TOOL_RESULT_MAX) result = text::cut(result, TOOL_RESULT_MAX) + " \u2026";
    trace_insert({{"\u21b3 " + t("tool_result_label") + ": " + result + "\n", "tr"}});
  }
}

// Each piece is a text and its tag. They are written in order within one enabling of the widget,
// which ends disabled again.
void Workbench::trace_insert(const std::vector<std::pair<std::string, std::string>>& pieces) {
  tk_.configure(w::TRACE_TEXT, {"-state", "normal"});
  for (const auto& [text, tag] : pieces) tk_.call({w::TRACE_TEXT, "insert", "end", text, tag});
  tk_.configure(w::TRACE_TEXT, {"-state", "disabled"});
  // As in append_msg, a hidden pane is not scrolled.
  if (tk_.call({"winfo", "ismapped", w::TRACE_TEXT}).value == "1") tk_.call({w::TRACE_TEXT, "yview", "moveto", 1.0});
}

void Workbench::_trace_clear() {
  tk_.configure(w::TRACE_TEXT, {"-state", "normal"});
  tk_.call({w::TRACE_TEXT, "delete", "1.0", "end"});
  tk_.configure(w::TRACE_TEXT, {"-state", "disabled"});
}

// Buttons have colours of their own that style_text_tags does not reach, so a theme change must
// visit them here.
void Workbench::recolour_code_buttons() {
  for (const std::string& button : chat_code_btns_) {
    if (!tk_.exists(button)) continue;
    tk_.configure(button, {"-bg", colour("input"), "-fg", colour("text"), "-activebackground", colour("input"),
                           "-activeforeground", colour("text")});
  }
}

void Workbench::toggle_trace() {
  if (trace_shown_) {
    tk_.call({"pack", "forget", w::TRACE});
  } else {
    // Back between the left panel and the chat column.
    pack(w::TRACE, {"-side", "left", "-fill", "y", "-after", w::LEFT});
    // The chat column is packed again after the trace, so the order from the left is panel, trace,
    // chat.
    pack(w::RIGHT, {"-side", "left", "-fill", "both", "-expand", 1, "-after", w::TRACE});
  }
  // Flipped before the label is chosen: the button names what the next press will do.
  trace_shown_ = !trace_shown_;
  set_text(w::TOP_TRACE, t(trace_shown_ ? "trace_hide" : "trace_show"));
}

}  // namespace quindle::desk
