// The console's attachments: files given with -f/--file and /attach wait here until
// the next message takes them; /attachments lists them, /detach drops them.
#pragma once

#include "core/base/attachment.h"
#include "core/base/lang.h"

#include <string>
#include <string_view>
#include <vector>

namespace quindle::cli {

// The paths of an /attach line: separated by blanks, a quoted part ("…" or '…')
// taken as it is; a whole rest naming an existing file is one path, quoted or not.
std::vector<std::string> split_paths(std::string_view rest);

// Tab's candidates for the file names of /attach: the last word typed, completed
// from its folder (folders end with "/").
std::vector<std::string> complete_file_name(std::string_view typed);

class PendingAttachments {
 public:
  PendingAttachments(std::string base, Lang lang) : base_(std::move(base)), lang_(lang) {}

  // /attach's argument: the paths it names, each attached (or its usage when none).
  void attach_line(std::string_view rest);
  // /attachments: what waits for the next message.
  void list() const;
  // /detach N or /detach all.
  void detach(const std::string& which);

  // Attaches each path ("-": standard input), saying what happened to each.
  void attach(const std::vector<std::string>& paths);

  const std::vector<Attachment>& pending() const { return pending_; }
  void clear() { pending_.clear(); }
  void set_lang(Lang lang) { lang_ = lang; }

 private:
  void add(const std::string& path);

  std::string base_;
  Lang lang_;
  std::vector<Attachment> pending_;
};

}  // namespace quindle::cli
