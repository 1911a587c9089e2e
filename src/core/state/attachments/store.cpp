/*
 * Keeps attached files in one folder under names made from the SHA-256 of their content, and
 * finds, describes and removes them again. attach_file and attach_bytes both end in Loader::load,
 * which tells the kind from the bytes, stores the content and, for images and PDFs, a second file
 * to send. These files and the thumbnail share the hash as the start of their names. That shared
 * prefix is what collect_garbage relies on: it gathers the hashes still mentioned in sessions and
 * transcripts, then deletes store files whose hash is not among them.
 */
#include "core/state/attachments/store.h"

#include "core/base/digest.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"
#include "core/state/attachments/image_loader.h"
#include "core/state/attachments/text_loader.h"
#include "core/state/history.h"

#include <cstdlib>
#include <system_error>

namespace quindle::attachments {

namespace fs = std::filesystem;

namespace {

// These marks are both written by transcript_line and searched for when transcripts are read.
// Changing one makes lines already saved unreadable, and a changed hash mark would also hide their
// files from add_text_references.
constexpr std::string_view kHashMark = "sha256:";
constexpr std::string_view kTranscriptMark = "[attachment] ";
constexpr std::string_view kSeparator = " · ";

// Bytes from size_text's "12 B", "12 KB" or "3.4 MB" (rounded as it was written).
std::uint64_t size_from_text(std::string_view shown) {
  const std::size_t space = shown.find(' ');
  if (space == std::string_view::npos) return 0;
  const double number = std::atof(std::string(shown.substr(0, space)).c_str());
  const std::string_view unit = shown.substr(space + 1);
  // A unit other than MB or KB counts as bytes: "12 KB" gives 12288 and "3.4 MB" gives 3565158.
  const double scale = unit == "MB" ? 1024.0 * 1024.0 : unit == "KB" ? 1024.0 : 1.0;
  // Text that is not a number reads as 0, and a negative number must not reach the unsigned cast.
  return number > 0 ? static_cast<std::uint64_t>(number * scale) : 0;
}

// The chosen text must contain "{}", otherwise replace throws. Only the first one is filled, so
// braces inside the name stay as they are.
std::string say(Lang lang, std::string_view zh, std::string_view en, const std::string& name) {
  std::string out(lang == Lang::zh ? zh : en);
  out.replace(out.find("{}"), 2, name);
  return out;
}

// Uppercase digits do not pass.
bool is_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes `bytes` as the stored file `name` unless it is there already (same hash,
// same content). Whole or not at all.
bool store_blob(const fs::path& base, const std::string& name, std::string_view bytes, bool& created) {
  const fs::path dir = attachments_dir(base);
  const fs::path path = dir / name;
  std::error_code ec;
  created = false;
  // The name already stands for the content, so comparing sizes is enough to skip the write; a
  // file of another length is written anew.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == bytes.size() && !ec) return true;
  fs::create_directories(dir, ec);
  // True only when this call wrote the file. Callers undo their work by this flag, so they do not
  // delete a file that an earlier attachment uses. A folder that could not be created shows up
  // here as a failed write.
  created = fileio::replace_file(path, bytes);
  return created;
}

// Handles one attachment. The base path and options are held by reference and must outlive the
// loader; the name is its own copy and appears in messages and in the record, not in the stored
// file name.
class Loader {
 public:
  Loader(const fs::path& base, std::string name, const Options& options)
      : base_(base), name_(std::move(name)), options_(options) {}

  // The order matters: size limits come first, then signatures, and text last. A PDF begins with
  // readable characters, so its mark is tested before text decoding gets a try.
  Attached load(std::string_view bytes) {
    if (bytes.empty()) return fail("{} 是空文件，没有可附加的内容", "{} is empty: there is nothing to attach");
    if (bytes.size() > MAX_FILE_BYTES) return too_big();
    if (const auto format = sniff_image(bytes)) return image(bytes, *format);
    if (bytes.starts_with("%PDF-")) return pdf(bytes);
    // The size passed on is that of the bytes as given, which can differ from the length of the
    // UTF-8 text that is stored.
    if (auto decoded = decode_text(bytes)) return text(std::move(decoded->utf8), bytes.size());
    return fail("{} 不是文本、图片或 PDF，无法附加（可附加文本文件、PNG/JPEG/GIF/WEBP 图片和 PDF）",
                "{} is not text, an image or a PDF and cannot be attached (text files, PNG/JPEG/GIF/WEBP "
                "images and PDFs can)");
  }

  Attached fail(std::string_view zh, std::string_view en) const { return {std::nullopt, say(options_.lang, zh, en, name_)}; }

  Attached too_big() const {
    return fail("{} 超过 20 MB，无法附加", "{} is larger than 20 MB and cannot be attached");
  }

 private:
  // `stored` must be exactly the bytes that will be saved, because the file is named by their
  // hash. `size` is separate, as it describes the original. Line count, dimensions and send name
  // are left to the caller.
  Attachment reference(std::string_view stored, AttachmentKind kind, std::string ext, std::string type,
                       std::uint64_t size) const {
    Attachment a;
    a.sha256 = digest::sha256_hex(stored);
    a.ext = std::move(ext);
    a.name = name_;
    a.kind = kind;
    a.media_type = std::move(type);
    a.size = size;
    return a;
  }

  Attached stored(Attachment a, std::string_view bytes) const {
    bool created = false;
    if (!store_blob(base_, a.file_name(), bytes, created)) return store_failed();
    return {std::move(a), ""};
  }

  Attached store_failed() const {
    return fail("无法保存附件 {}：磁盘已满或附件文件夹不可写", "Could not store {}: the disk is full or the attachments folder cannot be written");
  }

  // The hash covers the decoded text, so the same text given in two encodings shares one stored
  // file while each record keeps its own size.
  Attached text(std::string utf8, std::uint64_t size) const {
    Attachment a = reference(utf8, AttachmentKind::text, "txt", "text/plain", size);
    a.lines = count_lines(utf8);
    return stored(std::move(a), utf8);
  }

  Attached image(std::string_view bytes, ImageFormat format) const {
    PreparedImage prepared = prepare_image(bytes, format);
    using Error = PreparedImage::Error;
    if (prepared.error == Error::damaged) {
      return fail("{} 的图片数据已损坏或不完整，无法附加", "{} is a damaged or incomplete image and cannot be attached");
    }
    const std::string pixels = std::to_string(prepared.size.width) + "×" + std::to_string(prepared.size.height);
    if (prepared.error == Error::too_large) {
      return {std::nullopt, say(options_.lang, "{} 的图片过大（" + pixels + "，上限 1 亿像素），无法附加",
                                "{} is too large a picture (" + pixels + "; at most 100 megapixels)", name_)};
    }
    if (prepared.error == Error::webp_too_large) {
      return fail("{} 是超过 2000×768 的 WEBP 图片，请先转为 PNG 或 JPEG 再附加",
                  "{} is a WEBP picture larger than 2000×768; convert it to PNG or JPEG to attach it");
    }
    // Hash, extension and media type describe the original, while the send name takes the
    // extension of the prepared copy. A GIF with transparency is thus stored as <hash>.gif and
    // <hash>.send.png.
    Attachment a = reference(bytes, AttachmentKind::image, extension(format), media_type(format), bytes.size());
    a.width = prepared.size.width;
    a.height = prepared.size.height;
    a.send = a.sha256 + ".send." + prepared.send_extension;
    bool created = false;
    if (!store_blob(base_, a.send, prepared.send_bytes, created)) return store_failed();
    Attached done = stored(a, bytes);
    // If the original cannot be saved, the send copy would be left without an owner. It goes only
    // if this call wrote it.
    if (!done.attachment && created) remove_file(a.send);
    return done;
  }

  Attached pdf(std::string_view bytes) const {
    Attachment a = reference(bytes, AttachmentKind::pdf, "pdf", "application/pdf", bytes.size());
    bool created = false;
    if (!store_blob(base_, a.file_name(), bytes, created)) return store_failed();
    // pdftotext reads the stored copy: bytes from the clipboard or standard input have no other file.
    const pdftext::Result result = pdftext::extract(stored_path(base_, a), options_.pdf);
    // Failures after the PDF is stored go through here, so a refused file leaves nothing behind. A
    // PDF that was in the store before stays, since another message may refer to it.
    const auto refuse = [&](Attached failure) {
      if (created) remove_file(a.file_name());
      return failure;
    };
    switch (result.status) {
      case pdftext::Status::ok:
        break;
      case pdftext::Status::missing:
        return refuse(fail("读取 PDF（{}）需要 pdftotext：请安装 poppler-utils；Windows 上请在 config.json 的 \"pdftotext\" 中填写 pdftotext.exe 的路径",
                           "Reading a PDF ({}) needs pdftotext: install poppler-utils; on Windows put the path of "
                           "pdftotext.exe in \"pdftotext\" in config.json"));
      case pdftext::Status::timed_out:
        return refuse(fail("读取 {} 的文字超时，无法附加", "Reading the text of {} took too long; it was not attached"));
      case pdftext::Status::too_long:
        return refuse(fail("{} 的文字过长，无法附加", "{} holds too much text to attach"));
      case pdftext::Status::failed:
        // The detail is added after the placeholder, so the name still lands in the right spot if
        // the detail contains braces.
        return refuse({std::nullopt, say(options_.lang, "pdftotext 无法读取 {}：" + result.detail,
                                         "pdftotext cannot read {}: " + result.detail, name_)});
    }
    // Extraction can succeed and still yield only white space, as with pages that are pictures.
    if (text::is_blank(result.text)) {
      return refuse(fail("{} 中没有可提取的文字（可能是扫描件）", "{} has no text to extract (perhaps a scan)"));
    }
    a.lines = count_lines(result.text);
    a.send = a.sha256 + ".send.txt";
    bool text_created = false;
    if (!store_blob(base_, a.send, result.text, text_created)) return refuse(store_failed());
    return {std::move(a), ""};
  }

  // Errors are ignored: a file left behind is still named by its hash, so collect_garbage can take
  // it once nothing refers to it.
  void remove_file(const std::string& file_name) const {
    std::error_code ec;
    fs::remove(attachments_dir(base_) / file_name, ec);
  }

  const fs::path& base_;
  std::string name_;
  const Options& options_;
};

void add_text_references(std::string_view text, std::set<std::string>& hashes) {
  for (auto at = text.find(kHashMark); at != std::string_view::npos; at = text.find(kHashMark, at + 1)) {
    // Near the end of the text substr returns fewer than 64 characters, which is_hash rejects. A
    // match anywhere in the text counts, even outside an attachment line, which errs on the side
    // of keeping files.
    const std::string_view hash = text.substr(at + kHashMark.size(), 64);
    if (is_hash(hash)) hashes.emplace(hash);
  }
}

}  // namespace

Attached attach_file(const fs::path& base, const fs::path& file, const Options& options) {
  const std::string name = text::from_path(file.filename());
  // A path that ends in a separator has no file name, so the whole path is shown in messages
  // instead.
  Loader loader(base, name.empty() ? text::from_path(file) : name, options);
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return loader.fail("找不到文件 {}", "File not found: {}");
  if (fs::is_directory(status)) return loader.fail("{} 是文件夹，只能附加文件", "{} is a folder; only files can be attached");
  const auto size = fs::file_size(file, ec);
  // Refusing by size first avoids reading a huge file. If the size cannot be told, read_all still
  // gets the same limit, and load checks the length again.
  if (!ec && size > MAX_FILE_BYTES) return loader.too_big();
  const auto bytes = fileio::read_all(file, MAX_FILE_BYTES);
  if (!bytes) return loader.fail("无法读取 {}（没有权限或读取出错）", "Cannot read {} (no permission or a read error)");
  return loader.load(*bytes);
}

Attached attach_bytes(const fs::path& base, std::string_view bytes, const std::string& name, const Options& options) {
  return Loader(base, name, options).load(bytes);
}

fs::path stored_path(const fs::path& base, const Attachment& attachment) {
  return attachments_dir(base) / attachment.file_name();
}

fs::path send_path(const fs::path& base, const Attachment& attachment) {
  return attachments_dir(base) / attachment.send_file_name();
}

// The thumbnail is made on first request and reused afterwards. It comes from the send copy,
// already within the send bounds and so quicker to decode than a large original. A WEBP picture
// yields none, because thumbnail_png returns nothing for it.
std::optional<fs::path> ensure_thumbnail(const fs::path& base, const Attachment& attachment) {
  if (attachment.kind != AttachmentKind::image) return std::nullopt;
  const std::string name = attachment.sha256 + ".thumb.png";
  const fs::path path = attachments_dir(base) / name;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const auto bytes = fileio::read_all(send_path(base, attachment), MAX_FILE_BYTES);
  if (!bytes) return std::nullopt;
  const std::string png = thumbnail_png(*bytes);
  bool created = false;
  if (png.empty() || !store_blob(base, name, png, created)) return std::nullopt;
  return path;
}

pdftext::Options pdf_options(const json& cfg) {
  pdftext::Options options;
  // Without a configured program the default of pdftext::Options stays in force.
  if (const std::string program = jsonutil::get_string(cfg, "pdftotext"); !program.empty()) options.program = program;
  return options;
}

// Walks the whole JSON tree, so attachments are found at whatever depth a message sits. The
// attachments member is read by message_attachments and then skipped to avoid walking it twice.
// Plain strings are not searched for hashes.
void add_references(const json& value, std::set<std::string>& hashes) {
  if (value.is_array()) {
    for (const json& item : value) add_references(item, hashes);
  } else if (value.is_object()) {
    for (const Attachment& a : message_attachments(value)) hashes.insert(a.sha256);
    for (const auto& [key, member] : value.items()) {
      if (key != ATTACHMENTS_MEMBER && (member.is_array() || member.is_object())) add_references(member, hashes);
    }
  }
}

void add_transcript_references(const fs::path& base, std::set<std::string>& hashes) {
  std::error_code ec;
  const fs::path root = base / history::HISTORY_DIR;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".txt") continue;
    if (const auto content = fileio::read_all(it->path())) add_text_references(*content, hashes);
  }
}

