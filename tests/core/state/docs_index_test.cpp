// The documents index against real folders: what is indexed and skipped, updates after
// edits, removals and renames, a kill in the middle of indexing, damaged and locked
// databases, PDFs through pdftotext, and full-text search that finds Chinese words.
#include "core/state/docs/index.h"
#include "core/state/docs/sqlite.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quindle::docs;
using quindle::testing::ScratchDir;

// A small PDF with one line of text per page, offsets of its cross-reference table exact.
std::string make_pdf(const std::vector<std::string>& pages) {
  // Object numbers follow from the position in this vector plus one: catalog 1, page tree 2, font
  // 3, then a page and its content stream in turn. Page i is object 4 + 2i and its stream 5 + 2i,
  // so two pages give the kids "4 0 R 6 0 R ". A new object pushed before the loop would shift
  // these numbers and break the references.
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t n = pages.size();
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string stream = "BT /F1 12 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of "N 0
    // obj", which is where a reader jumps from the table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the line feed. Readers find entry N by multiplying, so a shorter line
    // would spoil the ones after it.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class DocsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The collection covers the docs subfolder while the database sits in its parent, so the index
    // does not meet its own files when it walks the folder.
    collection_ = {"notes", {quindle::text::from_path(folder())}, {}};
    ASSERT_EQ(index_.open(base_.path()), OpenStatus::ok) << index_.error();
  }
  fs::path folder() const { return base_ / "docs"; }
  void write(const std::string& name, const std::string& bytes) { base_.write("docs/" + name, bytes); }
  UpdateReport update(const UpdateOptions& options = {}) {
    UpdateReport report = index_.update(collection_, {}, nullptr, options);
    EXPECT_TRUE(report.ok) << report.error;
    return report;
  }
  // Returns paths relative to the folder in the order of the hits, one entry per hit. Comparing
  // with a whole vector therefore checks the ranking too, and a file found through two chunks
  // would show up twice. The paths are worked out from the strings alone, so this also works after
  // the folder has been moved away.
  std::vector<std::string> files_found(const std::string& question) {
    std::vector<std::string> out;
    for (const Hit& hit : index_.search("notes", question, 20)) {
      out.push_back(quindle::text::from_path(fs::path(hit.file).lexically_relative(folder())));
    }
    return out;
  }
  // Gives the first column of the first row, or -1 without a row, a value no count can have.
  std::int64_t scalar(const std::string& sql) {
    quindle::sqlite::Statement statement(index_.database(), sql);
    return statement.step() ? statement.integer(0) : -1;
  }

  // Members are destroyed in reverse order: the index closes its database before the scratch
  // folder under it goes away.
  ScratchDir base_;
  Collection collection_;
  Index index_;
};

