/*
 * Renders conversations as HTML, Markdown and JSON and looks in the result for text that must or
 * must not be there. The conversations are built by hand, or read back from transcripts that the
 * history functions have just written. A conversation carries its messages twice: the JSON export
 * reproduces the stored record, while the two readable formats are made from the message list, so
 * a test that changes one does not change the other. Files are read back through from_line_ends,
 * because they are written with the platform's line ends. Attachments come from a store in a
 * scratch folder kept apart from the one exported to.
 */
#include "core/state/exporter.h"

#include "core/base/digest.h"
#include "core/platform/fileio.h"
#include "core/state/attachments/store.h"
#include "core/state/history.h"
#include "support/images.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle;
using quindle::testing::ScratchDir;

// A desktop task as the task store keeps it, with a reply that tries to run a script.
exporter::Conversation sample_task() {
  exporter::Conversation conversation;
  conversation.title = "Plan 计划";
  conversation.model = "Dev model";
  // The three backticks inside the code block and inside the command are there for the fences: an
  // export that always used three would close its block too early. The tool message has no time,
  // which the formats have to cope with.
  json history = json::array({
      {{"role", "user"}, {"content", "Make a table"}, {"ts", "2026-12-16 10:00:00"}},
      {{"role", "assistant"},
       {"content", "| a | b |\n|---|---|\n| 1 | 2 |\n\n<script>alert(1)</script> [x](javascript:alert(2)) "
                   "[ok](https://ok.example) ![cat](https://img.example/cat.png)\n\n```js\nlet a = '```';\n```"},
       {"ts", "2026-12-16 10:00:05"},
       {"reasoning", "think <b>hard</b>"},
       {"tool_calls", json::array({{{"name", "run_command"}, {"arguments", {{"command", "echo ```"}}}}})}},
      {{"role", "tool"}, {"name", "run_command"}, {"content", "<script>out</script>"}},
  });
  // The same history feeds the message list and the stored record below, so the formats describe
  // one conversation.
  for (const json& message : history) conversation.messages.push_back(message);
  conversation.stored = {{"id", "t1"}, {"name", conversation.title}, {"model_id", "dev"},
                         {"history", history}, {"agent_mode", true}};
  return conversation;
}

TEST(ExporterTest, FormatFollowsTheExtension) {
  // The case of the extension does not matter, and a name without a known one gives no format.
  EXPECT_EQ(exporter::format_of("a/b.MD"), exporter::Format::markdown);
  EXPECT_EQ(exporter::format_of("b.markdown"), exporter::Format::markdown);
  EXPECT_EQ(exporter::format_of("c.json"), exporter::Format::json);
  EXPECT_EQ(exporter::format_of("d.htm"), exporter::Format::html);
  EXPECT_EQ(exporter::format_of("e.txt"), std::nullopt);
  EXPECT_EQ(exporter::format_of("noext"), std::nullopt);
}

TEST(ExporterTest, JsonExportReadsBackAsTheStoredTaskWithoutSecrets) {
  ScratchDir dir;
  exporter::Conversation conversation = sample_task();
  // Copied before the secrets go in, so that it can serve as the expected result.
  const json stored = conversation.stored;
  conversation.stored["model"] = {{"name", "Dev"}, {"api_key", "sk-secret"}, {"session_token", "tok-secret"}};
  const auto file = dir / "task.json";
  ASSERT_EQ(exporter::write(file, conversation, false), exporter::Outcome::written);
  const std::string written = fileio::from_line_ends(fileio::read_all(file).value_or(""));
  // Both planted values contain this word, so one search covers the two keys.
  EXPECT_EQ(written.find("secret"), std::string::npos);
  const std::optional<json> back = jsonutil::parse(written);
  ASSERT_TRUE(back.has_value());
  json expected = stored;
  // The model entry itself stays with its name: just the secret keys inside it are dropped, not
  // the object around them.
  expected["model"] = {{"name", "Dev"}};
  EXPECT_EQ(*back, expected);
}

