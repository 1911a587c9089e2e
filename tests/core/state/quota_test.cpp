/*
 * Checks the daily use counts kept per user and model in .quota.json, and the rules that decide
 * which limit a model gets. The limit tests pass a model and a host to plain functions and need no
 * folder. The store tests run in a fixture folder: spend adds one and returns the new count, check
 * reads it back, reset_user deletes a user's entries, and the file itself is compared or damaged
 * by hand. Nearly all of them pass the day explicitly, so their results do not depend on the
 * clock.
 */
#include "core/state/quota.h"

#include "core/platform/fileio.h"
#include "core/base/json.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quindle::ModelConfig;
using quindle::json;
namespace quota = quindle::quota;

// The day is the first part of every stored key, so these values must agree with the dates written
// out in the JSON literals below.
constexpr const char* kDay = "2025-03-01";
constexpr const char* kYesterday = "2025-02-28";
constexpr const char* kSn = "cloud:lumbra-sn";

// Gives each test a folder of its own, named after the process id and the test, so that test
// programs running at the same time do not share a store.
class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("quindle-quota-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder under the same process id; its counts would
    // add to the new ones.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path file() const { return base_ / ".quota.json"; }
  void write_raw(const std::string& content) const {
    // A failure here ends only this helper, not the test that called it.
    ASSERT_TRUE(quindle::fileio::replace_file(file(), content));
  }
  // The fallback text is not JSON, so stored() cannot mistake a missing file for an empty store.
  std::string raw() const { return quindle::fileio::read_all(file()).value_or("<missing>"); }
  json stored() const { return json::parse(raw()); }

  fs::path base_;
};

ModelConfig model(std::string id, std::string base_url) {
  ModelConfig m;
  m.id = std::move(id);
  m.base_url = std::move(base_url);
  return m;
}

// The id is looked up first and wins whatever the host: lumbra-qwen gets 30 even at elsewhere. An
// unlisted id, even an empty one, gets DAILY_LIMIT when its URL is on the host or a subdomain such
// as api.lumbra.example. Otherwise there is no limit. Ids are compared with case, so LUMBRA-SN is
// not listed.
TEST(FreeModelLimit, ListedIdsThenHostThenNothing) {
  const std::string host = "lumbra.example";
  struct Case {
    const char* id;
    const char* base_url;
    std::optional<int> limit;
  } cases[] = {
      {"cloud:lumbra-sn", "", 50},
      {"cloud:lumbra-sn", "https://lumbra.example/v1", 50},
      {"cloud:lumbra-qwen", "http://elsewhere/v1", 30},
      {"cloud:other", "https://api.lumbra.example/v1", quota::DAILY_LIMIT},
      {"", "https://lumbra.example", quota::DAILY_LIMIT},
      {"cloud:other", "https://elsewhere.example/v1", std::nullopt},
      {"cloud:LUMBRA-SN", "", std::nullopt},
      {"local", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " @ " + c.base_url);
    EXPECT_EQ(quota::free_model_limit(model(c.id, c.base_url), host), c.limit);
  }
  // A listed id has a limit even where the host gate says the model is not counted.
  EXPECT_FALSE(quota::is_lumbra_model(model(kSn, "http://elsewhere"), host));
  EXPECT_TRUE(quota::is_lumbra_model(model("x", "https://lumbra.example/v1"), host));
}

// An empty string is a suffix of every host name, so a plain suffix test would put a limit on all
// models.
TEST(FreeModelLimit, EmptyHostLimitsNoUnlistedModel) {
  EXPECT_FALSE(quota::is_lumbra_model(model("x", "https://anything/v1"), ""));
  EXPECT_EQ(quota::free_model_limit(model("x", "https://anything/v1"), ""), std::nullopt);
}

TEST(FreeModelLimit, HostComesFromTheEnvironmentSetting) {
  // Called without a host argument, free_model_limit takes the host from this variable, so it must
  // be set before the calls.
  quindle::testing::set_env("QUINDLE_LUMBRA_HOST", "lumbra.test.invalid");
  EXPECT_EQ(quota::free_model_limit(model("x", "http://lumbra.test.invalid/v1")), 30);
  EXPECT_EQ(quota::free_model_limit(model("x", "http://other.invalid/v1")), std::nullopt);
  quindle::testing::set_env("QUINDLE_LUMBRA_HOST", nullptr);
}

TEST(Today, IsALocalIsoDate) {
  const std::string day = quota::today();
  ASSERT_EQ(day.size(), 10u);
  EXPECT_EQ(day[4], '-');
  EXPECT_EQ(day[7], '-');
}

