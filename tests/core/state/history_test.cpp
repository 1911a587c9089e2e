/*
 * Keeps conversations as plain text transcripts and checks what is written, recalled and listed. A
 * topic is a folder with one file per session, and a file is a row of tagged blocks; new_session
 * writes the system block and append_turn adds to the end. load_topic goes backwards from the
 * newest file and stops at the budget or at a file it cannot use, yet returns the text in its
 * original order. Names of topics and accounts are turned into folder names that cannot leave the
 * history folder. The tests work in a temporary folder of their own, with one account's topics
 * below it.
 */
#include "core/state/history.h"

#include "core/base/text.h"
#include "core/platform/fileio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace history = quindle::history;
using Clock = std::chrono::system_clock;

constexpr std::size_t kAll = 1 << 20;  // a budget above every topic written here

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep parallel runs apart. The folder is emptied first,
    // because a crashed run may have left one under the same name.
    base_ = fs::temp_directory_path() /
            ("quindle-history-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Computes the path without creating it, which the tests of a fresh or blocked history rely
    // on.
    root_ = history::account_root(base_, "demo");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write_file(const fs::path& path, const std::string& content) {
    // Binary mode keeps the bytes as given, so line ends and invalid UTF-8 reach the disk
    // unchanged.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read_file(const fs::path& path) {
    // The marker tells a missing file from an empty one.
    return quindle::fileio::read_all(path).value_or("<missing>");
  }

  fs::path base_;
  fs::path root_;  // the topics of one account
};

// A time point for a local wall-clock time, whatever the machine's time zone.
Clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  // The C structure counts years from 1900 and months from 0, so March 2025 becomes 125 and 2.
  // With -1 for daylight saving, mktime decides by itself whether it applies on that day.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// Outer spaces are trimmed first, and an empty rest becomes "default". After that each character
// that is not a letter, a number, a space, "-" or "_" turns into one underscore: the six
// characters of "../../" give six. An invalid byte counts as one character.
TEST(SafeTopic, KeepsLettersAndNumbersOfAnyScriptAndReplacesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "default"},
      {"   ", "default"},
      {"内置助手 Built-in", "内置助手 Built-in"},
      {"  padded name  ", "padded name"},
      {"a/b", "a_b"},
      {"v1.5", "v1_5"},
      {"..", "__"},
      {".", "_"},
      {"../../etc", "______etc"},
      {"C:\\x", "C__x"},
      {"tab\there", "tab_here"},
      {"😀", "_"},
      {"a😀b", "a_b"},
      {"x²Ⅻ１", "x²Ⅻ１"},                  // superscript, Roman and full-width numbers
      {"Ελληνικά русский עברית", "Ελληνικά русский עברית"},
      {"e\xcc\x81", "e_"},                // combining accent
      {"full\xe3\x80\x80width", "full_width"},  // ideographic space is not a plain space
      {"  / ", "_"},
      {"bad\xff", "bad_"},
      {"_-_", "_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(history::safe_topic(c.in), c.out);
    // Cleaning a cleaned name changes nothing, so a folder name from the topic list can be passed
    // back as a topic and leads to the same folder.
    EXPECT_EQ(history::safe_topic(history::safe_topic(c.in)), c.out);
  }
}

TEST_F(HistoryTest, HostileTopicNamesStayInsideHistory) {
  // Both sides are resolved before they are compared, since the temporary folder may itself be
  // reached through a link.
  const fs::path root = fs::weakly_canonical(root_);
  for (const char* name : {"..", "../..", "/etc", "a/../../b", "", ".", "😀", "..\\..", "~",
                           "/"}) {
    SCOPED_TRACE(name);
    const fs::path dir = history::topic_dir(root_, name);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::weakly_canonical(dir).parent_path(), root);
    const fs::path transcript = history::new_session(root_, name, "sys");
    EXPECT_EQ(fs::weakly_canonical(transcript).parent_path().parent_path(), root);
  }
  // Nothing was created beside `history`.
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(base_)) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<fs::path>{"history"});
}

