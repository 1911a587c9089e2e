#include "core/state/history.h"

#include "core/platform/fileio.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace quindle::history {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultTopic = "default";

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

// A platform line ending comes back as a single line break. Only regular files:
// a folder or a pipe named like a transcript is unreadable, not a hang.
bool read_text(const fs::path& path, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto bytes = fileio::read_all(path);
  if (!bytes) return false;
  out = fileio::from_line_ends(*bytes);
  return true;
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

fs::path topic_dir(const fs::path& base, std::string_view topic) {
  const fs::path dir = base / std::string(HISTORY_DIR) / text::to_path(safe_topic(topic));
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

fs::path new_session(const fs::path& base, std::string_view topic, std::string_view sys_text,
                     std::chrono::system_clock::time_point now) {
  const fs::path path = topic_dir(base, topic) / session_file_name(now, uuid_v4());
  write_text(path, /*append=*/false, block("<system>", "</system>", sys_text));
  return path;
}

void append_turn(const fs::path& path, std::string_view role, std::string_view content) {
  const std::string r(role);
  write_text(path, /*append=*/true, block("<" + r + ">", "</" + r + ">", content));
}

std::string load_topic(const fs::path& base, std::string_view topic) {
  const fs::path dir = topic_dir(base, topic);
  const std::vector<std::string> names = fileio::sorted_entries(dir);

  std::string loaded;
  std::string content;
  bool first = true;
  for (const auto& name : names) {
    if (!name.ends_with(".txt")) continue;
    if (!read_text(dir / text::to_path(name), content) || !text::is_valid_utf8(content)) break;
    if (!first) loaded += '\n';
    loaded += content;
    first = false;
  }
  return loaded;
}

std::vector<std::string> list_topics(const fs::path& base) {
  return fileio::sorted_entries(base / std::string(HISTORY_DIR), /*folders_only=*/true);
}

}  // namespace quindle::history
