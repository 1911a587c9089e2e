// Parser of a streamed chat-completions reply, one body line at a time; no network
// involved. Reasoning and output pieces become events; tool-call fragments are
// assembled; surrogate halves split between chunks and "<think>" tags are handled
// here whichever reader (this one or the plain-chunk fast path) took the line.
#pragma once

#include "core/base/records.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::engine {

struct ToolSlot {
  std::string id;
  std::string name;
  std::string arguments;
  char16_t held_high = 0;  // a high surrogate that ended the last arguments piece
};

struct StreamState {
  std::string full_text;
  std::map<long long, ToolSlot> slots;  // by the index the server gives each call
  long long current_slot = -1;          // where the last fragment went
  bool saw_think = false;
  bool saw_out = false;
  bool think_done = false;
  bool interrupted = false;
  json last_usage;  // null until a usage record arrives
  // The reasoning shown so far (up to MAX_KEPT_REASONING bytes), for servers that want
  // it back on a tool round, and the member it came in ("" for "<think>" tags alone).
  std::string reasoning;
  std::string reasoning_member;

  // Event-stream framing. While an event is pending or typed, every line belongs to
  // handle_stream_line.
  bool saw_data = false;      // a "data:" line has arrived
  std::string event_type;     // "event:" field of the event being read
  std::string pending_data;   // data lines of an event that did not parse one by one

  // Reasoning sent as "<think>…</think>" at the start of the content.
  enum class Tag { undecided, inside, after, none } tag = Tag::undecided;
  std::string tag_buffer;        // content held back while a tag may be forming
  bool tagged_reasoning = false;  // reasoning inside the tags has shown a non-blank character

  // High surrogates that ended the last reasoning or content piece, waiting for
  // the low half at the start of the next one.
  char16_t held_reasoning = 0;
  char16_t held_content = 0;
};

// Longest event a stream may spread over several "data:" lines.
inline constexpr std::size_t MAX_EVENT_BYTES = 16u << 20;
// Reasoning kept from one reply; an endless one is shown but not kept past this.
inline constexpr std::size_t MAX_KEPT_REASONING = 16u << 20;

struct LineResult {
  bool done = false;         // "[DONE]": the normal end
  bool had_choices = false;  // the line was a chunk with a non-empty choices list
  std::string error;         // non-empty: the server sent an error, or a chunk of unexpected shape
  bool not_json = false;     // a whole answer that is not JSON; `error` is its start
};

// Handles one line (without its line end), emitting reasoning and output events. A
// blank line ends an event; pass one at the end of the body too.
LineResult handle_stream_line(std::string_view line, StreamState& state, const EventSink& on_event);
// The same through the general parser alone, skipping the plain-chunk reader
// (which must always agree with it).
LineResult handle_stream_line_general(std::string_view line, StreamState& state, const EventSink& on_event);
// Handles a whole JSON completion, for servers that answer a stream request with one.
LineResult handle_completion(std::string_view body, StreamState& state, const EventSink& on_event);
// Where every reasoning and content piece goes, whichever parser read it: events,
// surrogate halves held over, "<think>" tags in the content. `member` names the
// reasoning's member in the chunk.
void on_reasoning_piece(StreamState& state, std::string_view text, const EventSink& on_event,
                        std::string_view member);
void on_content_piece(StreamState& state, std::string_view text, const EventSink& on_event);
// Closes the open reasoning and output sections when reading stops.
void close_sections(StreamState& state, const EventSink& on_event);
// Tool calls from the slots, in ascending order of index; calls without an id get
// "call_<position>".
std::vector<ToolCall> assemble_tool_calls(const StreamState& state);


// How much of a server's error text a reply quotes.
inline constexpr std::size_t ERROR_DETAIL_LENGTH = 300;
// Flattens an HTML page (or any text) to one trimmed line.
std::string strip_html(std::string_view text);

// Helpers the whole-answer reader shares with the stream parser.
// Emits one event; a reused event per thread keeps streamed pieces cheap.
void emit_event(const EventSink& sink, EventKind kind, std::string_view text = {});
// A text member: missing and null read as "", any other type is a fault named in `error`.
bool text_member(const json& object, const char* key, std::string& out, std::string& error);
// An object member: missing and null read as the empty object; nullptr for any other type.
const json* object_member(const json& object, const char* key, std::string& error);
// The text without its leading ASCII white space.
std::string_view trim_ascii_start(std::string_view s);
// Tool-call arguments from their JSON text; anything but an object is no arguments.
json parse_arguments(const std::string& text);

}  // namespace quindle::engine
