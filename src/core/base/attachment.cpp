/*
 * Converts attachment records to JSON and back, keeps them as a list inside a chat message, and
 * words them for models and people. Records leave through Attachment::to_json and return through
 * Attachment::from_json, which drops a record whose hash, extension or kind fails its check and
 * lets the remaining members fall back to defaults. The message functions apply that pair to a
 * whole list. No file is opened here and no state is kept between calls.
 */
#include "core/base/attachment.h"

#include "core/base/text.h"

#include <cstdio>

namespace quindle {

namespace {

// Uppercase digits fail too, so a hash has one accepted spelling as a file name.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A stored file's extension or derived name part: letters, digits and dots only.
bool is_safe_suffix(const std::string& s) {
  // With no slash, no outer dot and no double dot, the suffix cannot form a path: "txt" and
  // "send.jpg" pass, ".txt", "a..b" and "PNG" do not.
  if (s.empty() || s.size() > 32 || s.front() == '.' || s.back() == '.') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
  }
  return s.find("..") == std::string::npos;
}

// Must accept the same words kind_name writes, or saved records would be dropped on reading.
std::optional<AttachmentKind> kind_from_name(const std::string& name) {
  if (name == "text") return AttachmentKind::text;
  if (name == "image") return AttachmentKind::image;
  if (name == "pdf") return AttachmentKind::pdf;
  return std::nullopt;
}

std::uint64_t unsigned_member(const json& object, const char* key) {
  const json* value = jsonutil::get_member(object, key);
  // Missing, fractional and negative values all give 0; an unsigned value beyond long long turns
  // negative in the conversion and ends as 0 too.
  if (!value || !value->is_number_integer()) return 0;
  const auto n = value->get<long long>();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

json Attachment::to_json() const {
  json out = json::object();
  out["sha256"] = sha256;
  out["ext"] = ext;
  out["name"] = name;
  out["kind"] = kind_name(kind);
  out["media_type"] = media_type;
  out["size"] = size;
  if (kind == AttachmentKind::image) {
    out["width"] = width;
    out["height"] = height;
  } else {
    out["lines"] = lines;
  }
  if (!send.empty()) out["send"] = send;
  return out;
}

std::optional<Attachment> Attachment::from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  Attachment a;
  a.sha256 = jsonutil::get_string(object, "sha256");
  a.ext = jsonutil::get_string(object, "ext");
  const auto kind = kind_from_name(jsonutil::get_string(object, "kind"));
  if (!is_hex_digest(a.sha256) || !is_safe_suffix(a.ext) || !kind) return std::nullopt;
  a.kind = *kind;
  a.name = jsonutil::get_string(object, "name");
  a.media_type = jsonutil::get_string(object, "media_type");
  a.size = unsigned_member(object, "size");
  a.width = static_cast<int>(unsigned_member(object, "width"));
  a.height = static_cast<int>(unsigned_member(object, "height"));
  a.lines = unsigned_member(object, "lines");
  // The hash takes 64 characters and its dot one, so the suffix starts at 65. A bare "<hash>."
  // leaves an empty suffix and is refused; send then stays empty and send_file_name falls back to
  // the stored file.
  const std::string send = jsonutil::get_string(object, "send");
  // The derived file shares the hash, so clean-up keeps and removes it with the original.
  if (send.starts_with(a.sha256 + ".") && is_safe_suffix(send.substr(65))) a.send = send;
  return a;
}

std::vector<Attachment> message_attachments(const json& message) {
  std::vector<Attachment> out;
  const json* list = message.is_object() ? jsonutil::get_member(message, ATTACHMENTS_MEMBER) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const json& item : *list) {
    // A bad entry is skipped alone; the others keep their order.
    if (auto a = Attachment::from_json(item)) out.push_back(std::move(*a));
  }
  return out;
}

void set_message_attachments(json& message, const std::vector<Attachment>& attachments) {
  // An empty list leaves the message untouched, including a list it already holds.
  if (attachments.empty()) return;
  json list = json::array();
  for (const Attachment& a : attachments) list.push_back(a.to_json());
  message[ATTACHMENTS_MEMBER] = std::move(list);
}

std::string kind_name(AttachmentKind kind) {
  switch (kind) {
    case AttachmentKind::image:
      return "image";
    case AttachmentKind::pdf:
      return "pdf";
    case AttachmentKind::text:
      break;
  }
  return "text";
}

std::string size_text(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    // Rounds up, so 1025 bytes read "2 KB" and one byte short of a megabyte reads "1024 KB".
    std::snprintf(buffer, sizeof buffer, "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return buffer;
}

std::string image_placeholder(const Attachment& a) {
  return "[image: " + a.name + " " + std::to_string(a.width) + "×" + std::to_string(a.height) + "]";
}

std::string describe(const Attachment& a, Lang lang) {
  const bool zh = lang == Lang::zh;
  std::string out = a.name + " · ";
  switch (a.kind) {
    case AttachmentKind::image:
      out += (zh ? "图片 " : "image ") + std::to_string(a.width) + "×" + std::to_string(a.height);
      break;
    case AttachmentKind::pdf:
      out += "PDF, " + std::to_string(a.lines) + (zh ? " 行文字" : " lines of text");
      break;
    case AttachmentKind::text:
      // Only the English wording has a singular, used for exactly 1; zero gives "0 lines".
      out += (zh ? "文本，" : "text, ") + std::to_string(a.lines) + (zh ? " 行" : a.lines == 1 ? " line" : " lines");
      break;
  }
  return out + " · " + size_text(a.size);
}

std::filesystem::path attachments_dir(const std::filesystem::path& base) { return base / "attachments"; }

}  // namespace quindle
