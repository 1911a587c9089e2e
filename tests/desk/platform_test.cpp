/*
 * Checks the desk platform helpers against tables of fixed input and, for run_capture, against
 * real programs. The mapping tests pass their input in as arguments, so their results don't depend
 * on the machine; only the closing check of the live theme does.
 */
#include "desk/platform.h"

#include <gtest/gtest.h>

namespace {

using namespace quindle::desk::platform;

TEST(PlatformTest, ColorSchemeMapsToPalette) {
  const struct {
    const char* value;
    const char* theme;
  } cases[] = {
      {"'prefer-light'\n", "light"},
      {"'prefer-dark'\n", "dark"},
      {"'default'\n", "dark"},
      {"", "dark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(theme_from_color_scheme(c.value), c.theme);
  }
  // The desktop's real setting differs between machines, so just the range of the answer can be
  // checked.
  const std::string now = get_system_theme();
  EXPECT_TRUE(now == "light" || now == "dark");
}

TEST(PlatformTest, ChineseLocalesOnlyGiveChinese) {
  const struct {
    const char* locale;
    const char* language;
  } cases[] = {
      {"zh_CN.UTF-8", "zh"}, {"zh_TW", "zh"}, {"zh-Hant-TW", "zh"}, {"zh", "zh"}, {"ZH_cn", "zh"},
      {"zh.GB18030", "zh"},  {"zhx", "en"},   {"en_US.UTF-8", "en"}, {"C", "en"},  {"POSIX", "en"},
      {"", "en"},
  };
  // "zhx" shows that starting with zh is not enough: the code must end there or be followed by a
  // separator such as "_", "-" or ".".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(language_from_locale(c.locale), c.language);
  }
}

TEST(PlatformTest, FontsPreferWindowsFamiliesThenCjkCoverage) {
  const struct {
    const char* name;
    std::vector<std::string> installed;
    FontFamilies expect;
  } cases[] = {
      {"windows", {"Consolas", "Segoe UI", "Noto Sans CJK SC"}, {"Segoe UI", "Consolas"}},
      {"debian", {"DejaVu Sans", "Noto Sans CJK SC", "DejaVu Sans Mono", "Noto Sans Mono CJK SC"},
       {"Noto Sans CJK SC", "Noto Sans Mono CJK SC"}},
      {"bare", {"DejaVu Sans", "DejaVu Sans Mono"}, {"DejaVu Sans", "DejaVu Sans Mono"}},
      {"nothing", {}, {"Helvetica", "Courier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the debian row DejaVu Sans is listed first, yet Noto Sans CJK SC is expected, so list
    // order does not decide.
    const FontFamilies got = choose_fonts(c.installed);
    EXPECT_EQ(got.ui, c.expect.ui);
    EXPECT_EQ(got.mono, c.expect.mono);
  }
}

TEST(PlatformTest, RunCaptureNeedsNoShellAndEnforcesItsLimit) {
  EXPECT_EQ(run_capture({"printf", "%s", "$(id) ; `x` [y]"}, 5000), "$(id) ; `x` [y]");
  EXPECT_EQ(run_capture({"quindle-no-such-program"}, 5000), std::nullopt);
  // This program runs but exits with status 1, which gives the same empty result as a missing one.
  EXPECT_EQ(run_capture({"false"}, 5000), std::nullopt);
  EXPECT_EQ(run_capture({"sleep", "30"}, 200), std::nullopt);
}

}  // namespace
