#include "desk/thumbnails.h"

#include "core/base/text.h"
#include "core/state/attachments/store.h"

#include <filesystem>
#include <thread>

namespace quindle::desk {

Thumbnails::Thumbnails(Ui& ui, tk::Poster poster, std::string base)
    : ui_(ui), poster_(std::move(poster)), base_(std::move(base)) {}

std::string Thumbnails::photo(const Attachment& attachment) {
  // No decoder reads a WEBP here; its file line stands alone.
  if (attachment.kind != AttachmentKind::image || attachment.send_file_name().ends_with(".webp")) return "";
  const std::string name = "qthumb_" + attachment.sha256;
  if (!photos_.insert(name).second) return name;
  ui_.tk.call({"image", "create", "photo", name});
  const std::filesystem::path made = attachments_dir(text::to_path(base_)) / (attachment.sha256 + ".thumb.png");
  std::error_code ec;
  if (std::filesystem::is_regular_file(made, ec)) {
    fill(name, text::from_path(made));
    return name;
  }
  std::thread([this, poster = poster_, base = base_, attachment, name] {
    const std::optional<std::filesystem::path> file = attachments::ensure_thumbnail(text::to_path(base), attachment);
    if (file) poster.post([this, name, file = text::from_path(*file)] { fill(name, file); });
  }).detach();
  return name;
}

void Thumbnails::fill(const std::string& photo, const std::string& file) {
  // A file damaged on disk leaves the photo empty rather than failing the view.
  ui_.tk.call({"catch", tk::Obj::list({photo, "read", file})});
}

}  // namespace quindle::desk
