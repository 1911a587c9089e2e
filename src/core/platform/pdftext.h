// The text of a PDF file, read by poppler's `pdftotext` run as a separate program, so
// a malformed file can only hurt that program. Bounded in time and in output.
#pragma once

#include "core/base/records.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace quindle::pdftext {

struct Options {
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Bytes of text kept; the rest of a longer text is dropped and `cut` is set.
  std::size_t max_bytes = 32u << 20;
  const StopSignal* stop = nullptr;
};

enum class Status {
  ok,          // `text` holds the text (may be empty: a scanned PDF has none)
  no_program,  // pdftotext is not installed
  failed,      // it exited with an error (not a PDF, damaged, encrypted)
  timed_out,   // it ran past the time limit or was cancelled
};

struct Result {
  Status status = Status::failed;
  // UTF-8 text in layout order; pages end with a form feed ('\f').
  std::string text;
  bool cut = false;
  std::string error;  // what went wrong, for messages
};

Result extract(const std::filesystem::path& file, const Options& options = {});

}  // namespace quindle::pdftext
