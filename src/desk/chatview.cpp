#include "desk/chatview.h"

#include "core/base/text.h"
#include "desk/draw_budget.h"
#include "desk/i18n.h"
#include "desk/textkeys.h"

#include <cstdlib>
#include <optional>

namespace quindle::desk {
namespace {

std::string role_label(const std::string& role, const std::string& lang) {
  const std::string label = i18n::t(lang, "role_" + role);
  return label.starts_with("role_") ? role + ": " : label;
}

bool opens_in_browser(const std::string& address) {
  const std::string lowered = text::to_lower(address);
  return lowered.starts_with("http://") || lowered.starts_with("https://") || lowered.starts_with("mailto:");
}

}  // namespace

ChatView::ChatView(Ui& ui, int copied_ms, std::function<bool(const std::string&)> open_url)
    : ui_(ui),
      copied_ms_(copied_ms),
      open_url_(std::move(open_url)),
      view_(ui, w::CHAT),
      rendered_(ui, w::CHAT, [this](const std::string& code) { return make_copy_button(code); }),
      link_tip_(w::CHAT_BOX + ".linktip") {}

void ChatView::build() {
  ui_.make_scrolled_text(w::CHAT_BOX, w::CHAT, w::CHAT_SCROLL, "bg",
                         {"-font", ui_.font(11), "-width", 1, "-height", 1, "-state", "disabled"});
  ui_.pack(w::CHAT_BOX, {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(10), "-pady", ui_.px(10)});
  add_text_keys(ui_, w::CHAT, false);
  // A link shows its address at the view's foot while the mouse is on it.
  ui_.make("label", link_tip_, {"-font", ui_.font(9), "-anchor", "w", "-padx", ui_.px(6), "-pady", ui_.px(2)});
  ui_.style(link_tip_, {{"-bg", "panel"}, {"-fg", "muted"}});
  normal_cursor_ = ui_.tk.cget(w::CHAT, "-cursor");
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<Motion>", ui_.tk.command([this] { on_link_motion(); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<Leave>", ui_.tk.command([this] { on_link_leave(); })});
  ui_.tk.call({w::CHAT, "tag", "bind", "md_link", "<ButtonRelease-1>", ui_.tk.command([this] { on_link_click(); })});
  // Without a mouse: Tab goes from link to link on screen and Return opens one.
  ui_.bind_key(w::CHAT, "<Tab>", [this] { step_link(true); });
  ui_.bind_key(w::CHAT, "<Shift-Tab>", [this] { step_link(false); });
  ui_.bind_key(w::CHAT, "<<PrevWindow>>", [this] { step_link(false); });
  ui_.bind_key(w::CHAT, "<Return>", [this] { open_focused_link(); });
  ui_.bind_key(w::CHAT, "<KP_Enter>", [this] { open_focused_link(); });
  ui_.bind(w::CHAT, "<FocusOut>", [this] { drop_link_focus(); });
  apply_theme();
}

void ChatView::on_link_motion() {
  const std::string address = rendered_.link_at("current");
  if (address.empty()) {
    on_link_leave();
    return;
  }
  ui_.tk.configure(w::CHAT, {"-cursor", "hand2"});
  show_link_tip(address);
}

