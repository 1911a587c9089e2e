// The attachment store: what a file is taken for (by its bytes, never its name),
// how its text is decoded, what is stored and under which name, the refusals, and
// the clean-up of files nothing refers to.
#include "core/base/codepage.h"
#include "core/base/digest.h"
#include "core/base/records.h"
#include "core/platform/fileio.h"
#include "core/state/attachments/image_loader.h"
#include "core/state/attachments/store.h"
#include "core/state/attachments/text_loader.h"
#include "support/images.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace quindle;
using namespace quindle::attachments;
using quindle::testing::ScratchDir;
namespace fs = std::filesystem;

// The length matters: without a byte-order mark an encoding is judged from how often byte patterns
// occur, and a short sample can be taken for another one. Shortening these texts can break the
// GB18030, Big5 and Shift-JIS cases.
const std::string kChinese =
    "今天我们讨论附件功能的设计。用户可以把文本文件、图片和文档交给助手，助手读取内容后回答问题。"
    "这段文字足够长，可以让字符集检测器判断出它的编码，而不是把它当成随机的字节。我们希望旧系统里保存的文件也能正常读取。";
// Traditional characters, because Big5 has no codes for many of the simplified ones above.
const std::string kTraditional =
    "今天我們討論附件功能的設計。使用者可以把文字檔案、圖片和文件交給助理，助理讀取內容後回答問題。"
    "這段文字夠長，可以讓字元集偵測器判斷出它的編碼，而不是把它當成隨機的位元組。我們希望舊系統裡儲存的檔案也能正常讀取。";
const std::string kJapanese =
    "今日は添付ファイルの機能について話し合います。ユーザーはテキストファイルや画像や文書をアシスタントに渡すことができます。"
    "この文章は十分に長いので、文字コードの検出器がエンコーディングを正しく判断できるはずです。古いシステムのファイルも読めます。";

// FF FE is the byte-order mark of little-endian UTF-16, which settles the encoding without any
// guessing.
std::string utf16le_with_bom(const std::string& utf8) { return "\xFF\xFE" + *codepage::encode(utf8, "UTF-16LE"); }