TEST(ExporterTest, HtmlIsOnePageWithoutScriptOrFetches) {
  const std::string html = exporter::to_html(sample_task());
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  // Covers the reply and the tool result, which both hold a script tag; the next check shows that
  // the text survives in escaped form.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"https://ok.example\">ok</a>"), std::string::npos);
  // A remote picture would be fetched when the page is opened, so it is turned into its
  // description and address as plain text.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("cat (https://img.example/cat.png)"), std::string::npos);
  EXPECT_NE(html.find("<table>"), std::string::npos);
  EXPECT_NE(html.find("<details><summary>Tool call: run_command</summary>"), std::string::npos);
  EXPECT_NE(html.find("<details><summary>Tool result: run_command</summary>"), std::string::npos);
  // Reasoning is left out unless asked for, and when it is included its markup is escaped like the
  // rest.
  EXPECT_EQ(html.find("Reasoning"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  const std::string with_reasoning = exporter::to_html(sample_task(), {.reasoning = true});
  EXPECT_NE(with_reasoning.find("think &lt;b&gt;hard&lt;/b&gt;"), std::string::npos);
}

TEST(ExporterTest, MarkdownHasRolesTimesAndFencedTools) {
  const std::string md = exporter::to_markdown(sample_task());
  // Compared from the very start, which fixes the order of title, model and first turn and the
  // blank lines between them.
  EXPECT_TRUE(md.starts_with("# Plan 计划\n\nModel: Dev model\n\n## You \u00b7 2026-12-16 10:00:00\n\nMake a table\n\n"))
      << md;
  EXPECT_NE(md.find("## Assistant \u00b7 2026-12-16 10:00:05\n\n| a | b |"), std::string::npos);
  // The argument holds three backticks: the fence around it is longer.
  EXPECT_NE(md.find("````tool-call run_command\n{\n  \"command\": \"echo ```\"\n}\n````\n"), std::string::npos) << md;
  // The result holds no backticks, so three are enough here. Its script tag stays as it is, since
  // text inside a fence is shown literally.
  EXPECT_NE(md.find("```tool-result run_command\n<script>out</script>\n```\n"), std::string::npos);
  EXPECT_EQ(md.find("think"), std::string::npos);
  EXPECT_NE(exporter::to_markdown(sample_task(), {.reasoning = true}).find("```reasoning\nthink <b>hard</b>\n```"),
            std::string::npos);
}

TEST(ExporterTest, WritesWholeAndReplacesOnlyWhenAllowed) {
  ScratchDir dir;
  const exporter::Conversation conversation = sample_task();
  const auto file = dir.write("old.md", "keep me");
  // Without permission to replace, an existing file is reported and keeps its content.
  EXPECT_EQ(exporter::write(file, conversation, false), exporter::Outcome::exists);
  EXPECT_EQ(fileio::read_all(file), "keep me");
  EXPECT_EQ(exporter::write(file, conversation, true), exporter::Outcome::written);
  EXPECT_EQ(fileio::from_line_ends(fileio::read_all(file).value_or("")), exporter::to_markdown(conversation));

  // The folder is not created on the way: a mistyped path gives an outcome of its own instead of a
  // new tree.
  EXPECT_EQ(exporter::write(dir / "missing/x.md", conversation, false), exporter::Outcome::no_folder);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_EQ(exporter::write(dir / "x.txt", conversation, false), exporter::Outcome::unknown_format);
  // A folder in the file's place cannot be replaced: nothing else appears beside it.
  std::filesystem::create_directory(dir / "taken.md");
  EXPECT_EQ(exporter::write(dir / "taken.md", conversation, true), exporter::Outcome::failed);
  // The listing also shows that the refused x.txt was not created and that no temporary file of
  // the failed write was left.
  EXPECT_EQ(fileio::sorted_entries(dir.path()), (std::vector<std::string>{"old.md", "taken.md"}));
}

TEST(ExporterTest, TopicIsReadFromItsTranscripts) {
  ScratchDir base;
  const auto when = std::chrono::system_clock::now();
  // An hour apart, so that the file names put this session before the second one.
  const auto first = history::new_session(base.path(), "work", "system text", when - std::chrono::hours(1));
  // The content holds an empty line followed by a line that looks like an opening tag. It must
  // come back as one message, not as two.
  history::append_turn(first, "user", "hello\n\n<user>\nnot a block");
  history::append_turn(first, "assistant", "**hi**");
  const auto second = history::new_session(base.path(), "work", "system text", when);
  history::append_turn(second, "user", "again");

  const exporter::Conversation topic = exporter::topic_conversation(base.path(), "work", "Dev");
  // Two turns from the first session and one from the second. The system texts are not among the
  // messages; they appear in the stored sessions, each at the head of its own list.
  ASSERT_EQ(topic.messages.size(), 3u);
  EXPECT_EQ(message_content(topic.messages[0]), "hello\n\n<user>\nnot a block");
  EXPECT_EQ(message_role(topic.messages[1]), "assistant");
  EXPECT_EQ(message_content(topic.messages[2]), "again");
  ASSERT_EQ(topic.stored["sessions"].size(), 2u);
  EXPECT_EQ(topic.stored["sessions"][0]["messages"][0], json({{"role", "system"}, {"content", "system text"}}));
  EXPECT_EQ(topic.stored["sessions"][0]["file"], text::from_path(first.filename()));
  // The slash in the topic becomes an underscore, so the suggested name cannot point into another
  // folder.
  EXPECT_TRUE(exporter::default_file_name("a/b", when).starts_with("a_b-"));
}

// A task whose first message carries a picture and a text file, and whose second
// names a file no longer stored, with the attachments stored in `base`.
struct TaskWithAttachments {
  ScratchDir base;
  Attachment picture, notes;
  exporter::Conversation conversation;

  TaskWithAttachments() {
    const attachments::Options options{Lang::en, {}};
    // Larger than what is sent to a model, so the store keeps a scaled JPEG beside the original
    // and the tests can tell which of the two an export used. The brackets in the name have a
    // meaning in Markdown and need escaping there.
    picture = *attachments::attach_bytes(base.path(), quindle::testing::png_image(2100, 700), "chart [v2].png", options)
                   .attachment;
    notes = *attachments::attach_bytes(base.path(), "a\nb\n", "notes 笔记.txt", options).attachment;
    Attachment gone = notes;
    // A well-formed digest under which nothing is stored. The size is still that of the notes,
    // which is why the exports say 4 B for it.
    gone.sha256 = std::string(64, 'e');
    gone.name = "gone.txt";
    ChatMessage first = make_message("user", "Look at these");
    set_message_attachments(first, {picture, notes});
    ChatMessage second = make_message("user", "And this");
    set_message_attachments(second, {gone});
    conversation.title = "With files";
    conversation.messages = {first, second};
    conversation.stored = {{"id", "t2"}, {"history", json::array({first, second})}};
    // The exporter reads attachment bytes from here; left empty, it can merely name them.
    conversation.attachments = attachments_dir(base.path());
  }
};

TEST(ExporterTest, AttachmentsTravelWithEveryFormat) {
  ScratchDir out;
  const TaskWithAttachments task;
  const std::string sent_picture =
      fileio::read_all(attachments::send_path(task.base.path(), task.picture)).value_or("");
  // An empty picture would reduce the expected image tag below to its bare prefix.
  ASSERT_FALSE(sent_picture.empty());
  struct Case {
    const char* file;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The page has to stand alone, so the picture is embedded and the text file just listed.
  // Markdown links to copies: brackets are escaped in the label but replaced by underscores in the
  // file name, and the target stands in angle brackets because of its spaces. The lost file is
  // named without a link. JSON keeps digests and no content. The HTML and Markdown rows also check
  // that the store's own path does not leak out.
  const std::vector<Case> cases = {
      {"task.html",
       {"<img alt=\"chart [v2].png\" src=\"data:image/jpeg;base64," + digest::base64(sent_picture) + "\">",
        "<li>notes 笔记.txt \u00b7 text \u00b7 4 B</li>", "<li>gone.txt \u00b7 text"},
       {"file:", task.base.path().string()}},
      {"task.md",
       {"- ![chart \\[v2\\].png](<task_files/chart _v2_.png>)\n",
        "- [notes 笔记.txt](<task_files/notes 笔记.txt>) \u00b7 text \u00b7 4 B\n", "- gone.txt \u00b7 text \u00b7 4 B\n"},
       {"base64", task.base.path().string()}},
      {"task.json", {"\"sha256\": \"" + task.picture.sha256 + "\"", "\"name\": \"notes 笔记.txt\""}, {"base64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(exporter::write(out / c.file, task.conversation, false), exporter::Outcome::written);
    const std::string written = fileio::from_line_ends(fileio::read_all(out / c.file).value_or(""));
    for (const std::string& wanted : c.present) EXPECT_NE(written.find(wanted), std::string::npos) << wanted << "\n" << written.substr(0, 2000);
    for (const std::string& unwanted : c.absent) EXPECT_EQ(written.find(unwanted), std::string::npos) << unwanted;
  }
  // The Markdown's folder holds the files as given (the picture unscaled), nothing more.
  EXPECT_EQ(fileio::sorted_entries(out / "task_files"), (std::vector<std::string>{"chart _v2_.png", "notes 笔记.txt"}));
  EXPECT_EQ(fileio::read_all(out / "task_files" / "chart _v2_.png"),
            fileio::read_all(attachments::stored_path(task.base.path(), task.picture)));
  // Only the Markdown export brings a folder along.
  EXPECT_EQ(fileio::sorted_entries(out.path()),
            (std::vector<std::string>{"task.html", "task.json", "task.md", "task_files"}));
}

TEST(ExporterTest, SameNameDifferentFilesGetTheirOwnCopies) {
  ScratchDir out;
  TaskWithAttachments task;
  Attachment other = *attachments::attach_bytes(task.base.path(), "other\n", "notes 笔记.txt", {Lang::en, {}}).attachment;
  ChatMessage third = make_message("user", "again");
  // The first message already claimed the plain name for the notes, so the other file of that name
  // becomes "notes 笔记-2.txt". The notes attached again have content that is already there under
  // the plain name.
  set_message_attachments(third, {other, task.notes});
  task.conversation.messages.push_back(third);
  ASSERT_EQ(exporter::write(out / "t.md", task.conversation, false), exporter::Outcome::written);
  // Names as UTF-8, which a Windows path takes only through to_path.
  EXPECT_EQ(fileio::read_all(out / "t_files" / text::to_path("notes 笔记-2.txt")), "other\n");
  EXPECT_EQ(fileio::read_all(out / "t_files" / text::to_path("notes 笔记.txt")), "a\nb\n");
  // Without a store to read from, a Markdown export only names its attachments.
  task.conversation.attachments.clear();
  ASSERT_EQ(exporter::write(out / "bare.md", task.conversation, false), exporter::Outcome::written);
  EXPECT_FALSE(std::filesystem::exists(out / "bare_files"));
}

TEST(ExporterTest, TopicTranscriptLinesBecomeAttachments) {
  const TaskWithAttachments task;
  const auto session = history::new_session(task.base.path(), "work", "system text", std::chrono::system_clock::now());
  history::append_turn(session, "user",
                       "see\n" + attachments::transcript_line(task.picture) + "\n" + attachments::transcript_line(task.notes));
  exporter::Conversation topic = exporter::topic_conversation(task.base.path(), "work", "Dev");
  // The store is set by hand here, so that the page can look up the picture.
  topic.attachments = task.conversation.attachments;
  ASSERT_EQ(topic.messages.size(), 1u);
  // Lines that describe attachments are taken out of the text and come back as attachments, in the
  // order they were written.
  EXPECT_EQ(message_content(topic.messages[0]), "see");
  const std::vector<Attachment> found = message_attachments(topic.messages[0]);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "chart [v2].png");
  EXPECT_EQ(found[0].file_name(), task.picture.file_name());
  EXPECT_EQ(found[1].kind, AttachmentKind::text);
  // Index 1, because the stored session begins with its system block.
  EXPECT_EQ(message_attachments(topic.stored["sessions"][0]["messages"][1]).size(), 2u);
  // The transcript does not name the picture's sending copy: the page finds it.
  const std::string sent = fileio::read_all(attachments::send_path(task.base.path(), task.picture)).value_or("");
  EXPECT_NE(exporter::to_html(topic).find(digest::base64(sent)), std::string::npos);
}

}  // namespace
