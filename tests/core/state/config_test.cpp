/*
 * Tests how the configuration record is loaded from config.json and saved back for the desktop and
 * console programs, which share the file but have different defaults. A save splits the record:
 * ordinary members go to the file, while tokens and API keys go to a secret store and are filled
 * in again on load. Each test works in its own temporary folder, and tear-down searches what is
 * left there for texts marked with secret(). The secret store lives in this process and can
 * outlast a single test.
 */
#include "core/state/config.h"

#include "core/base/text.h"
#include "core/state/cloud_models.h"
#include "core/platform/fileio.h"
#include "core/platform/secrets.h"
#include "core/base/json.h"
#include "support/test_env.h"

#include <chrono>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quindle::json;
using quindle::config::Program;
using quindle::config::load_cfg;
using quindle::config::save_cfg;

// These tests run without a Secret Service so the results do not depend on the
// machine: secrets then stay in this process's memory, never in the file.
class NoSecretService : public ::testing::Environment {
 public:
  void SetUp() override {
    // Both variables are needed: without a usable bus address, D-Bus clients can still look for a
    // socket in the runtime folder.
    quindle::testing::set_env("DBUS_SESSION_BUS_ADDRESS", "");
    quindle::testing::set_env("XDG_RUNTIME_DIR", "/nonexistent-quindle-runtime");
  }
};
// Registered during static initialisation, before the tests run. The framework takes ownership and
// deletes the object.
const auto* const kNoSecretService = ::testing::AddGlobalTestEnvironment(new NoSecretService);

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = quindle::testing::make_temp_dir("quindle-cfg-").string();
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override {
    // The search must come before the folder is removed. It sees the files as the test left them,
    // so a secret that stood in the file earlier and was then moved out passes.
    for (const std::string& secret : secrets_) {
      for (const auto& entry : fs::recursive_directory_iterator(base_)) {
        if (!entry.is_regular_file()) continue;
        const auto content = quindle::fileio::read_all(entry.path());
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->find(secret), std::string::npos) << entry.path() << " holds a secret";
      }
    }
    // With an error code the removal does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Puts raw text in place without going through save_cfg, which is how damaged files and plain
  // secrets get there. A failed assertion ends only this helper, not the calling test.
  void write_config(const std::string& content) {
    ASSERT_TRUE(quindle::fileio::replace_file(fs::path(base_) / "config.json", content));
  }
  // The placeholder makes an absent file show up as a readable mismatch.
  std::string read_config() const {
    return quindle::fileio::read_all(fs::path(base_) / "config.json").value_or("<missing>");
  }
  // Marks texts that must never appear in any file under the base folder.
  void secret(const std::string& text) { secrets_.push_back(text); }

  std::string base_;
  std::vector<std::string> secrets_;
};

// Comparing the dumped text checks the order of members as well as their values; a new member goes
// to the end.
TEST_F(ConfigTest, DesktopDefaultsAndFirstSave) {
  json cfg = load_cfg(base_, Program::desk);
  EXPECT_EQ(cfg.dump(), R"({"language":"zh","cloud_models":[],"session":null})");
  cfg["theme"] = "dark";
  save_cfg(base_, cfg);
  // The platform's line ending, and none after the closing brace.
  EXPECT_EQ(read_config(), quindle::fileio::to_line_ends(
                               "{\n  \"language\": \"zh\",\n  \"cloud_models\": [],\n  \"session\": null,\n"
                               "  \"theme\": \"dark\"\n}"));
}

// The console starts with neither a language nor a session. Defaults for absent members are not
// merged into a readable file: the desktop load below gains no "session": null.
TEST_F(ConfigTest, ConsoleDefaultsAndFirstSave) {
  json cfg = load_cfg(base_, Program::cli);
  EXPECT_EQ(cfg.dump(), R"({"cloud_models":[]})");
  cfg["language"] = "en";
  save_cfg(base_, cfg);
  EXPECT_EQ(read_config(), quindle::fileio::to_line_ends("{\n  \"cloud_models\": [],\n  \"language\": \"en\"\n}"));
  // The desktop now finds the console's language and keeps the file's order.
  EXPECT_EQ(load_cfg(base_, Program::desk).dump(), R"({"cloud_models":[],"language":"en"})");
}