TEST_F(HistoryTest, TranscriptHoldsTheSystemBlockAndTurnsInOrder) {
  const fs::path path =
      history::new_session(root_, "内置助手 Built-in", "You are\nhelpful.\n模型: X",
                           local_time(2025, 3, 1, 14, 22, 33));
  EXPECT_EQ(path.parent_path(), root_ / quindle::text::to_path("内置助手 Built-in"));
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex(R"(20250301_142233_[0-9a-f]{8}\.txt)")))
      << path;

  // Content is stored without escaping; a closing tag in the middle of a line does not end the
  // block.
  history::append_turn(path, "user", "hi </user> there");
  history::append_turn(path, "assistant", "你好");
  history::append_turn(path, "tool", "");
  EXPECT_EQ(read_file(path), quindle::fileio::to_line_ends("<system>\nYou are\nhelpful.\n模型: X\n</system>\n\n"
                                                           "<user>\nhi </user> there\n</user>\n\n"
                                                           "<assistant>\n你好\n</assistant>\n\n"
                                                           "<tool>\n\n</tool>\n\n"));
}

TEST_F(HistoryTest, SessionsInOneSecondGetDistinctFiles) {
  // One fixed time for all sessions, so only the eight random hex digits of the name can keep them
  // apart.
  const auto when = local_time(2025, 3, 1, 9, 0, 0);
  std::set<fs::path> paths;
  for (int i = 0; i < 50; ++i) paths.insert(history::new_session(root_, "t", "s", when));
  EXPECT_EQ(paths.size(), 50u);
}

TEST(UuidV4, HasVersionAndVariantAndIsRandom) {
  // The fixed 4 is the version, and the 8, 9, a or b after the next dash is the variant; the other
  // digits are free.
  const std::regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = history::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id.substr(0, 8));
  }
  // The first eight digits are purely random, so a repeat among a hundred is very unlikely; the
  // margin keeps the test from depending on chance.
  EXPECT_GT(seen.size(), 95u);
}