TEST_F(QuotaTest, SpendCountsPerUserAndModelAndCheckReadsTheFile) {
  EXPECT_EQ(quota::check(base_, "u1", kSn, kDay), 0);
  EXPECT_EQ(quota::spend(base_, "u1", kSn, kDay), 1);
  EXPECT_EQ(quota::spend(base_, "u1", kSn, kDay), 2);
  EXPECT_EQ(quota::spend(base_, "u2", kSn, kDay), 1);
  EXPECT_EQ(quota::spend(base_, "u1", "cloud:lumbra-qwen", kDay), 1);

  EXPECT_EQ(quota::check(base_, "u1", kSn, kDay), 2);
  EXPECT_EQ(quota::check(base_, "u2", kSn, kDay), 1);
  EXPECT_EQ(quota::check(base_, "u3", kSn, kDay), 0);
  // The next day starts at 0 without any reset, because its key differs.
  EXPECT_EQ(quota::check(base_, "u1", kSn, "2025-03-02"), 0);
  // Entries stay in the order of their first spend. Sorted keys would put u1's lumbra-qwen before
  // its lumbra-sn.
  EXPECT_EQ(raw(), quindle::fileio::to_line_ends("{\n"
                                                 "  \"2025-03-01:u1:cloud:lumbra-sn\": 2,\n"
                                                 "  \"2025-03-01:u2:cloud:lumbra-sn\": 1,\n"
                                                 "  \"2025-03-01:u1:cloud:lumbra-qwen\": 1\n"
                                                 "}"));
}

TEST_F(QuotaTest, NonAsciiUserNamesAreWrittenAsThemselves) {
  quota::spend(base_, "张三", kSn, kDay);
  EXPECT_NE(raw().find("\"2025-03-01:张三:cloud:lumbra-sn\": 1"), std::string::npos) << raw();
  // Invalid UTF-8 in a name must not make the key differ between write and read.
  const std::string broken = "u\xff";
  // If the bad byte were replaced only on writing, the second spend would look for a key that is
  // not in the file and return 1 again.
  quota::spend(base_, broken, kSn, kDay);
  EXPECT_EQ(quota::spend(base_, broken, kSn, kDay), 2);
  EXPECT_EQ(quota::check(base_, broken, kSn, kDay), 2);
}

TEST_F(QuotaTest, EarlierDaysAreIgnoredAndDroppedOnlyBySpend) {
  write_raw(R"({"2025-02-28:u1:cloud:lumbra-sn": 49, "2025-02-28:u2:m": 3, "2025-03-01:u2:m": 4})");
  EXPECT_EQ(quota::check(base_, "u1", kSn, kDay), 0);
  quota::reset_user(base_, "u3");
  // Yesterday's 49 is still there, so neither check nor a reset of another user has dropped old
  // days.
  EXPECT_EQ(quota::check(base_, "u1", kSn, kYesterday), 49);

  EXPECT_EQ(quota::spend(base_, "u1", kSn, kDay), 1);
  // The spend removed both entries of 2025-02-28, whoever they belonged to, and kept u2's 4 for
  // the current day.
  EXPECT_EQ(stored(), json::parse(R"({"2025-03-01:u2:m": 4, "2025-03-01:u1:cloud:lumbra-sn": 1})"));
}

// The user must follow the date directly and end at a colon or at the end of the key. So "u1:" and
// a bare "u1" go, on any day, while u10, U1 and x:u1, where u1 stands in the model's place, stay.
// A key without a date is left alone.
TEST_F(QuotaTest, ResetUserRemovesEveryCountOfThatUserOnly) {
  write_raw(R"({
    "2025-02-28:u1:cloud:lumbra-sn": 5,
    "2025-03-01:u1:cloud:lumbra-qwen": 2,
    "2025-03-01:u1:": 1,
    "2025-03-01:u1": 1,
    "2025-03-01:u2:cloud:lumbra-sn": 7,
    "2025-03-01:u10:m": 1,
    "2025-03-01:U1:m": 1,
    "2025-03-01:x:u1": 1,
    "nodate": 1
  })");
  quota::reset_user(base_, "u1");
  EXPECT_EQ(stored(), json::parse(R"({
    "2025-03-01:u2:cloud:lumbra-sn": 7,
    "2025-03-01:u10:m": 1,
    "2025-03-01:U1:m": 1,
    "2025-03-01:x:u1": 1,
    "nodate": 1
  })"));
}

// The key reads 2025-03-01:ns:alice:cloud:lumbra-sn. Splitting it at the colons would give the
// user as "ns", so the whole name has to be compared after the date.
TEST_F(QuotaTest, ResetUserReachesNamesThatHoldColons) {
  quota::spend(base_, "ns:alice", kSn, kDay);
  quota::spend(base_, "bob", kSn, kDay);
  quota::reset_user(base_, "ns:alice");
  EXPECT_EQ(quota::check(base_, "ns:alice", kSn, kDay), 0);
  EXPECT_EQ(quota::check(base_, "bob", kSn, kDay), 1);
}

