// The chat view's code blocks and copy buttons, and the trace pane's event lines.
#include "desk/workbench.h"

#include "desk/linkhost.h"

#include "../tools/devplatform/model.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "desk_support.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::Event;
using quindle::json;

// Draws messages or streamed events into the chat view, then reads text, tagged runs and positions
// back from Tk. main_screen() comes first in each test, as it writes the language, opens the
// window and leaves the chat empty, so a test can compare the view's full text. Mouse tests go
// from index_of() to click_at(), which uses box() to find the pixels. Several tests draw the same
// content by two routes, streamed and whole or in steps and at once, and require equal text.
class ChatTest : public WindowTest {
 protected:
  Workbench& main_screen(const std::string& lang = "zh") {
    // Written before the window opens, so that it starts in this language.
    write_config(json{{"language", lang}}.dump());
    WorkbenchOptions o = options();
    // Short, so that a test can wait for the copy button to return to its first label.
    o.copied_ms = 100;
    Workbench& wb = open(o);
    wb.show_main(json::object());
    wb.chat().clear();
    return wb;
  }
  // The text index of the first occurrence of `needle` in the chat view.
  std::string index_of(const std::string& needle) {
    // With -exact, brackets and dots in the needle are plain text; when nothing is found Tk
    // returns an empty string.
    return interp_->call({w::CHAT, "search", "-exact", needle, "1.0"}).value;
  }
  // x, y, width, height of the character at `index` (empty when not on screen).
  std::vector<int> box(const std::string& index) {
    std::vector<int> out;
    for (const std::string& n : interp_->call_list({w::CHAT, "bbox", index})) out.push_back(std::stoi(n));
    return out;
  }
  // Moves the mouse onto the character at `index`, then clicks it.
  void click_at(const std::string& index) {
    // Scrolling and then updating gives the character a place on screen; without that bbox may
    // return nothing.
    interp_->call({w::CHAT, "see", index});
    interp_->call({"update"});
    const std::vector<int> b = box(index);
    ASSERT_EQ(b.size(), 4u) << index;
    const int x = b[0] + b[2] / 2;
    const int y = b[1] + b[3] / 2;
    // The motion comes first because Tk picks the tags that receive a click by the character last
    // under the pointer.
    interp_->call({"event", "generate", w::CHAT, "<Motion>", "-x", x, "-y", y});
    interp_->call({"event", "generate", w::CHAT, "<ButtonPress-1>", "-x", x, "-y", y});
    interp_->call({"event", "generate", w::CHAT, "<ButtonRelease-1>", "-x", x, "-y", y});
    interp_->call({"update"});
  }
  // Text of the chat view with each tagged run marked as <tag>...</tag>.
  std::string tagged(const std::string& tag) {
    std::string out;
    const auto ranges = interp_->call_list({w::CHAT, "tag", "ranges", tag});
    // Ranges come as a flat list of starts and ends. Each run's text is followed by "|", so runs
    // "a" and "b" give "a|b|", and an unused tag gives an empty string.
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
    // Null means that both roles show `text`. For "```x = 1```" the user's message keeps its
    // backticks while the reply shows "x = 1" as inline code.
    const char* rendered = nullptr;  // a reply's text where Markdown shows it otherwise
  } cases[] = {
      {"zh", "See:\n```sql\nselect 1\n```\nDone", "See:\n\u25af sql\nselect 1\n\nDone", "\u25af sql\n|", "select 1\n|"},
      {"zh", "```\nx\n```", "\u25af 代码\nx\n", "\u25af 代码\n|", "x\n|"},
      {"en", "``` py  \na\n\nb```", "\u25af py\na\n\nb\n", "\u25af py\n|", "a\n\nb\n|"},
      {"en", "```x = 1```", "```x = 1```", "", "", "x = 1"},
      {"en", "```py\nno close", "```py\nno close", "", ""},
      {"en", "[exec rm -rf ~] ```{\n$x [y]\n```", "[exec rm -rf ~] \u25af {\n$x [y]\n", "\u25af {\n|", "$x [y]\n|",
       "[exec rm -rf ~]\n\u25af {\n$x [y]\n"},
  };
  // The user's words show as typed; a reply is rendered, and its code blocks are the same.
  for (const char* role : {"user", "assistant"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(role) + ": " + c.body);
      Workbench& wb = main_screen(c.lang);
      wb.chat().append(role, c.body);
      const bool zh = std::string(c.lang) == "zh";
      const bool reply = std::string(role) == "assistant";
      const std::string label = reply ? (zh ? "助手: " : "Assistant: ") : (zh ? "你: " : "You: ");
      EXPECT_EQ(widget_text(w::CHAT), label + (reply && c.rendered ? c.rendered : c.text) + "\n\n");
      EXPECT_EQ(tagged("code_title"), c.title);
      EXPECT_EQ(tagged("code"), c.code);
      EXPECT_EQ(wb.chat().code_buttons().size(), std::string(c.code).empty() ? 0u : 1u);
      // Closes this window before the next case opens one, perhaps in another language.
      wb_.reset();
    }
  }
  EXPECT_FALSE(interp_->exists(".y"));
}

