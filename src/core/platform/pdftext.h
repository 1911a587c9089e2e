// The text of a PDF, from Poppler's `pdftotext` run as a program of its own: the
// product links no PDF library, and a hostile file can only hurt that one process,
// which the time limit and the output bound keep in check.
#pragma once

#include "core/base/records.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace quindle::pdftext {

struct Options {
  // The program: a name looked up on PATH, or a full path (Windows has no standard place).
  std::string program = "pdftotext";
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  std::size_t output_limit = 32u << 20;
  const StopSignal* stop = nullptr;  // set: the program is ended (reported as timed_out)
};

enum class Status {
  ok,
  missing,     // the program is not installed
  timed_out,   // past the time limit, or stopped
  too_long,    // the text outgrew the output bound
  failed,      // the program refused the file (damaged, encrypted); see detail
};

struct Result {
  Status status = Status::failed;
  std::string text;    // UTF-8, pages separated by form feeds as pdftotext writes them
  std::string detail;  // what went wrong, in English (failed: the program's own words)
};

// Runs `pdftotext -layout -enc UTF-8 FILE -`.
Result extract(const std::filesystem::path& pdf, const Options& options = {});

}  // namespace quindle::pdftext