// Most rows hold a 9 for the very key that is read, so a store that was only partly accepted would
// give 9 and then 10 instead of 0 and 1. The deep nesting would exhaust the stack of an unbounded
// recursive parser, and the padding alone is 16 MiB, so the rest of the text takes that file over
// the limit.
TEST_F(QuotaTest, DamagedStoreCountsAsEmptyAndIsReplacedBySpend) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"array", R"([{"2025-03-01:u1:cloud:lumbra-sn": 9}])"},
      {"number", "42"},
      {"truncated", R"({"2025-03-01:u1:cloud:lumbra-sn": 9)"},
      {"invalid utf-8", "{\"2025-03-01:u1:cloud:lumbra-sn\": 9, \"\xc3\x28\": 1}"},
      {"nested too deep",
       R"({"2025-03-01:u1:cloud:lumbra-sn": 9, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"larger than 16 MiB", R"({"2025-03-01:u1:cloud:lumbra-sn": 9, "pad": ")" + std::string(16 << 20, ' ') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row's spend wrote, so that each row starts from its own content.
    fs::remove(file());
    if (c.content) write_raw(*c.content);
    EXPECT_EQ(quota::check(base_, "u1", kSn, kDay), 0);
    EXPECT_EQ(quota::spend(base_, "u1", kSn, kDay), 1);
    EXPECT_EQ(stored(), json::parse(R"({"2025-03-01:u1:cloud:lumbra-sn": 1})"));
  }
}

// Fractions are cut off, so 2.7 gives 2; negative values and values that are not numbers give 0;
// numbers too large give LLONG_MAX. The last row is the largest unsigned 64-bit value, which a
// plain conversion to signed would turn into -1.
TEST_F(QuotaTest, OddStoredCountsReadAsSafeWholeNumbers) {
  struct Case {
    const char* value;
    long long count;
  } cases[] = {
      {"3", 3},           {"3.0", 3},     {"2.7", 2},  {"-5", 0},         {"\"7\"", 0},
      {"true", 0},        {"null", 0},    {"[1]", 0},  {"1e300", LLONG_MAX},
      {"18446744073709551615", LLONG_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    write_raw(std::string("{\"2025-03-01:u1:m\": ") + c.value + "}");
    EXPECT_EQ(quota::check(base_, "u1", "m", kDay), c.count);
    // Spending saturates rather than wrapping round to a negative count.
    const long long next = c.count == LLONG_MAX ? LLONG_MAX : c.count + 1;
    EXPECT_EQ(quota::spend(base_, "u1", "m", kDay), next);
    // Reading again shows that the saturated value was also stored, not just returned.
    EXPECT_EQ(quota::check(base_, "u1", "m", kDay), next);
  }
}

TEST_F(QuotaTest, UnwritableStoreKeepsTheFileAndSpendStillAnswers) {
  // A folder where the file should be can be neither read nor replaced.
  fs::create_directory(file());
  // The content keeps the folder from being deleted by a plain remove, which would succeed on an
  // empty one.
  fs::create_directory(file() / "keep");
  // The unreadable store counts as 0, so the answer is 1 although nothing is saved; the check that
  // follows still finds 0.
  EXPECT_EQ(quota::spend(base_, "u1", kSn, kDay), 1);
  EXPECT_EQ(quota::check(base_, "u1", kSn, kDay), 0);
  quota::reset_user(base_, "u1");
  EXPECT_TRUE(fs::is_directory(file() / "keep"));
  // No stray temporary files are left beside it (the lock file stays, empty).
  int entries = 0;
  // Adds 1 for each name other than the lock file, so the expected total of 1 is the .quota.json
  // folder itself.
  for (const auto& e : fs::directory_iterator(base_)) entries += e.path().filename() != ".quota.json.lock";
  EXPECT_EQ(entries, 1);
}

TEST_F(QuotaTest, MissingBaseFolderIsSilent) {
  const fs::path gone = base_ / "no" / "such";
  EXPECT_EQ(quota::spend(gone, "u1", kSn, kDay), 1);
  EXPECT_EQ(quota::check(gone, "u1", kSn, kDay), 0);
  quota::reset_user(gone, "u1");
  // No call may create the base folder, not even spend, which still answers 1 as for an empty
  // store.
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(QuotaTest, DefaultDayIsToday) {
  const std::string day = quota::today();
  quota::spend(base_, "u1", kSn);
  const long long count = quota::check(base_, "u1", kSn);
  // The same day before and after means that the calls between used it too. If it changed, spend
  // and check may have used different days, so the test is skipped rather than failed.
  if (quota::today() != day) GTEST_SKIP() << "ran across midnight";
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(stored().contains(quota::make_key(day, "u1", kSn)));
}

}  // namespace