TEST_F(HistoryTest, AppendRecreatesAVanishedFileButNoFolder) {
  const fs::path path = history::new_session(root_, "t", "s");
  fs::remove(path);
  // The new file holds just this turn, as the system block went with the old one. Once the folder
  // is gone too, the turn is dropped, so that a deleted topic does not come back.
  history::append_turn(path, "user", "again");
  EXPECT_EQ(read_file(path), quindle::fileio::to_line_ends("<user>\nagain\n</user>\n\n"));

  fs::remove_all(root_);
  history::append_turn(path, "user", "lost");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(HistoryTest, LoadJoinsTranscriptsInNameOrderAndSkipsOtherFiles) {
  const fs::path dir = history::topic_dir(root_, "t");
  // Written out of order, so the result must come from sorting the names. One extra line break
  // joins two files, on top of the empty line that ends each of them.
  write_file(dir / "20250302_000000_bbbbbbbb.txt", "second\n\n");
  write_file(dir / "20250301_000000_aaaaaaaa.txt", "first\n\n");
  write_file(dir / "20250303_000000_cccccccc.txt", "third 中\n\n");
  write_file(dir / "20250301_000000_00000000.TXT", "upper case\n");
  write_file(dir / "notes.md", "not a transcript\n");
  write_file(dir / "20250301_000000_00000000.txt.bak", "backup\n");
  fs::create_directory(dir / "nested");
  write_file(dir / "nested" / "x.txt", "nested\n");

  EXPECT_EQ(history::load_topic(root_, "t", kAll), "first\n\n\nsecond\n\n\nthird 中\n\n");
}

TEST_F(HistoryTest, RecallKeepsTheNewestWholeBlocksWithinTheBudget) {
  const fs::path dir = history::topic_dir(root_, "t");
  const std::string older = "<system>\nS\n</system>\n\n<user>\nold\n</user>\n\n";
  // Content may hold tags of its own; only a tag line after an empty line opens a block.
  const std::string newer = "<system>\nS\n</system>\n\n<user>\nq 中\n<assistant>\n</user>\n\n<assistant>\na\n</assistant>\n\n";
  write_file(dir / "1.txt", older);
  write_file(dir / "2.txt", newer);
  const std::string all = older + "\n" + newer;
  const std::string last_block = "<assistant>\na\n</assistant>\n\n";
  const std::string last_two = "<user>\nq 中\n<assistant>\n</user>\n\n" + last_block;
  const std::string older_user = "<user>\nold\n</user>\n\n";
  const std::size_t all_chars = all.size() - 2;  // "中" is three bytes, one character

  // In characters the newer file has 82, the older 42, and the joining break makes 125. With 124
  // the oldest block, the system text of 22, falls out. The older user block of 20 needs 82 + 1 +
  // 20 = 103; at 102 just the newer file is left. At 81 that loses its own system block, and below
  // the 28 of the last block nothing fits.
  struct Case {
    std::size_t budget;
    std::string expected;
  } cases[] = {
      {kAll, all},
      {all_chars, all},
      {all_chars - 1, older_user + "\n" + newer},
      {newer.size() - 2 + 1 + older_user.size(), older_user + "\n" + newer},
      {newer.size() - 2 + older_user.size(), newer},  // the joining line break counts too
      {newer.size() - 2, newer},
      {newer.size() - 3, last_two},
      {last_block.size(), last_block},
      {last_block.size() - 1, ""},  // a block is never cut
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(history::load_topic(root_, "t", c.budget), c.expected);
  }
}

// A retried or edited turn is appended after a marker; recall sees only the newest
// path, even when the replaced turn lies before the part the budget reads.
TEST_F(HistoryTest, RecallLeavesOutReplacedTurns) {
  const fs::path transcript = history::new_session(base_, "t", "sys");
  history::append_turn(transcript, "user", "q1");
  history::append_turn(transcript, "assistant", std::string(500, 'a'));
  history::append_turn(transcript, "user", "q2");
  history::append_turn(transcript, "assistant", "a2");
  // The number names the user turn being replaced, counted from 1. The second marker goes back to
  // turn 1 and so also discards the edited q2 written after the first.
  history::append_replacement(transcript, 2);
  history::append_turn(transcript, "user", "q2 edited");
  history::append_turn(transcript, "assistant", "a2 again");
  history::append_replacement(transcript, 1);
  history::append_turn(transcript, "user", "q1 retried");
  history::append_turn(transcript, "assistant", "a1 again");
  EXPECT_EQ(history::load_topic(base_, "t", kAll),
            "<system>\nsys\n</system>\n\n<user>\nq1 retried\n</user>\n\n<assistant>\na1 again\n</assistant>\n\n");
  // The two remaining turns take 27 + 35 = 62 characters; the system block would need 24 more. The
  // long replaced answer lies well before this part.
  EXPECT_EQ(history::load_topic(base_, "t", 70), "<user>\nq1 retried\n</user>\n\n<assistant>\na1 again\n</assistant>\n\n");
  const std::string file = read_file(transcript);
  EXPECT_NE(file.find("q2 edited"), std::string::npos) << "the transcript itself keeps everything";
}

TEST_F(HistoryTest, RecallReadsOnlyTheEndOfALargeTranscript) {
  const fs::path dir = history::topic_dir(root_, "t");
  // Invalid bytes early in a long transcript are never read, so they cannot stop the recall.
  std::string big = "<system>\nbad \xc3\x28\n</system>\n\n";
  for (int i = 0; i < 20000; ++i) big += "<user>\nturn " + std::to_string(i) + "\n</user>\n\n";
  write_file(dir / "1.txt", big);
  // A block at the end has 27 characters, so three of them fit in 100 and a fourth would make 108.
  // The text is plain ASCII, which lets the byte size stand for the character count.
  const std::string loaded = history::load_topic(root_, "t", 100);
  EXPECT_LE(loaded.size(), 100u);
  EXPECT_TRUE(loaded.starts_with("<user>\n")) << loaded;
  EXPECT_TRUE(loaded.ends_with("turn 19999\n</user>\n\n")) << loaded;
  EXPECT_TRUE(big.ends_with(loaded));
}

TEST_F(HistoryTest, LoadStopsAtTheFirstUnreadableOrInvalidTranscript) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& file);
  } cases[] = {
      {"invalid utf-8", [](const fs::path& f) { write_file(f, "bad \xc3\x28 bytes\n"); }},
      {"surrogate", [](const fs::path& f) { write_file(f, "\xed\xa0\x80\n"); }},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = history::topic_dir(root_, c.name);
    write_file(dir / "1.txt", "one\n");
    c.spoil(dir / "2.txt");
    write_file(dir / "3.txt", "three\n");
    // Newest first: what is newer than the spoiled transcript is kept.
    EXPECT_EQ(history::load_topic(root_, c.name, kAll), "three\n");
  }
}

