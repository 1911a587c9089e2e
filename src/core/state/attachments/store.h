// The attachment store: files handed to a conversation are read once, recognised by
// their content, and copied whole into `attachments/<sha256>.<ext>` under the base
// directory. Messages keep only the reference (core/base/attachment.h).
#pragma once

#include "core/base/attachment.h"
#include "core/base/json.h"
#include "core/base/lang.h"
#include "core/platform/pdftext.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quindle::attachments {

// Largest file taken, as given.
inline constexpr std::uint64_t MAX_FILE_BYTES = 20u << 20;

struct Options {
  Lang lang;
  pdftext::Options pdf;
};

// An attachment, or the reason there is none in the interface language (naming the file).
struct Attached {
  std::optional<Attachment> attachment;
  std::string error;
};

// Reads, recognises and stores the file at `file`.
Attached attach_file(const std::filesystem::path& base, const std::filesystem::path& file, const Options& options);

// The same for bytes from elsewhere (standard input, the clipboard), named `name`.
Attached attach_bytes(const std::filesystem::path& base, std::string_view bytes, const std::string& name,
                      const Options& options);

// The path of the stored file, and of what is sent in its place.
std::filesystem::path stored_path(const std::filesystem::path& base, const Attachment& attachment);
std::filesystem::path send_path(const std::filesystem::path& base, const Attachment& attachment);

// The thumbnail of a stored picture, `<sha256>.thumb.png` beside it, made from the
// copy for sending the first time it is asked for (it decodes a picture: call it off
// the window's thread). nullopt for other kinds, a WEBP, or a file no longer stored.
std::optional<std::filesystem::path> ensure_thumbnail(const std::filesystem::path& base, const Attachment& attachment);

// The program that reads PDFs, as `config.json` names it ("pdftotext": a path), else PATH's.
pdftext::Options pdf_options(const json& cfg);

// Clean-up. The hashes that `value` (a task store, a message list) refers to.
void add_references(const json& value, std::set<std::string>& hashes);
// The hashes the console transcripts under `history` refer to.
void add_transcript_references(const std::filesystem::path& base, std::set<std::string>& hashes);
// The line a transcript records for an attachment; add_transcript_references finds it.
std::string transcript_line(const Attachment& attachment);
// The attachment a transcript line names (its name, kind and stored file; the size as
// the line rounds it), or nullopt for any other line.
std::optional<Attachment> from_transcript_line(std::string_view line);

// Removes every stored file whose hash is not in `keep`; returns how many went.
std::size_t remove_unreferenced(const std::filesystem::path& base, const std::set<std::string>& keep);

// Removes what neither the desktop's task store nor a console transcript refers to;
// `pending` are attachments waiting to be sent, which stay too.
std::size_t collect_garbage(const std::filesystem::path& base, const std::set<std::string>& pending = {});

// The desktop's conversations, in the base directory: clean-up reads their references.
inline constexpr const char* SESSIONS_FILE = "sessions.json";

}  // namespace quindle::attachments
