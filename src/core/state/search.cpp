/*
 * Turns a typed query and the stored messages into one folded form, looks for the query's terms
 * there and cuts a display line around the first match. Queries and texts go through the same
 * fold, so a plain search on folded code points is enough; byte offsets into the original text are
 * recovered afterwards for a text that matched. Documents come from task messages or topic
 * transcripts, and hit_of joins filtering, matching and line cutting for one of them. Worker runs
 * hit_of over a list on its own thread, sharing a stop signal with the thread that owns it.
 */
#include "core/state/search.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"
#include "core/state/history.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>

namespace quindle::search {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLineAround = 60;  // code points shown on each side of a match
constexpr std::uintmax_t kMaxTranscriptBytes = 64u << 20;

// Combining marks are dropped (accents) except the Japanese voicing marks, which
// make other letters, not accented ones: those letters stay whole.
bool voicing_mark(UChar32 c) { return c == 0x3099 || c == 0x309A; }

// Case and width are folded first, then the result is decomposed so that accents become separate
// marks that can be left out: "É" becomes "é", then "e" plus a mark, then "e". One character may
// give several units or none.
std::u32string fold_slow(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
  // Without ICU's normalizer data, simple case folding still gives a one-unit result.
  if (U_FAILURE(status)) return std::u32string(1, static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  const icu::UnicodeString composed = casefold->normalize(icu::UnicodeString(c), status);
  const icu::UnicodeString parts = decompose->normalize(composed, status);
  if (U_FAILURE(status)) return std::u32string(1, static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  std::u32string out;
  bool voiced = false;
  for (int32_t i = 0; i < parts.length();) {
    const UChar32 part = parts.char32At(i);
    i += U16_LENGTH(part);
    voiced = voiced || voicing_mark(part);
    if (u_charType(part) != U_NON_SPACING_MARK) out += static_cast<char32_t>(part);
  }
  // The loop above also dropped the voicing mark, which would turn "が" into "か", so the composed
  // form is used instead.
  if (voiced && !voicing_mark(c)) {
    out.clear();
    for (int32_t i = 0; i < composed.length();) {
      const UChar32 part = composed.char32At(i);
      i += U16_LENGTH(part);
      out += static_cast<char32_t>(part);
    }
  }
  return out;
}

// Folding every character through ICU would make a 60 MB search take seconds: the
// basic plane is folded once, up front.
const std::u32string& fold_bmp(UChar32 c) {
  static std::once_flag once;
  static std::vector<std::u32string> table;
  std::call_once(once, [] {
    table.resize(0x10000);
    for (UChar32 cp = 0; cp < 0x10000; ++cp) table[static_cast<std::size_t>(cp)] = fold_slow(cp);
  });
  return table[static_cast<std::size_t>(c)];
}

// Appends the folded form of `c`, each folded unit remembering where `c` began.
void fold_into(UChar32 c, std::size_t at, std::u32string& out, std::vector<std::size_t>* starts) {
  if (c < 0x80) {
    out += static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (starts) starts->push_back(at);
    return;
  }
  if (c < 0x10000) {
    const std::u32string& folded = fold_bmp(c);
    out += folded;
    // One entry per folded unit keeps `starts` as long as `out`: the ligature "ﬁ" at byte 4 adds
    // "f" and "i", both with start 4, while a character that folds to nothing adds no entry.
    if (starts) starts->insert(starts->end(), folded.size(), at);
    return;
  }
  const std::u32string folded = fold_slow(c);
  out += folded;
  if (starts) starts->insert(starts->end(), folded.size(), at);
}

// The folded text and, per folded unit, the byte offset of the character it came from.
std::u32string fold(std::string_view text, std::vector<std::size_t>* starts) {
  std::u32string out;
  out.reserve(text.size());
  if (starts) starts->reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macros index with int32_t, so bytes past INT32_MAX are not folded.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8; the replacement character stands in and
    // folding goes on after it.
    fold_into(c < 0 ? 0xFFFD : c, static_cast<std::size_t>(at), out, starts);
  }
  return out;
}

// A letter or digit of a script that puts spaces between words.
bool word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Ideographs count as letters in ICU, yet no spaces separate their words. Leaving them out lets
  // the phrase "東京" match inside "東京都".
  if (!u_isalnum(cp) || u_hasBinaryProperty(cp, UCHAR_IDEOGRAPHIC)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(cp, &status);
  return script != USCRIPT_HIRAGANA && script != USCRIPT_KATAKANA && script != USCRIPT_THAI;
}

// The first place at or after `from` where `term` occurs (at word boundaries for a phrase).
std::size_t find_term(const std::u32string& text, const Query::Term& term, std::size_t from = 0) {
  const std::u32string& needle = term.folded;
  // A rejected phrase is tried again one unit further on. With the phrase "cat" in "concat cat",
  // position 3 fails because "n" precedes it, and position 7 is returned.
  for (std::size_t at = text.find(needle, from); at != std::u32string::npos; at = text.find(needle, at + 1)) {
    if (!term.phrase) return at;
    const std::size_t end = at + needle.size();
    // An edge is open at the end of the text, or when either of the two characters meeting there
    // is not a word character.
    const bool open_before = at == 0 || !word_char(text[at - 1]) || !word_char(needle.front());
    const bool open_after = end == text.size() || !word_char(text[end]) || !word_char(needle.back());
    if (open_before && open_after) return at;
  }
  return std::u32string::npos;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx; skipping them keeps a cut from splitting a
// character.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves `at` back (or on) by up to `chars` code points, staying inside `line`.
std::size_t step_back(std::string_view line, std::size_t at, std::size_t chars) {
  while (at > 0 && chars > 0) {
    --at;
    while (at > 0 && continuation_byte(line[at])) --at;
    --chars;
  }
  return at;
}

std::size_t step_on(std::string_view line, std::size_t at, std::size_t chars) {
  while (at < line.size() && chars > 0) {
    ++at;
    while (at < line.size() && continuation_byte(line[at])) ++at;
    --chars;
  }
  return at;
}

// The line holding the match, cut to about kLineAround characters on each side.
void cut_line(std::string_view text, Span match, Hit& hit) {
  // At offset 0 the subtraction would wrap round and make rfind search the whole text, hence the
  // separate case.
  const std::size_t line_break = match.begin == 0 ? std::string_view::npos : text.rfind('\n', match.begin - 1);
  const std::size_t begin = line_break == std::string_view::npos ? 0 : line_break + 1;
  std::size_t end = text.find('\n', match.end);
  if (end == std::string_view::npos) end = text.size();
  // The steps run over the whole text and may cross a line break, so both ends are clamped to the
  // line.
  const std::size_t from = std::max(begin, step_back(text, match.begin, kLineAround));
  const std::size_t to = std::min(end, step_on(text, match.end, kLineAround));
  const std::string before = from > begin ? "\u2026" : "";
  hit.line = before + std::string(text.substr(from, to - from)) + (to < end ? "\u2026" : "");
  // Offsets are bytes within the cut line. In an ASCII line starting at 0 with a match at 200,
  // `from` is 140 and the ellipsis takes 3 bytes, so the mark begins at 3 + 200 - 140 = 63.
  hit.mark = {before.size() + match.begin - from, before.size() + std::min(match.end, to) - from};
}

}  // namespace

Query parse(std::string_view text, bool extras) {
  Query query;
  query.extras = extras;
  const std::u32string chars = text::to_u32(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (text::is_white_space(chars[i])) {
      ++i;
      continue;
    }
    Query::Term term;
    std::size_t end = 0;
    // A quote opens a phrase only where a term starts. In `a"b c"` the quotes are ordinary
    // characters and the terms are `a"b` and `c"`.
    if (chars[i] == U'"') {
      term.phrase = true;
      end = chars.find(U'"', i + 1);
      if (end == std::u32string::npos) end = chars.size();
      term.folded = fold(text::to_utf8(chars.substr(i + 1, end - i - 1)), nullptr);
      i = end + 1;
    } else {
      end = i;
      while (end < chars.size() && !text::is_white_space(chars[end])) ++end;
      term.folded = fold(text::to_utf8(chars.substr(i, end - i)), nullptr);
      i = end;
    }
    // A pair of quotes with nothing inside, or a lone accent, folds to nothing. Such a term would
    // be found everywhere, and match() relies on terms having at least one unit.
    if (!term.folded.empty()) query.terms.push_back(std::move(term));
  }
  return query;
}

std::optional<Span> match(const Query& query, std::string_view text) {
  if (query.empty()) return std::nullopt;
  // Most messages do not match: where each folded character came from is only
  // worked out for one that does.
  const std::u32string folded = fold(text, nullptr);
  std::size_t first_at = 0;
  // Each term is searched from the start of the text, so their order does not matter and they may
  // overlap; one missing term rejects the text.
  for (const Query::Term& term : query.terms) {
    const std::size_t at = find_term(folded, term);
    if (at == std::u32string::npos) return std::nullopt;
    if (&term == &query.terms.front()) first_at = at;
  }
  std::vector<std::size_t> starts;
  fold(text, &starts);
  const std::size_t end = first_at + query.terms.front().folded.size();
  // The end is where the next folded unit began, so a dropped mark stays inside the span. For "e",
  // a combining accent (2 bytes) and "t", the starts are 0 and 3, and a search for "e" gives bytes
  // 0 to 3.
  return Span{starts[first_at], end < starts.size() ? starts[end] : text.size()};
}

std::optional<Hit> hit_of(const Query& query, const Document& document) {
  // Checked before matching, so excluded reasoning and tool output cost no folding.
  if (document.extra && !query.extras) return std::nullopt;
  const std::optional<Span> found = match(query, document.text);
  if (!found) return std::nullopt;
  Hit hit{document.source, document.title, document.message_id, document.time, {}, {}};
  cut_line(document.text, *found, hit);
  return hit;
}

void add_task(std::vector<Document>& out, const std::string& source, const std::string& title,
              const std::vector<ChatMessage>& messages) {
  for (const ChatMessage& message : messages) {
    const std::string role = message_role(message);
    const std::string id = jsonutil::get_string(message, "id");
    const std::string time = jsonutil::get_string(message, "ts");
    const bool conversation = role == "user" || role == "assistant";
    // Roles other than user and assistant are stored as extras; reasoning becomes further
    // documents under the same message id.
    out.push_back({source, title, id, time, message_content(message), !conversation});
    for (const char* member : {"reasoning_content", "reasoning"}) {
      const std::string reasoning = jsonutil::get_string(message, member);
      if (!reasoning.empty()) out.push_back({source, title, id, time, reasoning, true});
    }
  }
}

std::vector<Document> topic_documents(const fs::path& root) {
  std::vector<Document> out;
  for (const std::string& topic : history::list_topics(root)) {
    const fs::path dir = root / text::to_path(topic);
    for (const std::string& name : fileio::sorted_entries(dir)) {
      if (!name.ends_with(".txt")) continue;
      const std::optional<std::string> bytes = fileio::read_all(dir / text::to_path(name), kMaxTranscriptBytes);
      if (!bytes) continue;
      // "YYYYMMDD_HHMMSS_…" → "YYYY-MM-DD HH:MM:SS"
      std::string time;
      // A name too short for the timestamp leaves the time empty, which sorts after every dated
      // document in Worker's newest-first order.
      if (name.size() >= 15) {
        time = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + " " + name.substr(9, 2) + ":" +
               name.substr(11, 2) + ":" + name.substr(13, 2);
      }
      const std::string path = history::newest_path(fileio::from_line_ends(*bytes));
      // Blocks: "<role>\ncontent\n</role>\n\n"; the system block is not conversation.
      for (std::size_t at = 0; at < path.size();) {
        const std::size_t head_end = path.find('\n', at);
        if (head_end == std::string::npos) break;
        const std::string head = path.substr(at, head_end - at);
        // The head without its "<" forms the closing tag: "<user>" gives "</user>". The min keeps
        // substr from throwing on an empty line.
        const std::string close = "\n</" + head.substr(std::min<std::size_t>(1, head.size())) + "\n\n";
        std::size_t end = path.find(close, head_end);
        // A block with no closing tag runs to the end of the transcript.
        if (end == std::string::npos) end = path.size();
        if (head == "<user>" || head == "<assistant>") {
          out.push_back({topic, topic, "", time, path.substr(head_end + 1, end - head_end - 1), false});
        }
        // Jumping past the closing tag means that lines resembling tags inside a block do not
        // start a new one.
        at = end == path.size() ? end : end + close.size();
      }
    }
  }
  return out;
}

Worker::~Worker() { cancel(); }

// Blocks until the thread has ended, which it does between documents, after any running `deliver`
// returns. So `deliver` must neither call cancel() or start() itself nor wait for the thread that
// does.
void Worker::cancel() {
  if (stop_) stop_->set();
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

void Worker::start(Query query, std::vector<Document> documents, Deliver deliver) {
  // Assigning to a std::thread that is still joinable terminates the program, so the old one is
  // joined first.
  cancel();
  stop_ = std::make_shared<StopSignal>();
  thread_ = std::thread([query = std::move(query), documents = std::move(documents), deliver = std::move(deliver),
                         stop = stop_]() mutable {
    // Newest first: what the user most likely looks for comes in first.
    std::stable_sort(documents.begin(), documents.end(),
                     [](const Document& a, const Document& b) { return a.time > b.time; });
    constexpr auto kBatch = std::chrono::milliseconds(30);
    std::vector<Hit> batch;
    auto sent = std::chrono::steady_clock::now();
    bool any_sent = false;
    for (const Document& document : documents) {
      if (stop->is_set()) return;
      if (std::optional<Hit> hit = hit_of(query, document)) batch.push_back(std::move(*hit));
      // The first hit goes out at once, later ones in batches.
      const auto now = std::chrono::steady_clock::now();
      // Tested after every document, matching or not, so a waiting hit goes out with the first
      // document finished 30 ms or more after the last delivery.
      if (!batch.empty() && (!any_sent || now - sent >= kBatch)) {
        deliver(std::move(batch), false);
        // A moved-from vector has no specified content; clear() makes it empty for reuse.
        batch.clear();
        sent = now;
        any_sent = true;
      }
    }
    // The closing call is made even with no hits left, so the receiver learns of the end; a search
    // that sees its stop signal returns without it.
    if (!stop->is_set()) deliver(std::move(batch), true);
  });
}

}  // namespace quindle::search