TEST_F(DocsIndex, SkipsHiddenIgnoredAndBinaryFilesAndFollowsNoFolderLinks) {
  write("a.md", "# Alpha\nThe zebra report.\n");
  write(".hidden/b.md", "zebra in a hidden folder\n");
  write(".env", "zebra=secret\n");
  write("build/c.txt", "zebra in an ignored folder\n");
  write("sub/d.log", "zebra in an ignored file\n");
  write(".gitignore", "build/\n*.log\n");
  // The explicit length keeps the NUL bytes. Built from the bare literal, the string would end
  // after "zebra" and the file would count as text. The 15 bytes are 5 + 3 + 6 and the literal's
  // own terminator.
  write("e.bin", std::string("zebra\0\0\0binary", 15));
  // The link points back at the folder that holds it, so following it would list a.md again under
  // loop/ at every level.
  fs::create_directory_symlink(folder(), folder() / "loop");

  const UpdateReport report = update();
  EXPECT_EQ(report.found, 2u);  // a.md and e.bin
  EXPECT_EQ(report.indexed, 1u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(files_found("zebra"), std::vector<std::string>{"a.md"});
  const Summary summary = index_.summary("notes");
  EXPECT_EQ(summary.files, 2);
  EXPECT_EQ(summary.skipped, 1);
  EXPECT_EQ(summary.state, "ready");
  EXPECT_FALSE(summary.updated.empty());
}

TEST_F(DocsIndex, EditsRemovalsAndRenamesLeaveNoStaleTextAndNoDuplicates) {
  write("keep.md", "giraffe facts\n");
  write("edit.md", "old walrus text\n");
  write("gone.md", "penguin notes\n");
  write("move.md", "the narwhal chapter\n");
  ASSERT_EQ(update().indexed, 4u);

  write("edit.md", "new walrus text, longer now\n");
  fs::remove(folder() / "gone.md");
  fs::create_directories(folder() / "moved");
  fs::rename(folder() / "move.md", folder() / "moved" / "renamed.md");
  // Counted after the files changed but before the update, so it still describes the four old
  // files. The update drops the chunk of gone.md, replaces the one of edit.md and keeps the moved
  // one: one fewer in total.
  const std::int64_t chunks_before = scalar("SELECT count(*) FROM chunks");

  const UpdateReport report = update();
  EXPECT_EQ(report.indexed, 1u);
  EXPECT_EQ(report.renamed, 1u);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(report.unchanged, 1u);
  EXPECT_EQ(files_found("longer"), std::vector<std::string>{"edit.md"});
  EXPECT_TRUE(files_found("old").empty());
  EXPECT_TRUE(files_found("penguin").empty());
  EXPECT_EQ(files_found("narwhal"), std::vector<std::string>{"moved/renamed.md"});
  EXPECT_EQ(scalar("SELECT count(*) FROM chunks"), chunks_before - 1);
  // The full-text table must keep step with the chunks table; a row left behind in either would
  // show here.
  EXPECT_EQ(scalar("SELECT count(*) FROM chunk_text"), scalar("SELECT count(*) FROM chunks"));

  // Nothing changed: nothing is read again.
  const UpdateReport again = update();
  EXPECT_EQ(again.indexed + again.renamed + again.removed, 0u);
  EXPECT_EQ(again.unchanged, 3u);
}

TEST_F(DocsIndex, ChineseWordsInsideLongerRunsAreFoundAndRanked) {
  write("cn1.md", "我们正在研究中文文档检索的方法。\n");
  write("cn2.md", "文档管理：本文档说明文档的存放位置。\n");
  write("cn3.md", "今天天气很好，适合出去散步。\n");
  write("jp.md", "東京の会議資料はこちらです。\n");
  update();
  // 文档 is inside the run 中文文档检索: found, and the file saying it three times ranks first.
  EXPECT_EQ(files_found("文档"), (std::vector<std::string>{"cn2.md", "cn1.md"}));
  // The question's pairs are 检索, 索方 and 方法. The file has 的 between the two words and so lacks 索方,
  // but the pairs are joined by OR and the other two are enough.
  EXPECT_EQ(files_found("检索方法"), std::vector<std::string>{"cn1.md"});
  EXPECT_EQ(files_found("会議"), std::vector<std::string>{"jp.md"});
  // One character forms no pair. It is searched as a prefix, which meets 天天 and 天气 from the run
  // 今天天气很好.
  EXPECT_EQ(files_found("天"), std::vector<std::string>{"cn3.md"});
  EXPECT_TRUE(files_found("？！。，").empty());
}

TEST_F(DocsIndex, PdfPagesAndPdfsWithoutText) {
  write("report.pdf", make_pdf({"Quarterly revenue grew", "The octopus budget is final"}));
  // The header alone makes this count as a PDF, so it gets as far as text extraction and is
  // skipped there. The blank one is well formed but yields no text, and ends up skipped as well.
  write("broken.pdf", "%PDF-1.4\nthis is no pdf at all\n");
  write("blank.pdf", make_pdf({""}));
  const UpdateReport report = update();
  EXPECT_EQ(report.indexed, 1u);
  EXPECT_EQ(report.skipped, 2u);
  const std::vector<Hit> hits = index_.search("notes", "octopus", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page, 2);
  EXPECT_NE(hits[0].text.find("octopus budget"), std::string::npos);
}

TEST_F(DocsIndex, MissingFoldersHugeAndChangingFiles) {
  write("small.md", "ordinary lemur\n");
  // A sparse file past the size bound is never read.
  fs::resize_file(base_.write("docs/huge.txt", "lemur"), 3ull << 30);
  collection_.folders.push_back(quindle::text::from_path(base_ / "nowhere"));
  UpdateOptions options;
  options.max_file_bytes = 1u << 20;
  const UpdateReport report = update(options);
  EXPECT_EQ(report.missing_folders, std::vector<std::string>{quindle::text::from_path(base_ / "nowhere")});
  EXPECT_EQ(report.indexed, 1u);
  EXPECT_EQ(report.skipped, 1u);

  // The files of a folder that is gone for now stay in the index.
  fs::rename(folder(), base_ / "away");
  // Both folders are missing now, yet the update still reports success and removes nothing: an
  // unplugged drive must not empty the index.
  const UpdateReport away = update();
  EXPECT_EQ(away.removed, 0u);
  EXPECT_EQ(files_found("lemur"), std::vector<std::string>{"small.md"});
}

TEST_F(DocsIndex, AKillWhileIndexingLosesAtMostOneFileAndTheNextUpdateResumes) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    write("f" + std::to_string(i) + ".md", "word" + std::to_string(i) + " " + std::string(4000, 'x') + "\n");
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens an index of its own, because an SQLite connection must not be carried across a
  // fork. It leaves through _exit, so that it runs neither the fixture's teardown nor the rest of
  // the test program.
  if (child == 0) {
    close(ready[0]);
    Index own;
    if (own.open(base_.path()) != OpenStatus::ok) _exit(2);
    own.update(collection_, [&](const Progress& progress) {
      // The qualified name is needed, since the fixture's own write would hide the system call.
      // The byte tells the parent that 20 files are done.
      if (progress.done == 20) (void)!::write(ready[1], "x", 1);
    });
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 and the test fail, instead of waiting for ever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  // A child that finished before the signal came would have exited normally; the test then fails
  // here rather than pass without a kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  Index reopened;
  ASSERT_EQ(reopened.open(base_.path()), OpenStatus::ok) << reopened.error();
  quindle::sqlite::Statement check(reopened.database(), "PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
  EXPECT_EQ(reopened.summary("notes").state, "indexing");
  const std::int64_t done_before = reopened.summary("notes").files;
  EXPECT_GE(done_before, 20);
  EXPECT_LT(done_before, kFiles);

  const UpdateReport report = reopened.update(collection_);
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.unchanged, static_cast<std::size_t>(done_before));
  EXPECT_EQ(report.indexed, static_cast<std::size_t>(kFiles - done_before));
  quindle::sqlite::Statement per_word(reopened.database(),
                                      "SELECT count(*) FROM chunk_text WHERE chunk_text MATCH 'word7 OR word150 OR word299'");
  ASSERT_TRUE(per_word.step());
  // Each word stands once, at the start of its file, so three matches mean that neither the
  // interrupted file nor the resumed ones were stored twice. The chunk total says the same: one
  // line of 4006 to 4008 characters is cut in six.
  EXPECT_EQ(per_word.integer(0), 3);
  EXPECT_EQ(reopened.summary("notes").chunks, kFiles * 6);
}

TEST_F(DocsIndex, DamagedAndLockedDatabases) {
  write("a.md", "heron\n");
  base_.write("docs.json", "{\"collections\": []}\n");
  // Lets go of the fixture's open database before its file is overwritten with bytes that are no
  // SQLite header.
  index_ = Index{};
  base_.write("docs.db", std::string(8192, 'G'));
  Index damaged;
  ASSERT_EQ(damaged.open(base_.path()), OpenStatus::corrupt);
  EXPECT_FALSE(damaged.error().empty());
  ASSERT_EQ(damaged.rebuild(), OpenStatus::ok) << damaged.error();
  EXPECT_TRUE(damaged.update(collection_).ok);
  EXPECT_EQ(damaged.search("notes", "heron", 5).size(), 1u);
  EXPECT_TRUE(fs::exists(base_ / "docs.json"));
  EXPECT_TRUE(fs::exists(folder() / "a.md"));

  // Another program holding the write lock: a clear status, not a hang.
  quindle::sqlite::Database other;
  ASSERT_TRUE(other.open(base_ / "docs.db", std::chrono::milliseconds(0)));
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  write("b.md", "egret\n");
  Index waiting;
  // Opening succeeds despite the lock; the failure comes from the update, which needs to write,
  // and it names the lock in its error.
  ASSERT_EQ(waiting.open(base_.path(), std::chrono::milliseconds(200)), OpenStatus::ok) << waiting.error();
  const UpdateReport blocked = waiting.update(collection_);
  EXPECT_FALSE(blocked.ok);
  EXPECT_NE(blocked.error.find("locked"), std::string::npos) << blocked.error;
  other.exec("ROLLBACK");
}

}  // namespace
