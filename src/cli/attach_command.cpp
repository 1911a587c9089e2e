#include "cli/attach_command.h"

#include "cli/console.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "core/state/config.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quindle::cli {

namespace {

void say(const std::string& line) { console::write(line + "\n"); }

// Standard input to its end, as bytes.
std::string read_standard_input() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, n);
    if (n < sizeof buffer || bytes.size() > attachments::MAX_FILE_BYTES) break;
  }
  return bytes;
}

}  // namespace

std::vector<std::string> split_paths(std::string_view rest) {
  const std::string whole = text::trim(rest);
  std::error_code ec;
  if (!whole.empty() && std::filesystem::exists(text::to_path(whole), ec)) return {whole};
  std::vector<std::string> paths;
  std::string current;
  bool in_word = false;
  char quote = '\0';
  for (char c : whole) {
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) paths.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) paths.push_back(std::move(current));
  return paths;
}

bool PendingAttachments::command(const std::string& line) {
  if (line == "/attachments") {
    list();
  } else if (line == "/attach" || line.starts_with("/attach ")) {
    const std::vector<std::string> paths = split_paths(std::string_view(line).substr(7));
    if (paths.empty()) {
      say(tr(lang_, "attach_usage"));
    } else {
      attach(paths);
    }
  } else if (line == "/detach" || line.starts_with("/detach ")) {
    detach(text::trim(std::string_view(line).substr(7)));
  } else {
    return false;
  }
  return true;
}

void PendingAttachments::attach(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) add(path);
}

void PendingAttachments::add(const std::string& path) {
  if (pending_.size() >= engine::MAX_ATTACHMENTS_PER_MESSAGE) {
    say(format(lang_, "attach_full", {path}));
    return;
  }
  attachments::Options options;
  options.lang = lang_;
  options.pdf = attachments::pdf_options(config::load_cfg(base_, config::Program::cli));
  const std::filesystem::path base = text::to_path(base_);
  const attachments::Attached attached =
      path == "-" ? attachments::attach_bytes(base, read_standard_input(), tr(lang_, "attach_stdin"), options)
                  : attachments::attach_file(base, text::to_path(path), options);
  if (!attached.attachment) {
    say(format(lang_, "attach_failed", {attached.error}));
    return;
  }
  pending_.push_back(*attached.attachment);
  say(format(lang_, "attached", {describe(*attached.attachment, lang_)}));
}

void PendingAttachments::list() const {
  if (pending_.empty()) {
    say(tr(lang_, "attach_none"));
    return;
  }
  say(tr(lang_, "attach_waiting"));
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    say("  " + std::to_string(i + 1) + ". " + describe(pending_[i], lang_));
  }
}

void PendingAttachments::detach(const std::string& which) {
  if (which == "all") {
    pending_.clear();
    say(tr(lang_, "detached_all"));
    return;
  }
  const auto number = text::decimal_number(which);
  if (!number || *number < 1 || *number > pending_.size()) {
    say(tr(lang_, "detach_usage"));
    return;
  }
  const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(*number - 1);
  say(format(lang_, "detached", {at->name}));
  pending_.erase(at);
}

}  // namespace quindle::cli
