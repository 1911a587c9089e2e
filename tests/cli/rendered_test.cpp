// Replies drawn as rendered Markdown on a terminal, the plain text everywhere else,
// and /export; against the stand-in platform's scripted streaming model.
#include "../tools/devplatform/model.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"
#include "support/cli_driver.h"
#include "support/devplatform.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle;
using namespace quindle::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

// What a terminal of 80 columns shows after the bytes: printing with wrapping,
// CR, LF, cursor up (CSI A), forward (CSI C) and erase below (CSI J); other escape
// sequences (styles) change nothing that is read here.
std::vector<std::string> screen_lines(const std::string& bytes) {
  constexpr std::size_t kColumns = 80;
  // One string per screen cell, holding a character as UTF-8. An empty string is a cell never
  // written or the right half of a wide character.
  std::vector<std::vector<std::string>> cells(1);
  std::size_t row = 0;
  std::size_t col = 0;
  // Adds rows on demand. The returned reference is valid only until the next call that adds a row,
  // since growing the outer vector can move the rows.
  auto at_row = [&](std::size_t r) -> std::vector<std::string>& {
    while (cells.size() <= r) cells.emplace_back();
    return cells[r];
  };
  const std::u32string all = text::to_u32(bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const char32_t c = all[i];
    if (c == U'\x1b') {
      if (i + 1 < all.size() && all[i + 1] == U'[') {
        std::size_t j = i + 2;
        std::string params;
        while (j < all.size() && !(all[j] >= 0x40 && all[j] <= 0x7e)) params += static_cast<char>(all[j++]);
        // A sequence cut off by the end of the bytes is treated as a style, "m", and so has no
        // effect.
        const char32_t final = j < all.size() ? all[j] : U'm';
        // A missing count means 1: "ESC[A" goes up one row and "ESC[3A" three.
        const std::size_t n = params.empty() || params[0] == '?' ? 1 : std::strtoul(params.c_str(), nullptr, 10);
        // The row is unsigned, so moving up past the top is held at row 0 instead of wrapping
        // round to a huge number.
        if (final == U'A') row = row >= n ? row - n : 0;
        if (final == U'C') col += n;
        if (final == U'J') {
          // Erasing below cuts this row at the cursor and then drops the rows under it. Text left
          // of the cursor stays.
          at_row(row).resize(std::min(at_row(row).size(), col));
          cells.resize(row + 1);
        }
        if (final == U'K') at_row(row).resize(std::min(at_row(row).size(), col));
        // Stops on the final byte; the loop's own increment then steps past it.
        i = j;
      } else {
        // An escape without "[" is taken to be two characters long, so the one after it is skipped
        // as well.
        ++i;
      }
      continue;
    }
    if (c == U'\r') {
      col = 0;
    } else if (c == U'\n') {
      // A line feed moves down but keeps the column, as on a terminal in raw output; only a
      // carriage return goes back to column 0. Creating the row here keeps blank lines in the
      // result.
      ++row;
      at_row(row);
    } else if (c == U'\b') {
      if (col > 0) --col;
    } else if (c >= 0x20) {
      const std::size_t width = text::display_width(c);
      if (width == 0) continue;
      // Wrapping waits for the character that does not fit. A narrow one at column 79 stays, as 79
      // + 1 is 80, but a wide one there needs 81 and moves to the next row.
      if (col + width > kColumns) {
        ++row;
        col = 0;
      }
      std::vector<std::string>& line = at_row(row);
      if (line.size() < col + width) line.resize(col + width);
      line[col] = text::to_utf8(c);
      if (width == 2) line[col + 1] = "";
      col += width;
    }
  }
  std::vector<std::string> lines;
  // Empty cells become spaces, which also puts one after each wide character, and the second pass
  // takes that one out again. "💬 Plan" is joined as "💬  Plan" with two spaces and comes out with
  // one.
  for (const auto& line : cells) {
    std::string joined;
    for (const std::string& cell : line) joined += cell.empty() ? " " : cell;
    // Wide characters left an empty cell after them: drop the blank they were given.
    std::string out;
    const std::u32string wide = text::to_u32(joined);
    for (std::size_t k = 0; k < wide.size(); ++k) {
      out += text::to_utf8(wide[k]);
      if (text::display_width(wide[k]) == 2 && k + 1 < wide.size() && wide[k + 1] == U' ') ++k;
    }
    // Trailing blanks are cut, so expected texts can have a line break directly after the last
    // visible character.
    lines.push_back(text::trim_right(out));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A terminal device normally turns each line feed into CR LF, which would keep the output from
// matching the model's text. A carriage return without a line feed after it is kept.
std::string crlf_to_lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The platform is started once and shared by the suite's tests, while base_ is new for each test,
// so files and settings do not carry over from one to the next.
class RenderedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = new DevPlatform(); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(platform_->url().empty()) << "quindle-devplatform did not start";
    base_.dir().write("config.json", R"({"language": "en", "cloud_models": [{"id": "cloud:dev", "name": "Dev", )"
                                     R"("base_url": ")" + platform_->model_base_url() +
                                         R"(", "model": "quindle-dev"}]})");
  }
  std::vector<std::string> args() const {
    return {"--token=" + platform_->token_for("demo"), "--model=cloud:dev"};
  }
  // Extra variables are appended after the defaults, so NO_COLOR=1 comes after the empty NO_COLOR,
  // and the plain-text cases depend on the later entry taking effect. With the empty value,
  // replies are still expected to be styled.
  Env env(std::vector<std::pair<std::string, std::string>> more = {}) const {
    Env all{{"QUINDLE_AUTH_BASE", platform_->url()}, {"TERM", "xterm"}, {"NO_COLOR", ""}};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // The whole output of one prompt on a terminal, up to the next prompt.
  std::string terminal_turn(const std::vector<std::string>& extra_args, const Env& environment,
                            const std::string& prompt) {
    std::vector<std::string> all = args();
    all.insert(all.end(), extra_args.begin(), extra_args.end());
    PtySession pty(base_.program(), all, environment);
    EXPECT_TRUE(pty.wait_for("you> ")) << pty.screen();
    // Later searches start here, after the first prompt, so that the wait below finds the prompt
    // that follows the reply. The returned text also begins here and can include the echo of what
    // was typed.
    const std::size_t start = pty.screen().size();
    // The Enter key sends a carriage return on a terminal, not a line feed.
    pty.send(prompt + "\r");
    EXPECT_TRUE(pty.wait_for("\nyou> ", std::chrono::seconds(10), start)) << pty.screen();
    const std::string screen = pty.screen().substr(start);
    pty.send("/exit\r");
    pty.wait_exit();
    return screen;
  }

  static inline DevPlatform* platform_ = nullptr;
  CliBase base_;
};

