/*
 * Orders the program's output and decides whether it may carry styles. Immediate and held writes
 * share one buffer under one mutex, so held text goes out ahead of whatever is written next. The
 * style decision also governs whether foreign text has its control characters made visible.
 */
#include "cli/console.h"

#include "core/base/text.h"

#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <string>

namespace quindle::console {

namespace {

std::mutex output_mutex;
bool plain_requested = false;
std::string held_output;

void write_held(std::string_view more) {
  std::lock_guard lock(output_mutex);
  if (held_output.empty()) {
    write_out(more);
  } else {
    // Joining both parts gives a single write_out call, with the older text first.
    held_output.append(more);
    write_out(held_output);
    held_output.clear();
  }
}

}  // namespace

void write(std::string_view text) { write_held(text); }

void write_later(std::string_view text) {
  std::lock_guard lock(output_mutex);
  held_output.append(text);
}

void flush() { write_held({}); }

void set_plain(bool plain) { plain_requested = plain; }

bool styled() {
  if (plain_requested) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  // Asked once: on Windows the answer switches the console's mode.
  static const bool takes = _terminal_takes_styles();
  return takes;
}

std::string read_all_input(std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  // The limit is tested before each read, so the result may exceed it by up to one buffer.
  for (std::size_t got; bytes.size() <= limit && (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    bytes.append(buffer, got);
  }
  return bytes;
}

std::string untrusted(std::string_view text) {
  return styled() ? text::visible_controls(text) : std::string(text);
}

}  // namespace quindle::console