// A changed value keeps its place and a new member is appended. Here theme and language stay where
// they were and session comes last. Non-ASCII text is written as it is, not as escapes.
TEST_F(ConfigTest, OrderUnknownMembersAndNonAsciiSurviveBothPrograms) {
  write_config(R"({"zeta": {"b": 1, "a": [true, "ü"]}, "language": "en", "theme": "light", "名": "値"})");
  json desk = load_cfg(base_, Program::desk);
  desk["theme"] = "dark";
  desk["session"] = nullptr;
  save_cfg(base_, desk);
  json cli = load_cfg(base_, Program::cli);
  cli["language"] = "zh";
  save_cfg(base_, cli);
  EXPECT_EQ(read_config(),
            quindle::fileio::to_line_ends(
                "{\n"
                "  \"zeta\": {\n    \"b\": 1,\n    \"a\": [\n      true,\n      \"ü\"\n    ]\n  },\n"
                "  \"language\": \"zh\",\n  \"theme\": \"dark\",\n  \"名\": \"値\",\n  \"session\": null\n"
                "}"));
}

// A file that cannot be used is dropped as a whole. Even where "language": "en" is legible in it,
// the load gives the plain defaults, and the next save writes over it without merging.
TEST_F(ConfigTest, UnreadableFilesGiveDefaultsAndAreReplacedOnSave) {
  // The deep row would use up the stack of a parser that recurses for each bracket. The last row
  // has 16 << 20, or 16777216, blanks, so the text around them pushes it over 16 MiB.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"array", R"([{"language": "en"}])"},
      {"broken json", R"({"language": "en",)"},
      {"invalid utf-8", "{\"language\": \"en\", \"x\": \"\xff\xfe\"}"},
      {"empty", ""},
      {"text", R"("en")"},
      {"nested too deep", R"({"language": "en", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"larger than 16 MiB", R"({"language": "en", "pad": ")" + std::string(16 << 20, ' ') + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.content);
    EXPECT_EQ(load_cfg(base_, Program::desk), quindle::config::default_cfg(Program::desk));
    json cli = load_cfg(base_, Program::cli);
    EXPECT_EQ(cli, quindle::config::default_cfg(Program::cli));
    cli["language"] = "en";
    save_cfg(base_, cli);
    // Parsed directly, not with load_cfg, so the check sees what the file really holds.
    const auto reread = quindle::jsonutil::parse(read_config());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->dump(), R"({"cloud_models":[],"language":"en"})");
  }
}

