#include "desk/chatview.h"

#include "core/base/text.h"
#include "desk/i18n.h"
#include "desk/textkeys.h"

#include <optional>

namespace quindle::desk {
namespace {

std::string role_label(const std::string& role, const std::string& lang) {
  const std::string label = i18n::t(lang, "role_" + role);
  return label.starts_with("role_") ? role + ": " : label;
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
  for (std::size_t open = text.find("```", from); open != std::string::npos; open = text.find("```", open + 1)) {
    std::size_t q = open + 3;
    while (q < text.size() && text[q] != '\n' && text[q] != '`') ++q;
    if (q >= text.size() || text[q] != '\n') continue;
    const std::size_t close = text.find("```", q + 1);
    // Any later opening would search for its close even later.
    if (close == std::string::npos) return std::nullopt;
    return Fence{open, close + 3, text.substr(open + 3, q - open - 3), text.substr(q + 1, close - q - 1)};
  }
  return std::nullopt;
}

}  // namespace

ChatView::ChatView(Ui& ui, int copied_ms) : ui_(ui), copied_ms_(copied_ms), view_(ui, w::CHAT) {}

void ChatView::build() {
  ui_.make_scrolled_text(w::CHAT_BOX, w::CHAT, w::CHAT_SCROLL, "bg",
                         {"-font", ui_.font(11), "-width", 1, "-height", 1, "-state", "disabled"});
  ui_.pack(w::CHAT_BOX, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(10), "-pady", ui_.px(10)});
  add_text_keys(ui_, w::CHAT, false);
  apply_theme();
}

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
      {"ask", {"-foreground", ui_.colour("warn"), "-font", ui_.font(11, true)}},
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
  for (const std::string& button : code_btns_) {
    if (!ui_.tk.exists(button)) continue;
    ui_.tk.configure(button, {"-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
                              ui_.colour("input"), "-activeforeground", ui_.colour("text")});
  }
}

void ChatView::append(const std::string& role, const std::string& text, const std::string& ts) {
  std::vector<TextView::Piece> pieces;
  add_message(pieces, role, text, ts);
  view_.write(pieces);
  view_.scroll_to_end();
}

void ChatView::show_history(const std::vector<ChatMessage>& history) {
  clear();
  std::vector<TextView::Piece> pieces;
  for (const ChatMessage& message : history) {
    add_message(pieces, message_role(message), message_content(message), jsonutil::get_string(message, "ts"));
  }
  view_.write(pieces);
  view_.scroll_to_end();
}

void ChatView::add_message(std::vector<TextView::Piece>& out, const std::string& role, const std::string& text,
                           const std::string& ts) {
  std::string label = role_label(role, ui_.lang);
  if (!ts.empty()) label += "[" + ts + "] ";
  out.push_back({label, role});
  std::size_t at = 0;
  while (std::optional<Fence> fence = find_fence(text, at)) {
    if (fence->begin > at) out.push_back({text.substr(at, fence->begin - at), ""});
    std::string lang = text::trim(fence->lang);
    if (lang.empty()) lang = ui_.t("code_title");
    std::string code = fence->code;
    if (!code.empty() && code.back() == '\n') code.pop_back();
    out.push_back({"\u25af " + lang + "\n", "code_title"});
    out.push_back({code + "\n", "code"});
    out.push_back({"", "", make_copy_button(code)});
    at = fence->end;
  }
  if (at < text.size()) out.push_back({text.substr(at), ""});
  out.push_back({"\n\n", ""});
}

std::string ChatView::make_copy_button(const std::string& code) {
  const std::string button = w::CHAT + ".copy" + std::to_string(++code_btn_seq_);
  const std::string command = ui_.tk.command([this, code, button] { copy_code(code, button); });
  ui_.make("button", button,
           {"-text", ui_.t("copy"), "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-font", ui_.font(9),
            // Out of the Tab order: a long chat would hold dozens; keyboard users
            // select and copy the text itself.
            "-takefocus", 0, "-padx", ui_.px(8), "-pady", ui_.px(2), "-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
            ui_.colour("input"), "-activeforeground", ui_.colour("text"), "-command", command});
  code_btns_.push_back(button);
  code_cmds_.push_back(command);
  return button;
}

void ChatView::copy_code(const std::string& code, const std::string& button) {
  ui_.tk.clipboard_set(code);  // an unreachable clipboard is not worth a message
  if (!ui_.tk.exists(button)) return;
  ui_.set_text(button, ui_.t("copied"));
  ui_.later(copied_ms_, [this, button] {
    if (ui_.tk.exists(button)) ui_.set_text(button, ui_.t("copy"));
  });
}

void ChatView::clear() {
  view_.clear();
  for (const std::string& button : code_btns_) {
    if (ui_.tk.exists(button)) ui_.tk.call({"destroy", button});
  }
  for (const std::string& command : code_cmds_) ui_.tk.forget_command(command);
  code_btns_.clear();
  code_cmds_.clear();
}

}  // namespace quindle::desk
