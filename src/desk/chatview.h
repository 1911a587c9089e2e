// The chat view: the conversation of the current task. Replies are drawn as rendered
// Markdown (code blocks with their Copy buttons) and fill in while they stream; links
// open in the browser when they are web or mail addresses, by a click or, for the
// keyboard, by Tab to the link and Return.
#pragma once

#include "core/base/markdown.h"
#include "core/base/attachment.h"
#include "core/base/records.h"
#include "desk/rendered.h"
#include "desk/textview.h"
#include "desk/ui.h"

#include <functional>
#include <string>
#include <vector>

namespace quindle::desk {

class ChatView {
 public:
  ChatView(Ui& ui, int copied_ms, std::function<bool(const std::string&)> open_url);
  // Builds the view inside w::RIGHT.
  void build();
  // Colours of the text styles and Copy buttons from the palette in force.
  void apply_theme();

  // A user message's attachments are shown as a line each under its text.
  void append(const std::string& role, const std::string& text, const std::string& ts = "",
              const std::vector<Attachment>& attachments = {});
  // Replaces the view's content with a task's history, in one pass.
  void show_history(const std::vector<ChatMessage>& history);
  void clear();

  // Events of the running turn of the task shown, in the order they came: each round
  // of output fills a reply that is drawn again only from its last unfinished block.
  void stream(const std::vector<Event>& events);
  // The turn's reply: what streamed is kept and gets its time stamp when it is the
  // reply; otherwise (another round came last, the reply was stopped) the reply is
  // drawn in its place.
  void finish_reply(const std::string& text, const std::string& ts);

  // Whether the text before what is shown is still filling in.
  bool filling() const { return view_.filling(); }

  const std::vector<std::string>& code_buttons() const { return code_btns_; }
  // The address of the link at a text index, or "" (for tests).
  std::string link_at(const std::string& index) { return rendered_.link_at(index); }

 private:
  void start_stream();
  void draw_stream();
  // Draws the next slice of the blocks that became final, then the tail once all are
  // drawn; a burst of text is drawn over several turns of the event loop.
  void draw_some();
  void drop_stream();
  void on_link_motion();
  void on_link_leave();
  void on_link_click();
  void show_link_tip(const std::string& address);
  // Opens an address the browser may take; others are never opened.
  void open_link(const std::string& address);
  // Tab (forward) and Shift+Tab step through the links on screen, then on out of the view.
  void step_link(bool forward);
  void open_focused_link();
  void drop_link_focus();
  void add_message(std::vector<TextView::Part>& parts, const std::string& role, const std::string& text,
                   const std::string& ts, const std::vector<Attachment>& attachments = {});
  // A message drawn as written, its fenced code blocks set apart with their Copy buttons.
  void add_plain(std::vector<TextView::Piece>& out, const std::string& text);
  // The script that makes a code block's Copy button when its line is first shown
  // (a long reply holds many; most are never scrolled to).
  std::string make_copy_button(const std::string& code);
  void create_copy_button(std::size_t number);
  void copy_code(const std::string& code, const std::string& button);

  Ui& ui_;
  int copied_ms_;
  std::function<bool(const std::string&)> open_url_;
  TextView view_;
  RenderedText rendered_;
  std::string link_tip_;
  std::string normal_cursor_;
  // The reply streaming into the view: marks md_msg (its label), md_label_end (where
  // its time stamp goes) and md_tail (its unfinished part, drawn again each time).
  bool streaming_ = false;
  bool stream_first_ = true;
  markdown::Stream stream_;
  std::vector<markdown::Block> undrawn_;  // final blocks not drawn yet, in order
  std::size_t undrawn_at_ = 0;
  bool step_due_ = false;
  bool finishing_ = false;  // the reply is complete; its time stamp comes after the last slice
  std::string finish_ts_;
  int stream_seq_ = 0;      // a later slice of an earlier stream draws nothing
  std::vector<std::string> code_btns_;   // made or still to be made
  std::vector<std::string> code_texts_;  // their code, by number
  std::vector<std::string> code_cmds_;
  std::string button_maker_;  // the command the scripts call
  int code_btn_seq_ = 0;
};

}  // namespace quindle::desk
