#include "core/state/history.h"

#include "core/platform/fileio.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>

namespace quindle::history {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultTopic = "default";
// In `history`: the marker naming the account that got the unowned topics, and the
// folder they gather in before that account's folder takes its name. Account folders
// never start with ".", so neither is taken for one.
constexpr std::string_view kAdoptedMarker = ".adopted";
constexpr std::string_view kAdoptingFolder = ".adopting";
constexpr std::string_view kReplaces = "replaces";
// A transcript with a marker is read whole to resolve it; one is a single run of the
// console, so this bound only keeps a foreign file out.
constexpr std::uintmax_t kMaxResolvedBytes = 64u << 20;

bool keeps(char32_t c) {
  if (c == U'-' || c == U'_' || c == U' ') return true;
  // Letters and numbers of every kind (superscript and Roman numerals included),
  // which u_isalnum alone would miss.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return std::string(s.substr(first, last - first + 1));
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A block opens a line after an empty line with "<role>" (not a closing tag).
bool block_starts_at(std::string_view text, std::size_t p) {
  if (p < 2 || text[p] != '<' || text[p - 1] != '\n' || text[p - 2] != '\n') return false;
  const std::size_t eol = text.find('\n', p);
  if (eol == std::string_view::npos || eol < p + 3 || text[eol - 1] != '>') return false;
  return text[p + 1] != '/';
}

// The longest end of `text` that starts at a block and has at most `max_chars` code
// points; npos when even the last block is longer.
std::size_t newest_blocks(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t found = std::string_view::npos;
  for (std::size_t p = text.size(); p-- > 0;) {
    if (continuation_byte(text[p])) continue;
    if (++chars > max_chars) break;
    if (block_starts_at(text, p)) found = p;
  }
  return found;
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continuation_byte(c); }));
}

// Each line break is written as the platform's line ending. Invalid UTF-8 is
// replaced on the way in: one bad byte would otherwise end every later load of
// the topic at this file.
void write_text(const fs::path& path, bool append, std::string_view content) {
  fileio::write_bytes(path, fileio::to_line_ends(text::sanitize_utf8(content)), append);
}

std::string block(std::string_view open, std::string_view close, std::string_view content) {
  std::string out;
  out.reserve(open.size() + close.size() + content.size() + 4);
  out.append(open).append("\n").append(content).append("\n").append(close).append("\n\n");
  return out;
}

// A fallback generator for when no random device is available: time and address
// mixed, still distinct enough to keep same-second names apart.
std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  try {
    std::random_device device;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::uint32_t word = device();
      for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  } catch (...) {
    std::seed_seq seed{static_cast<std::uint64_t>(
                           std::chrono::steady_clock::now().time_since_epoch().count()),
                       reinterpret_cast<std::uintptr_t>(&bytes)};
    std::mt19937 engine(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  }
  return bytes;
}

}  // namespace

std::string safe_topic(std::string_view name) {
  std::string mapped;
  for (const char32_t c : text::to_u32(name.empty() ? kDefaultTopic : name)) {
    mapped += keeps(c) ? text::to_utf8(c) : std::string("_");
  }
  std::string trimmed = trim_spaces(mapped);
  return trimmed.empty() ? std::string(kDefaultTopic) : trimmed;
}

std::string account_folder(std::string_view user) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : user) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else {
      out.append({'%', kHex[byte >> 4], kHex[byte & 0x0F]});
    }
  }
  // Device names that Windows reserves in every folder, with or without an extension.
  static constexpr std::array<std::string_view, 4> kReserved = {"con", "prn", "aux", "nul"};
  const bool numbered = out.size() == 4 && (out.starts_with("com") || out.starts_with("lpt")) && out[3] >= '0' &&
                        out[3] <= '9';
  if (numbered || std::find(kReserved.begin(), kReserved.end(), out) != kReserved.end()) {
    out = std::string("%") + kHex[static_cast<unsigned char>(out[0]) >> 4] +
          kHex[static_cast<unsigned char>(out[0]) & 0x0F] + out.substr(1);
  }
  return out.empty() ? "%" : out;
}

fs::path account_root(const fs::path& base, std::string_view user) {
  return base / std::string(HISTORY_DIR) / account_folder(user);
}

void adopt_unowned_topics(const fs::path& base, std::string_view user) {
  const fs::path history = base / std::string(HISTORY_DIR);
  const fs::path marker = history / std::string(kAdoptedMarker);
  const fs::path gathering = history / std::string(kAdoptingFolder);
  std::error_code ec;
  const bool marked = fs::exists(marker, ec);
  if (ec) return;  // unsure whether they were adopted: leave everything where it is
  std::optional<std::string> owner;
  if (marked) {
    owner = fileio::read_all(marker, 4096);
  } else if (!fs::is_directory(history, ec)) {
    // Nothing was written before: nothing to adopt, ever.
    fs::create_directories(history, ec);
    fileio::replace_file(marker, "");
    return;
  } else {
    bool all_moved = true;
    for (const std::string& name : fileio::sorted_entries(history, /*folders_only=*/true)) {
      if (name.starts_with(".")) continue;
      fs::create_directories(gathering, ec);
      fs::rename(history / text::to_path(name), gathering / text::to_path(name), ec);
      if (ec) all_moved = false;
    }
    // A topic that could not move stays unowned, for a later sign-in to take.
    if (!all_moved || !fileio::replace_file(marker, std::string(user))) return;
    owner = std::string(user);
  }
  if (owner && !owner->empty() && fs::is_directory(gathering, ec)) {
    fs::rename(gathering, account_root(base, *owner), ec);
  }
}