TEST_F(RenderedTest, TerminalShowsTheReplyRenderedAndAligned) {
  const std::vector<std::string> lines = screen_lines(terminal_turn({}, env(), "show markdown"));
  const std::string screen = joined(lines);
  // Pieces of Markdown syntax that would still be visible if a construct had been passed through
  // undrawn.
  for (const char* syntax : {"**", "## ", "| Name", "|:---", "`inline", "](https", "```"}) {
    EXPECT_EQ(screen.find(syntax), std::string::npos) << syntax << "\n" << screen;
  }
  for (const char* shown :
       {"💬 Plan\n", "Some bold, italic, old and inline code; see the site (https://quindle.example/do",
        "\u2022 first\n  \u2022 nested\n\u2611 done\n\n\u2502 A quote.\n", "\u25af sh\n  ls -l\n",
        "<script>alert(1)</script> stays text.\n"}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  }
  // The table's rows put their column bars at the same display columns.
  std::vector<std::vector<std::size_t>> bars;
  for (const std::string& line : lines) {
    // The quote is drawn with the same bar as the table, so it is left out by its text.
    if (!line.starts_with("\u2502 ") || line.find("A quote") != std::string::npos) continue;
    std::vector<std::size_t> at;
    std::size_t column = 0;
    // Counts display columns, not bytes or characters, so a wide character in a cell moves the
    // next bar by two, as it does on the screen.
    for (char32_t c : text::to_u32(line)) {
      if (c == U'\u2502') at.push_back(column);
      column += text::display_width(c);
    }
    bars.push_back(at);
  }
  // The first row must have four bars, which means three columns, and the other two must match it
  // exactly.
  ASSERT_EQ(bars.size(), 3u) << screen;
  EXPECT_EQ(bars[0].size(), 4u);
  EXPECT_EQ(bars[1], bars[0]);
  EXPECT_EQ(bars[2], bars[0]);
  EXPECT_NE(screen.find("\u2502    3 \u2502"), std::string::npos) << "right-aligned numbers\n" << screen;
}

