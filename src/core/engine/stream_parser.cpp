#include "core/engine/stream_parser.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/engine/chunk_scan.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <utility>

namespace quindle::engine {

namespace {

// Replaces every match of `pattern` in `text` with one space.
void replace_all(icu::UnicodeString& text, const char* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), flags, status);
  if (U_FAILURE(status)) return;
  matcher.reset(text);
  icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(u" "), status);
  if (U_SUCCESS(status)) text = replaced;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::size_t kKeptCapacity = 64 * 1024;

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

}  // namespace

std::string_view trim_ascii_start(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string strip_html(std::string_view input) {
  const std::string clean = text::sanitize_utf8(input);
  if (clean.empty()) return "";
  if (clean.find('<') == std::string::npos) return text::trim(clean);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(clean);
  replace_all(u, "<style.*?</style>", UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL);
  replace_all(u, "<script.*?</script>", UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL);
  replace_all(u, "<[^>]+>", 0);
  replace_all(u, "&nbsp;", UREGEX_LITERAL);
  replace_all(u, "[\\p{White_Space}]+", 0);
  std::string out;
  u.toUTF8String(out);
  return text::trim(out);
}

void emit_event(const EventSink& sink, EventKind kind, std::string_view text) {
  if (!sink) return;
  // One event per thread, reused: a fresh one per streamed piece costs allocations.
  thread_local Event event;
  event.kind = kind;
  event.text.assign(text);
  sink(event);
  release_if_large(event.text);
}

// A text member: missing and null read as "", any other non-text type is a fault.
bool text_member(const json& object, const char* key, std::string& out, std::string& error) {
  out.clear();
  const json* m = jsonutil::get_member(object, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) {
    error = std::string("unexpected chunk: \"") + key + "\" is not a text";
    return false;
  }
  out = m->get<std::string>();
  return true;
}

// An object member: missing and null read as the empty object.
const json* object_member(const json& object, const char* key, std::string& error) {
  static const json empty = json::object();
  const json* m = jsonutil::get_member(object, key);
  if (!m || m->is_null()) return &empty;
  if (!m->is_object()) {
    error = std::string("unexpected chunk: \"") + key + "\" is not an object";
    return nullptr;
  }
  return m;
}

json parse_arguments(const std::string& text) {
  if (text.empty()) return json::object();
  auto parsed = jsonutil::parse(text);
  // The tool dispatch reads arguments by member name, so anything else is no arguments.
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

namespace {


// Trims like text::trim, without its full scans for the common case of ASCII ends:
// lines can be megabytes long and arrive by the hundred thousand.
std::string trimmed_payload(std::string_view raw) {
  while (!raw.empty() && ascii_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && ascii_space(raw.back())) raw.remove_suffix(1);
  if (!raw.empty() && (static_cast<unsigned char>(raw.front()) >= 0x80 || static_cast<unsigned char>(raw.back()) >= 0x80)) {
    return text::trim(raw);
  }
  return text::is_valid_utf8(raw) ? std::string(raw) : text::sanitize_utf8(raw);
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
// Content held back while it may still become "<think>" (leading blanks included).
constexpr std::size_t kMaxTagLead = 256;

// The JSON reader refuses a text with a lone UTF-16 surrogate escape, yet servers
// send them when they cut a reply between the two halves of a pair. Such an escape
// is rewritten to a stand-in character, U+10F800 plus the surrogate's offset, which
// parses; resolve_surrogates() turns stand-ins back into joined pairs or U+FFFD.
constexpr char32_t kStandInBase = 0x10F800;

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool may_hold_surrogate_escape(std::string_view s) {
  for (auto at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 2)) {
    if (at + 3 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The text with every lone surrogate escape replaced by its stand-in; nullopt when
// there is none.
std::optional<std::string> mark_lone_surrogates(std::string_view s) {
  if (!may_hold_surrogate_escape(s)) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    if (i + 1 >= s.size() || s[i + 1] != 'u') {
      ++i;  // a one-letter escape
      continue;
    }
    const int unit = hex4(s, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      continue;
    }
    if (unit <= 0xDBFF && s.substr(i + 6, 2) == "\\u") {
      if (const int low = hex4(s, i + 8); low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    const char32_t cp = kStandInBase + static_cast<char32_t>(unit - 0xD800) - 0x10000;
    char escape[13];
    std::snprintf(escape, sizeof escape, "\\u%04X\\u%04X", static_cast<unsigned>(0xD800 + (cp >> 10)),
                  static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
    out.append(s, copied, i - copied);
    out += escape;
    copied = i + 6;
    i += 5;
  }
  if (out.empty()) return std::nullopt;
  out.append(s, copied);
  return out;
}

// The surrogate a stand-in at `at` stands for, or -1.
int stand_in_at(std::string_view s, std::size_t at) {
  if (at + 4 > s.size() || s[at] != '\xF4' || s[at + 1] != '\x8F') return -1;
  const auto b2 = static_cast<unsigned char>(s[at + 2]);
  const auto b3 = static_cast<unsigned char>(s[at + 3]);
  if ((b2 & 0xE0) != 0xA0 || (b3 & 0xC0) != 0x80) return -1;
  return 0xD800 + (((b2 & 0x1F) << 6) | (b3 & 0x3F));
}

void append_pair(std::string& out, int high, int low) {
  out += text::to_utf8(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
}

// Turns stand-ins back: a `held` high half joins a low half at the start, a high
// half at the very end goes to `trailing` (when given), every other one is U+FFFD.
std::string resolve_surrogates(std::string_view s, char16_t& held, char16_t* trailing) {
  std::string out;
  std::size_t i = 0;
  if (trailing) *trailing = 0;
  if (held) {
    if (const int low = stand_in_at(s, 0); low >= 0xDC00) {
      append_pair(out, held, low);
      i = 4;
    } else {
      out += kReplacement;
    }
    held = 0;
  }
  while (i < s.size()) {
    const std::size_t at = s.find('\xF4', i);
    if (at == std::string_view::npos) {
      out.append(s, i);
      break;
    }
    out.append(s, i, at - i);
    const int unit = stand_in_at(s, at);
    if (unit < 0) {
      out += s[at];
      i = at + 1;
      continue;
    }
    i = at + 4;
    if (unit <= 0xDBFF) {
      if (const int low = stand_in_at(s, i); low >= 0xDC00) {
        append_pair(out, unit, low);
        i += 4;
        continue;
      }
      if (i == s.size() && trailing) {
        *trailing = static_cast<char16_t>(unit);
        break;
      }
    }
    out += kReplacement;
  }
  return out;
}

// A text taken from a chunk, with stand-ins (if the chunk had any) made plain.
std::string plain(std::string text, bool marked) {
  if (!marked) return text;
  char16_t none = 0;
  return resolve_surrogates(text, none, nullptr);
}

std::optional<json> parse_chunk(std::string_view payload, bool& marked) {
  if (auto rewritten = mark_lone_surrogates(payload)) {
    marked = true;
    return jsonutil::parse(*rewritten);
  }
  marked = false;
  return jsonutil::parse(payload);
}


// What a server says in an error object: its message, else the object as text.
std::string server_error_text(const json& error, bool marked) {
  if (error.is_string() && !error.get_ref<const std::string&>().empty()) return plain(error.get<std::string>(), marked);
  if (const json* message = jsonutil::get_member(error, "message"); message && message->is_string() &&
                                                                    !message->get_ref<const std::string&>().empty()) {
    return plain(message->get<std::string>(), marked);
  }
  return plain(jsonutil::dump_readable(error), marked);
}

// The error a chunk carries: an "error" member, an object of type "error", or any
// payload of an "error" event. "" when it is an ordinary chunk.
std::string chunk_error(const json& chunk, const StreamState& st, bool marked) {
  const json* error = jsonutil::get_member(chunk, "error");
  if (error && !error->is_null()) return server_error_text(*error, marked);
  if (jsonutil::get_string(chunk, "object") == "error" || st.event_type == "error") {
    return server_error_text(chunk, marked);
  }
  return "";
}

void emit_reasoning(StreamState& st, const std::string& text, const EventSink& sink) {
  if (text.empty()) return;
  if (st.reasoning.size() + text.size() <= MAX_KEPT_REASONING) st.reasoning += text;
  if (!st.saw_think) {
    emit_event(sink, EventKind::think_start);
    st.saw_think = true;
  }
  emit_event(sink, EventKind::think, text);
}

void emit_output(StreamState& st, const std::string& text, const EventSink& sink) {
  if (text.empty()) return;
  if (!st.saw_out) {
    if (st.held_reasoning) {
      st.held_reasoning = 0;  // its low half can no longer come before the output
      emit_reasoning(st, std::string(kReplacement), sink);
    }
    if (st.saw_think && !st.think_done) {
      emit_event(sink, EventKind::think_end);
      st.think_done = true;
    }
    emit_event(sink, EventKind::out_start);
    st.saw_out = true;
  }
  emit_event(sink, EventKind::out, text);
  st.full_text += text;
}

// Reasoning from inside the tags; the blank lines models put after "<think>" are dropped.
void emit_tagged_reasoning(StreamState& st, std::string_view text, const EventSink& sink) {
  if (!st.tagged_reasoning) {
    text = trim_ascii_start(text);
    if (text.empty()) return;
    st.tagged_reasoning = true;
  }
  emit_reasoning(st, std::string(text), sink);
}

// Length of the longest end of `s` that could be the start of `tag`.
std::size_t partial_tag_at_end(std::string_view s, std::string_view tag) {
  for (std::size_t n = std::min(s.size(), tag.size() - 1); n > 0; --n) {
    if (tag.starts_with(s.substr(s.size() - n))) return n;
  }
  return 0;
}

// Routes content to reasoning while it sits inside "<think>…</think>" at the start.
void split_think_tags(StreamState& st, std::string piece, const EventSink& sink) {
  using Tag = StreamState::Tag;
  if (st.tag == Tag::none) return emit_output(st, piece, sink);
  if (st.tag == Tag::undecided) {
    st.tag_buffer += piece;
    const std::string_view lead = trim_ascii_start(st.tag_buffer);
    if (lead.starts_with(kOpenTag)) {
      piece = std::string(lead.substr(kOpenTag.size()));
      st.tag_buffer.clear();
      st.tag = Tag::inside;
    } else if (kOpenTag.starts_with(lead) && st.tag_buffer.size() < kMaxTagLead) {
      return;
    } else {
      st.tag = Tag::none;
      const std::string held = std::move(st.tag_buffer);
      st.tag_buffer.clear();
      return emit_output(st, held, sink);
    }
  }
  if (st.tag == Tag::inside) {
    st.tag_buffer += piece;
    const std::size_t end = st.tag_buffer.find(kCloseTag);
    if (end == std::string::npos) {
      const std::size_t keep = partial_tag_at_end(st.tag_buffer, kCloseTag);
      emit_tagged_reasoning(st, std::string_view(st.tag_buffer).substr(0, st.tag_buffer.size() - keep), sink);
      st.tag_buffer.erase(0, st.tag_buffer.size() - keep);
      return;
    }
    emit_tagged_reasoning(st, std::string_view(st.tag_buffer).substr(0, end), sink);
    piece = st.tag_buffer.substr(end + kCloseTag.size());
    st.tag_buffer.clear();
    st.tag = Tag::after;
  }
  // The blank lines between the closing tag and the answer belong to neither.
  const std::string_view answer = trim_ascii_start(piece);
  if (answer.empty()) return;
  st.tag = Tag::none;
  emit_output(st, std::string(answer), sink);
}

// Content or reasoning as read from a chunk, stand-ins included when `marked`.
void take_piece(StreamState& st, std::string text, bool marked, bool content, const EventSink& sink,
                std::string_view member = {}) {
  if (text.empty()) return;
  char16_t& held = content ? st.held_content : st.held_reasoning;
  char16_t trailing = 0;
  if (marked) text = resolve_surrogates(text, held, &trailing);
  if (content) {
    on_content_piece(st, text, sink);
  } else {
    on_reasoning_piece(st, text, sink, member);
  }
  held = trailing;
}

long long slot_for_unindexed(const StreamState& st, const std::string& id) {
  if (st.slots.empty()) return 0;
  const auto current = st.slots.find(st.current_slot);
  if (current != st.slots.end() && (id.empty() || current->second.id.empty() || current->second.id == id)) {
    return current->first;
  }
  for (const auto& [index, slot] : st.slots) {
    if (!id.empty() && slot.id == id) return index;
  }
  // A new id without an index is a new call.
  const long long last = st.slots.rbegin()->first;
  return last == LLONG_MAX ? last : last + 1;
}

// One element of "tool_calls"; `position` is its place in a whole message, where
// every element is a call of its own, or -1 in a stream.
bool take_tool_fragment(const json& fragment, long long position, bool marked, StreamState& st, std::string& error) {
  if (!fragment.is_object()) {
    error = "unexpected chunk: a tool call is not an object";
    return false;
  }
  std::string id, name, arguments;
  if (!text_member(fragment, "id", id, error)) return false;
  id = plain(std::move(id), marked);
  long long index = 0;
  if (const json* i = jsonutil::get_member(fragment, "index"); i && !i->is_null()) {
    if (!i->is_number_integer() || (i->is_number_unsigned() && i->get<unsigned long long>() > LLONG_MAX)) {
      error = "unexpected chunk: \"index\" is not a whole number";
      return false;
    }
    index = i->get<long long>();
  } else {
    index = position >= 0 ? position : slot_for_unindexed(st, id);
  }
  const json* function = object_member(fragment, "function", error);
  if (!function) return false;
  if (!text_member(*function, "name", name, error)) return false;
  if (const json* a = jsonutil::get_member(*function, "arguments"); a && (a->is_object() || a->is_array())) {
    arguments = jsonutil::dump_readable(*a);  // some servers send the arguments already parsed
  } else if (!text_member(*function, "arguments", arguments, error)) {
    return false;
  }
  ToolSlot& slot = st.slots[index];
  st.current_slot = index;
  if (!id.empty()) slot.id = id;
  if (!name.empty()) slot.name = plain(std::move(name), marked);
  if (!arguments.empty()) {
    char16_t trailing = 0;
    if (marked) arguments = resolve_surrogates(arguments, slot.held_high, &trailing);
    if (slot.held_high) arguments.insert(0, kReplacement);
    slot.held_high = trailing;
    slot.arguments += arguments;
  }
  return true;
}

// A stream's delta or a whole completion's message.
LineResult take_message(const json& choice, const char* member, bool marked, StreamState& st, const EventSink& sink) {
  LineResult r;
  r.had_choices = true;
  const json* delta = object_member(choice, member, r.error);
  if (!delta) return r;
  const bool whole = std::string_view(member) == "message";

  std::string reasoning;
  const char* reasoning_member = "reasoning_content";
  if (!text_member(*delta, reasoning_member, reasoning, r.error)) return r;
  if (reasoning.empty()) {
    reasoning_member = "reasoning";
    if (!text_member(*delta, reasoning_member, reasoning, r.error)) return r;
  }
  take_piece(st, std::move(reasoning), marked, /*content=*/false, sink, reasoning_member);

  std::string content;
  if (!text_member(*delta, "content", content, r.error)) return r;
  take_piece(st, std::move(content), marked, /*content=*/true, sink);

  if (const json* calls = jsonutil::get_member(*delta, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) {
      r.error = "unexpected chunk: \"tool_calls\" is not a list";
      return r;
    }
    long long position = 0;
    for (const json& fragment : *calls) {
      if (!take_tool_fragment(fragment, whole ? position++ : -1, marked, st, r.error)) return r;
    }
  }

  if (const json* finish = jsonutil::get_member(choice, "finish_reason");
      finish && finish->is_string() && *finish == "tool_calls" && !st.saw_out && st.saw_think && !st.think_done) {
    emit_event(sink, EventKind::think_end);
    st.think_done = true;
  }
  return r;
}

// A parsed chunk (or whole completion): errors, usage, then the first choice.
LineResult take_chunk(const json& chunk, bool marked, const char* member, StreamState& st, const EventSink& sink) {
  LineResult r;
  if (!chunk.is_object()) {
    r.error = "unexpected chunk: not a JSON object";
    return r;
  }
  if (r.error = chunk_error(chunk, st, marked); !r.error.empty()) return r;
  if (const json* usage = jsonutil::get_member(chunk, "usage"); usage && !usage->is_null()) st.last_usage = *usage;

  const json* choices = jsonutil::get_member(chunk, "choices");
  if (!choices || choices->is_null()) return r;
  if (!choices->is_array()) {
    r.error = "unexpected chunk: \"choices\" is not a list";
    return r;
  }
  if (choices->empty()) return r;
  const json& choice = (*choices)[0];
  if (!choice.is_object()) {
    r.error = "unexpected chunk: a choice is not an object";
    return r;
  }
  return take_message(choice, member, marked, st, sink);
}

// Handles the data of an event that did not parse line by line, at its end.
LineResult dispatch_pending(StreamState& st, const EventSink& sink) {
  LineResult r;
  if (st.pending_data.empty()) return r;
  const std::string data = std::move(st.pending_data);
  st.pending_data.clear();
  bool marked = false;
  if (const auto chunk = parse_chunk(data, marked)) return take_chunk(*chunk, marked, "delta", st, sink);
  // An error event may carry plain text.
  if (st.event_type == "error") r.error = data;
  return r;
}

}  // namespace

void on_reasoning_piece(StreamState& st, std::string_view text, const EventSink& sink, std::string_view member) {
  if (text.empty()) return;
  if (st.reasoning_member.empty()) st.reasoning_member = member;
  std::string piece;
  if (st.held_reasoning) piece = kReplacement;  // its low half never came
  st.held_reasoning = 0;
  piece += text;
  emit_reasoning(st, piece, sink);
}

void on_content_piece(StreamState& st, std::string_view text, const EventSink& sink) {
  if (text.empty()) return;
  std::string piece;
  if (st.held_content) piece = kReplacement;
  st.held_content = 0;
  piece += text;
  split_think_tags(st, std::move(piece), sink);
}

LineResult handle_stream_line(std::string_view line, StreamState& st, const EventSink& sink) {
  // Nearly every line is a plain text chunk of an ordinary event: read it without
  // building a document. Everything else goes to the general parser.
  if (line.starts_with("data:") && st.pending_data.empty() && st.event_type != "error") {
    thread_local PlainChunk chunk;
    if (scan_plain_chunk(line.substr(5), chunk)) {
      st.saw_data = true;
      LineResult r;
      r.had_choices = chunk.had_choices;
      on_reasoning_piece(st, chunk.reasoning, sink, chunk.reasoning_member);
      on_content_piece(st, chunk.content, sink);
      release_if_large(chunk.reasoning);
      release_if_large(chunk.content);
      return r;
    }
  }
  return handle_stream_line_general(line, st, sink);
}

LineResult handle_stream_line_general(std::string_view line, StreamState& st, const EventSink& sink) {
  if (line.empty()) {
    LineResult r = dispatch_pending(st, sink);
    st.event_type.clear();
    return r;
  }
  if (line.substr(0, 6) == "event:") {
    st.event_type = trimmed_payload(line.substr(6));
    return {};
  }
  if (line.substr(0, 5) != "data:") return {};
  st.saw_data = true;
  const std::string payload = trimmed_payload(line.substr(5));
  const bool is_done = payload == "[DONE]";
  bool marked = false;
  std::optional<json> chunk;
  if (!is_done) chunk = parse_chunk(payload, marked);
  if (!st.pending_data.empty()) {
    // A line that stands on its own ends what came before; anything else continues it.
    if (!is_done && !(chunk && chunk->is_object())) {
      if (st.pending_data.size() + payload.size() >= MAX_EVENT_BYTES) {
        return {false, false, "an event of the stream is longer than 16 MiB"};
      }
      st.pending_data += '\n';
      st.pending_data += payload;
      return {};
    }
    if (LineResult r = dispatch_pending(st, sink); !r.error.empty()) return r;
  }
  if (is_done) return {true, false, {}};
  if (!chunk) {
    // Possibly the first line of an event spread over several "data:" lines.
    if (!payload.empty()) st.pending_data = payload;
    return {};
  }
  return take_chunk(*chunk, marked, "delta", st, sink);
}

LineResult handle_completion(std::string_view body, StreamState& st, const EventSink& sink) {
  bool marked = false;
  const auto parsed = parse_chunk(body, marked);
  if (!parsed) {
    LineResult r;
    r.error = text::cut(strip_html(body), ERROR_DETAIL_LENGTH);
    r.not_json = true;
    return r;
  }
  LineResult r = take_chunk(*parsed, marked, "message", st, sink);
  if (r.error.empty() && !r.had_choices) r.error = "response has no choices";
  return r;
}

void close_sections(StreamState& st, const EventSink& sink) {
  using Tag = StreamState::Tag;
  if (st.held_reasoning && !st.saw_out) emit_reasoning(st, std::string(kReplacement), sink);
  st.held_reasoning = 0;
  if (st.held_content) {
    st.held_content = 0;
    split_think_tags(st, std::string(kReplacement), sink);
  }
  if (st.tag == Tag::undecided) {
    st.tag = Tag::none;
    emit_output(st, st.tag_buffer, sink);
  } else if (st.tag == Tag::inside) {
    emit_tagged_reasoning(st, st.tag_buffer, sink);
  }
  st.tag_buffer.clear();
  if (st.saw_think && !st.think_done) {
    emit_event(sink, EventKind::think_end);
    st.think_done = true;
  }
  if (st.saw_out) emit_event(sink, EventKind::out_end);
}

std::vector<ToolCall> assemble_tool_calls(const StreamState& st) {
  std::set<std::string> taken;
  for (const auto& [index, slot] : st.slots) taken.insert(slot.id);
  std::vector<ToolCall> calls;
  for (const auto& [index, slot] : st.slots) {
    ToolCall call;
    call.id = slot.id;
    // Servers that check that each tool result names its call refuse empty ids.
    for (std::string suffix; call.id.empty() || (slot.id.empty() && taken.count(call.id)); suffix += "_") {
      call.id = "call_" + std::to_string(calls.size()) + suffix;
    }
    call.name = slot.name;
    call.arguments = parse_arguments(slot.held_high ? slot.arguments + std::string(kReplacement) : slot.arguments);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace quindle::engine