TEST_F(ChatTest, RepliesShowAsRenderedMarkdown) {
  Workbench& wb = main_screen("en");
  // Large enough to keep the table rows in view, as box() finds nothing for characters that are
  // off screen.
  interp_->call({"wm", "geometry", ".", "1000x800"});
  wb.chat().append("assistant", quindle::devplatform::MARKDOWN_SAMPLE);
  interp_->call({"update"});
  const std::string shown = widget_text(w::CHAT);
  for (const char* syntax : {"**", "## ", "|", "`inline", "](", "```"}) {
    EXPECT_EQ(shown.find(syntax), std::string::npos) << syntax << "\n" << shown;
  }
  for (const char* visible : {"Plan\n\nSome bold, italic, old and inline code; see the site.\n\n",
                              "\u2022 first\n\u2022 nested\n\u2611 done\n\nA quote.",
                              "\u25af sh\nls -l\n", "<script>alert(1)</script> stays text."}) {
    EXPECT_NE(shown.find(visible), std::string::npos) << visible << "\n" << shown;
  }
  EXPECT_EQ(tagged("md_h2"), "Plan|");
  EXPECT_EQ(tagged("md_b"), "bold|");
  // Each header cell is a run of its own, because the tabs between cells do not carry the tag.
  EXPECT_EQ(tagged("md_th"), "Name|数量|Note|");
  EXPECT_EQ(tagged("md_code"), "inline code|");
  EXPECT_EQ(tagged("md_s"), "old|");
  EXPECT_EQ(tagged("md_quote"), "A quote.|");
  EXPECT_EQ(wb.chat().code_buttons().size(), 1u);

  // Columns on measured tab stops: left-aligned cells start at one x, right-aligned
  // ones end at one x, centred ones share their middle.
  const std::string rows[] = {index_of("Name"), index_of("apple"), index_of("\u68a8")};
  std::vector<std::vector<int>> columns;
  for (const std::string& first : rows) {
    // A Tk text index is "line.character", so the part before the dot names the row's line.
    const std::string line = first.substr(0, first.find('.'));
    // Tk counts characters, not bytes: "数量" is two positions here but six bytes in UTF-8.
    const std::u32string text = quindle::text::to_u32(interp_->call({w::CHAT, "get", line + ".0", line + ".end"}).value);
    std::vector<int> edges;
    // Character 0 stands before the first cell and is skipped.
    std::size_t cell_start = 1;
    // Runs one step past the text so that the last cell, which has no tab after it, is closed too.
    // In "\tab\tc" the tab at 3 closes cell 1 to 2, and the end at 5 closes cell 4 to 4.
    for (std::size_t at = 1; at <= text.size(); ++at) {
      if (at < text.size() && text[at] != U'\t') continue;
      const std::vector<int> a = box(line + "." + std::to_string(cell_start));
      const std::vector<int> b = box(line + "." + std::to_string(at - 1));
      ASSERT_EQ(a.size(), 4u);
      ASSERT_EQ(b.size(), 4u);
      edges.push_back(a[0]);                  // start
      edges.push_back(b[0] + b[2]);           // end
      cell_start = at + 1;
    }
    // Three cells with a start and an end each: 0 and 1 for the left column, 2 and 3 for the
    // right-aligned one, 4 and 5 for the centred one.
    ASSERT_EQ(edges.size(), 6u) << line;
    columns.push_back(edges);
  }
  // Each body row is compared with the header row. The middles may differ by two pixels, since
  // centring can round.
  for (std::size_t r = 1; r < 3; ++r) {
    EXPECT_EQ(columns[r][0], columns[0][0]) << "left column starts";
    EXPECT_EQ(columns[r][3], columns[0][3]) << "right column ends";
    EXPECT_NEAR((columns[r][4] + columns[r][5]) / 2.0, (columns[0][4] + columns[0][5]) / 2.0, 2.0) << "centre column";
    EXPECT_GT(columns[r][2], columns[r][1]) << "no overlap";
  }
}

