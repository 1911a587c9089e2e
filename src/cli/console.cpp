#include "cli/console.h"

#include <mutex>
#include <string>

namespace quindle::console {

namespace {

std::mutex output_mutex;
std::string held_output;

void write_held(std::string_view more) {
  std::lock_guard lock(output_mutex);
  if (held_output.empty()) {
    write_out(more);
  } else {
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

}  // namespace quindle::console
