// A conversation's attachments as a chat-completions server takes them: each user
// message that refers to files becomes content parts (its text, each text file as
// a fenced block headed by its name, each image as a data URL), within the bounds
// that keep a long conversation's requests small.
#pragma once

#include "core/base/attachment.h"
#include "core/base/records.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quindle::engine {

// At most this many attachments on one message.
inline constexpr std::size_t MAX_ATTACHMENTS_PER_MESSAGE = 10;
// Text beyond this goes as its head and tail with a line saying what was left out.
inline constexpr std::size_t TEXT_ATTACHMENT_BYTES = 200u << 10;
// What the attachments of one request may weigh once shaped (base64 included).
inline constexpr std::size_t MAX_REQUEST_ATTACHMENT_BYTES = 50u << 20;
// Images are sent again only for this many of the latest user turns that had any;
// older ones are a text placeholder, so a long conversation's requests stay small.
inline constexpr int IMAGE_TURNS_SENT = 2;

struct ShapeOptions {
  std::filesystem::path dir;  // the attachments folder
  bool images = true;         // false: every image is its placeholder
  Lang lang;
};

struct ShapedMessages {
  std::vector<ChatMessage> messages;  // without any `attachments` member
  bool images_sent = false;
  bool images_withheld = false;  // images turned into placeholders because `images` was false
  std::string error;             // a limit or a missing stored file; nothing may be sent
};

ShapedMessages shape_attachments(const std::vector<ChatMessage>& messages, const ShapeOptions& options);

// Why these attachments cannot go with a message (too many, a stored copy missing,
// too heavy once shaped), or "" when they can. Front ends ask before sending, so a
// refused message is never sent nor recorded.
std::string attachments_refusal(const std::vector<Attachment>& attachments, const ShapeOptions& options);

// A text file's block: its name, then the text fenced (head and tail beyond the bound).
std::string fenced_text(const std::string& name, std::string_view text, std::size_t bound = TEXT_ATTACHMENT_BYTES);

// Whether a server's refusal speaks of the images it was sent.
bool refuses_images(const Failure& failure);

}  // namespace quindle::engine
