/*
 * Turns a PDF into text by running an external program and mapping how that run ended to a Status.
 * The checks go from the earliest cause to the latest: not found, not started, ended early, output
 * cut, bad exit code.
 */
#include "core/platform/pdftext.h"

#include "core/platform/process.h"
#include "core/base/text.h"

namespace quindle::pdftext {

Result extract(const std::filesystem::path& pdf, const Options& options) {
  Result result;
  // A name with a separator skips the lookup; if it does not exist, the failed start below reports
  // it.
  const bool has_directory = options.program.find_first_of("/\\") != std::string::npos;
  if (!has_directory && !process::find_program(options.program)) {
    result.status = Status::missing;
    result.detail = options.program + " not found (poppler-utils)";
    return result;
  }
  process::Options run;
  run.stop = options.stop;
  run.time_limit = options.time_limit;
  run.output_limit = options.output_limit;
  const process::Result ran =
      process::run({options.program, "-layout", "-enc", "UTF-8", text::from_path(pdf), "-"}, run);
  if (!ran.started()) {
    result.status = Status::missing;
    result.detail = ran.error;
    return result;
  }
  // A stop that comes as the program finishes still discards its text.
  if (ran.timed_out() || (options.stop && options.stop->is_set())) {
    result.status = Status::timed_out;
    result.detail = options.program + " took too long";
    return result;
  }
  // Text with a gap in the middle is refused, not returned.
  if (ran.out_left_out.bytes > 0) {
    result.status = Status::too_long;
    result.detail = "the text is longer than " + std::to_string(options.output_limit >> 20) + " MB";
    return result;
  }
  if (ran.exit_code != 0) {
    // The status keeps its default, failed.
    result.detail = text::trim(text::sanitize_utf8(ran.err));
    if (result.detail.empty()) result.detail = options.program + " exit status " + std::to_string(ran.exit_code);
    return result;
  }
  result.status = Status::ok;
  result.text = text::sanitize_utf8(ran.out);
  return result;
}

}  // namespace quindle::pdftext
