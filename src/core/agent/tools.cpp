#include "core/agent/tools.h"

#include "core/platform/fileio.h"
#include "core/platform/process.h"
#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <unicode/regex.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace quindle::tools {

namespace {

// ---------------------------------------------------------------- destructive check

struct PatternSource {
  const char* regex;
  bool ignore_case;
};

// Tried in order; the first that matches anywhere decides.
constexpr std::array<PatternSource, 24> kDestructive = {{
    {R"(\brm\b\s+-?[a-z]*[rfv])", false},
    {R"(\brm\b\s+\S)", false},
    {R"(\brmdir\b)", false},
    {R"((?:^|[\s;&|`(])\brd\b)", false},
    {R"((?:^|[\s;&|`(])\bdel\b)", false},
    {R"(\berase\b)", false},
    {R"(format\s+[a-z]:)", true},
    {R"(\bshred\b)", false},
    {R"(\btruncate\b)", false},
    {R"(:\s*>\s)", false},
    {R"(\bmkfs\b)", false},
    {R"(Remove-Item)", false},
    {R"(Remove-ItemProperty)", false},
    {R"(Clear-Content)", false},
    {R"(Clear-Item)", false},
    {R"(Format-Volume)", false},
    {R"(find\b[^|;]*?-delete)", false},
    {R"(\bdd\b\s)", false},
    {R"(os\.remove)", false},
    {R"(os\.rmdir)", false},
    {R"(os\.unlink)", false},
    {R"(shutil\.rmtree)", false},
    {R"(\.unlink\()", false},
    {R"(rmtree)", false},
}};

// find\b[^|;]*?-delete, searched as is, rescans the rest of its segment from every
// "find" and takes quadratic time on long lines; it is searched for its "find\b"
// anchor instead, and find_delete() completes the match in one pass.
constexpr std::size_t kFindDelete = 16;
constexpr const char* kFindAnchor = R"(find\b)";

// ICU's own \s leaves out a few White_Space characters (vertical tab, U+0085);
// the property class covers all of them.
std::string with_unicode_white_space(std::string regex) {
  const auto replace_all = [&regex](std::string_view from, std::string_view to) {
    for (std::size_t at = regex.find(from); at != std::string::npos; at = regex.find(from, at + to.size())) {
      regex.replace(at, from.size(), to);
    }
  };
  replace_all(R"(\s)", R"(\p{White_Space})");
  replace_all(R"(\S)", R"(\P{White_Space})");
  return regex;
}

// Compiled once; patterns are immutable and shared between threads.
const std::vector<std::unique_ptr<icu::RegexPattern>>& destructive_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
    for (std::size_t i = 0; i < kDestructive.size(); ++i) {
      const auto& source = kDestructive[i];
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error;
      const auto regex =
          icu::UnicodeString::fromUTF8(with_unicode_white_space(i == kFindDelete ? kFindAnchor : source.regex));
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(regex, source.ignore_case ? UREGEX_CASE_INSENSITIVE : 0, parse_error, status));
      compiled.push_back(U_SUCCESS(status) ? std::move(pattern) : nullptr);
    }
    return compiled;
  }();
  return patterns;
}

using MatcherSet = std::vector<std::unique_ptr<icu::RegexMatcher>>;

MatcherSet make_matchers() {
  MatcherSet made;
  for (const auto& pattern : destructive_patterns()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern ? pattern->matcher(status) : nullptr);
    made.push_back(U_SUCCESS(status) ? std::move(matcher) : nullptr);
  }
  return made;
}

// Matchers are not thread-safe: a check borrows a set from this pool and gives it back.
// (Sets kept per thread died with the thread, and MinGW runs such destructors after
// freeing the thread's storage: each ended turn worker crashed the Windows desktop.)
class MatcherPool {
 public:
  MatcherSet take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        MatcherSet set = std::move(free_.back());
        free_.pop_back();
        return set;
      }
    }
    return make_matchers();
  }
  void give_back(MatcherSet set) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(set));
  }

 private:
  std::mutex mutex_;
  std::vector<MatcherSet> free_;
};

MatcherPool& matcher_pool() {
  static MatcherPool pool;
  return pool;
}

