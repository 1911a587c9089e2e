#include "core/platform/pdftext.h"

#include "core/platform/process.h"
#include "core/base/text.h"

namespace quindle::pdftext {

Result extract(const std::filesystem::path& pdf, const Options& options) {
  Result result;
  const bool has_directory = options.program.find_first_of("/\\") != std::string::npos;
  if (!has_directory && !process::find_program(options.program)) {
    result.status = Status::missing;
    return result;
  }
  process::Options run;
  run.time_limit = options.time_limit;
  run.output_limit = options.output_limit;
  const process::Result ran =
      process::run({options.program, "-layout", "-enc", "UTF-8", text::from_path(pdf), "-"}, run);
  if (!ran.started()) {
    result.status = Status::missing;
    result.detail = ran.error;
    return result;
  }
  if (ran.timed_out()) {
    result.status = Status::timed_out;
    return result;
  }
  if (ran.out_left_out.bytes > 0) {
    result.status = Status::too_long;
    return result;
  }
  if (ran.exit_code != 0) {
    result.detail = text::trim(text::sanitize_utf8(ran.err));
    return result;
  }
  result.status = Status::ok;
  result.text = text::sanitize_utf8(ran.out);
  return result;
}

}  // namespace quindle::pdftext