TEST_F(HistoryTest, LoadingAnUnknownTopicLeavesAnEmptyListedFolder) {
  EXPECT_EQ(history::list_topics(root_), std::vector<std::string>{});
  // Loading creates the folder of a topic it does not know, so asking for a topic is enough to
  // make it appear in the list.
  EXPECT_EQ(history::load_topic(root_, "fresh", kAll), "");
  EXPECT_TRUE(fs::is_directory(root_ / "fresh"));
  EXPECT_EQ(history::list_topics(root_), std::vector<std::string>{"fresh"});
}

TEST_F(HistoryTest, ListTopicsGivesFoldersInCodePointOrder) {
  for (const char* topic : {"中文", "b", "Z", "a b", "Ä"}) history::topic_dir(root_, topic);
  write_file(root_ / "stray.txt", "");
  // Capital Z comes before the small letters and Ä after them: the order is that of the code
  // points, not of a language. The stray file is not a topic.
  EXPECT_EQ(history::list_topics(root_),
            (std::vector<std::string>{"Z", "a b", "b", "Ä", "中文"}));
}

TEST_F(HistoryTest, NonAsciiBaseFolderAndTopicRoundTrip) {
  using quindle::text::to_path;
  const fs::path root = history::account_root(base_ / to_path("用户 Ünïcode"), "demo");
  const fs::path path = history::new_session(root, "话题 é", "系统");
  history::append_turn(path, "user", "第一行\n第二行");
  EXPECT_EQ(path.parent_path(), root / to_path("话题 é"));
  EXPECT_EQ(history::list_topics(root), std::vector<std::string>{"话题 é"});
  const std::string loaded = history::load_topic(root, "话题 é", kAll);
  EXPECT_EQ(loaded, "<system>\n系统\n</system>\n\n<user>\n第一行\n第二行\n</user>\n\n");
  // Stored with the platform's line ending, read back as single line breaks.
  EXPECT_EQ(read_file(path), quindle::fileio::to_line_ends(loaded));
}

TEST_F(HistoryTest, HistoryThatIsAFileMakesEveryOperationQuietlyEmpty) {
  fs::create_directories(root_.parent_path());
  write_file(root_, "in the way");
  // A path comes back although nothing could be created, so callers can go on appending without a
  // check; the turns are lost and the blocking file stays untouched.
  const fs::path path = history::new_session(root_, "t", "sys");
  EXPECT_EQ(path.parent_path(), root_ / "t");
  history::append_turn(path, "user", "x");
  EXPECT_EQ(history::load_topic(root_, "t", kAll), "");
  EXPECT_EQ(history::list_topics(root_), std::vector<std::string>{});
  EXPECT_EQ(read_file(root_), "in the way");
}

