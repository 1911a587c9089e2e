/*
 * Parses Markdown into blocks and spans and compares them in a compact text form. The describe
 * function for blocks calls the one for spans, so a whole parse can be checked as a single string.
 * Some tests parse complete replies; others feed a markdown::Stream in pieces, where append adds
 * text, take_final hands over finished blocks, tail or open_code shows the unfinished rest, and
 * finish settles what is left. Limits on depth, table width and part length are checked against
 * constants of the markdown namespace.
 */
#include "core/base/markdown.h"
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle;
using markdown::Block;
using markdown::BlockKind;

// Plain spans are written bare, styled ones as {marks:text}. The letters come in a fixed order, so
// bold italic text is {bi:text} however the styles were nested; a link adds a= and its address.
std::string describe(const std::vector<markdown::Span>& spans) {
  std::string out;
  for (const markdown::Span& span : spans) {
    std::string marks;
    if (span.style & markdown::strong) marks += "b";
    if (span.style & markdown::emphasis) marks += "i";
    if (span.style & markdown::strike) marks += "s";
    if (span.style & markdown::code) marks += "c";
    if (span.style & markdown::link) marks += "a=" + span.href;
    out += marks.empty() ? span.text : "{" + marks + ":" + span.text + "}";
  }
  return out;
}

// One line per block: kind, quote depth, list depth, marker, content.
std::string describe(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& block : blocks) {
    // The spaced flag describes the gap before a block, so it shows only from the second block on:
    // || for a gap, | for none.
    if (!out.empty()) out += block.spaced ? " || " : " | ";
    out += std::string(static_cast<std::size_t>(block.quote), '>');
    out += std::string(static_cast<std::size_t>(block.indent), '.');
    switch (block.kind) {
      case BlockKind::paragraph: out += "P " + describe(block.spans); break;
      case BlockKind::heading: out += "H" + std::to_string(block.level) + " " + describe(block.spans); break;
      case BlockKind::item: out += block.marker + " " + describe(block.spans); break;
      case BlockKind::rule: out += "HR"; break;
      case BlockKind::code: out += "CODE[" + block.language + "] " + block.text; break;
      case BlockKind::pre: out += "PRE " + block.text; break;
      case BlockKind::table: {
        out += "TABLE";
        for (markdown::Align align : block.align) {
          out += " ";
          // One sign per column, with - for a column that sets no alignment.
          out += align == markdown::Align::left     ? "<"
                 : align == markdown::Align::right  ? ">"
                 : align == markdown::Align::center ? "^"
                                                    : "-";
        }
        for (const auto& row : block.rows) {
          out += " /";
          for (const markdown::Cell& cell : row) out += " " + describe(cell) + " /";
        }
        break;
      }
    }
  }
  return out;
}

// An empty item keeps the space after its marker, hence the two spaces before the bar in the row
// where a list starts inside an item. In the entities row &#0; becomes U+FFFD, while the unknown
// &bogus; stays as written.
TEST(MarkdownTest, BlocksAndSpans) {
  struct Case {
    const char* name;
    const char* in;
    const char* expect;
  } cases[] = {
      {"styles", "# Title\n\nSome **bold**, *it*, ~~gone~~ and `a*b`.",
       "H1 Title || P Some {b:bold}, {i:it}, {s:gone} and {c:a*b}."},
      {"soft and hard breaks are line breaks", "line one\nline two  \nthree", "P line one\nline two\nthree"},
      {"nested list with task boxes", "- a\n  - b\n    - [x] c\n    - [ ] d\n- e",
       ".\u2022 a | ..\u2022 b | ...\u2611 c | ...\u2610 d | .\u2022 e"},
      {"ordered list keeps its start", "3. x\n4. y", ".3. x | .4. y"},
      {"loose list items are spaced", "- a\n\n- b", ".\u2022 a || .\u2022 b"},
      {"item whose first content is a list", "- - deep", ".\u2022  | ..\u2022 deep"},
      {"table inside a list", "- item\n\n  | a | b |\n  |---|--:|\n  | 1 | **2** |",
       ".\u2022 item || .TABLE - > / a / b / / 1 / {b:2} /"},
      {"CJK and emoji in cells", "| 名前 | 😀 |\n|:--|:--:|\n| 日本語 | ok |", "TABLE < ^ / 名前 / 😀 / / 日本語 / ok /"},
      {"raw HTML is text", "<script>alert(1)</script>\n\nx <b>y</b>",
       "P <script>alert(1)</script> || P x <b>y</b>"},
      {"quotes", "> quoted **x**\n> more\n>\n> > inner", ">P quoted {b:x}\nmore || >>P inner"},
      {"links and autolinks", "[site](https://a.example/?q=1&amp;r=2) and https://b.example and a@b.example",
       "P {a=https://a.example/?q=1&r=2:site} and {a=https://b.example:https://b.example} and "
       "{a=mailto:a@b.example:a@b.example}"},
      {"images are text and address", "![a cat](http://x.example/cat.png)", "P a cat (http://x.example/cat.png)"},
      {"rule", "a\n\n---\n\nb", "P a || HR || P b"},
      {"entities", "&amp; &#x41; &#0; &bogus;", "P & A \uFFFD &bogus;"},
      {"fenced code block between text", "See:\n```sql \nselect 1\n```\nDone",
       "P See: | CODE[sql] select 1 | P Done"},
      {"fence without language", "```\nx\n\n```", "CODE[] x\n"},
      {"unclosed fence shows as written", "Try:\n\n```python\nprint(1)", "P Try: || PRE ```python\nprint(1)"},
      {"tilde fence is no code block", "~~~\nx\n~~~", "PRE ~~~\nx"},
      {"fence on one line is no block", "```x```", "P {c:x}"},
      {"empty reply", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(markdown::parse(c.in)), c.expect);
  }
}