// One wrong member does not spoil the rest. For a bad session the desktop gets null and the
// console loses the member; for a bad language the desktop gets "zh" and the console null. A theme
// of the wrong kind is dropped. Inside a session or model entry, a secret that is no string
// becomes empty, while a list element that is no object stays as it is.
TEST_F(ConfigTest, MembersOfTheWrongKindReadAsDefaultOrAbsent) {
  const struct {
    const char* file;
    const char* desk;
    const char* cli;
  } cases[] = {
      {R"({"session": 5, "x": 1})", R"({"session":null,"x":1})", R"({"x":1})"},
      {R"({"session": "tok"})", R"({"session":null})", R"({})"},
      {R"({"cloud_models": {"id": "a"}})", R"({"cloud_models":[]})", R"({"cloud_models":[]})"},
      {R"({"language": "fr", "theme": 7})", R"({"language":"zh"})", R"({"language":null})"},
      {R"({"language": 1})", R"({"language":"zh"})", R"({"language":null})"},
      {R"({"session": {"user": "u", "token": 42}})", R"({"session":{"user":"u","token":""}})",
       R"({"session":{"user":"u","token":""}})"},
      {R"({"cloud_models": [3, {"id": "c", "api_key": false}]})", R"({"cloud_models":[3,{"id":"c","api_key":""}]})",
       R"({"cloud_models":[3,{"id":"c","api_key":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    // Nothing is saved between the two loads, so both programs read the same text.
    EXPECT_EQ(load_cfg(base_, Program::desk).dump(), c.desk);
    EXPECT_EQ(load_cfg(base_, Program::cli).dump(), c.cli);
  }
}

// Follows secrets through a full cycle: read from the file, saved, loaded again by the other
// program, then removed together with their entry.
TEST_F(ConfigTest, PlainSecretsInTheFileAreUsedThenMovedOut) {
  write_config(R"({"session": {"user": "amy", "token": "tok-plain-1", "email": "", "email_bound": false},
    "cloud_models": [{"id": "cloud:a", "name": "a", "base_url": "http://127.0.0.1:1/v1", "api_key": "sk-plain-1",
                      "model": "m"}]})");
  json cfg = load_cfg(base_, Program::cli);
  EXPECT_EQ(cfg["session"]["token"], "tok-plain-1");
  EXPECT_EQ(cfg["cloud_models"][0]["api_key"], "sk-plain-1");
  // This key has never been in the file, unlike the first, which is why the two are treated
  // differently when there is no storage.
  cfg["cloud_models"].push_back({{"id", "cloud:b"}, {"base_url", "http://127.0.0.1:2/v1"}, {"api_key", "sk-new-2"}});

  // Without protected storage (these tests shut the Secret Service out; Windows always
  // has its credential store) the key typed into the file stays there (blanking it would
  // lose it) and is reported; a key that only memory holds is never written.
  const bool storage = quindle::secrets::service_reachable();
  const auto kept = storage ? std::vector<std::string>{} : std::vector<std::string>{"cloud:a"};
  // The return value lists the ids whose key had to stay in the file. The session token is not
  // listed and is blanked in either case.
  EXPECT_EQ(save_cfg(base_, cfg), kept);
  // Marking them after the save is early enough, as the search happens in tear-down.
  secret("tok-plain-1");
  secret("sk-new-2");
  if (storage) secret("sk-plain-1");
  // The record in memory keeps its secrets.
  EXPECT_EQ(cfg["session"]["token"], "tok-plain-1");
  // Read without load_cfg, which would put the secrets back and hide what was written.
  const json file = quindle::jsonutil::parse(read_config()).value();
  EXPECT_EQ(file["session"]["token"], "");
  EXPECT_EQ(file["cloud_models"][0]["api_key"], storage ? "" : "sk-plain-1");
  EXPECT_EQ(file["cloud_models"][1]["api_key"], "");
  EXPECT_EQ(file["session"]["user"], "amy");

  json again = load_cfg(base_, Program::desk);
  EXPECT_EQ(again["session"]["token"], "tok-plain-1");
  EXPECT_EQ(again["cloud_models"][0]["api_key"], "sk-plain-1");
  EXPECT_EQ(again["cloud_models"][1]["api_key"], "sk-new-2");

  // Once the entry is gone, its key is gone from the memory store as well.
  again["cloud_models"].erase(1);
  EXPECT_EQ(save_cfg(base_, again), kept);
  json back = load_cfg(base_, Program::desk);
  // The same id returns with an empty key. Had the old key been left in the store, the load below
  // would fill it in again.
  back["cloud_models"].push_back({{"id", "cloud:b"}, {"base_url", "http://127.0.0.1:2/v1"}, {"api_key", ""}});
  save_cfg(base_, back);
  EXPECT_EQ(load_cfg(base_, Program::desk)["cloud_models"][1]["api_key"], "");
}

