// A file the user handed to a conversation, as messages refer to it: the stored
// copy is named by its content's hash, so a message holds this record only, never
// the content itself.
#pragma once

#include "core/base/json.h"
#include "core/base/lang.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle {

enum class AttachmentKind { text, image, pdf };

struct Attachment {
  std::string sha256;      // of the stored file
  std::string ext;         // the stored file is `<sha256>.<ext>`
  std::string name;        // the file name the user gave
  AttachmentKind kind = AttachmentKind::text;
  std::string media_type;  // of the stored file
  std::uint64_t size = 0;  // bytes as given
  int width = 0;           // images: of the picture as given
  int height = 0;
  std::uint64_t lines = 0;  // text and PDF: lines of text
  // What goes to a model when it differs from the stored file: an image scaled for
  // sending, a PDF's text. A file name in the same folder; empty: the stored file.
  std::string send;

  std::string file_name() const { return sha256 + "." + ext; }
  std::string send_file_name() const { return send.empty() ? file_name() : send; }

  json to_json() const;
  // nullopt when the record lacks a valid hash or extension, so a hand-edited
  // record never names a path outside the attachments folder.
  static std::optional<Attachment> from_json(const json& object);
};

// The member of a chat message that lists its attachments.
inline constexpr const char* ATTACHMENTS_MEMBER = "attachments";

// The attachments of a message (an empty list when it has none).
std::vector<Attachment> message_attachments(const json& message);
void set_message_attachments(json& message, const std::vector<Attachment>& attachments);

// "text", "image", "pdf".
std::string kind_name(AttachmentKind kind);

// "12 KB", "3.4 MB".
std::string size_text(std::uint64_t bytes);

// What the model is told in place of an image it is not sent: "[image: chart.png 1024×768]".
std::string image_placeholder(const Attachment& attachment);

// One line for a person: "chart.png · image 1024×768 · 12 KB".
std::string describe(const Attachment& attachment, Lang lang);

// The folder under the base directory that holds every stored attachment.
std::filesystem::path attachments_dir(const std::filesystem::path& base);

}  // namespace quindle