TEST(MarkdownTest, AMegabyteReplyParsesWhole) {
  std::string reply;
  int sections = 0;
  while (reply.size() < (1u << 20)) {
    // A round adds 8 blocks: a heading, a paragraph, three list items, a table, a code block and
    // the quoted paragraph. The count checked below rests on this.
    reply += "## Part " + std::to_string(++sections) + "\n\nSome **bold** and `code` and [a link](https://x.example).\n\n"
             "- one\n- two\n  - [x] three\n\n| a | b |\n|---|---|\n| 名前 | 😀 |\n\n```cpp\nint x = 1;\n```\n\n> quote\n\n";
  }
  const std::vector<Block> blocks = markdown::parse(reply);
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(sections) * 8);
  std::size_t headings = 0;
  for (const Block& block : blocks) {
    if (block.kind == BlockKind::heading) ++headings;
    EXPECT_EQ(markdown::plain_text(block.spans).find("**"), std::string::npos);
  }
  EXPECT_EQ(headings, static_cast<std::size_t>(sections));
}

// stable_end gives the offset up to which a growing text is settled. In the first row that is 3,
// the start of b, since its paragraph may still gain lines. After the closed fence it is 16: 2
// bytes for the first line, 6 for the opening fence, 5 for the code and 3 backticks, so the line
// break behind them is not counted.
TEST(MarkdownTest, StableEndNeverCutsAnOpenBlock) {
  struct Case {
    const char* name;
    const char* in;
    std::size_t expect;
  } cases[] = {
      {"after an empty line", "a\n\nb\nc\n", 3},
      {"a begun line settles what came before", "a\n\nb", 3},
      {"indented line may continue a list", "- a\n\n  b\n", 0},
      {"inside an open fence", "x\n\n```py\ncode\n\nmore\n\n", 3},
      {"after a closed fence", "x\n```py\ncode\n```\ntail", 16},
      {"nothing settled yet", "para\nstill", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown::stable_end(c.in), c.expect);
  }
}

TEST(MarkdownTest, StreamedPiecesEndAsTheWholeParse) {
  const std::string reply =
      "# Plan\n\nFirst **step**:\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n"
      "```sh\nls -l\n\nrm x\n```\nThen *done*.\n\nBye";
  markdown::Stream stream;
  std::vector<Block> shown;
  bool saw_tail = false;
  for (char c : reply) {
    // One byte at a time, so markers, fences and table rows are split at each possible place.
    stream.append(std::string_view(&c, 1));
    for (Block& block : stream.take_final()) shown.push_back(std::move(block));
    saw_tail = saw_tail || !stream.tail(true).empty();
  }
  EXPECT_TRUE(saw_tail);
  EXPECT_GT(shown.size(), 3u);  // blocks became final while the reply still came
  // No empty line closes the last paragraph, so it takes finish to move it out of the tail.
  stream.finish();
  for (Block& block : stream.take_final()) shown.push_back(std::move(block));
  EXPECT_TRUE(stream.tail().empty());
  EXPECT_EQ(describe(shown), describe(markdown::parse(reply)));
}

