/*
 * Checks the pure text shaping between tool servers and the model: exposed names, results, length
 * limits and the consent question. No server runs here; JSON or strings go in, and the returned
 * text, error flag and images are compared with literals.
 */
#include "core/agent/mcp/shaping.h"

#include "core/base/text.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::mcp;
using quindle::json;

TEST(McpNames, ServerAndToolJoinedWithOnlyCharactersModelsAccept) {
  EXPECT_EQ(exposed_name("everything", "get-sum"), "everything__get-sum");
  // Replacement works per byte: the slash gives one underscore and the two UTF-8 bytes of ü give
  // two, hence the three at the end.
  EXPECT_EQ(exposed_name("my server", "read.file/ü"), "my_server__read_file___");
  const std::string long_tool(80, 't');
  // With "srv__" the names are 85 and 86 characters long and differ only in the last one, so a
  // plain cut to the limit would make two tools collide.
  const std::string a = exposed_name("srv", long_tool);
  const std::string b = exposed_name("srv", long_tool + "2");
  EXPECT_EQ(a.size(), kMaxToolNameLength);
  EXPECT_EQ(b.size(), kMaxToolNameLength);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 5), "srv__");
}

TEST(McpResults, EveryKindOfContentBecomesTextForTheModel) {
  struct Case {
    const char* name;
    json result;
    // The size in the image row is that of the decoded data: 12 base64 characters with one pad
    // make 12 / 4 * 3 - 1 = 8 bytes.
    std::string text;
    bool is_error;
  } cases[] = {
      {"texts joined",
       {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}, "a\nb", false},
      {"image placeholder",
       {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}},
       "[image image/png, 8 bytes]", false},
      {"embedded resource text",
       {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "inside"}}}}}}}, "inside",
       false},
      {"structured content without text",
       {{"content", json::array()}, {"structuredContent", {{"sum", 3}, {"ok", true}}}}, R"({"sum": 3, "ok": true})",
       false},
      {"structured content next to text is not repeated",
       {{"content", {{{"type", "text"}, {"text", "3"}}}}, {"structuredContent", {{"sum", 3}}}}, "3", false},
      {"tool failure marked",
       {{"content", {{{"type", "text"}, {"text", "no such file"}}}}, {"isError", true}},
       "ERR: the tool reported a failure: no such file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shaped = shape_result(c.result);
    EXPECT_EQ(shaped.text, c.text);
    EXPECT_EQ(shaped.is_error, c.is_error);
  }
  // Index 1 is the image row, so a row inserted before it must shift this index too.
  const auto with_image = shape_result(cases[1].result);
  ASSERT_EQ(with_image.images.size(), 1u);
  EXPECT_EQ(with_image.images[0].data_base64, "iVBORw0KGgo=");
}

TEST(McpResults, ALongResultKeepsHeadAndTailWithinTheLimit) {
  std::string text = "HEAD" + std::string(300000, 'm') + "日本TAIL";
  // Lengths count characters, not bytes: 4 + 300000 + 2 + 4 = 300010, although the text has 300014
  // bytes. The note about the cut has to fit within the 1000 as well.
  const std::string bounded = bound_text(text, 1000);
  EXPECT_LE(quindle::text::length(bounded), 1000u);
  EXPECT_EQ(bounded.substr(0, 4), "HEAD");
  EXPECT_EQ(bounded.substr(bounded.size() - 10), "日本TAIL");
  EXPECT_NE(bounded.find("300010 characters in all"), std::string::npos);
  EXPECT_EQ(bound_text("short", 1000), "short");
}

TEST(McpConsent, TheQuestionShowsEveryArgumentAndTheHintsAsInformation) {
  const json args = {{"path", "/tmp/a.txt"}, {"content", std::string(5000, 'z')}, {"mode", 420}};
  const std::string question = consent_question("fs", "write_file", args, {false, true});
  EXPECT_EQ(question.substr(0, 63), "The tool server \"fs\" asks to run its tool \"write_file\".\n\nArgume");
  // The comma here and its absence after mode show that arguments keep the order they were given
  // in; sorted by key, path would come last.
  EXPECT_NE(question.find("  \"path\": \"/tmp/a.txt\",\n"), std::string::npos) << question;
  EXPECT_NE(question.find("  \"mode\": 420\n"), std::string::npos);
  EXPECT_NE(question.find("… [5000 characters in all]"), std::string::npos);
  EXPECT_NE(question.find("may change things, destructive (its own claim, not checked)"), std::string::npos);
  EXPECT_EQ(consent_question("s", "t", json::object(), {}).find("describes"), std::string::npos);
}

}  // namespace