// An edited entry whose key the user blanked has it as null: the stored key goes,
// so it does not come back at the next start.
TEST_F(ConfigTest, AClearedApiKeyLeavesTheStore) {
  json cfg = load_cfg(base_, Program::desk);
  cfg["cloud_models"] = json::array({{{"id", "cloud:a"}, {"name", "a"}, {"base_url", "http://127.0.0.1:1/v1"},
                                      {"api_key", "sk-cleared"}}});
  secret("sk-cleared");
  save_cfg(base_, cfg);
  json again = load_cfg(base_, Program::desk);
  // Shows that the key really was stored; otherwise the final check would pass without proving
  // anything.
  ASSERT_EQ(again["cloud_models"][0]["api_key"], "sk-cleared");
  // Null asks for the stored key to be deleted, whereas an empty string on load is filled from the
  // store when a key is there.
  again["cloud_models"][0]["api_key"] = nullptr;
  save_cfg(base_, again);
  // The file gets an empty string, not the null from the record.
  EXPECT_EQ(quindle::jsonutil::parse(read_config()).value()["cloud_models"][0]["api_key"], "");
  EXPECT_EQ(load_cfg(base_, Program::desk)["cloud_models"][0]["api_key"], "");
}

// Signing out leaves a null session and an account reset leaves none at all. Both must delete the
// stored token.
TEST_F(ConfigTest, SignOutAndAccountResetRemoveTheStoredToken) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "member removed" : "session null");
    json cfg = load_cfg(base_, Program::desk);
    cfg["session"] = {{"user", "bo"}, {"token", "tok-out"}, {"email", ""}, {"email_bound", false}};
    save_cfg(base_, cfg);
    secret("tok-out");
    // Confirms that there is a stored token to remove before the removal is tested.
    ASSERT_EQ(load_cfg(base_, Program::desk)["session"]["token"], "tok-out");

    if (reset) {
      cfg.erase("session");
    } else {
      cfg["session"] = nullptr;
    }
    save_cfg(base_, cfg);
    // A session written later without a token finds nothing left behind.
    cfg["session"] = {{"user", "bo"}, {"token", ""}};
    save_cfg(base_, cfg);
    EXPECT_EQ(load_cfg(base_, Program::desk)["session"]["token"], "");
  }
}

TEST_F(ConfigTest, SavingTheSameRecordLeavesTheFileUntouched) {
  json cfg = load_cfg(base_, Program::cli);
  cfg["language"] = "en";
  save_cfg(base_, cfg);
  // A rewrite replaces the file with a new one, so an old time stamp on it shows that
  // nothing was written.
  const fs::path file = quindle::text::to_path(base_) / "config.json";
  // Whole seconds: Windows keeps file times in 100 ns steps.
  const fs::file_time_type old =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  // Set after the first save, since that save would give the file a current time.
  fs::last_write_time(file, old);
  // The loaded record has its secrets filled in, yet it must still count as equal to what the file
  // holds.
  save_cfg(base_, load_cfg(base_, Program::cli));
  EXPECT_EQ(fs::last_write_time(file), old);
  // The counterpart: a real change must move the time stamp, or the check above would also pass if
  // saving did nothing.
  cfg["language"] = "zh";
  save_cfg(base_, cfg);
  EXPECT_NE(fs::last_write_time(file), old);
  EXPECT_EQ(load_cfg(base_, Program::cli)["language"], "zh");
}