TEST_F(HistoryTest, InvalidUtf8IsReplacedOnWriteSoTheTopicStillLoads) {
  const fs::path path = history::new_session(root_, "t", "s\xff");
  history::append_turn(path, "user", "caf\xe9");
  // An hour later, so that this session is the newest. Loading goes backwards from it and would
  // stop at the first file if that still held invalid bytes.
  history::new_session(root_, "t", "later", Clock::now() + std::chrono::hours(1));
  const std::string loaded = history::load_topic(root_, "t", kAll);
  EXPECT_NE(loaded.find("s\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(loaded.find("caf\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(loaded.find("later"), std::string::npos);
}

// Lower-case letters, digits, "-" and "_" stay, and other bytes become "%" with two hex digits, so
// 张 with its three bytes gives three groups. Names that Windows reserves for devices get their
// first letter encoded, while "comx" is none of them. The empty name becomes a bare "%", which
// differs from the encoded forms because no digits follow.
TEST(AccountFolder, KeepsNamesApartAndClearOfReservedOnes) {
  struct Case {
    const char* user;
    const char* folder;
  } cases[] = {
      {"demo", "demo"},
      {"Demo", "%44emo"},  // apart from "demo" where names ignore case
      {"a.b", "a%2Eb"},
      {"a_b-1", "a_b-1"},
      {"../x", "%2E%2E%2Fx"},
      {"x\\y", "x%5Cy"},
      {"张", "%E5%BC%A0"},
      {"con", "%63on"},
      {"com1", "%63om1"},
      {"comx", "comx"},
      {"", "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(history::account_folder(c.user), c.folder);
  }
}

TEST_F(HistoryTest, UnownedTopicsGoToTheFirstAccountOnce) {
  const fs::path history_dir = base_ / "history";
  // Written before accounts had folders; one topic bears the first account's name.
  for (const char* topic : {"work", "demo"}) {
    fs::create_directories(history_dir / topic);
    write_file(history_dir / topic / "20260101_000000_abcdef01.txt", std::string("<user>\n") + topic + "\n</user>\n\n");
  }
  // The topic "demo" has the name of the folder it must move into, history/demo. The topics
  // therefore cannot go there one by one; they are gathered under an interim name first.
  history::adopt_unowned_topics(base_, "demo");
  history::adopt_unowned_topics(base_, "nomail");
  EXPECT_EQ(history::list_topics(root_), (std::vector<std::string>{"demo", "work"}));
  EXPECT_NE(history::load_topic(root_, "work", kAll).find("work"), std::string::npos);
  EXPECT_EQ(history::list_topics(history::account_root(base_, "nomail")), std::vector<std::string>{});
  EXPECT_EQ(read_file(history_dir / ".adopted"), "demo");

  // A move cut short after the marker was written is finished by the next sign-in.
  fs::rename(root_, history_dir / ".adopting");
  // The marker names the owner, so the interrupted move ends with "demo" although another account
  // signs in.
  history::adopt_unowned_topics(base_, "nomail");
  EXPECT_EQ(history::list_topics(root_), (std::vector<std::string>{"demo", "work"}));

  EXPECT_TRUE(history::remove_account_topics(base_, "demo"));
  EXPECT_FALSE(fs::exists(root_));
  // The marker outlives the account: without it, the next account to sign in would adopt whatever
  // lies in the history folder.
  EXPECT_TRUE(fs::exists(history_dir / ".adopted"));
}

TEST_F(HistoryTest, AFreshBaseFolderHasNothingToAdoptLater) {
  // Even with nothing to take over, this first call settles the matter, so the folder that turns
  // up later is left where it is.
  history::adopt_unowned_topics(base_, "demo");
  // A topic folder that appears later directly in `history` belongs to nobody.
  fs::create_directories(base_ / "history" / "late");
  history::adopt_unowned_topics(base_, "nomail");
  EXPECT_EQ(history::list_topics(history::account_root(base_, "nomail")), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(base_ / "history" / "late"));
}

}  // namespace