// The first "find" (per `anchor`) that has "-delete" after it with no "|" or ";"
// in between, up to the nearest such "-delete": what the lazy pattern matches.
// Both look-ahead positions only move forward, so the whole search is linear.
std::optional<icu::UnicodeString> find_delete(icu::RegexMatcher& anchor, const icu::UnicodeString& input) {
  static const icu::UnicodeString kDelete = icu::UnicodeString::fromUTF8("-delete");
  int32_t next_separator = -1, next_delete = -1;
  bool separator_scanned = false, delete_scanned = false;
  int32_t separator_from = 0, delete_from = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (anchor.find(status) && U_SUCCESS(status)) {
    const int32_t start = anchor.start(status);
    const int32_t end = anchor.end(status);
    if (!separator_scanned || (next_separator >= 0 && next_separator < end)) {
      next_separator = -1;
      for (int32_t i = std::max(separator_from, end); i < input.length(); ++i) {
        if (input[i] == u'|' || input[i] == u';') {
          next_separator = i;
          break;
        }
      }
      separator_from = next_separator < 0 ? input.length() : next_separator;
      separator_scanned = true;
    }
    if (!delete_scanned || (next_delete >= 0 && next_delete < end)) {
      next_delete = input.indexOf(kDelete, std::max(delete_from, end));
      delete_from = next_delete < 0 ? input.length() : next_delete;
      delete_scanned = true;
    }
    if (next_delete < 0) return std::nullopt;
    if (next_separator < 0 || next_delete < next_separator) {
      return icu::UnicodeString(input, start, next_delete + kDelete.length() - start);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- text helpers

// In place: command output can run to hundreds of megabytes.
std::string normalize_line_ends(std::string text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
  return text;
}

// "180" for whole seconds, "0.5" otherwise.
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// ---------------------------------------------------------------- command runner

// One output stream as text; where the runner left out its middle, a line in its
// place says how much.
std::string stream_text(std::string bytes, const process::LeftOut& left_out) {
  if (left_out.bytes == 0) return decode_output(std::move(bytes));
  std::string text = decode_output(bytes.substr(0, left_out.at));
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "[... " + std::to_string(left_out.bytes) + " bytes of output left out ...]\n";
  text += decode_output(bytes.substr(left_out.at));
  return text;
}

// Builds the result in the captured output's own buffer, so the output is held once
// rather than once per step.
std::string command_result(process::Result result, const std::string& label, std::chrono::milliseconds time_limit) {
  if (!result.started()) return "ERR: " + result.error;
  if (result.timed_out()) {
    return "ERR: command timed out after " + seconds_text(time_limit) + " seconds: " + label;
  }
  std::string payload = stream_text(std::move(result.out), result.out_left_out);
  payload += stream_text(std::move(result.err), result.err_left_out);
  text::trim_in_place(payload);
  if (payload.empty()) payload = "(command finished with no output)";
  const std::string tag = result.exit_code == 0 ? "OK" : "FAIL(rc=" + std::to_string(result.exit_code) + ")";
  payload.insert(0, "[" + tag + "] ");
  return payload;
}

process::Options command_options(std::chrono::milliseconds time_limit, const StopSignal* stop) {
  process::Options options;
  options.time_limit = time_limit;
  options.stop = stop;
  return options;
}

}  // namespace

std::string decode_gbk(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("GBK", &status);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  // The default substitution for GBK is U+001A; the model should see U+FFFD.
  const UChar replacement = 0xFFFD;
  ucnv_setSubstString(converter, &replacement, 1, &status);
  status = U_ZERO_ERROR;
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return text::sanitize_utf8(bytes);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string decode_output(std::string bytes) {
  if (process::output_encoding() == "GBK") return normalize_line_ends(decode_gbk(bytes));
  if (!text::is_valid_utf8(bytes)) bytes = text::sanitize_utf8(bytes);
  return normalize_line_ends(std::move(bytes));
}

std::optional<std::string> looks_destructive(std::string_view command) {
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(command.data(), static_cast<int32_t>(command.size())));
  // A matcher keeps a reference to its input; it is pointed back at this one
  // before `input` goes away.
  static const icu::UnicodeString kNothing;
  MatcherSet matchers = matcher_pool().take();
  std::optional<std::string> result;
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    auto& matcher = matchers[i];
    if (!matcher) continue;
    matcher->reset(input);
    std::optional<icu::UnicodeString> found;
    if (i == kFindDelete) {
      found = find_delete(*matcher, input);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      if (matcher->find(0, status) && U_SUCCESS(status)) found = matcher->group(status);
      if (U_FAILURE(status)) found.reset();
    }
    matcher->reset(kNothing);
    if (found) {
      result.emplace();
      found->toUTF8String(*result);
      break;
    }
  }
  matcher_pool().give_back(std::move(matchers));
  return result;
}

std::filesystem::path absolute_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::current_path(ec);
  if (path.empty()) return base;
  return (base / text::to_path(path)).lexically_normal();
}

bool file_exists_nonempty(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(absolute_path(path), ec);
  return !ec && size > 0;
}

std::string run_cmd(const std::string& command, std::chrono::milliseconds time_limit, const StopSignal* stop) {
  return command_result(process::run_shell(command, command_options(time_limit, stop)), command, time_limit);
}

std::string run_powershell(const std::string& script, std::chrono::milliseconds time_limit,
                           const StopSignal* stop) {
  const auto program = process::powershell_program();
  if (!program) return "ERR: cannot run powershell: neither powershell nor pwsh was found on PATH";
  const std::vector<std::string> argv = {*program, "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script};
  const std::string label = "powershell -NoProfile -ExecutionPolicy Bypass -Command " + script;
  return command_result(process::run(argv, command_options(time_limit, stop)), label, time_limit);
}

std::string write_file(const std::string& path, const std::string& content) {
  const std::filesystem::path target = absolute_path(path);
  const std::string shown = text::from_path(target);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return "ERR: cannot create folder " + text::from_path(target.parent_path()) + ": " + ec.message();
  }
  const std::string bytes = fileio::to_line_ends(text::sanitize_utf8(content));
  if (const auto error = fileio::write_bytes(target, bytes)) return "ERR: cannot write " + shown + ": " + error.message();
  return "WROTE " + shown + " (" + std::to_string(bytes.size()) + " bytes)";
}

std::string read_file(const std::string& path) {
  // A code point takes at most 4 bytes, so this many bytes always hold more than
  // the part handed back; a huge file is never read whole.
  const std::size_t wanted = READ_LIMIT * 4 + 8;
  std::string bytes;
  if (const auto error = fileio::read_head(text::to_path(path), wanted, bytes)) {
    return "ERR: cannot read " + path + ": " + error.message();
  }
  return text::cut(normalize_line_ends(text::sanitize_utf8(bytes)), READ_LIMIT);
}

std::string list_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(text::to_path(path), ec);
  if (ec) return "ERR: cannot list " + path + ": " + ec.message();
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(text::sanitize_utf8(text::from_path(it->path().filename())));
  }
  if (ec) return "ERR: cannot list " + path + ": " + ec.message();
  if (names.empty()) return "(empty)";
  // Byte order of UTF-8 is code point order.
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const auto& name : names) {
    if (!listing.empty()) listing += '\n';
    listing += name;
  }
  return listing;
}

}  // namespace quindle::tools
