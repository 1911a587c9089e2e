// The chat view and the trace pane: text styles, adding messages, clearing, and
// showing or hiding the trace pane.
#include "desk/workbench.h"

namespace quindle::desk {
namespace {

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

std::string role_label(const std::string& role, const std::string& lang) {
  for (const RoleLabel& label : ROLE_LABELS) {
    if (role == label.role) return lang == "zh" ? label.zh : label.en;
  }
  return role + ": ";
}

}  // namespace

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

void Workbench::append_msg(const std::string& role, const std::string& text, const std::string& ts) {
  std::string label = role_label(role, lang_);
  if (!ts.empty()) label += "[" + ts + "] ";
  tk_.configure(w::CHAT, {"-state", "normal"});
  tk_.call({w::CHAT, "insert", "end", label, role});
  tk_.call({w::CHAT, "insert", "end", text});
  tk_.call({w::CHAT, "insert", "end", "\n\n"});
  tk_.configure(w::CHAT, {"-state", "disabled"});
  // Scrolling lays the text out; a hidden view would do it at a width of one pixel.
  // "yview moveto" rather than "see": see walks every display line of a very long line.
  if (tk_.call({"winfo", "ismapped", w::CHAT}).value == "1") tk_.call({w::CHAT, "yview", "moveto", 1.0});
}

void Workbench::clear_chat() {
  tk_.configure(w::CHAT, {"-state", "normal"});
  tk_.call({w::CHAT, "delete", "1.0", "end"});
  tk_.configure(w::CHAT, {"-state", "disabled"});
}

void Workbench::toggle_trace() {
  if (trace_shown_) {
    tk_.call({"pack", "forget", w::TRACE});
  } else {
    // Back between the left panel and the chat column.
    pack(w::TRACE, {"-side", "left", "-fill", "y", "-after", w::LEFT});
    pack(w::RIGHT, {"-side", "left", "-fill", "both", "-expand", 1, "-after", w::TRACE});
  }
  trace_shown_ = !trace_shown_;
  set_text(w::TOP_TRACE, t(trace_shown_ ? "trace_hide" : "trace_show"));
}

}  // namespace quindle::desk
