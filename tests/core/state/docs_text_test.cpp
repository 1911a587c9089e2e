// What the index makes of a file's bytes: the content sniffed, legacy encodings
// decoded, chunks cut at paragraph and heading boundaries with their line numbers,
// CJK pairs and the query expression built from a question.
#include "core/state/docs/chunker.h"
#include "core/state/docs/decode.h"
#include "core/state/docs/terms.h"
#include "core/state/docs/walker.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::docs;

// Line numbers count from 1 and both ends are included.
struct Expected {
  int first;
  int last;
  std::string text;
};

TEST(DocsChunking, CutsAtParagraphsHeadingsLinesAndInsideOverlongLines) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t target;
    std::vector<Expected> chunks;
  };
  // Sizes count characters, with the joining line breaks. In the second case 14 + 2 + 14 is
  // exactly 30 and fits, while "cccc" would make 36. In the third the intro has 15 characters,
  // more than a quarter of 40, so the heading cuts; the single "x" of the fourth does not reach 10
  // and stays. There the heading still counts as a paragraph of its own, so a blank line appears
  // that the source lacks.
  const Case cases[] = {
      {"paragraphs share a chunk while they fit", "one\ntwo\n\nthree\n", 40, {{1, 4, "one\ntwo\n\nthree"}}},
      {"a paragraph that no longer fits starts the next chunk",
       "aaaa aaaa aaaa\n\nbbbb bbbb bbbb\n\ncccc\n",
       30,
       {{1, 3, "aaaa aaaa aaaa\n\nbbbb bbbb bbbb"}, {5, 5, "cccc"}}},
      {"a heading starts a chunk once the current one holds a quarter",
       "intro text here\n# Heading\nbody\n",
       40,
       {{1, 1, "intro text here"}, {2, 3, "# Heading\nbody"}}},
      {"a short preamble stays with the heading", "x\n# H\nbody\n", 40, {{1, 3, "x\n\n# H\nbody"}}},
      {"a long paragraph is cut at line ends", "11111\n22222\n33333\n", 12, {{1, 2, "11111\n22222"}, {3, 3, "33333"}}},
      {"an overlong line is cut in pieces of the target, counted in code points",
       "文文文文文文文\n",
       3,
       {{1, 1, "文文文"}, {1, 1, "文文文"}, {1, 1, "文"}}},
      {"leading blank lines keep the numbering", "\n\n  \nfirst\n", 40, {{4, 4, "first"}}},
      {"blank text gives nothing", " \n\n\t\n", 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Chunk> chunks = chunk_text(c.text, c.target);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].first_line, c.chunks[i].first);
      EXPECT_EQ(chunks[i].last_line, c.chunks[i].last);
      EXPECT_EQ(chunks[i].text, c.chunks[i].text);
      // Page 0 marks text that has no pages; PDF pages count from 1.
      EXPECT_EQ(chunks[i].page, 0);
    }
  }
}

TEST(DocsChunking, PdfPagesNeverShareAChunkAndNumberTheirLinesAfresh) {
  const std::vector<Chunk> chunks = chunk_pages("page one\f\nsecond page\nmore\f\f");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].page, 1);
  EXPECT_EQ(chunks[0].text, "page one");
  EXPECT_EQ(chunks[1].page, 2);
  EXPECT_EQ(chunks[1].first_line, 2);
  EXPECT_EQ(chunks[1].last_line, 3);
}