// Gives "[attachment] name · kind · size · sha256:<hash>.<ext>". from_transcript_line depends on
// this order, and add_text_references needs the hash straight after its mark.
std::string transcript_line(const Attachment& attachment) {
  return std::string(kTranscriptMark) + attachment.name + std::string(kSeparator) + kind_name(attachment.kind) +
         std::string(kSeparator) + size_text(attachment.size) + std::string(kSeparator) + std::string(kHashMark) +
         attachment.file_name();
}

std::optional<Attachment> from_transcript_line(std::string_view line) {
  if (!line.starts_with(kTranscriptMark)) return std::nullopt;
  line.remove_prefix(kTranscriptMark.size());
  // Read from the right: the given name may itself hold the separator.
  std::string_view fields[3];
  // With the name "a · b.txt", three cuts from the right take the stored file, the size and the
  // kind, and leave "a · b.txt" whole in `line`.
  for (int i = 2; i >= 0; --i) {
    const std::size_t at = line.rfind(kSeparator);
    if (at == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(at + kSeparator.size());
    line = line.substr(0, at);
  }
  const std::string_view kind = fields[0], size = fields[1], stored = fields[2];
  // 66 is 64 hash digits, the dot and at least one character of extension. This also keeps the
  // reads at positions 64 and 65 below inside the string.
  if (!stored.starts_with(kHashMark) || stored.size() < kHashMark.size() + 66) return std::nullopt;
  const std::string_view file = stored.substr(kHashMark.size());
  std::optional<Attachment> a = Attachment::from_json(
      {{"sha256", file.substr(0, 64)}, {"ext", file.substr(65)}, {"name", line}, {"kind", kind}});
  if (!a || file[64] != '.') return std::nullopt;
  // The transcript holds a rounded size, so this is close to the original byte count, not equal to
  // it.
  a->size = size_from_text(size);
  return a;
}

std::size_t remove_unreferenced(const fs::path& base, const std::set<std::string>& keep) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(attachments_dir(base), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::from_path(it->path().filename());
    // Only the store's own files: a temporary of a save in progress starts with a dot.
    if (name.size() < 66 || name[64] != '.' || !is_hash(std::string_view(name).substr(0, 64))) continue;
    // Comparing only the hash keeps or drops an attachment's original, send copy and thumbnail
    // together.
    if (keep.contains(name.substr(0, 64))) continue;
    // A separate error code, so one file that cannot be deleted does not end the loop through
    // `ec`.
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) ++removed;
  }
  return removed;
}

// `pending` holds hashes to keep whether or not a session or transcript mentions them. The set
// must be complete before remove_unreferenced runs, since deletion there is final.
std::size_t collect_garbage(const fs::path& base, const std::set<std::string>& pending) {
  std::set<std::string> keep = pending;
  if (const auto content = fileio::read_all(base / SESSIONS_FILE, jsonutil::MAX_FILE_BYTES)) {
    // A store that cannot be read might still refer to anything: nothing is removed then.
    const auto parsed = jsonutil::parse(*content);
    if (!parsed) return 0;
    add_references(*parsed, keep);
  }
  add_transcript_references(base, keep);
  return remove_unreferenced(base, keep);
}

}  // namespace quindle::attachments
