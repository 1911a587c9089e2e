// The terminal renderer on replies of hostile shape: what it writes stays within a
// small multiple of the reply, a growing code block is extended rather than drawn
// again, and no control character of the reply reaches the terminal.
#include "cli/terminal_reply.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using namespace quindle;
using cli::TerminalLayout;
using cli::TerminalReply;

// Everything written for the reply, streamed in pieces of `piece` bytes.
std::string drawn(const std::string& reply, std::size_t piece) {
  TerminalReply terminal(TerminalLayout{80, 24, 3, "code"});
  std::string out;
  for (std::size_t at = 0; at < reply.size(); at += piece) out += terminal.add(std::string_view(reply).substr(at, piece));
  return out + terminal.finish();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string repeated(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Whether the bytes hold a cursor-up sequence (ESC [ n A).
bool moves_up(const std::string& bytes) {
  for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
    std::size_t end = at + 2;
    while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
    if (end < bytes.size() && bytes[end] == 'A') return true;
  }
  return false;
}

TEST(TerminalReplyTest, WhatIsWrittenStaysWithinASmallMultipleOfTheReply) {
  std::string lines;
  for (int i = 0; lines.size() < 150'000; ++i) lines += "word " + std::to_string(i) + " and more\n";
  std::string nested_lines;
  for (int depth = 0; depth < 300; ++depth) nested_lines += std::string(2 * depth, ' ') + "- item\n";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t piece;
  } cases[] = {
      {"list nested 8,000 levels", repeated("- ", 8000) + "x\n", 7},
      {"quotes nested 20,000 levels", repeated("> ", 20000) + "x\n", 64},
      {"list nested line by line", nested_lines, 5},
      {"a paragraph of 150 KB", lines, 16},
      {"an unclosed code fence", "```py\n" + lines, 16},
      {"a table of 300 columns", repeated("| a ", 300) + "|\n" + repeated("|---", 300) + "|\n" +
                                     repeated(repeated("| 1 ", 300) + "|\n", 20), 64},
      {"emphasis of every kind", repeated("*a_b", 20000), 32},
      {"nested strong", repeated("**_", 20000), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(drawn(c.reply, c.piece).size(), 8 * c.reply.size() + 4096);
  }
}

TEST(TerminalReplyTest, AGrowingCodeBlockIsExtendedNotDrawnAgain) {
  std::string code;
  for (int i = 0; i < 2000; ++i) code += "line " + std::to_string(i) + ";\n";
  const std::string out = drawn("Intro\n\n```cpp\n" + code + "```\nafter\n", 9);
  for (const char* line : {"line 0;", "line 1000;", "line 1999;"}) {
    EXPECT_EQ(count(out, line), 1u) << line;
  }
  EXPECT_EQ(count(out, "\u25af cpp"), 1u);
  // Once the block is open the cursor never goes back up to draw it again.
  const std::size_t opened = out.find("line 5;");
  ASSERT_NE(opened, std::string::npos);
  EXPECT_FALSE(moves_up(out.substr(opened)));
}

// A line that never ends or a code block that never closes is on the screen as it
// came; the reply's end draws none of it again (Ctrl+C would wait for that).
TEST(TerminalReplyTest, AnEndlessLineOrCodeBlockIsNotDrawnAgainAtTheEnd) {
  const struct {
    const char* name;
    std::string reply;
    const char* end;
  } cases[] = {{"a line that never ends", repeated("**_", 100000), "\n"},
               {"a code block that never closes", "```py\n" + repeated("x = 1\n", 20000), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalReply terminal(TerminalLayout{80, 24, 3, "code"});
    for (std::size_t at = 0; at < c.reply.size(); at += 32) terminal.add(std::string_view(c.reply).substr(at, 32));
    EXPECT_EQ(terminal.finish(), c.end);
    EXPECT_TRUE(terminal.drew_lines());
  }
}

// A line too long to draw again is written once as it comes, never gone back over;
// what follows it is drawn styled as usual.
TEST(TerminalReplyTest, ALineTooLongToDrawAgainStaysAsWrittenAndWhatFollowsIsStyled) {
  const std::string line = repeated("**_", 100000);
  const std::string out = drawn(line + "\n\nafter **bold**\n", 32);
  const std::size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(count(out, "**_**_"), count(line, "**_**_"));
  EXPECT_FALSE(moves_up(out.substr(0, at + line.size())));
  EXPECT_NE(out.find("after \x1b[1mbold\x1b[0m", at + line.size()), std::string::npos);
}

TEST(TerminalReplyTest, NoControlCharacterOfTheReplyIsWritten) {
  const std::string hostile = "\x1b]52;c;eA==\x07 \xc2\x9b" "2J gnp\xe2\x80\xae.exe \x1b[2J";
  const std::string reply = "Text " + hostile + "\n\n- item " + hostile + "\n\n| a | b |\n|---|---|\n| " + hostile +
                            " | &#x1b;]0;t&#7; |\n\n```sh\n" + hostile + "\n```\n\n    " + hostile + "\n\n" + hostile;
  for (std::size_t piece : {1u, 5u, 4096u}) {
    SCOPED_TRACE(piece);
    const std::string out = drawn(reply, piece);
    for (std::size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
      ASSERT_EQ(out[at + 1], '[') << out.substr(at, 20);
      ASSERT_NE(out.compare(at, 4, "\x1b[2J"), 0) << "the reply's own clear-screen";
    }
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_GE(count(out, "\u241b]52;c;eA==\u2407"), 5u);
    EXPECT_NE(out.find("\u241b]0;t\u2407"), std::string::npos) << "entities decode to controls too";
  }
}

}  // namespace