TEST_F(RenderedTest, PlainWhereStylesDoNotBelong) {
  // On a pipe the reply is the model's text, byte for byte.
  const CliRun piped = base_.run(args(), "show markdown\n/exit\n", env());
  // The reply's asterisks and table pipes have to be there unchanged, straight after the marker.
  EXPECT_NE(piped.out.find(std::string("💬 ") + devplatform::MARKDOWN_SAMPLE + "\n"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find("\x1b"), std::string::npos);
  // So it is on a terminal with --plain, NO_COLOR or TERM=dumb.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"--plain", {"--plain"}, env()},
      {"NO_COLOR", {}, env({{"NO_COLOR", "1"}})},
      {"TERM=dumb", {}, env({{"TERM", "dumb"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string screen = crlf_to_lf(terminal_turn(c.args, c.env, "show markdown"));
    EXPECT_NE(screen.find(std::string("💬 ") + devplatform::MARKDOWN_SAMPLE + "\n"), std::string::npos) << screen;
    // Only the bold sequence is ruled out here, while the piped run may contain no escape
    // character at all.
    EXPECT_EQ(screen.find("\x1b[1m"), std::string::npos);
  }
}

TEST_F(RenderedTest, EverySectionStartsOnItsOwnLine) {
  std::vector<std::string> all = args();
  PtySession pty(base_.program(), all, env());
  ASSERT_TRUE(pty.wait_for("you> ")) << pty.screen();
  pty.send("/agent\r");
  ASSERT_TRUE(pty.wait_for("Agent mode: ON")) << pty.screen();
  // Marks where this turn's output begins, so the waits below do not match anything printed
  // earlier.
  const std::size_t start = pty.enter("list files");
  // Both rounds' thoughts, then the prompt after them: the turn is over.
  ASSERT_TRUE(pty.wait_for("💭", std::chrono::seconds(10), start)) << pty.screen();
  // Searching from one byte past the first thought's start makes this wait for the second one and
  // not find the first again.
  ASSERT_TRUE(pty.wait_for("💭", std::chrono::seconds(10), pty.screen().find("💭", start) + 1)) << pty.screen();
  ASSERT_TRUE(pty.wait_for("\nyou> ", std::chrono::seconds(10), pty.screen().rfind("💭"))) << pty.screen();
  int thoughts = 0;
  // The whole output is replayed, because whether a thought starts a line depends on the line
  // feeds and cursor moves before it.
  for (const std::string& line : screen_lines(pty.screen())) {
    const std::size_t at = line.find("💭");
    if (at == std::string::npos) continue;
    ++thoughts;
    EXPECT_EQ(at, 0u) << line;
  }
  EXPECT_EQ(thoughts, 2);
}

TEST_F(RenderedTest, ExportWritesTheTopicAndAsksBeforeReplacing) {
  // The first export to talk.json asks nothing, as the file is new. The second and third find it
  // there, so each is followed by its answer, n and then y.
  const CliRun run = base_.run(args(),
                               "show markdown\n/export\n/export talk.json\n/export talk.json\nn\n"
                               "/export talk.json\ny\n/export nowhere/x.md\n/export talk.txt\n/exit\n",
                               env());
  // An export without a name goes into the exports folder, while the relative name talk.json is
  // resolved against the base directory itself.
  const std::string exports = (base_.dir() / "exports").string();
  const auto done = run.out.find("[*] Exported to: " + exports + "/Dev-");
  ASSERT_NE(done, std::string::npos) << run.out;
  // 17 is the length of "[*] Exported to: ", so the name runs from just after it to the end of the
  // line.
  const std::string md_name = run.out.substr(done + 17, run.out.find('\n', done) - done - 17);
  EXPECT_TRUE(md_name.ends_with(".md")) << md_name;
  const std::string md = fileio::read_all(md_name).value_or("");
  EXPECT_NE(md.find("## Assistant\n\n" + std::string(devplatform::MARKDOWN_SAMPLE)), std::string::npos) << md;

  const std::string json_file = (base_.dir() / "talk.json").string();
  EXPECT_NE(run.out.find("you> [*] Exported to: " + json_file + "\n"), std::string::npos) << run.out;
  // Input from a pipe is not echoed, so the result follows the question on the same line with no
  // "n" between them.
  EXPECT_NE(run.out.find("you> File exists: " + json_file + ". Replace it? (y/N): [*] Not exported; the file is "
                         "unchanged\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Replace it? (y/N): [*] Exported to: " + json_file + "\n"), std::string::npos) << run.out;
  const std::optional<json> stored = jsonutil::parse(fileio::read_all(json_file).value_or(""));
  // Fatal, because the lines below dereference the parsed value.
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["topic"], "Dev");
  // The reply is at index 2, so two messages come before it in the exported session.
  EXPECT_EQ((*stored)["sessions"][0]["messages"][2]["content"], devplatform::MARKDOWN_SAMPLE);
  EXPECT_NE(run.out.find("you> [!] No such folder: " + (base_.dir() / "nowhere").string() + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("you> [!] Unknown file type: "), std::string::npos) << run.out;
  // An unknown file type has to be refused before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(base_.dir() / "talk.txt"));
}

}  // namespace
