/*
 * Checks the window's text table and the functions that read it. One test walks all of I18N for
 * the form of its keys and for empty halves; the others look texts up through t() by language and
 * key, and the quota test passes the result on to fill_counts(). The help page test relies on
 * fixed line numbers and columns, so an edited help text may need its cases changed too.
 */
#include "desk/i18n.h"

#include "core/base/text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

using quindle::desk::i18n::fill_counts;
using quindle::desk::i18n::I18N;
using quindle::desk::i18n::t;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  // getline gives nothing after a final newline, so the empty last line is added here: "a\n" makes
  // two lines, "a" one and "" none.
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  return lines;
}

TEST(I18nTest, KeysAreUniqueLowerSnakeCaseAndFilledInBothHalves) {
  std::set<std::string_view> keys;
  const std::regex snake("[a-z][a-z0-9_]*");
  for (const auto& entry : I18N) {
    SCOPED_TRACE(std::string(entry.key));
    // insert reports false for a key already seen.
    EXPECT_TRUE(keys.insert(entry.key).second);
    EXPECT_TRUE(std::regex_match(std::string(entry.key), snake));
    EXPECT_FALSE(entry.zh.empty());
    EXPECT_FALSE(entry.en.empty());
  }
}

TEST(I18nTest, LookupPicksTheHalfAndFallsBackToTheKey) {
  const struct {
    const char* lang;
    const char* key;
    std::string expect;
  } cases[] = {
      {"zh", "lang_btn", "EN"},
      {"en", "lang_btn", "中文"},
      {"en", "answer_prefix", "Your answer: "},
      {"en", "ask_prefix", "The assistant wants to confirm:"},
      {"zh", "answer_prefix", "你的回答："},
      {"zh", "ask_prefix", "助手想确认："},
      {"en", "chat_placeholder", "Type a message…  in agent mode use !cmd !ps !write !read !ls !calc"},
      {"zh", "no_such_key", "no_such_key"},
      {"en", "[exec x]", "[exec x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t(c.lang, c.key), c.expect);
  }
  // Counted in characters, not bytes; three dots instead would make it 6.
  EXPECT_EQ(quindle::text::length(t("zh", "thinking")), 4u) << "the ellipsis is one character";
}

TEST(I18nTest, QuotaMessageTakesUsedThenLimit) {
  EXPECT_EQ(fill_counts(t("zh", "fs_limit"), 30, 30),
            "今日 Lumbra 免费额度已用完（30/30），明天 0 点自动重置。");
  // Different numbers, so a swapped order would show, which 30/30 cannot do.
  EXPECT_EQ(fill_counts(t("en", "fs_limit"), 7, 30),
            "Today's Lumbra free quota is used up (7/30). Resets at 0:00 tomorrow.");
  // Not printf: "%%" stays as it is, and a third "%d" is left over.
  EXPECT_EQ(fill_counts("%d%% %d %d", 1, 2), "1%% 2 %d");
}

TEST(I18nTest, HelpTextsHaveTwentyOneLinesWithAlignedColumns) {
  // The Windows page (CMD, PowerShell, model.exe) and the POSIX one (sh, no model.exe).
  const struct {
    const char* key;
    const char* lang;
    std::size_t column;      // 1-based position where descriptions start in the tool lines
    std::size_t first_tool;  // 0-based line of !cmd
  } cases[] = {{"help_text", "zh", 24, 7},
               {"help_text", "en", 26, 7},
               {"help_text_posix", "zh", 24, 6},
               {"help_text_posix", "en", 26, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.lang);
    const std::string help = t(c.lang, c.key);
    ASSERT_NE(help.back(), '\n');
    const auto lines = lines_of(help);
    // Fatal, because the fixed indexes below need these lines to exist.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[c.first_tool - 2], "");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[16], "  !ask");
    EXPECT_NE(lines[13].find("http://localhost:8080/v1"), std::string::npos);
    EXPECT_EQ(lines[c.first_tool].rfind("  !cmd ", 0), 0u);
    for (std::size_t i = c.first_tool; i < c.first_tool + 6; ++i) {
      // Columns count characters, and Chinese text takes several bytes for each.
      const std::u32string line = quindle::text::to_u32(lines[i]);
      SCOPED_TRACE(lines[i]);
      ASSERT_GT(line.size(), c.column);
      // For column 24, index 23 starts the description and 22 and 21 are spaces.
      EXPECT_NE(line[c.column - 1], U' ');
      EXPECT_EQ(line[c.column - 2], U' ');
      EXPECT_EQ(line[c.column - 3], U' ');
    }
  }
}

}  // namespace
