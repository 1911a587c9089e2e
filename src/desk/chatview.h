// The chat view: the conversation of the current task. Replies are drawn as rendered
// Markdown (code blocks with their Copy buttons) and fill in while they stream; links
// open in the browser when they are web or mail addresses, by a click or, for the
// keyboard, by Tab to the link and Return.
#pragma once

#include "core/base/markdown.h"
#include "core/base/attachment.h"
#include "core/base/records.h"
#include "core/state/tree.h"
#include "desk/rendered.h"
#include "desk/textview.h"
#include "desk/thumbnails.h"
#include "desk/ui.h"

#include <functional>
#include <string>
#include <vector>

namespace quindle::desk {

// What the view knows of a message of the task shown: its id (for its actions) and its
// place among the answers or edits beside it ("2/3"); an empty id has neither.
struct MessageMark {
  std::string id;
  std::size_t place = 1;
  std::size_t count = 1;
};
MessageMark message_mark(const tree::Tree& tree, const std::string& id);

class ChatView {
 public:
  // `open_attachment` shows a sent message's attachment, named by its stored file
  // (Attachment::file_name), in the system's viewer.
  ChatView(Ui& ui, int copied_ms, std::function<bool(const std::string&)> open_url, Thumbnails& thumbnails,
           std::function<void(const std::string&)> open_attachment);
  // Builds the view inside w::RIGHT.
  void build();
  // Colours of the text styles and Copy buttons from the palette in force.
  void apply_theme();
  // The labels already shown (roles, Copy buttons) in the language in force.
  void apply_texts();

  // What a message's time stamp shows, `ts` being the full stamp and `today` its date.
  static std::string short_stamp(const std::string& ts, const std::string& today);

  // `message`: the message as stored, for what it holds beside its text (tool calls,
  // attachments, notes); it is read at once.
  void append(const std::string& role, const std::string& text, const std::string& ts = "",
              const MessageMark& mark = {}, const ChatMessage* message = nullptr);
  // Replaces the view's content with the path of a task's tree to its active leaf, in one
  // pass; a quiet line before the path's message `first_sent` says that the ones before it
  // are not sent to the model.
  void show_history(const tree::Tree& tree, std::size_t first_sent = 0);
  void clear();

  // Events of the running turn of the task shown, in the order they came: each round
  // of output fills a reply that is drawn again only from its last unfinished block.
  void stream(const std::vector<Event>& events);
  // The turn's reply: what streamed is kept and gets its time stamp when it is the
  // reply; otherwise (another round came last, the reply was stopped) the reply is
  // drawn in its place.
  void finish_reply(const std::string& text, const std::string& ts, const MessageMark& mark = {});

  // The id of the message that holds a text index ("" before the first, or none).
  std::string message_at(const std::string& index);
  // The text index where the message's label starts, or "".
  std::string message_start(const std::string& id);
  // Scrolls to the message once the text before the end is drawn, and puts the
  // insertion point there (where the keyboard's menu key acts).
  void show_message(const std::string& id);
  // A click on a message's "‹" (-1) or "›" (+1).
  std::function<void(const std::string& id, int step)> on_switch;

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
  // Draws the unfinished part: a code block being written is extended; a long
  // unfinished block is drawn again only each time it has grown by a quarter, and
  // shows as written in between.
  void draw_tail();
  // Draws the slice; the code block the tail extended is completed in place.
  void draw_slice(std::vector<markdown::Block>& slice);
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
  // The margins that keep lines to a readable length in the view's width.
  void fit_measure();
  // A message's label and its time stamp, shortened (the full one shows on hover).
  // The label of a message: who wrote it, when, and its switcher among siblings.
  // Labels and untitled code blocks again in the language in force.
  void relabel();
  void add_label(std::vector<TextView::Piece>& out, const std::string& role, const std::string& ts,
                 const MessageMark& mark);
  // The tags of a time stamp; each names its full stamp.
  std::string stamp_tags(const std::string& ts);
  // The full time stamp at a text index, or "".
  std::string stamp_at(const std::string& index);
  // `message`: the stored message, whose tool calls are drawn inside a reply and
  // whose failure mark styles it as one.
  void add_message(std::vector<TextView::Part>& parts, const std::string& role, const std::string& text,
                   const std::string& ts, const MessageMark& mark, const ChatMessage* message = nullptr);
  // One collapsed line per tool call of a reply, its arguments and result under it.
  void add_tool_lines(std::vector<TextView::Piece>& out, const json& tools);
  // Opens or closes the details of the tool call whose line holds `index`.
  void toggle_tool(const std::string& index);
  void switch_at_current(int step);
  // A message drawn as written, its fenced code blocks set apart with their Copy buttons.
  void add_plain(std::vector<TextView::Piece>& out, const std::string& text);
  // A prompt's attachments under its text: a thumbnail for a picture, a line each;
  // a click on either opens the stored file.
  void add_attachments(std::vector<TextView::Piece>& out, const std::vector<Attachment>& attachments);
  void open_attachment_at(const std::string& index);
  // The script that makes a code block's Copy button when its line is first shown
  // (a long reply holds many; most are never scrolled to).
  std::string make_copy_button(const std::string& code);
  void create_copy_button(std::size_t number);
  void copy_code(const std::string& code, const std::string& button);

  Ui& ui_;
  int copied_ms_;
  std::function<bool(const std::string&)> open_url_;
  Thumbnails& thumbnails_;
  std::function<void(const std::string&)> open_attachment_;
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
  std::size_t code_drawn_ = std::string::npos;  // bytes of the open code block drawn
  bool code_first_ = false;  // the open code block began the reply
  std::size_t tail_rendered_ = 0;  // size of the unfinished part when last drawn rendered
  std::size_t tail_written_ = std::string::npos;  // the reply's text up to here is drawn
  bool step_due_ = false;
  bool finishing_ = false;  // the reply is complete; its time stamp comes after the last slice
  std::string finish_ts_;
  MessageMark finish_mark_;
  int show_seq_ = 0;  // a later show_message replaces one still waiting
  int stream_seq_ = 0;      // a later slice of an earlier stream draws nothing
  std::vector<std::string> code_btns_;   // made or still to be made
  std::vector<std::string> code_texts_;  // their code, by number
  std::vector<std::string> code_cmds_;
  std::string button_maker_;  // the command the scripts call
  int code_btn_seq_ = 0;
  std::vector<std::string> stamps_;  // full time stamps, by the number in their tag
  std::string drawn_lang_;  // the language of the labels in the view
};

}  // namespace quindle::desk