void ChatView::show_link_tip(const std::string& address) {
  ui_.tk.configure(link_tip_, {"-text", address});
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

void ChatView::step_link(bool forward) {
  // Only the links on screen are stops, so a long chat never holds Tab for long.
  const int width = std::atoi(ui_.tk.call({"winfo", "width", w::CHAT}).value.c_str());
  const int height = std::atoi(ui_.tk.call({"winfo", "height", w::CHAT}).value.c_str());
  const std::string bottom = "@" + std::to_string(width) + "," + std::to_string(height) + " lineend";
  std::vector<std::string> starts;
  const std::vector<std::string> dump = ui_.tk.call_list({w::CHAT, "dump", "-tag", "@0,0", bottom});
  for (std::size_t i = 0; i + 2 < dump.size(); i += 3) {
    if (dump[i] == "tagon" && dump[i + 1].starts_with("md_href")) starts.push_back(dump[i + 2]);
  }
  const std::vector<std::string> focused = ui_.tk.call_list({w::CHAT, "tag", "ranges", "md_focus"});
  auto before = [this](const std::string& a, const std::string& b) {
    return ui_.tk.call({w::CHAT, "compare", a, "<", b}).value == "1";
  };
  std::string next;
  if (forward) {
    for (const std::string& start : starts) {
      if (focused.empty() || before(focused[0], start)) {
        next = start;
        break;
      }
    }
  } else if (!focused.empty()) {
    for (const std::string& start : starts) {
      if (before(start, focused[0])) next = start;
    }
  }
  drop_link_focus();
  if (next.empty()) {
    // Past the last link, or back from the view itself: on to the next widget.
    if (forward || focused.empty()) move_focus(ui_, w::CHAT, forward);
    return;
  }
  for (const std::string& tag : ui_.tk.call_list({w::CHAT, "tag", "names", next})) {
    if (!tag.starts_with("md_href")) continue;
    const std::vector<std::string> range = ui_.tk.call_list({w::CHAT, "tag", "nextrange", tag, next});
    if (range.size() == 2) ui_.tk.call({w::CHAT, "tag", "add", "md_focus", range[0], range[1]});
  }
  ui_.tk.call({w::CHAT, "see", next});
  show_link_tip(rendered_.link_at(next));
}

void ChatView::open_focused_link() {
  const std::vector<std::string> focused = ui_.tk.call_list({w::CHAT, "tag", "ranges", "md_focus"});
  if (!focused.empty()) open_link(rendered_.link_at(focused[0]));
}

void ChatView::drop_link_focus() {
  if (ui_.tk.call({w::CHAT, "tag", "ranges", "md_focus"}).value.empty()) return;
  ui_.tk.call({w::CHAT, "tag", "remove", "md_focus", "1.0", "end"});
  on_link_leave();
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
  rendered_.apply_theme();
  // The link Tab came to stands out as the menus' active entry does, above every style.
  ui_.tk.call({w::CHAT, "tag", "configure", "md_focus", "-background", ui_.colour("accent"), "-foreground", "#ffffff"});
  ui_.tk.call({w::CHAT, "tag", "raise", "md_focus"});
  for (const std::string& button : code_btns_) {
    if (!ui_.tk.exists(button)) continue;
    ui_.tk.configure(button, {"-bg", ui_.colour("input"), "-fg", ui_.colour("text"), "-activebackground",
                              ui_.colour("input"), "-activeforeground", ui_.colour("text")});
  }
}

void ChatView::append(const std::string& role, const std::string& text, const std::string& ts,
                      const std::vector<Attachment>& attachments) {
  // A reply still being drawn in slices is completed first; a message between
  // rounds (a question and its answer) ends the round that streamed.
  while (finishing_ && step_due_) draw_some();
  drop_stream();
  std::vector<TextView::Part> parts;
  add_message(parts, role, text, ts, attachments);
  view_.write_parts(std::move(parts));
  view_.scroll_to_end();
}

void ChatView::show_history(const std::vector<ChatMessage>& history) {
  clear();
  std::vector<TextView::Part> parts;
  for (const ChatMessage& message : history) {
    add_message(parts, message_role(message), message_content(message), jsonutil::get_string(message, "ts"),
                message_attachments(message));
  }
  view_.write_parts(std::move(parts));
  view_.scroll_to_end();
}

void ChatView::add_message(std::vector<TextView::Part>& parts, const std::string& role, const std::string& text,
                           const std::string& ts, const std::vector<Attachment>& attachments) {
  std::string label = role_label(role, ui_.lang);
  if (!ts.empty()) label += "[" + ts + "] ";
  if (role != "assistant") {
    std::string shown = text;
    for (const Attachment& a : attachments) shown += (shown.empty() ? "⎘ " : "\n⎘ ") + describe(a, ui_.lang);
    parts.push_back([this, label, role, shown](std::vector<TextView::Piece>& out) {
      out.push_back({label, role});
      add_plain(out, shown);
    });
    return;
  }
  if (text.size() <= draw_budget::SLICE_BYTES) {
    parts.push_back([this, label, text](std::vector<TextView::Piece>& out) {
      out.push_back({label, "assistant"});
      bool first = true;
      rendered_.render(out, markdown::parse(text), first);
      out.push_back({"\n\n", ""});
    });
    return;
  }
  // A long reply is parsed now and drawn a few blocks at a time, its end first.
  auto blocks = std::make_shared<const std::vector<markdown::Block>>(markdown::parse(text));
  std::size_t begin = 0;
  do {
    std::size_t end = begin;
    for (std::size_t bytes = 0; end < blocks->size() && (end == begin || bytes < draw_budget::SLICE_BYTES); ++end) {
      bytes += markdown::shown_bytes((*blocks)[end]);
    }
    parts.push_back([this, label, blocks, begin, end](std::vector<TextView::Piece>& out) {
      bool first = begin == 0;
      if (first) out.push_back({label, "assistant"});
      rendered_.render(out, std::span(*blocks).subspan(begin, end - begin), first);
      if (end == blocks->size()) out.push_back({"\n\n", ""});
    });
    begin = end;
  } while (begin < blocks->size());
}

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

void ChatView::start_stream() {
  drop_stream();
  ui_.tk.call({w::CHAT, "mark", "set", "md_msg", "end-1c"});
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_msg", "left"});
  view_.write({{role_label("assistant", ui_.lang), "assistant"}});
  ui_.tk.call({w::CHAT, "mark", "set", "md_label_end", "end-1c"});
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_label_end", "left"});
  ui_.tk.call({w::CHAT, "mark", "set", "md_tail", "end-1c"});
  ui_.tk.call({w::CHAT, "mark", "gravity", "md_tail", "left"});
  stream_ = markdown::Stream();
  stream_first_ = true;
  streaming_ = true;
}

void ChatView::drop_stream() {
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
  if (!step_due_) draw_some();
}

void ChatView::draw_some() {
  step_due_ = false;
  view_.erase_from("md_tail");
  std::vector<markdown::Block> slice;
  std::size_t bytes = 0;
  while (undrawn_at_ < undrawn_.size() && (slice.empty() || bytes < draw_budget::SLICE_BYTES)) {
    markdown::Block& block = undrawn_[undrawn_at_++];
    bytes += markdown::shown_bytes(block);
    slice.push_back(std::move(block));
  }
  if (undrawn_at_ == undrawn_.size()) {
    undrawn_.clear();
    undrawn_at_ = 0;
  }
  std::vector<TextView::Piece> pieces;
  rendered_.render(pieces, slice, stream_first_);
  view_.write(pieces);
  ui_.tk.call({w::CHAT, "mark", "set", "md_tail", "end-1c"});
  if (!undrawn_.empty()) {
    step_due_ = true;
    ui_.later(0, [this, seq = stream_seq_] {
      if (seq == stream_seq_ && step_due_) draw_some();
    });
    view_.scroll_soon();
    return;
  }
  if (finishing_) {
    view_.write({{"\n\n", ""}});
    if (!finish_ts_.empty()) view_.insert_at("md_label_end", "[" + finish_ts_ + "] ", "assistant");
    finishing_ = false;
    streaming_ = false;
    view_.scroll_to_end();
    return;
  }
  pieces.clear();
  bool first = stream_first_;
  rendered_.render(pieces, stream_.tail(), first, /*growing=*/true);
  view_.write(pieces);
  view_.scroll_soon();
}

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

void ChatView::finish_reply(const std::string& text, const std::string& ts) {
  // The stored reply may have lost the white space around what streamed.
  if (!streaming_ || finishing_ || text::trim_view(stream_.text()) != text::trim_view(text)) {
    append("assistant", text, ts);
    return;
  }
  stream_.finish();
  finishing_ = true;
  finish_ts_ = ts;
  draw_stream();
}

std::string ChatView::make_copy_button(const std::string& code) {
  if (button_maker_.empty()) {
    button_maker_ = ui_.tk.command(tk::Interp::Fn([this](const std::vector<std::string>& args) {
      if (!args.empty()) create_copy_button(std::strtoul(args[0].c_str(), nullptr, 10));
    }));
  }
  code_btns_.push_back(w::CHAT + ".copy" + std::to_string(++code_btn_seq_));
  code_texts_.push_back(code);
  const std::size_t number = code_btns_.size() - 1;
  // The script's result names the window to Tk.
  return button_maker_ + " " + std::to_string(number) + "; lindex " + code_btns_.back();
}

void ChatView::create_copy_button(std::size_t number) {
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
  code_cmds_.push_back(command);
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
  drop_stream();
  streaming_ = false;
  rendered_.reset();
  for (const std::string& button : code_btns_) {
    if (ui_.tk.exists(button)) ui_.tk.call({"destroy", button});
  }
  for (const std::string& command : code_cmds_) ui_.tk.forget_command(command);
  code_btns_.clear();
  code_texts_.clear();
  code_cmds_.clear();
}

}  // namespace quindle::desk