// A one-page PDF whose page shows `words`, with a correct cross-reference table.
std::string pdf_with_text(const std::string& words) {
  // `words` lands inside a PDF string in round brackets, so it must hold no backslash or
  // unbalanced bracket.
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + words + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  // Byte position of each object from the start of the file, noted just before the object is
  // appended. The first is 9, the length of the header line. Text inserted ahead of the objects
  // later would make all of them wrong.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table counts one entry more than there are objects, because entry 0 heads the list of free
  // ones: 5 objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    // The format asks for entries of exactly 20 bytes: 10 digits, a space, 5 digits, a space, `n`,
    // and a two-byte line end, here a space and a newline. The buffer has room for the closing
    // null as well.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A PNG header claiming a size, with no pixels after it.
std::string png_claiming(unsigned width, unsigned height) {
  std::string header = "\x89PNG\r\n\x1a\n";
  // The chunk length, 13, and its type. The explicit count of 8 is needed because a plain C string
  // would end at the first zero byte.
  header += std::string("\0\0\0\x0dIHDR", 8);
  for (unsigned v : {width, height}) {
    // PNG stores numbers with the highest byte first: 100000 is 0x000186A0 and becomes 00 01 86
    // A0.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xFF);
  }
  // 8 bits per channel, colour type 2 (RGB), then the compression, filter and interlace methods,
  // all 0. Four zero bytes follow in the place of the checksum.
  header += std::string("\x08\x02\0\0\0", 5);
  return header + std::string(4, '\0');
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  // Writes the source under `in/`, apart from the store's folder, so `stored_files` does not count
  // it. The current `options_` are used, so a test can change them between calls.
  Attached attach(std::string_view name, std::string_view bytes) {
    return attach_file(base_.path(), base_.write(std::string("in/") + std::string(name), bytes), options_);
  }
  std::string stored(const Attachment& a) { return *fileio::read_all(stored_path(base_.path(), a)); }
  // What would be sent, which can differ from the stored file: a scaled picture, or the text taken
  // from a PDF.
  std::string sent(const Attachment& a) { return *fileio::read_all(send_path(base_.path(), a)); }
  // A store folder that does not exist yet sets `ec` and counts as 0 files, so refusals can be
  // checked before anything was ever stored.
  std::size_t stored_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(attachments_dir(base_.path()), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  ScratchDir base_;
  Options options_{Lang::en, {}};
};

TEST_F(AttachmentStoreTest, TextIsRecognisedByItsBytesAndStoredAsUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // the stored text
  };
  const std::vector<Case> cases = {
      {"UTF-8", "line one\nline two\n", "line one\nline two\n"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + kChinese, kChinese},
      {"UTF-16 with a byte-order mark", utf16le_with_bom(kChinese), kChinese},
      {"GB18030", *codepage::encode(kChinese, "GB18030"), kChinese},
      {"Big5", *codepage::encode(kTraditional, "Big5"), kTraditional},
      {"Shift-JIS", *codepage::encode(kJapanese, "Shift_JIS"), kJapanese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The extension says image: the content decides.
    const Attached a = attach("notes.png", c.bytes);
    ASSERT_TRUE(a.attachment) << a.error;
    EXPECT_EQ(a.attachment->kind, AttachmentKind::text);
    EXPECT_EQ(a.attachment->name, "notes.png");
    // The size is that of the file as given, not of the stored text: with a UTF-8 byte-order mark
    // it is 3 bytes more.
    EXPECT_EQ(a.attachment->size, c.bytes.size());
    EXPECT_EQ(stored(*a.attachment), c.expected);
    // The name comes from the hash of the converted text. The three encodings of `kChinese`
    // therefore end up as one and the same stored file.
    EXPECT_EQ(a.attachment->file_name(), digest::sha256_hex(c.expected) + ".txt");
  }
  // A last line counts with or without its line break, and a closing line break does not begin
  // another line.
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\nb\n"), 2u);
}

TEST_F(AttachmentStoreTest, BadInputIsRefusedNamingTheFileAndStoresNothing) {
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::string expected;
  };
  std::string binary(4096, '\0');
  // 131 is odd, so each run of 256 bytes takes every value once, zeros and control bytes included:
  // 7, 138, 13 and so on. The content is the same in every run.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) % 256);
  const std::string jpeg = quindle::testing::jpeg_image(64, 48);
  // In the odd text, C3 announces a second byte that 28 cannot be, and FF occurs nowhere in UTF-8.
  // The claimed picture has 10,000 megapixels against the 100 allowed, and with no pixels behind
  // the header the refusal has to come from the claimed size.
  const std::vector<Case> cases = {
      {"0 bytes", "empty.txt", "", "empty.txt is empty"},
      {"binary", "tool.bin", binary, "tool.bin is not text, an image or a PDF"},
      {"bytes that are no known encoding", "odd.txt", "abc \xC3\x28 \xFF\xFE\xFD def", "odd.txt is not text"},
      {"a truncated JPEG", "cut.jpg", jpeg.substr(0, jpeg.size() / 2), "cut.jpg is a damaged or incomplete image"},
      {"a PNG claiming 100,000×100,000", "huge.png", png_claiming(100000, 100000),
       "huge.png is too large a picture (100000×100000; at most 100 megapixels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Attached a = attach(c.name, c.bytes);
    EXPECT_FALSE(a.attachment);
    EXPECT_NE(a.error.find(c.expected), std::string::npos) << a.error;
  }
  // Counted after all the cases, so a file left behind by any one of them shows.
  EXPECT_EQ(stored_files(), 0u);

  const Attached missing = attach_file(base_.path(), base_ / "nowhere.txt", options_);
  // The whole message is compared here: it gives the file's name without its folder.
  EXPECT_EQ(missing.error, "File not found: nowhere.txt");
  const Attached folder = attach_file(base_.path(), base_.path(), options_);
  EXPECT_NE(folder.error.find("is a folder"), std::string::npos);

  // Only the language changes; the same refusal of an empty file now comes in Chinese.
  options_.lang = Lang::zh;
  EXPECT_EQ(attach("空.txt", "").error, "空.txt 是空文件，没有可附加的内容");
}

TEST_F(AttachmentStoreTest, APathWithChineseSpacesAndQuotesAttachesOnce) {
  const std::string name = "季度 报告 \"终稿\" it's.md";
  const Attached first = attach(name, "# 标题\n内容\n");
  ASSERT_TRUE(first.attachment) << first.error;
  EXPECT_EQ(first.attachment->name, name);
  EXPECT_EQ(first.attachment->lines, 2u);

  // The same content again keeps one copy; a later change of the file leaves the copy as attached.
  const Attached again = attach("copy.md", "# 标题\n内容\n");
  // Another name with equal bytes gives the same hash, so the second attach finds the file already
  // stored and the count stays at 1.
  EXPECT_EQ(again.attachment->sha256, first.attachment->sha256);
  EXPECT_EQ(stored_files(), 1u);
  // Overwrites the source of the first attachment. The store has its own copy, so the text read
  // back is the old one.
  base_.write("in/" + name, "changed");
  EXPECT_EQ(stored(*first.attachment), "# 标题\n内容\n");
}

TEST_F(AttachmentStoreTest, ImagesAreDecodedAndPreparedForSendingWithinBounds) {
  struct Case {
    const char* what;
    std::string bytes;
    int width, height;
    int sent_width, sent_height;
    std::string sent_type;
  };
  // The long side may be at most 2000 and the short side at most 768; the stricter bound sets the
  // scale, fractions are cut off, and nothing is enlarged. 2600×400 shrinks by 2000/2600, and 400
  // becomes 307.7, so 307. 1000×1600 shrinks by 768/1000, and 1600 becomes 1228.8, so 1228.
  const std::vector<Case> cases = {
      {"a small PNG goes at its size", quindle::testing::png_image(300, 200), 300, 200, 300, 200, "jpg"},
      {"a wide photo: the long side bound", quindle::testing::jpeg_image(2600, 400), 2600, 400, 2000, 307, "jpg"},
      {"a 3:2 photo: the short side bound", quindle::testing::jpeg_image(1500, 1000), 1500, 1000, 1152, 768, "jpg"},
      {"transparency stays as PNG", quindle::testing::png_image(1000, 1600, true), 1000, 1600, 768, 1228, "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Attached a = attach("picture.dat", c.bytes);
    ASSERT_TRUE(a.attachment) << a.error;
    EXPECT_EQ(a.attachment->kind, AttachmentKind::image);
    EXPECT_EQ(a.attachment->width, c.width);
    EXPECT_EQ(a.attachment->height, c.height);
    // The stored file is the original, byte for byte; scaling and conversion touch only the copy
    // for sending.
    EXPECT_EQ(stored(*a.attachment), c.bytes);
    ASSERT_TRUE(a.attachment->send.ends_with("." + c.sent_type));
    const std::string sent_bytes = sent(*a.attachment);
    const auto format = sniff_image(sent_bytes);
    ASSERT_TRUE(format);
    // Decodes the sent copy to learn its real size. It already lies within the bounds, so
    // preparing it again does not scale it.
    const PreparedImage again = prepare_image(sent_bytes, *format);
    EXPECT_EQ(again.size.width, c.sent_width);
    EXPECT_EQ(again.size.height, c.sent_height);
  }
}

TEST_F(AttachmentStoreTest, APdfIsStoredWithItsTextOrRefusedWithWhatToInstall) {
  const Attached a = attach("report.pdf", pdf_with_text("Quarterly figures rose"));
  ASSERT_TRUE(a.attachment) << a.error;
  EXPECT_EQ(a.attachment->kind, AttachmentKind::pdf);
  // For a PDF the sent file is its extracted text, so the words appear there in plain form.
  EXPECT_NE(sent(*a.attachment).find("Quarterly figures rose"), std::string::npos);

  // A path inside a folder that does not exist, so the program cannot be started even where it is
  // installed.
  options_.pdf.program = (base_ / "no-such-dir" / "pdftotext").string();
  const Attached missing = attach("other.pdf", pdf_with_text("Other"));
  EXPECT_FALSE(missing.attachment);
  EXPECT_NE(missing.error.find("needs pdftotext: install poppler-utils"), std::string::npos) << missing.error;
  EXPECT_EQ(stored_files(), 2u);  // the first PDF and its text only
}

TEST_F(AttachmentStoreTest, AStoreThatCannotBeWrittenRefusesWithoutHalfFiles) {
  // A plain file takes the name of the store's folder, so the folder cannot be created. Unlike a
  // permission bit, this also stops a test run as root.
  base_.write("attachments", "a file where the folder should be");
  const Attached a = attach("notes.txt", "some text\n");
  EXPECT_FALSE(a.attachment);
  EXPECT_NE(a.error.find("Could not store notes.txt"), std::string::npos) << a.error;
}

TEST_F(AttachmentStoreTest, CleanUpKeepsWhatTasksTranscriptsAndPendingReferTo) {
  const Attachment in_task = *attach("a.txt", "in a task\n").attachment;
  const Attachment in_transcript = *attach("b.png", quindle::testing::png_image(20, 20)).attachment;
  const Attachment pending = *attach("c.txt", "waiting\n").attachment;
  const Attachment orphan = *attach("d.png", quindle::testing::png_image(30, 30)).attachment;

  // Three kinds of reference are set up, one for each attachment to keep: a message in a task's
  // history, a line in a transcript, and a hash passed in by the caller. The fourth attachment has
  // none.
  json message = make_message("user", "see");
  set_message_attachments(message, {in_task});
  // The nesting mirrors the task store: a list of tasks, each with a history, which is a list of
  // messages.
  json store = {{"tasks", json::array({{{"history", json::array({message})}}})}};
  base_.write(SESSIONS_FILE, store.dump());
  base_.write("history/topic/20260101_000000_abcd.txt", "<user>\nhi\n" + transcript_line(in_transcript) + "\n</user>\n");

  EXPECT_EQ(collect_garbage(base_.path(), {pending.sha256}), 2u);  // the orphan and its scaled copy
  for (const Attachment& kept : {in_task, in_transcript, pending}) {
    // Looks at the file for sending, so for the picture in the transcript it shows that the scaled
    // copy was kept too.
    EXPECT_TRUE(fs::exists(send_path(base_.path(), kept))) << kept.name;
  }
  EXPECT_FALSE(fs::exists(stored_path(base_.path(), orphan)));

  // A task store that cannot be read might refer to anything: nothing goes.
  base_.write(SESSIONS_FILE, "{not json");
  // No pending hash is passed this time, so nothing visible refers to `c.txt` any more. It would
  // be removed if the unreadable store were taken for an empty one.
  EXPECT_EQ(collect_garbage(base_.path()), 0u);
}

TEST(AttachmentRecordTest, ARecordNamingAPathOutsideTheStoreIsIgnored) {
  const std::string hash(64, 'a');
  // Each record is wrong in one field only: a hash that is not 64 hex digits, an extension with a
  // slash, an unknown kind. So each check is tested by itself.
  const std::vector<json> bad = {
      {{"sha256", "../../etc/passwd"}, {"ext", "txt"}, {"kind", "text"}},
      {{"sha256", hash}, {"ext", "/txt"}, {"kind", "text"}},
      {{"sha256", hash}, {"ext", "txt"}, {"kind", "video"}},
  };
  for (const json& record : bad) EXPECT_FALSE(Attachment::from_json(record)) << record.dump();
  // A bad `send` does not cost the whole record. The value is dropped and the name falls back to
  // the stored file's own, built from hash and extension.
  const auto sneaky = Attachment::from_json({{"sha256", hash}, {"ext", "png"}, {"kind", "image"}, {"send", "../x"}});
  ASSERT_TRUE(sneaky);
  EXPECT_EQ(sneaky->send_file_name(), hash + ".png");
}

TEST(DigestTest, Sha256AndBase64OfKnownValues) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length goes into a second padding block.
  EXPECT_EQ(digest::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Three bytes become four characters, and `=` fills the last group: one byte over gives two of
  // them, two bytes over give one, and the 6 bytes of "foobar" give 8 characters with none.
  EXPECT_EQ(digest::base64(""), "");
  EXPECT_EQ(digest::base64("f"), "Zg==");
  EXPECT_EQ(digest::base64("fo"), "Zm8=");
  EXPECT_EQ(digest::base64("foobar"), "Zm9vYmFy");
}

}  // namespace
