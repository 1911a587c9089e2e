/*
 * Fills the trace column with a running log: turn headings, thinking and output, tool calls with
 * their results and pictures, and document searches. write() turns a batch of events and tool
 * server notes into tagged pieces and passes them to view_ together; apply_theme() gives those
 * tags their colours and fonts. Pictures from a note wait in held_images_ until the next
 * tool_result that was not declined places them below its text. photos_ lists the Tk images made
 * on the way, which clear() has to delete.
 */
#include "desk/tracepane.h"

#include "core/base/text.h"
#include "desk/i18n.h"
#include "desk/platform.h"
#include "desk/textkeys.h"
#include "desk/traceimage.h"

#include <cstdlib>

namespace quindle::desk {
namespace {

// Measured with text::length() and applied only to the copy of a result shown here; an ellipsis
// marks the cut.
constexpr std::size_t TOOL_RESULT_MAX = 4000;

// The pattern with each "%s" replaced by the next argument.
std::string filled(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%s" with no argument left stays as it is: "%s of %s" with only "3" gives "3 of %s".
    // Inserted text is not searched again, so a "%s" inside an argument is harmless.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// "\n<marker> <label>\n", the heading line of a trace entry.
std::string marked(const char* marker, const std::string& label) {
  // The leading newline puts the heading on a line of its own even when streamed text before it
  // did not end in one.
  std::string line = "\n";
  line.append(marker).append(" ").append(label).append("\n");
  return line;
}

}  // namespace

TracePane::TracePane(Ui& ui) : ui_(ui), view_(ui, w::TRACE_TEXT) {}

void TracePane::build() {
  ui_.make("frame", w::TRACE, {"-width", ui_.px(320), "-bd", 0, "-highlightthickness", 0});
  ui_.style(w::TRACE, {{"-bg", "panel"}});
  // Without this the frame would shrink or grow to fit its children and lose the width set above.
  ui_.tk.call({"pack", "propagate", w::TRACE, 0});
  ui_.pack(w::TRACE, {"-side", "left", "-fill", "y"});

  ui_.make("frame", w::TRACE_HEAD, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::TRACE_HEAD, {{"-bg", "panel"}});
  ui_.pack(w::TRACE_HEAD, {"-side", "top", "-fill", "x", "-padx", ui_.px(8), "-pady", ui_.px2(8, 4)});
  ui_.make("label", w::TRACE_TITLE, {"-font", ui_.font(11, true)});
  ui_.style(w::TRACE_TITLE, {{"-bg", "panel"}, {"-fg", "text"}});
  ui_.pack(w::TRACE_TITLE, {"-side", "left"});
  ui_.make_flat_button(w::TRACE_CLEAR, "input", "muted",
                       {"-font", ui_.font(9), "-padx", ui_.px(8), "-command", ui_.tk.command([this] { clear(); })});
  ui_.pack(w::TRACE_CLEAR, {"-side", "right"});

  // The text asks for a single character cell, so its size comes from the packing around it and
  // not from a default width. The disabled state keeps the user from typing into the log.
  ui_.make_scrolled_text(w::TRACE_BOX, w::TRACE_TEXT, w::TRACE_SCROLL, "bg",
                         {"-font", ui_.font(10), "-width", 1, "-height", 1, "-state", "disabled"});
  ui_.pack(w::TRACE_BOX,
           {"-side", "top", "-fill", "both", "-expand", 1, "-padx", ui_.px(8), "-pady", ui_.px2(0, 8)});
  add_text_keys(ui_, w::TRACE_TEXT, false);
  // Comes last because the tags are configured on the text widget, which must exist by then.
  apply_theme();
}

// Can be called again after a change of colours: configuring a tag also restyles the text that
// already carries it.
void TracePane::apply_theme() {
  struct Tag {
    const char* name;
    std::vector<tk::Obj> options;
  };
  const Tag tags[] = {
      {"turn", {"-foreground", ui_.colour("accent"), "-font", ui_.font(10, true)}},
      {"think", {"-foreground", ui_.colour("muted"), "-font", ui_.font(10, false, true)}},
      {"thstart", {"-foreground", ui_.colour("muted"), "-font", ui_.font(10, true)}},
      {"out", {"-foreground", ui_.colour("text")}},
      {"outstart", {"-foreground", ui_.colour("muted"), "-font", ui_.font(10, true)}},
      {"tc", {"-foreground", ui_.colour("tool"), "-font", ui_.font(10, true)}},
      {"tcarg", {"-foreground", ui_.colour("muted"), "-font", ui_.mono(9)}},
      {"tr", {"-foreground", ui_.colour("muted"), "-font", ui_.mono(9)}},
  };
  for (const Tag& tag : tags) {
    // Each tag becomes one command of the form `path tag configure name option value ...`, with
    // the options appended as separate words.
    std::vector<tk::Obj> words{w::TRACE_TEXT, "tag", "configure", tag.name};
    words.insert(words.end(), tag.options.begin(), tag.options.end());
    ui_.tk.call(words);
  }
}

void TracePane::apply_texts() {
  ui_.set_text(w::TRACE_TITLE, ui_.t("trace_title"));
  ui_.set_text(w::TRACE_CLEAR, ui_.t("trace_clear"));
}

void TracePane::new_turn(const std::string& prompt) {
  std::string line = "\n";
  for (int i = 0; i < 14; ++i) line += "\u2500";
  // marked() begins with a newline, so the prompt's heading falls below the rule of 14 dashes.
  line += marked(platform::trace_markers().prompt, prompt);
  view_.write({{line, "turn"}});
  view_.scroll_soon();
}

void TracePane::write(std::vector<TraceItem> items) {
  std::vector<TextView::Piece> pieces;
  for (TraceItem& item : items) {
    if (const Event* event = std::get_if<Event>(&item)) {
      add_event(pieces, *event);
    } else {
      // Anything that is not an Event has to be a ToolServerNote, since std::get throws for
      // another alternative. A new kind of item needs its own branch here.
      add_note(pieces, std::get<ToolServerNote>(item));
    }
  }
  // A batch holding nothing but pictures produces no pieces, as add_note() only stores them, so
  // there is nothing to write or scroll to.
  if (pieces.empty()) return;
  view_.write(pieces);
  view_.scroll_soon();
}

void TracePane::documents(const documents::Lookup& lookup) {
  std::vector<TextView::Piece> pieces;
  if (!lookup.error.empty()) {
    pieces.push_back({"\U0001F4DA " + ui_.t("docs_search_failed") + lookup.collection + ": " + lookup.error + "\n", "tr"});
  } else {
    // The arguments are filled in by position: collection, sources, found, time taken. Each
    // translation has to keep that order.
    pieces.push_back({"\U0001F4DA " + filled(ui_.t("docs_searched"), {lookup.collection,
                                                                        std::to_string(lookup.sources.size()),
                                                                        std::to_string(lookup.found),
                                                                        std::to_string(lookup.took.count())}) +
                          "\n",
                      "tr"});
  }
  // Reported apart from the main outcome, so it can follow a search that did succeed.
  if (!lookup.embeddings_error.empty()) {
    pieces.push_back({"   " + ui_.t("docs_embeddings_down") + lookup.embeddings_error + "\n", "tr"});
  }
  view_.write(pieces);
  view_.scroll_soon();
}

void TracePane::cited(const std::vector<const documents::Source*>& sources) {
  if (sources.empty()) return;
  view_.write({{"\U0001F4DA " + ui_.t("docs_sources") + "\n", "tr"}});
  for (const documents::Source* source : sources) {
    // The number keeps rising and clear() does not reset it, so each citation has its own tag and
    // a new one cannot change where an older link leads.
    const std::string tag = "source" + std::to_string(++source_seq_);
    // Only the label carries the link tag; the number and the line end stay plain and do not react
    // to clicks.
    view_.write({{"   [" + std::to_string(source->number) + "] ", "tr"}, {source->label, tag}, {"\n", "tr"}});
    ui_.tk.call({w::TRACE_TEXT, "tag", "configure", tag, "-foreground", ui_.colour("accent"), "-underline", 1});
    // Copied for the click handler, which may run long after the caller's sources are gone.
    const std::string file = source->hit.file;
    ui_.tk.call({w::TRACE_TEXT, "tag", "bind", tag, "<Button-1>",
                 ui_.tk.command([file] { platform::open_document(file); })});
    // A text tag has no cursor option in Tk, so entering and leaving the link changes the cursor
    // of the whole widget.
    ui_.tk.call({w::TRACE_TEXT, "tag", "bind", tag, "<Enter>",
                 ui_.tk.command([this] { ui_.tk.configure(w::TRACE_TEXT, {"-cursor", "hand2"}); })});
    ui_.tk.call({w::TRACE_TEXT, "tag", "bind", tag, "<Leave>",
                 ui_.tk.command([this] { ui_.tk.configure(w::TRACE_TEXT, {"-cursor", ""}); })});
  }
  view_.scroll_soon();
}

void TracePane::add_note(std::vector<TextView::Piece>& out, ToolServerNote& note) {
  switch (note.kind) {
    case ToolServerNote::Kind::call: {
      const std::string label = ui_.t("mcp_call_label") + ": " + note.server + " \u00b7 " + note.tool;
      out.push_back({marked(platform::trace_markers().tool_call, label), "tc"});
      std::string args = "   ";
      // Every line of the arguments gets the same indent, so "a" and "b" on two lines both start
      // three spaces in.
      for (char c : note.text) {
        args += c;
        if (c == '\n') args += "   ";
      }
      out.push_back({args + "\n", "tcarg"});
      break;
    }
    case ToolServerNote::Kind::progress:
      out.push_back({"   \u23f3 " + ui_.t("mcp_progress") + " " + note.text + "\n", "tr"});
      break;
    case ToolServerNote::Kind::images:
      // The pictures are moved out of the note, which is why add_note() takes it by non-const
      // reference.
      for (auto& image : note.images) held_images_.push_back(std::move(image));
      break;
  }
}

void TracePane::add_images(std::vector<TextView::Piece>& out) {
  for (const TraceImage& image : held_images_) {
    // An empty name has two causes, treated alike below: no data was prepared, or Tk refused the
    // data. Either way the entry becomes a line of text.
    const std::string name = image.tk_data.empty() ? std::string() : photo(image);
    if (name.empty()) {
      std::string size;
      // The dimensions are given only when they are the reason the picture is not shown.
      if (image.too_large) {
        size = ", " + std::to_string(image.width) + " \u00d7 " + std::to_string(image.height) + " px";
      }
      out.push_back({"   [image " + image.mime_type + size + ", " + std::to_string(image.bytes) + " bytes]\n", "tr"});
    } else {
      out.push_back({"   ", "tr"});
      // The fourth field names the Tk image to embed; the text and tag stay empty.
      out.push_back({"", "", "", name});
      out.push_back({"\n", "tr"});
    }
  }
  held_images_.clear();
}

std::string TracePane::photo(const TraceImage& image) {
  const std::string& data = image.tk_data;
  // A fresh number for each attempt, since creating a photo under an existing name would replace
  // the picture already shown under it.
  const std::string name = "quindle_trace_image" + std::to_string(++photo_seq_);
  // Caught: a server's broken image is shown as its placeholder, not a Tk error.
  if (ui_.tk.call({"catch", tk::Obj::list({"image", "create", "photo", name, "-data", data})}).value != "0") {
    return {};
  }
  // If the answer were not a number, atoi would give 0 and the picture would be kept at its own
  // size.
  const int width = std::atoi(ui_.tk.call({"image", "width", name}).value.c_str());
  const int room = ui_.px(280);
  if (width > room) {
    // Tk subsamples by whole steps, so the factor is rounded up: with a width of 700 and room for
    // 280, (700 + 279) / 280 is 3, giving about 234. Rounding down to 2 would leave 350, too wide.
    const int factor = (width + room - 1) / room;
    const std::string small = name + "s";
    ui_.tk.call({"image", "create", "photo", small});
    ui_.tk.call({small, "copy", name, "-subsample", factor, factor});
    // The copy holds its own pixels, so the full-size photo can go at once, and only the small one
    // is recorded for clear().
    ui_.tk.call({"image", "delete", name});
    photos_.push_back(small);
    return small;
  }
  photos_.push_back(name);
  return name;
}

// Thinking and output arrive as a start, any number of text fragments and an end. The fragments
// are added unchanged, so they join into running text, and the end supplies the closing newline.
void TracePane::add_event(std::vector<TextView::Piece>& out, const Event& event) {
  switch (event.kind) {
    case EventKind::think_start:
      out.push_back({marked(platform::trace_markers().thinking, ui_.t("thinking_label")), "thstart"});
      break;
    case EventKind::think:
      out.push_back({event.text, "think"});
      break;
    case EventKind::think_end:
      out.push_back({"\n", "think"});
      break;
    case EventKind::out_start:
      out.push_back({marked(platform::trace_markers().output, ui_.t("output_label")), "outstart"});
      break;
    case EventKind::out:
      out.push_back({event.text, "out"});
      break;
    case EventKind::out_end:
      out.push_back({"\n", "out"});
      break;
    case EventKind::tool_call: {
      // A call without a name still gets a readable heading, and null arguments below are shown as
      // an empty object.
      const std::string name = event.name.empty() ? "?" : event.name;
      const std::string args =
          jsonutil::dump_readable(event.arguments.is_null() ? json::object() : event.arguments);
      out.push_back({marked(platform::trace_markers().tool_call, ui_.t("tool_call_label") + ": " + name), "tc"});
      out.push_back({"   " + args + "\n", "tcarg"});
      break;
    }
    case EventKind::tool_result: {
      if (event.ending == ToolEnding::declined) {
        // What was not run, in the user's words; the refusal is the model's.
        out.push_back({"\u21b3 " + ui_.t("tool_declined") + "`" + tool_subject(event.arguments) + "`\n", "tr"});
        break;
      }
      std::string result = event.text;
      if (text::length(result) > TOOL_RESULT_MAX) result = text::cut(result, TOOL_RESULT_MAX) + " \u2026";
      // The ending is added in brackets only when the call did not finish normally.
      const std::string label = ui_.t("tool_result_label") +
                                (event.ending == ToolEnding::done ? "" : " (" + ui_.t(i18n::tool_ending_key(event.ending)) + ")");
      out.push_back({"\u21b3 " + label + ": " + result + "\n", "tr"});
      // After the result's text, so the pictures held since the notes appear beneath the result.
      add_images(out);
      break;
    }
  }
}

void TracePane::clear() {
  // The text goes first, so no embedded picture still uses a photo when it is deleted. Tk keeps
  // named photos until told otherwise, so skipping the deletion would hold their pixels in memory.
  view_.clear();
  held_images_.clear();
  for (const std::string& name : photos_) ui_.tk.call({"image", "delete", name});
  photos_.clear();
}

void TracePane::toggle() {
  if (shown_) {
    // Forgetting only takes the frame out of the layout: the widgets and their text remain, and
    // entries written meanwhile are there when it returns.
    ui_.tk.call({"pack", "forget", w::TRACE});
  } else {
    // Back between the left panel and the chat column.
    ui_.pack(w::TRACE, {"-side", "left", "-fill", "y", "-after", w::LEFT});
    // The chat column is packed again behind the trace, because pack shares out space in list
    // order and the order must be left panel, trace, chat.
    ui_.pack(w::RIGHT, {"-side", "left", "-fill", "both", "-expand", 1, "-after", w::TRACE});
  }
  shown_ = !shown_;
}

}  // namespace quindle::desk