TEST_F(ChatTest, LinksShowTheirAddressAndOpenOnlyWebAndMail) {
  Workbench& wb = main_screen("en");
  interp_->call({"wm", "geometry", ".", "1000x800"});
  wb.chat().append("assistant",
                   "[web](https://a.example/x) [mail](mailto:me@b.example) [file](file:///etc/passwd) "
                   "[script](javascript:alert(1)) [custom](ms-settings:privacy)");
  const std::string linktip = w::CHAT_BOX + ".linktip";
  // One character in from the label's start, so the click falls inside the link. All five are
  // clicked; the check below shows which of them opened.
  for (const char* label : {"web", "mail", "file", "script", "custom"}) click_at(index_of(label) + "+1c");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://a.example/x", "mailto:me@b.example"}));
  // The last link hovered shows its address, whatever its scheme.
  EXPECT_TRUE(mapped(linktip));
  EXPECT_EQ(text_of(linktip), "ms-settings:privacy");
  EXPECT_EQ(wb.chat().link_at(index_of("web")), "https://a.example/x");
}

// A host comes back only when the visible text itself reads as an address and its host differs
// from the target's; nullopt means there is nothing to point out.
TEST(DeceptiveLinkHost, TextThatReadsAsAnotherAddress) {
  const struct {
    const char* text;
    const char* href;
    std::optional<std::string> shown;
  } cases[] = {
      {"https://bank.test/login", "https://evil.test/steal", "evil.test"},
      {"bank.test", "https://evil.test/", "evil.test"},
      {"www.Bank.test/a", "http://bank.test:8080/b", std::nullopt},
      {"https://bank.test", "https://bank.test@evil.test/", "evil.test"},
      {"help@bank.test", "mailto:help@evil.test", "evil.test"},
      {"click here", "https://evil.test/", std::nullopt},
      {"v1.2", "https://evil.test/", std::nullopt},
      {"https://bank.test/", "https://bank.test/other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deceptive_link_host(c.text, c.href), c.shown);
  }
}

TEST_F(ChatTest, ALinkReadingAsAnotherAddressShowsWhereItLeads) {
  Workbench& wb = main_screen("en");
  wb.chat().append("assistant", "[https://bank.test/login](https://evil.test/steal) and [docs](https://docs.test/)");
  // The host is added only to the first link; "docs" claims no address and stays as it is.
  EXPECT_EQ(widget_text(w::CHAT), "Assistant: https://bank.test/login (\u2192 evil.test) and docs\n\n");
  // The click lands on the visible address, yet the link's real target has to open.
  click_at(index_of("bank") + "+1c");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://evil.test/steal"}));
}

TEST_F(ChatTest, RepliesFillTheViewAsTheyStream) {
  Workbench& wb = main_screen("en");
  wb.toggle_trace();  // hidden: the chat alone shows the reply coming
  const std::string reply = "## Steps\n\n1. one **bold**\n2. two\n\n| a | b |\n|---|--:|\n| 1 | 22 |\n\n"
                            "```sh\nls\n```\nDone.";
  wb.chat().append("user", "go", "t0");
  wb.chat().stream({{quindle::EventKind::out_start}});
  std::vector<std::string> seen;
  // Pieces of five bytes cut through markers such as "**" and the fences. The reply is plain
  // ASCII, so no character is split.
  for (std::size_t at = 0; at < reply.size(); at += 5) {
    wb.chat().stream({{quindle::EventKind::out, reply.substr(at, 5)}});
    seen.push_back(widget_text(w::CHAT));
  }
  // Headings and list markers are drawn while later text still comes.
  EXPECT_NE(seen[6].find("Assistant: Steps"), std::string::npos) << seen[6];
  EXPECT_EQ(seen[6].find("##"), std::string::npos) << seen[6];
  // After 13 * 5 = 65 bytes the table's last row has arrived as well, and the list item must show
  // its bold text without the asterisks.
  EXPECT_NE(seen[12].find("1. one bold"), std::string::npos) << seen[12];
  wb.chat().finish_reply(reply, "t1");
  const std::string streamed = widget_text(w::CHAT);
  EXPECT_EQ(wb.chat().code_buttons().size(), 1u);

  // The same reply drawn whole looks the same, time stamp included.
  wb.chat().clear();
  wb.chat().append("user", "go", "t0");
  wb.chat().append("assistant", reply, "t1");
  EXPECT_EQ(widget_text(w::CHAT), streamed);

  // A reply that differs from what streamed (stopped, or a later round) replaces it.
  wb.chat().clear();
  // Stops inside an open bold marker, so the final text is not a continuation of what was
  // streamed.
  wb.chat().stream({{quindle::EventKind::out_start}, {quindle::EventKind::out, "partial **te"}});
  wb.chat().finish_reply("partial te [stopped]", "t2");
  EXPECT_EQ(widget_text(w::CHAT), "Assistant: [t2] partial te [stopped]\n\n");
}

TEST_F(ChatTest, StampsAreShortForTodayWholeOnHoverAndLinesKeepAReadableMeasure) {
  Workbench& wb = main_screen("en");
  interp_->call({"wm", "geometry", ".", "1900x800"});
  // The expected short stamp is cut from this same string: characters 11 to 15 of "2026-01-01
  // 09:00:00" are "09:00".
  const std::string now = quindle::timestamp::now_local();
  wb.chat().append("user", "old", "2024-05-06 07:08:09");
  wb.chat().append("assistant", "new", now);
  EXPECT_EQ(widget_text(w::CHAT), "You: [2024-05-06 07:08] old\n\nAssistant: [" + now.substr(11, 5) + "] new\n\n");

  const std::string stamp = index_of("2024");
  interp_->call({"update"});
  const std::vector<int> b = box(stamp);
  ASSERT_EQ(b.size(), 4u);
  interp_->call({"event", "generate", w::CHAT, "<Motion>", "-x", b[0] + 1, "-y", b[1] + 1});
  EXPECT_TRUE(mapped(w::TIP));
  // The tip brings back the seconds that the short stamp leaves out.
  EXPECT_EQ(text_of(w::TIP + ".text"), "2024-05-06 07:08:09");
  const std::vector<int> text = box(index_of("old"));
  // Moving on to the message text, which is not a stamp, has to hide the tip again.
  interp_->call({"event", "generate", w::CHAT, "<Motion>", "-x", text[0] + 1, "-y", text[1] + 1});
  EXPECT_FALSE(mapped(w::TIP));

  // On a wide window the text column keeps to about 90 characters, centred.
  const int width = std::stoi(interp_->call({"winfo", "width", w::CHAT}).value);
  const int padx = std::stoi(cget(w::CHAT, "-padx"));
  const int zero = std::stoi(interp_->call({"font", "measure", cget(w::CHAT, "-font"), "0"}).value);
  // The digit "0" is the unit of measure. Two spare pixels allow for rounding, and the lower bound
  // of 80 catches a column that is padded too much.
  EXPECT_LE(width - 2 * padx, 90 * zero + 2);
  EXPECT_GT(width - 2 * padx, 80 * zero);
  interp_->call({"wm", "geometry", ".", "800x600"});
  interp_->call({"update"});
  EXPECT_LT(std::stoi(cget(w::CHAT, "-padx")), 10) << "a narrow view uses its whole width";
}

TEST_F(ChatTest, ALanguageSwitchRelabelsWhatIsShownAndTheReplyStillStreaming) {
  Workbench& wb = main_screen("zh");
  wb.chat().append("user", "hi", "2024-05-06 07:08:09");
  wb.chat().append("assistant", "```\nx\n```");
  interp_->call({"update"});
  ASSERT_EQ(wb.chat().code_buttons().size(), 1u);
  // The reply begins before the switch, so its label is drawn in Chinese and has to change while
  // the reply is still open.
  wb.chat().stream({{quindle::EventKind::out_start}, {quindle::EventKind::out, "Hel"}});
  wb.toggle_lang_main();
  // Continues the same word after the switch: "Hel" and "lo" must join up under the new label.
  wb.chat().stream({{quindle::EventKind::out, "lo **there**"}});
  wb.chat().finish_reply("Hello **there**", "2024-05-06 07:08:10");
  EXPECT_EQ(widget_text(w::CHAT),
            "You: [2024-05-06 07:08] hi\n\nAssistant: \u25af code\nx\n\n\nAssistant: [2024-05-06 07:08] Hello there\n\n");
  EXPECT_EQ(tagged("label_assistant"), "Assistant: |Assistant: |");
  EXPECT_EQ(text_of(wb.chat().code_buttons()[0]), "Copy");
  // Switching back relabels the finished reply as well, which makes two assistant labels.
  wb.toggle_lang_main();
  EXPECT_EQ(tagged("label_user") + tagged("label_assistant"), "你: |助手: |助手: |");
}

TEST_F(ChatTest, ControlCharactersShowAndAGrowingCodeBlockIsExtended) {
  Workbench& wb = main_screen("en");
  std::string code;
  for (int i = 0; i < 400; ++i) code += "line " + std::to_string(i) + "\n";
  const std::string reply = "Look: \x1b]0;owned\x07 gnp\u202e.exe\n\n```sh\n" + code + "```\nDone.";
  wb.chat().stream({{quindle::EventKind::out_start}});
  // The last fence in the reply is the closing one; the loop uses its position to tell when the
  // block is still open.
  const std::size_t close = reply.rfind("```");
  std::string while_open;
  // U+202E takes bytes 20 to 22 and the third piece ends after byte 20, so this character arrives
  // in two parts and must still be shown as one.
  for (std::size_t at = 0; at < reply.size(); at += 7) {
    wb.chat().stream({{quindle::EventKind::out, reply.substr(at, 7)}});
    // Holds only if the pieces so far end at or before the closing fence, so the last value kept
    // is the view with the block still open.
    if (at + 7 <= close) while_open = widget_text(w::CHAT);
  }
  EXPECT_NE(while_open.find("line 390\n"), std::string::npos) << "code lines show before the fence closes";
  EXPECT_EQ(while_open.find("```"), std::string::npos);
  wb.chat().finish_reply(reply, "t1");
  const std::string streamed = widget_text(w::CHAT);
  // Escape and bell appear as their visible control pictures, and the direction override as its
  // code point, so none of them acts on the text around it.
  EXPECT_NE(streamed.find("Look: \u241b]0;owned\u2407 gnp<U+202E>.exe"), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find('\x1b'), std::string::npos);
  EXPECT_EQ(wb.chat().code_buttons().size(), 1u);

  wb.chat().clear();
  wb.chat().append("assistant", reply, "t1");
  // Extending the open block piece by piece must give the same text as drawing the finished reply
  // once.
  EXPECT_EQ(widget_text(w::CHAT), streamed);
}

TEST_F(ChatTest, LongHistoriesShowTheirEndAtOnceAndReadAsIfDrawnWhole) {
  Workbench& wb = main_screen("en");
  // Many small messages, then a reply long enough to be drawn a few blocks at a time.
  std::vector<quindle::ChatMessage> history;
  for (int i = 0; i < 300; ++i) {
    history.push_back(json{{"role", "user"}, {"content", "question " + std::to_string(i)}, {"ts", "t"}});
    history.push_back(json{{"role", "assistant"}, {"content", quindle::devplatform::MARKDOWN_SAMPLE}});
  }
  std::string long_reply;
  for (int i = 0; i < 100; ++i) long_reply += std::string(quindle::devplatform::MARKDOWN_SAMPLE) + "\n";
  history.push_back(json{{"role", "assistant"}, {"content", long_reply}, {"ts", "t"}});
  const char* styles[] = {"md_b", "md_th", "md_h2", "md_quote", "code", "code_title", "assistant", "user"};

  // Drawn one message at a time, each at once.
  for (const auto& message : history) {
    wb.chat().append(quindle::message_role(message), quindle::message_content(message),
                     quindle::jsonutil::get_string(message, "ts"));
  }
  interp_->call({"update"});
  const std::string whole = widget_text(w::CHAT);
  // Tagged runs are kept next to the text, since the same words could come back with the wrong
  // styles.
  std::vector<std::string> whole_styles;
  for (const char* style : styles) whole_styles.push_back(tagged(style));
  const std::size_t buttons = wb.chat().code_buttons().size();

  wb.chat().clear();
  wb.chat().show_history(quindle::tree::repair(history, ""));
  // show_history() returns with only part drawn; the rest follows while events are pumped.
  ASSERT_TRUE(wb.chat().filling());
  const std::string first = widget_text(w::CHAT);
  EXPECT_LT(first.size(), whole.size() / 4);
  // The part drawn first is the end of the history, so older messages are later put in above it.
  EXPECT_TRUE(whole.ends_with(first));
  // Runs idle work such as layout, but no timers, before the scroll position is read.
  interp_->call({"update", "idletasks"});
  // The second yview number is the fraction of the text at the bottom edge; 1.0 means that the end
  // is visible.
  EXPECT_EQ(interp_->call_list({w::CHAT, "yview"}).back(), "1.0");
  // A message that comes meanwhile goes after the history, not into it.
  wb.chat().append("user", "next");
  ASSERT_TRUE(pump_until([&] { return !wb.chat().filling(); }, std::chrono::seconds(20)));
  interp_->call({"update"});
  EXPECT_EQ(widget_text(w::CHAT), whole + "You: next\n\n");
  for (std::size_t i = 0; i < std::size(styles); ++i) {
    // The message added meanwhile brings one more "user" run, its label; the other styles must
    // match exactly.
    EXPECT_EQ(tagged(styles[i]), whole_styles[i] + (std::string(styles[i]) == "user" ? "You: |" : "")) << styles[i];
  }
  EXPECT_EQ(wb.chat().code_buttons().size(), buttons);
  EXPECT_EQ(interp_->call_list({w::CHAT, "yview"}).back(), "1.0") << "the view stays at the end";

  // Cleared while filling: nothing of the old task comes back.
  wb.chat().show_history(quindle::tree::repair(history, ""));
  wb.chat().clear();
  // Gives a fill step that was still waiting the time to run, so that text it brought back would
  // be seen.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(widget_text(w::CHAT), "");
}

TEST_F(ChatTest, CopyPutsExactlyTheCodeOnTheClipboardForAWhile) {
  Workbench& wb = main_screen();
  wb.chat().append("assistant", "```sh\necho {hi} [x]\nls\n```\n");
  // Buttons are made when their line is first shown.
  interp_->call({"update", "idletasks"});
  ASSERT_EQ(wb.chat().code_buttons().size(), 1u);
  // Kept as a name, so that the label can be read again after the click.
  const std::string button = wb.chat().code_buttons()[0];
  EXPECT_EQ(text_of(button), "复制");
  invoke(button);
  // Only the code is copied, without fence, language or final newline. The brackets and braces,
  // which mean something to Tcl, come through unchanged.
  EXPECT_EQ(interp_->clipboard_get(), "echo {hi} [x]\nls");
  EXPECT_EQ(text_of(button), "已复制");
  EXPECT_TRUE(pump_until([&] { return text_of(button) == "复制"; }, std::chrono::seconds(3)));

  // A click just before the view is cleared must not touch the destroyed button.
  wb.chat().append("assistant", "```\nz\n```");
  interp_->call({"update", "idletasks"});
  invoke(wb.chat().code_buttons().back());
  wb.chat().clear();
  EXPECT_TRUE(wb.chat().code_buttons().empty());
  // Waits 200 ms, twice the 100 ms set for the copied label, so its reset falls due after the
  // button has gone.
  pump_for(std::chrono::milliseconds(200));
}

TEST_F(ChatTest, TraceLinesForEachEventKind) {
  Workbench& wb = main_screen("en");
  wb.trace().new_turn("hi");
  wb.trace().write({quindle::EventKind::think_start});
  wb.trace().write({quindle::EventKind::think, "hmm \x1b[2J\u202e"});
  wb.trace().write({quindle::EventKind::think_end});
  // An empty tool name is shown as "?" and empty arguments as "{}".
  wb.trace().write({quindle::EventKind::tool_call, "", "", json::object()});
  // The arguments keep their given order, "path" before "n", and "ä" is written as itself and not
  // as an escape.
  wb.trace().write({quindle::EventKind::tool_call, "", "write_file", json{{"path", "ä.txt"}, {"n", 1}}});
  wb.trace().write({quindle::EventKind::tool_result, std::string(4000, 'a'), "calc"});
  // A result of 4000 characters is shown whole; this one of 5000 is cut to 4000 and ends in " …".
  wb.trace().write({quindle::EventKind::tool_result, std::string(5000, 'b') , "calc"});
  const std::string expected = "\n" + std::string("──────────────") + "\n👤 hi\n" +
                               "\n🧠 Thinking\nhmm \u241b[2J<U+202E>\n" +
                               "\n🔧 Tool Call: ?\n   {}\n" +
                               "\n🔧 Tool Call: write_file\n   {\"path\": \"ä.txt\", \"n\": 1}\n" +
                               "↳ Tool Result: " + std::string(4000, 'a') + "\n" +
                               "↳ Tool Result: " + std::string(4000, 'b') + " …\n";
  // The long results are folded into short lines; nothing else is.
  std::string shown = widget_text(w::TRACE_TEXT);
  // Takes out the line breaks that folding put inside the long runs, searching from the start
  // after each removal. The expected text has no line that begins with "a" or "b", so no other
  // break is lost.
  for (std::size_t at = shown.find("\na"); at != std::string::npos; at = shown.find("\na")) shown.erase(at, 1);
  for (std::size_t at = shown.find("\nb"); at != std::string::npos; at = shown.find("\nb")) shown.erase(at, 1);
  EXPECT_EQ(shown, expected);
  invoke(w::TRACE_CLEAR);
  EXPECT_EQ(widget_text(w::TRACE_TEXT), "");
}

}  // namespace
