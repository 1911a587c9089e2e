// Documents in the window: a folder added in the Documents dialog and indexed on a
// worker, the task's switch beside agent mode, a turn whose request carries the
// numbered sources and whose trace lists the cited ones as links, and removal.
#include "desk/workbench.h"

#include "core/base/text.h"
#include "desk_support.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace fileio = quindle::fileio;
namespace jsonutil = quindle::jsonutil;

class DocumentsTest : public WindowTest {};

// One long scenario in which each step builds on the last: the dialog opened early stays open, and
// its row for the collection is what gets removed at the end.
TEST_F(DocumentsTest, AddSwitchOnAskAndRemove) {
  quindle::testing::LoopbackServer server;
  // Each request gets this same stream. The "[1]" in the answer is the citation that the trace is
  // later expected to resolve.
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(quindle::testing::sse({R"({"choices":[{"delta":{"content":"They hold hands [1]."}}]})", "[DONE]"}),
                    "text/event-stream");
  });
  // Written once the server runs, as its address goes in. English is set because options() reports
  // Chinese as the system language and the texts below are English.
  write_config(json{{"language", "en"},
                    {"cloud_models", json::array({{{"id", "cloud:x"}, {"name", "X"}, {"base_url", server.url() + "/v1"},
                                                   {"api_key", ""}, {"model", "m"}}})}}
                   .dump());
  const fs::path notes = base_ / "notes";
  fs::create_directories(notes);
  // Three lines, the middle one blank, hence the "otters.md:1-3" expected later. The second file
  // shares no word with the question, and only one chunk is expected to be found.
  ASSERT_TRUE(fileio::replace_file(notes / "otters.md", "# Otters\n\nSea otters hold hands while they sleep.\n"));
  ASSERT_TRUE(fileio::replace_file(notes / "other.md", "Nothing to see.\n"));
  Workbench& wb = open_with_task(options());
  interp_->call({"set", w::MODEL_VAR, "X"});
  EXPECT_EQ(text_of(w::DOCS_MENU), "Documents: off");

  // The documents menu under the chat ends with the dialog that manages collections.
  interp_->call({"eval", cget(w::DOCS_MENU_LIST, "-postcommand")});
  // Invoking an entry does not post the menu, so its postcommand had to be run by hand first.
  interp_->call({w::DOCS_MENU_LIST, "invoke", "end"});
  const std::string dialog = wb.documents_dialog().path();
  ASSERT_FALSE(dialog.empty());
  interp_->call({dialog + ".add.name", "insert", 0, "notes"});
  // The refused attempt leaves the name in its field; only the folder is cleared and typed again
  // before the second Add.
  interp_->call({dialog + ".add.folder", "insert", 0, "relative/path"});
  invoke(dialog + ".add.add");
  EXPECT_EQ(text_of(dialog + ".status"), "Folder does not exist or cannot be read: relative/path");
  interp_->call({dialog + ".add.folder", "delete", 0, "end"});
  interp_->call({dialog + ".add.folder", "insert", 0, quindle::text::from_path(notes)});
  invoke(dialog + ".add.add");
  // Relies on indexing() being true by the time the click returns; otherwise the wait would end at
  // once.
  ASSERT_TRUE(pump_until([&] { return !wb.documents_dialog().indexing(); }, std::chrono::seconds(20)));
  EXPECT_EQ(text_of(dialog + ".status"), "notes: 2 files, 2 read, 0 renamed, 0 removed, 0 skipped");
  // Each of the two short files makes a single chunk.
  EXPECT_EQ(text_of(dialog + ".lists.c0.l2"), "2 files, 2 chunks, 0 skipped");
  EXPECT_TRUE(cut_widgets(dialog).empty());

  // The switch's menu is read when it opens.
  interp_->call({"eval", cget(w::DOCS_MENU_LIST, "-postcommand")});
  // Menu entries count from 0, so this is the second one.
  interp_->call({w::DOCS_MENU_LIST, "invoke", 1});
  ASSERT_TRUE(pump_until([&] { return !wb.documents_dialog().indexing(); }, std::chrono::seconds(20)));
  EXPECT_EQ(text_of(w::DOCS_MENU), "Documents: notes");
  EXPECT_EQ(jsonutil::parse(*fileio::read_all(base_ / "sessions.json")).value()["tasks"][0]["documents"], "notes");

  interp_->call({w::INPUT, "insert", "end", "How do otters sleep?"});
  wb.turns().send();
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
  const std::string trace = widget_text(w::TRACE_TEXT);
  EXPECT_NE(trace.find("searched notes: 1 chunks used (1 found), "), std::string::npos) << trace;
  EXPECT_NE(trace.find("Sources (click to open the file):\n   [1] otters.md:1-3\n"), std::string::npos) << trace;
  // Asking for a binding without giving a script returns the present one, so this shows the source
  // is clickable without clicking it.
  EXPECT_FALSE(interp_->call({w::TRACE_TEXT, "tag", "bind", "source1", "<Button-1>"}).value.empty());
  const std::vector<quindle::testing::RecordedRequest> requests = server.requests();
  // A single request means the search itself asked the model nothing.
  ASSERT_EQ(requests.size(), 1u);
  const std::string user = jsonutil::parse(requests[0].body).value()["messages"].back()["content"];
  EXPECT_NE(user.find("[1] otters.md:1-3\n# Otters\n\nSea otters hold hands while they sleep.\n"), std::string::npos)
      << user;

  invoke(dialog + ".lists.c0.remove");
  EXPECT_EQ(text_of(dialog + ".lists.l1"), "No collections yet: give a name and a folder below, then Add.");
  // Removing a collection must leave the user's own files alone.
  EXPECT_TRUE(fs::exists(notes / "otters.md"));
}

}  // namespace
