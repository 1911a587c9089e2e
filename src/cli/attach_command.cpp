/*
 * Turns the text after /attach into paths and keeps what they yield in one list until a message
 * takes it. attach_line splits its argument and passes the paths to attach, where add loads them
 * one at a time and says how each went. list numbers the same entries from 1, and detach takes
 * those numbers back, so a number holds only until the next removal. complete_file_name stands
 * apart from the list and reads the disk for Tab.
 */
#include "cli/attach_command.h"

#include "cli/console.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "core/state/config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quindle::cli {

namespace {

void say(const std::string& line) { console::write(line + "\n"); }

}  // namespace

std::vector<std::string> split_paths(std::string_view rest) {
  const std::string whole = text::trim(rest);
  std::error_code ec;
  // Tried before splitting, so an unquoted "my file.txt" that exists stays one path. With ec the
  // lookup does not throw, and an error counts as not existing.
  if (!whole.empty() && std::filesystem::exists(text::to_path(whole), ec)) return {whole};
  std::vector<std::string> paths;
  std::string current;
  // Tells an empty quoted part from a run of blanks: a "" b gives three paths, the middle one
  // empty.
  bool in_word = false;
  char quote = '\0';
  for (char c : whole) {
    if (quote != '\0') {
      // Only the quote that opened a part closes it, so "it's" in double quotes keeps its
      // apostrophe. An unclosed quote runs to the end of the line.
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

void PendingAttachments::attach_line(std::string_view rest) {
  const std::vector<std::string> paths = split_paths(rest);
  if (paths.empty()) {
    say(tr(lang_, "attach_usage"));
  } else {
    attach(paths);
  }
}

std::vector<std::string> complete_file_name(std::string_view typed) {
  // The last word is completed; what comes before it stays as typed.
  const std::size_t space = typed.find_last_of(' ');
  const std::string kept(space == std::string_view::npos ? std::string_view{} : typed.substr(0, space + 1));
  const std::string word(space == std::string_view::npos ? typed : typed.substr(space + 1));
  const std::size_t slash = word.find_last_of('/');
  // For "a.txt docs/re", kept is "a.txt ", folder is "docs/" and start is "re"; an entry readme
  // then becomes "a.txt docs/readme".
  const std::string folder = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  const std::string start = slash == std::string::npos ? word : word.substr(slash + 1);
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no candidates; an error midway ends the
  // listing with those found so far.
  for (std::filesystem::directory_iterator it(text::to_path(folder.empty() ? "." : folder), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = text::from_path(it->path().filename());
    // Hidden files only when asked for by their dot.
    if (!name.starts_with(start) || (name.starts_with('.') && !start.starts_with('.'))) continue;
    // Its own error code: an entry that cannot be looked at must not end the listing.
    std::error_code kind_error;
    const bool folder_entry = it->is_directory(kind_error);
    out.push_back(kept + folder + name + (folder_entry ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void PendingAttachments::attach(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) add(path);
}

void PendingAttachments::add(const std::string& path) {
  // Checked for each path, so a long list fills the free places and the rest are refused by name.
  if (pending_.size() >= engine::MAX_ATTACHMENTS_PER_MESSAGE) {
    say(format(lang_, "attach_full", {path}));
    return;
  }
  attachments::Options options;
  options.lang = lang_;
  options.pdf = attachments::pdf_options(config::load_cfg(base_, config::Program::cli));
  const std::filesystem::path base = text::to_path(base_);
  const attachments::Attached attached =
      path == "-" ? attachments::attach_bytes(base, console::read_all_input(attachments::MAX_FILE_BYTES), tr(lang_, "attach_stdin"), options)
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
  // Zero must be refused before the subtraction below.
  if (!number || *number < 1 || *number > pending_.size()) {
    say(tr(lang_, "detach_usage"));
    return;
  }
  const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(*number - 1);
  // Said before the erase, which invalidates the iterator.
  say(format(lang_, "detached", {at->name}));
  pending_.erase(at);
}

}  // namespace quindle::cli