TEST(DocsDecoding, SniffsContentAndDecodesLegacyEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    Content content;
    std::string text;
  };
  // Strings with NUL bytes need their length spelled out. The UTF-16 rows hold NULs as well and
  // still count as text, so the byte-order mark has to be looked at before the NUL test. In the
  // French row the literal is split after \xE9 because the following "e" would be read as another
  // hex digit.
  const Case cases[] = {
      {"UTF-8 with CR LF", "caf\xC3\xA9\r\nline\rend", Content::text, "caf\xC3\xA9\nline\nend"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFhi", Content::text, "hi"},
      {"UTF-16LE with its mark", std::string("\xFF\xFEh\0i\0", 6), Content::text, "hi"},
      {"UTF-16BE with its mark", std::string("\xFE\xFF\0h\0i", 6), Content::text, "hi"},
      {"GBK Chinese",
       "\xD6\xD0\xCE\xC4\xCE\xC4\xB5\xB5\xBC\xEC\xCB\xF7\xA3\xAC\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xB2\xE2\xCA\xD4\xA1\xA3"
       "\xCE\xD2\xC3\xC7\xD4\xDA\xB1\xB1\xBE\xA9\xB9\xA4\xD7\xF7\xA1\xA3",
       Content::text,
       "中文文档检索，这是一个测试。我们在北京工作。"},
      {"windows-1252 French", "Le caf\xE9 est tr\xE8s bon et la cr\xE8me br\xFBl\xE9" "e aussi, merci beaucoup.",
       Content::text, "Le café est très bon et la crème brûlée aussi, merci beaucoup."},
      {"a NUL byte is binary", std::string("ELF\0\0\x01", 6), Content::binary, ""},
      {"a PDF by its header", "%PDF-1.7\n...", Content::pdf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff(c.bytes), c.content);
    if (c.content == Content::text) {
      EXPECT_EQ(decode_text(c.bytes), c.text);
    }
  }
}

TEST(DocsTerms, CjkPairsAndTheQueryExpression) {
  // A run of six characters gives five overlapping pairs, and a character standing alone is kept
  // as itself. Spaces, commas and Latin words end a run, so no pair spans them.
  EXPECT_EQ(cjk_pairs("中文文档检索 and 表"), "中文 文文 文档 档检 检索 表");
  EXPECT_EQ(cjk_pairs("カタカナ, 한국어"), "カタ タカ カナ 한국 국어");
  EXPECT_EQ(cjk_pairs("plain text"), "");

  struct Case {
    const char* question;
    std::string expression;
  };
  // Words are lower-cased, common ones such as "what" and "of" are dropped, and the rest is quoted
  // so that the full-text engine reads NEAR as a word and not as an operator. A lone character
  // gets a star, because it is indexed mostly as the first half of a pair. Without any term the
  // expression is empty.
  const Case cases[] = {
      {"What is the budget of Project-X?", "body: (\"budget\" OR \"project\" OR \"x\")"},
      {"文档在哪", "pairs: (\"文档\" OR \"档在\" OR \"在哪\")"},
      {"表 of GDP", "body: (\"gdp\") OR pairs: (\"表\"*)"},
      {"\"quotes\" AND NEAR(x)", "body: (\"quotes\" OR \"near\" OR \"x\")"},
      {"?!... —— ？", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(match_expression(c.question), c.expression);
  }
}

TEST(DocsIgnoreRules, GitignorePatterns) {
  // The last matching pattern decides: keep.log matches *.log first and is then taken back by the
  // final line.
  const IgnoreRules rules("# comment\n*.log\nbuild/\n/top.txt\ndocs/**/*.tmp\n!keep.log\n");
  struct Case {
    const char* path;
    bool folder;
    // 1 means ignored, -1 brought back by a "!" pattern, 0 that no pattern applies. A pattern
    // ending in a slash matches folders only, a leading slash ties it to the top, and ** also
    // stands for no folder at all, as in docs/c.tmp.
    int verdict;
  };
  const Case cases[] = {
      {"a.log", false, 1},        {"keep.log", false, -1},    {"sub/x.log", false, 1},   {"build", true, 1},   {"build", false, 0},
      {"top.txt", false, 1},      {"sub/top.txt", false, 0}, {"docs/a/b/c.tmp", false, 1},
      {"docs/c.tmp", false, 1},   {"notes.md", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rules.match(c.path, c.folder), c.verdict);
  }
}

}  // namespace
