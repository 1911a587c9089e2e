/*
 * Turns messages with attachments into request content in one pass over the conversation. Shaper
 * first settles which messages may carry pictures, then takes each message's attachments off and
 * folds text files into its text and images into data URLs, adding up their weight as it goes. The
 * first problem fills `error` and ends the pass, so callers must look at `error` before using the
 * messages. attachments_refusal puts a trial message through the same path, so the check before
 * sending applies the same limits as the sending itself.
 */
#include "core/engine/attachment_parts.h"

#include "core/base/digest.h"
#include "core/base/markdown.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"

#include <algorithm>
#include <array>

namespace quindle::engine {

namespace {

std::string say(Lang lang, std::string zh, std::string en) { return lang == Lang::zh ? zh : en; }

// The start of the UTF-8 character at or before `at`, so a cut never splits one.
std::size_t char_start(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Good for one run: weight_ adds up over the whole request and is not reset, and options_ is a
// reference that must outlive the object.
class Shaper {
 public:
  explicit Shaper(const ShapeOptions& options) : options_(options) {}

  ShapedMessages run(const std::vector<ChatMessage>& messages) {
    ShapedMessages out;
    // Settled before the loop because turns are counted from the newest backwards, while messages
    // are shaped from the oldest on.
    const std::vector<bool> send_images = image_turns(messages);
    out.messages.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::vector<Attachment> attachments = message_attachments(messages[i]);
      if (attachments.empty()) {
        ChatMessage plain = messages[i];
        // Erasing by key throws on a JSON value that is not an object.
        if (plain.is_object()) plain.erase(ATTACHMENTS_MEMBER);
        out.messages.push_back(std::move(plain));
        continue;
      }
      // Older messages are checked as well, so a single overfull one in the history stops the
      // request.
      if (attachments.size() > MAX_ATTACHMENTS_PER_MESSAGE) {
        out.error = say(options_.lang, "一条消息最多附加 10 个文件", "A message takes at most 10 attachments");
        return out;
      }
      ChatMessage shaped = messages[i];
      shaped.erase(ATTACHMENTS_MEMBER);
      if (!shape_message(shaped, attachments, send_images[i], out)) return out;
      out.messages.push_back(std::move(shaped));
    }
    // Known only once everything is shaped, so here `messages` is complete although `error`
    // forbids sending it.
    if (weight_ > MAX_REQUEST_ATTACHMENT_BYTES) {
      out.error = say(options_.lang, "附件合计超过 50 MB，无法发送；请减少附件", "The attachments come to more than 50 MB "
                                                                           "and cannot be sent; attach fewer files");
    }
    return out;
  }

 private:
  // For each message: whether its images go as pictures (the latest image turns).
  std::vector<bool> image_turns(const std::vector<ChatMessage>& messages) const {
    std::vector<bool> send(messages.size(), false);
    if (!options_.images) return send;
    int left = IMAGE_TURNS_SENT;
    // Counts messages that have images, not the images themselves. With images in messages 0, 2
    // and 4 and two turns allowed, 4 and 2 are marked and 0 is left to its placeholder.
    for (std::size_t i = messages.size(); i-- > 0 && left > 0;) {
      const auto attachments = message_attachments(messages[i]);
      if (std::any_of(attachments.begin(), attachments.end(),
                      [](const Attachment& a) { return a.kind == AttachmentKind::image; })) {
        send[i] = true;
        --left;
      }
    }
    return send;
  }

  bool shape_message(ChatMessage& message, const std::vector<Attachment>& attachments, bool send_images,
                     ShapedMessages& out) {
    std::string text = message_content(message);
    json parts = json::array();
    for (const Attachment& a : attachments) {
      if (a.kind == AttachmentKind::image && !send_images) {
        // Set only when pictures are switched off altogether; an image that is merely too old
        // becomes a placeholder without raising the flag.
        if (!options_.images) out.images_withheld = true;
        append_text(text, image_placeholder(a));
        continue;
      }
      // Files are read anew for each request. Placeholder images have already been passed over, so
      // a lost copy of one does not block the conversation.
      const auto bytes = fileio::read_all(options_.dir / a.send_file_name());
      if (!bytes) {
        out.error = say(options_.lang, "附件 " + a.name + " 的存档已丢失，无法发送",
                        "The stored copy of the attachment " + a.name + " is missing; the message cannot be sent");
        return false;
      }
      if (a.kind != AttachmentKind::image) {
        std::string block = fenced_text(a.name, *bytes);
        weight_ += block.size();
        append_text(text, block);
        continue;
      }
      // A non-empty `send` decides the type by its own extension, in place of the recorded media
      // type.
      const std::string type = a.send.empty() ? a.media_type : media_type_of(a.send);
      std::string url = "data:" + type + ";base64," + digest::base64(*bytes);
      // Base64 makes four characters of three bytes, so a 30 MB image weighs 40 MB against the
      // limit. The message's own text and the placeholders are not counted.
      weight_ += url.size();
      json image = json::object();
      image["type"] = "image_url";
      image["image_url"] = {{"url", std::move(url)}};
      parts.push_back(std::move(image));
      out.images_sent = true;
    }
    if (parts.empty()) {
      // Without pictures one text keeps the message readable to servers that take no parts.
      message["content"] = std::move(text);
      return true;
    }
    // Built after the loop, when the text has gathered all file blocks and placeholders, yet put
    // in front of the pictures. It goes in even when empty.
    json first = json::object();
    first["type"] = "text";
    first["text"] = std::move(text);
    parts.insert(parts.begin(), std::move(first));
    message["content"] = std::move(parts);
    return true;
  }

  static void append_text(std::string& text, const std::string& block) {
    if (!text.empty()) text += "\n\n";
    text += block;
  }

  static std::string media_type_of(const std::string& file_name) {
    if (file_name.ends_with(".png")) return "image/png";
    if (file_name.ends_with(".webp")) return "image/webp";
    if (file_name.ends_with(".gif")) return "image/gif";
    return "image/jpeg";
  }

  const ShapeOptions& options_;
  std::size_t weight_ = 0;
};

}  // namespace

ShapedMessages shape_attachments(const std::vector<ChatMessage>& messages, const ShapeOptions& options) {
  return Shaper(options).run(messages);
}

std::string attachments_refusal(const std::vector<Attachment>& attachments, const ShapeOptions& options) {
  if (attachments.empty()) return "";
  ChatMessage message = make_message("user", "");
  set_message_attachments(message, attachments);
  // Alone in its list, the message counts as the latest image turn, so its pictures are really
  // read and weighed unless options.images is false.
  return shape_attachments({message}, options).error;
}

std::string fenced_text(const std::string& name, std::string_view text, std::size_t bound) {
  std::string body;
  if (text.size() <= bound) {
    body = text;
  } else {
    // Both cuts move back to a character start, so the tail may run a few bytes over its half.
    // With a bound of 200 KB, a 300 KB ASCII text keeps bytes 0 to 102400 and 204800 to the end,
    // and the note reports 100 KB left out.
    const std::size_t head_end = char_start(text, bound / 2);
    const std::size_t tail_start = char_start(text, text.size() - bound / 2);
    const std::string_view left_out = text.substr(head_end, tail_start - head_end);
    const auto lines = static_cast<std::size_t>(std::count(left_out.begin(), left_out.end(), '\n'));
    body.reserve(bound + 100);
    body.append(text.substr(0, head_end));
    body += "\n[… " + std::to_string(left_out.size() / 1024) + " KB, " + std::to_string(lines) +
            " lines left out …]\n";
    body.append(text.substr(tail_start));
  }
  // Chosen from the body as it will be sent, after the middle has been cut out.
  const std::string fence = markdown::fence_for(body);
  std::string out;
  out.reserve(body.size() + name.size() + 2 * fence.size() + 8);
  out += name + ":\n" + fence + "\n" + body;
  // The closing fence has to start on a line of its own.
  if (!body.empty() && body.back() != '\n') out += '\n';
  out += fence;
  return out;
}

bool refuses_images(const Failure& failure) {
  if (failure.kind != FailureKind::http_status || failure.status < 400) return false;
  // The words below are in lower case and matched as substrings, so "Images are not supported" is
  // caught by "image".
  const std::string detail = text::to_lower(failure.detail);
  static constexpr std::array<const char*, 7> kWords = {"image", "vision", "multimodal", "multi-modal",
                                                        "mmproj", "image_url", "content type"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](const char* word) { return detail.find(word) != std::string::npos; });
}

}  // namespace quindle::engine