TEST(MarkdownTest, DeepNestingAndWideTablesStayBounded) {
  std::string lists;
  for (int i = 0; i < 8000; ++i) lists += "- ";
  std::string quotes;
  for (int i = 0; i < 20000; ++i) quotes += "> ";
  // Items holding nothing but a deeper list are kept down to the drawing depth only.
  EXPECT_EQ(markdown::parse(lists + "x").size(), static_cast<std::size_t>(markdown::kDeepest) + 1);
  for (const std::string& deep : {lists + "x", quotes + "x", std::string("> - > - > - > - > - > - > - > - > - > - x")}) {
    for (const Block& block : markdown::parse(deep)) {
      EXPECT_LE(block.indent, markdown::kDeepest);
      EXPECT_LE(block.quote, markdown::kDeepest);
    }
  }
  // Builds a header, a rule and one body row. Two columns give "| h0 | h1 |", "|---|---|" and "| 0
  // | 1 |".
  auto table = [](std::size_t columns) {
    std::string header = "|", rule = "|", row = "|";
    for (std::size_t c = 0; c < columns; ++c) {
      header += " h" + std::to_string(c) + " |";
      rule += "---|";
      row += " " + std::to_string(c) + " |";
    }
    return header + "\n" + rule + "\n" + row + "\n";
  };
  const std::vector<Block> fits = markdown::parse(table(markdown::kWidestTable));
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].kind, BlockKind::table);
  // One column too many loses no text: the table comes back as a single pre block that still holds
  // its source lines, header and body row alike.
  const std::vector<Block> wide = markdown::parse(table(markdown::kWidestTable + 1));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].kind, BlockKind::pre);
  EXPECT_TRUE(wide[0].text.starts_with("| h0 | h1 |")) << wide[0].text;
  EXPECT_NE(wide[0].text.find("\n| 0 | 1 |"), std::string::npos);
}

TEST(MarkdownTest, AnOpenCodeBlockGrowsWithoutBeingParsedAgain) {
  markdown::Stream stream;
  stream.append("Intro\n\n  ```py \nline 1\n");
  EXPECT_EQ(describe(stream.take_final()), "P Intro");
  std::optional<markdown::Stream::OpenCode> code = stream.open_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->language, "py");
  EXPECT_EQ(code->code, "line 1\n");
  stream.append("line 2\nline");
  EXPECT_TRUE(stream.take_final().empty());
  code = stream.open_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "line 1\nline 2\n");  // whole lines only
  // A lone backtick may be the start of a closing fence, so the block must still count as open
  // here.
  stream.append(" 3\n`");
  ASSERT_TRUE(stream.open_code());
  stream.append("``\nafter\n\n");  // a closing fence split between pieces
  EXPECT_FALSE(stream.open_code());
  // Only the code block is final. The paragraph "after" has an empty line behind it, but no later
  // line has begun, so it is not handed over yet.
  EXPECT_EQ(describe(stream.take_final()), "CODE[py] line 1\nline 2\nline 3");
}

TEST(MarkdownTest, ABlockThatNeverEndsIsCutIntoParts) {
  std::string words;
  // A line break follows every ninth word and no empty line comes, so the text is one paragraph
  // with no natural end.
  for (int i = 0; words.size() < 5 * markdown::kLongestPart; ++i) words += "w" + std::to_string(i) + (i % 9 ? " " : "\n");
  // The last of the three has no space or line break at all, so a cut has to fall inside a word.
  for (const std::string& reply : {words, "- " + words, std::string(5 * markdown::kLongestPart, 'x')}) {
    markdown::Stream stream;
    std::string shown;
    std::size_t parts = 0;
    for (std::size_t at = 0; at < reply.size(); at += 100) {
      stream.append(std::string_view(reply).substr(at, 100));
      for (const Block& block : stream.take_final()) {
        ++parts;
        EXPECT_FALSE(block.spaced);  // a cut is no paragraph break
        shown += markdown::plain_text(block.spans) + "\n";
      }
      // take_final has just run, so the rest may exceed the longest part by one piece of 100 bytes
      // at most.
      ASSERT_LE(stream.unfinished(), markdown::kLongestPart + 100);
    }
    stream.finish();
    for (const Block& block : stream.take_final()) shown += markdown::plain_text(block.spans) + "\n";
    EXPECT_GE(parts, 4u);
    // Nothing is lost or doubled at the cuts.
    std::string letters;
    // Spaces, line breaks and hyphens are dropped on both sides: the loops above add a line break
    // per block, and the list marker is no part of the spans.
    for (char c : reply) {
      if (c != ' ' && c != '\n' && c != '-') letters += c;
    }
    std::string shown_letters;
    for (char c : shown) {
      if (c != ' ' && c != '\n' && c != '-') shown_letters += c;
    }
    EXPECT_EQ(shown_letters, letters);
  }
}

// Width counts display columns, not bytes or code points: the CJK characters and the emoji take 2
// each, while e with U+0301 is two code points in 1 column.
TEST(MarkdownTest, DisplayWidths) {
  struct Case {
    const char* in;
    std::size_t expect;
  } cases[] = {
      {"abc", 3}, {"日本語", 6}, {"😀x", 3}, {"e\u0301", 1}, {"\uFF21", 2}, {"\u2500", 1}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::display_width(c.in), c.expect);
  }
}

}  // namespace
