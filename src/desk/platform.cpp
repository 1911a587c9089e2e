/*
 * Turns raw facts about the desktop into choices the interface can use, and decides which
 * documents must not be launched. Apart from the one function that starts a process, the code
 * works on its arguments alone and keeps no state. On POSIX the captured gsettings output goes
 * straight on to the colour-scheme rule, and both systems' open_document ask here before handing a
 * file over.
 */
#include "desk/platform.h"

#include "core/base/text.h"
#include "core/platform/process.h"

#include <algorithm>
#include <chrono>

namespace quindle::desk::platform {

bool runs_when_opened(const std::string& file) {
  static const char* const kRun[] = {"exe", "com",  "bat",  "cmd", "ps1", "vbs", "vbe", "js",   "jse",      "wsf",
                                     "wsh", "msc",  "msi",  "scr", "hta", "lnk", "reg", "pif",  "cpl",      "url",
                                     "py",  "pyw",  "pl",   "rb",  "jar", "sh",  "run", "desktop", "appimage"};
  const std::string name = text::to_lower(text::from_path(text::to_path(file).filename()));
  // The last dot counts and case does not: "report.pdf.EXE" gives "exe" and matches, while
  // "run.txt" gives "txt" and does not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot + 1);
  return std::any_of(std::begin(kRun), std::end(kRun), [&](const char* e) { return extension == e; });
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, int timeout_ms) {
  if (argv.empty()) return std::nullopt;
  process::Options options;
  options.input = "";  // nothing to read; never the terminal
  options.time_limit = std::chrono::milliseconds(timeout_ms);
  process::Result result = process::run(argv, options);
  // Output printed before a failure is dropped too, so a caller never gets part of an answer; the
  // POSIX theme lookup then settles on "dark".
  if (!result.exited() || result.exit_code != 0) return std::nullopt;
  return std::move(result.out);
}

std::string theme_from_color_scheme(std::string_view value) {
  // gsettings prints the value quoted: 'prefer-light'.
  return value.find("prefer-light") != std::string_view::npos ? "light" : "dark";
}

std::string language_from_locale(std::string_view locale) {
  // Case as it comes: "zh_CN", "zh-TW"; never "zhx".
  const bool chinese = locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') &&
                       (locale[1] == 'h' || locale[1] == 'H') &&
                       (locale.size() == 2 || locale[2] == '_' || locale[2] == '-' || locale[2] == '.');
  return chinese ? "zh" : "en";
}

FontFamilies choose_fonts(const std::vector<std::string>& installed) {
  auto pick = [&](const std::vector<std::string>& candidates) {
    // Preference follows the candidates' order, not the installed list's: with Helvetica and
    // DejaVu Sans both present, DejaVu Sans is taken.
    for (const std::string& family : candidates) {
      if (std::find(installed.begin(), installed.end(), family) != installed.end()) return family;
    }
    return candidates.back();
  };
  // Families with CJK coverage come right after the Windows ones so Chinese shows.
  return {pick({"Segoe UI", "Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei",
                "DejaVu Sans", "Helvetica"}),
          pick({"Consolas", "Noto Sans Mono CJK SC", "DejaVu Sans Mono", "Courier"})};
}

}  // namespace quindle::desk::platform