bool remove_account_topics(const fs::path& base, std::string_view user) {
  std::error_code ec;
  fs::remove_all(account_root(base, user), ec);
  return !ec;
}

fs::path topic_dir(const fs::path& root, std::string_view topic) {
  const fs::path dir = root / text::to_path(safe_topic(topic));
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string uuid_v4() {
  auto bytes = random_bytes();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string session_file_name(std::chrono::system_clock::time_point when, std::string_view uuid) {
  const std::string stamp = timestamp::format_local("%Y%m%d_%H%M%S", when).value_or("19700101_000000");
  return stamp + "_" + std::string(uuid.substr(0, 8)) + ".txt";
}

fs::path new_session(const fs::path& root, std::string_view topic, std::string_view sys_text,
                     std::chrono::system_clock::time_point now) {
  const fs::path path = topic_dir(root, topic) / session_file_name(now, uuid_v4());
  write_text(path, /*append=*/false, block("<system>", "</system>", sys_text));
  return path;
}

void append_turn(const fs::path& path, std::string_view role, std::string_view content) {
  const std::string r(role);
  write_text(path, /*append=*/true, block("<" + r + ">", "</" + r + ">", content));
}

void append_replacement(const fs::path& path, std::size_t turn) {
  append_turn(path, kReplaces, std::to_string(turn));
}

std::string newest_path(std::string_view transcript) {
  struct Kept {
    std::string_view text;
    std::size_t user_block = 0;  // its number among the user blocks, 0 for others
  };
  std::vector<Kept> kept;
  std::size_t users = 0;
  std::size_t start = 0;
  while (start < transcript.size()) {
    std::size_t next = start + 1;
    while (next < transcript.size() && !block_starts_at(transcript, next)) ++next;
    const std::string_view block = transcript.substr(start, next - start);
    const std::string_view head = block.substr(0, block.find('\n'));
    if (head == "<user>") {
      kept.push_back({block, ++users});
    } else if (head == "<" + std::string(kReplaces) + ">") {
      const std::size_t line_end = block.find('\n', head.size() + 1);
      const std::string_view number = block.substr(head.size() + 1, line_end - head.size() - 1);
      const std::size_t turn = std::strtoull(std::string(number).c_str(), nullptr, 10);
      const auto replaced =
          std::find_if(kept.begin(), kept.end(), [turn](const Kept& k) { return k.user_block == turn; });
      kept.erase(replaced, kept.end());
    } else {
      kept.push_back({block, 0});
    }
    start = next;
  }
  std::string out;
  for (const Kept& k : kept) out += k.text;
  return out;
}

std::string load_topic(const fs::path& root, std::string_view topic, std::size_t max_chars) {
  const fs::path dir = topic_dir(root, topic);
  const std::vector<std::string> names = fileio::sorted_entries(dir);

  std::vector<std::string> newest_first;
  std::size_t left = max_chars;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!name->ends_with(".txt")) continue;
    const std::size_t joint = newest_first.empty() ? 0 : 1;  // the line break between files
    if (left <= joint) break;
    const std::size_t room = left - joint;
    // A code point takes at most four bytes, so the last 4 * room bytes hold the part to keep.
    const std::uintmax_t bytes = room > UINTMAX_MAX / 4 ? UINTMAX_MAX : std::uintmax_t{room} * 4;
    bool whole = false;
    const fs::path path = dir / text::to_path(*name);
    std::optional<std::string> tail = fileio::read_text_tail(path, bytes, whole);
    if (!tail) break;
    if (tail->find("\n\n<" + std::string(kReplaces) + ">\n") != std::string::npos) {
      // Replaced turns may start before the tail: the whole transcript is resolved.
      if (std::optional<std::string> all = fileio::read_all(path, kMaxResolvedBytes)) {
        tail = newest_path(fileio::from_line_ends(*all));
        whole = true;
      }
    }
    std::size_t start = 0;
    if (!whole || code_points(*tail) > room) {
      start = newest_blocks(*tail, room);
      if (start == std::string_view::npos) break;
    }
    const std::string_view kept = std::string_view(*tail).substr(start);
    if (!text::is_valid_utf8(kept)) break;
    left -= joint + code_points(kept);
    newest_first.push_back(start == 0 ? std::move(*tail) : std::string(kept));
    // Older transcripts would not join on to a cut one.
    if (start != 0) break;
  }

  std::string loaded;
  for (auto part = newest_first.rbegin(); part != newest_first.rend(); ++part) {
    if (part != newest_first.rbegin()) loaded += '\n';
    loaded += *part;
  }
  return loaded;
}

std::vector<std::string> list_topics(const fs::path& root) {
  return fileio::sorted_entries(root, /*folders_only=*/true);
}

}  // namespace quindle::history
