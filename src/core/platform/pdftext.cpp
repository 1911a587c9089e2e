#include "core/platform/pdftext.h"

#include "core/base/text.h"
#include "core/platform/process.h"

namespace quindle::pdftext {

Result extract(const std::filesystem::path& file, const Options& options) {
  Result result;
  if (!process::find_program("pdftotext")) {
    result.status = Status::no_program;
    result.error = "pdftotext not found (poppler-utils)";
    return result;
  }
  process::Options run_options;
  run_options.time_limit = options.time_limit;
  run_options.stop = options.stop;
  // The capture keeps a head and a tail; twice the bound keeps a whole head of max_bytes.
  run_options.output_limit = options.max_bytes * 2;
  const process::Result run =
      process::run({"pdftotext", "-layout", "-enc", "UTF-8", text::from_path(file), "-"}, run_options);
  if (!run.started()) {
    result.status = Status::no_program;
    result.error = run.error;
    return result;
  }
  if (run.timed_out() || (options.stop && options.stop->is_set())) {
    result.status = Status::timed_out;
    result.error = "pdftotext took too long";
    return result;
  }
  if (run.exit_code != 0) {
    result.status = Status::failed;
    result.error = text::sanitize_utf8(text::trim(run.err));
    if (result.error.empty()) result.error = "pdftotext exit status " + std::to_string(run.exit_code);
    return result;
  }
  result.status = Status::ok;
  std::string_view out = run.out;
  if (run.out_left_out.bytes > 0) out = out.substr(0, run.out_left_out.at);
  if (out.size() > options.max_bytes) out = out.substr(0, options.max_bytes);
  result.cut = out.size() < run.out.size();
  result.text = text::sanitize_utf8(out);
  return result;
}

}  // namespace quindle::pdftext
