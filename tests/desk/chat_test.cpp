// The chat view's code blocks and copy buttons, and the trace pane's event lines.
#include "desk/workbench.h"

#include "desk_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::Event;
using quindle::json;

class ChatTest : public WindowTest {
 protected:
  Workbench& main_screen(const std::string& lang = "zh") {
    write_config(json{{"language", lang}}.dump());
    WorkbenchOptions o = options();
    o.copied_ms = 100;
    Workbench& wb = open(o);
    wb.show_main(json::object());
    wb.chat().clear();
    return wb;
  }
  // Text of the chat view with each tagged run marked as <tag>...</tag>.
  std::string tagged(const std::string& tag) {
    std::string out;
    const auto ranges = interp_->call_list({w::CHAT, "tag", "ranges", tag});
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      out += interp_->call({w::CHAT, "get", ranges[i], ranges[i + 1]}).value + "|";
    }
    return out;
  }
};

TEST_F(ChatTest, FencedBlocksGetATitleCodeStyleAndACopyButton) {
  const struct {
    const char* lang;
    const char* body;
    const char* text;   // view text after the label (embedded buttons take no text)
    const char* title;  // code_title runs
    const char* code;   // code runs
  } cases[] = {
      {"zh", "See:\n```sql\nselect 1\n```\nDone", "See:\n\u25af sql\nselect 1\n\nDone", "\u25af sql\n|", "select 1\n|"},
      {"zh", "```\nx\n```", "\u25af 代码\nx\n", "\u25af 代码\n|", "x\n|"},
      {"en", "``` py  \na\n\nb```", "\u25af py\na\n\nb\n", "\u25af py\n|", "a\n\nb\n|"},
      {"en", "```x = 1```", "```x = 1```", "", ""},
      {"en", "```py\nno close", "```py\nno close", "", ""},
      {"en", "[exec rm -rf ~] ```{\n$x [y]\n```", "[exec rm -rf ~] \u25af {\n$x [y]\n", "\u25af {\n|", "$x [y]\n|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Workbench& wb = main_screen(c.lang);
    wb.chat().append("assistant", c.body);
    const std::string label = std::string(c.lang) == "zh" ? "助手: " : "Assistant: ";
    EXPECT_EQ(widget_text(w::CHAT), label + c.text + "\n\n");
    EXPECT_EQ(tagged("code_title"), c.title);
    EXPECT_EQ(tagged("code"), c.code);
    EXPECT_EQ(wb.chat().code_buttons().size(), std::string(c.code).empty() ? 0u : 1u);
    wb_.reset();
  }
  EXPECT_FALSE(interp_->exists(".y"));
}

TEST_F(ChatTest, CopyPutsExactlyTheCodeOnTheClipboardForAWhile) {
  Workbench& wb = main_screen();
  wb.chat().append("assistant", "```sh\necho {hi} [x]\nls\n```\n");
  ASSERT_EQ(wb.chat().code_buttons().size(), 1u);
  const std::string button = wb.chat().code_buttons()[0];
  EXPECT_EQ(text_of(button), "复制");
  invoke(button);
  EXPECT_EQ(interp_->clipboard_get(), "echo {hi} [x]\nls");
  EXPECT_EQ(text_of(button), "已复制");
  EXPECT_TRUE(pump_until([&] { return text_of(button) == "复制"; }, std::chrono::seconds(3)));

  // A click just before the view is cleared must not touch the destroyed button.
  wb.chat().append("assistant", "```\nz\n```");
  invoke(wb.chat().code_buttons().back());
  wb.chat().clear();
  EXPECT_TRUE(wb.chat().code_buttons().empty());
  pump_for(std::chrono::milliseconds(200));
}

TEST_F(ChatTest, TraceLinesForEachEventKind) {
  Workbench& wb = main_screen("en");
  wb.trace().new_turn("hi");
  wb.trace().write({quindle::EventKind::think_start});
  wb.trace().write({quindle::EventKind::think, "hmm"});
  wb.trace().write({quindle::EventKind::think_end});
  wb.trace().write({quindle::EventKind::tool_call, "", "", json::object()});
  wb.trace().write({quindle::EventKind::tool_call, "", "write_file", json{{"path", "ä.txt"}, {"n", 1}}});
  wb.trace().write({quindle::EventKind::tool_result, std::string(4000, 'a'), "calc"});
  wb.trace().write({quindle::EventKind::tool_result, std::string(5000, 'b') , "calc"});
  const std::string expected = "\n" + std::string("──────────────") + "\n👤 hi\n" +
                               "\n🧠 Thinking\nhmm\n" +
                               "\n🔧 Tool Call: ?\n   {}\n" +
                               "\n🔧 Tool Call: write_file\n   {\"path\": \"ä.txt\", \"n\": 1}\n" +
                               "↳ Tool Result: " + std::string(4000, 'a') + "\n" +
                               "↳ Tool Result: " + std::string(4000, 'b') + " …\n";
  // The long results are folded into short lines; nothing else is.
  std::string shown = widget_text(w::TRACE_TEXT);
  for (std::size_t at = shown.find("\na"); at != std::string::npos; at = shown.find("\na")) shown.erase(at, 1);
  for (std::size_t at = shown.find("\nb"); at != std::string::npos; at = shown.find("\nb")) shown.erase(at, 1);
  EXPECT_EQ(shown, expected);
  invoke(w::TRACE_CLEAR);
  EXPECT_EQ(widget_text(w::TRACE_TEXT), "");
}

}  // namespace
