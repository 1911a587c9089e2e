// The Windows programs carry only some of ICU's converters (cmake/icu-data.txt): each
// code page the programs open must be among them and convert, or command output and
// external model programs would be garbled on that system.
#include "core/agent/tools.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

namespace quindle {
namespace {

TEST(CodePages, CommandOutputInGbkIsDecoded) {
  EXPECT_EQ(tools::decode_gbk("\xD6\xD0\xCE\xC4 ok"), "中文 ok");
}

// External model programs get text in the system's ANSI code page ("windows-<GetACP()>").
TEST(CodePages, EveryAnsiCodePageConverts) {
  struct Case {
    const char* code_page;
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"874", "ก", "\xA1"},         {"932", "日本", "\x93\xFA\x96\x7B"}, {"936", "中文", "\xD6\xD0\xCE\xC4"},
      {"949", "한", "\xC7\xD1"},    {"950", "中", "\xA4\xA4"},           {"1250", "ł", "\xB3"},
      {"1251", "Ж", "\xC6"},        {"1252", "é€", "\xE9\x80"},          {"1253", "Ω", "\xD9"},
      {"1254", "ş", "\xFE"},        {"1255", "א", "\xE0"},               {"1256", "ع", "\xDA"},
      {"1257", "ą", "\xE0"},        {"1258", "₫", "\xFE"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("windows-") + c.code_page;
    char out[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_convert(name.c_str(), "UTF-8", out, sizeof out, c.text.data(),
                                   static_cast<int32_t>(c.text.size()), &status);
    ASSERT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.bytes) << name;
  }
}

}  // namespace
}  // namespace quindle