// Zero is a valid setting and must not be mistaken for an absent one. Negative numbers, fractions,
// numbers in quotes and null all give the default.
TEST_F(ConfigTest, RecallCharsIsAWholeNumberOrTheDefault) {
  const std::size_t fallback = quindle::config::DEFAULT_RECALL_CHARS;
  struct Case {
    const char* member;
    std::size_t expected;
  } cases[] = {
      {"", fallback},
      {R"("recall_chars": 0)", 0},
      {R"("recall_chars": 500)", 500},
      {R"("recall_chars": -1)", fallback},
      {R"("recall_chars": 1.5)", fallback},
      {R"("recall_chars": "500")", fallback},
      {R"("recall_chars": null)", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The first row's empty text gives {}, the case without the member.
    write_config(std::string("{") + c.member + "}");
    EXPECT_EQ(quindle::config::recall_chars(load_cfg(base_, Program::cli)), c.expected);
  }
}

TEST_F(ConfigTest, NonAsciiBaseFolderKeepsItsRecordAndSecrets) {
  const std::string base = base_ + "/配置 Ünï";
  // Goes through to_path because the base is UTF-8 text, and building a path from a plain string
  // on Windows would use the system code page.
  fs::create_directory(quindle::text::to_path(base));
  secret("tok-ünï");
  json cfg = load_cfg(base, Program::desk);
  cfg["language"] = "en";
  cfg["session"] = {{"user", "张三"}, {"token", "tok-ünï"}};
  save_cfg(base, cfg);
  save_cfg(base, cfg);  // the second save replaces the first file
  EXPECT_TRUE(fs::is_regular_file(quindle::text::to_path(base) / "config.json"));
  // The token takes part in this comparison, so it must be found again under a base folder with a
  // non-ASCII name.
  EXPECT_EQ(load_cfg(base, Program::desk), cfg);
}

// Saving does not create missing folders. The failure raises no exception, and the caller's
// record, token included, stays as it was.
TEST_F(ConfigTest, FailedSaveIsSilentAndLeavesTheRecordAlone) {
  const std::string missing = base_ + "/no/such/folder";
  json cfg = load_cfg(base_, Program::desk);
  cfg["session"] = {{"user", "x"}, {"token", "tok-kept"}};
  const json before = cfg;
  save_cfg(missing, cfg);
  EXPECT_EQ(cfg, before);
  EXPECT_FALSE(fs::exists(missing));
}

// Two programs on one folder, each holding the record it loaded: a save writes what
// that program changed onto the file as the other left it, cloud models one by one.
TEST_F(ConfigTest, ProgramsSharingTheFolderEachWriteOnlyWhatTheyChanged) {
  namespace cloud = quindle::cloud_models;
  write_config(R"({"language": "en", "theme": "dark", "cloud_models": [)"
               R"({"id": "cloud:A", "name": "A", "base_url": "http://a.test/v1", "model": "m"}]})");
  // Both records are loaded before either program saves, so each soon falls behind the file.
  json console = load_cfg(base_, Program::cli);
  json desk = load_cfg(base_, Program::desk);
  // A program's change: made to its record, then saved against what it held before.
  const auto change = [this](json& cfg, const std::function<void(json&)>& edit) {
    const json before = cfg;
    edit(cfg);
    cfg = save_cfg(base_, cfg, before).cfg;
  };

  change(console, [](json& cfg) { cloud::add(cfg, {"B", "http://b.test/v1", "sk-b", "m"}); });
  EXPECT_EQ(console["cloud_models"][1]["api_key"], "sk-b") << "the program's own secret stays in its record";
  // The desktop's record still lacks B here. As B is also absent from its earlier copy, that is no
  // removal and B survives.
  change(desk, [](json& cfg) { cfg["theme"] = "light"; });
  EXPECT_EQ(desk["cloud_models"].size(), 2u) << "the record as saved holds the console's entry";
  // The console's record still says "dark", but the console did not change the theme, so the
  // desktop's "light" stands.
  change(console, [](json& cfg) { cloud::update(cfg, 0, {"A2", "http://a.test/v1", "", "m"}); });
  // Index 1 is B, known from the merged record of the desktop's last save. Its copy of the first
  // entry is still called A, which must not undo the new name.
  change(desk, [](json& cfg) { cloud::remove(cfg, 1); });

  const json file = json::parse(read_config());
  EXPECT_EQ(file["theme"], "light");
  EXPECT_EQ(file["language"], "en");
  ASSERT_EQ(file["cloud_models"].size(), 1u);
  EXPECT_EQ(file["cloud_models"][0]["name"], "A2") << "an entry changed only elsewhere stands";
  // The key was in use for part of the test and must not have been left in any file.
  secret("sk-b");
}

// fs::equivalent asks whether both paths lead to the same folder, so a symbolic link or a
// different spelling does not matter.
TEST(BaseDirTest, FolderOfTheExecutable) {
  EXPECT_TRUE(fs::equivalent(quindle::text::to_path(quindle::config::app_base_dir()), QUINDLE_PROGRAM_DIR))
      << quindle::config::app_base_dir();
}

}  // namespace
