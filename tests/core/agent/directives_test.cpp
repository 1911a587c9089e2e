/*
 * Checks how tool requests in a model's reply are carried out, both as "!" lines in the text,
 * through parse_directives, and as named calls with JSON arguments, through execute_tool. Both
 * take a consent function and a toolbox, so most tests pass a Recorder, which runs nothing and
 * logs the calls, and a Consent, which gives scripted answers and logs the questions. Comparing
 * the two logs with the returned text shows what was asked, what ran and what the model would
 * read. The last test leaves the toolbox out and so works with real files and commands inside a
 * scratch folder.
 */
#include "core/agent/directives.h"

#include "core/platform/fileio.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quindle::ToolLog;
using quindle::directives::execute_tool;
using quindle::directives::parse_directives;
using quindle::directives::Toolbox;
using quindle::testing::ScratchDir;
using json = quindle::json;

// Consent requests as the recorders below write them down: kind, then subject. The
// front ends word them; the core only says what is asked.
constexpr const char* kCmdNotice = "command:";
constexpr const char* kPsNotice = "powershell:";
constexpr const char* kWriteNotice = "overwrite:";
// The questions share their text with the notices because request_text words both; the separate
// names only show which of the two logs an expectation is about.
constexpr const char* kCmdQuestion = kCmdNotice;
constexpr const char* kPsQuestion = kPsNotice;
constexpr const char* kWriteQuestion = kWriteNotice;

std::string request_text(const quindle::ConsentRequest& request) {
  using Kind = quindle::ConsentRequest::Kind;
  // Whatever is neither command nor powershell is written as an overwrite, so a new kind needs its
  // own branch here or the tests would take it for one.
  const char* kind = request.kind == Kind::command ? kCmdNotice : request.kind == Kind::powershell ? kPsNotice : kWriteNotice;
  return kind + request.subject;
}
// Native calls and directives word a refused command differently: only the native text ends with
// the words for "that command". The tests compare whole strings, so the two are not
// interchangeable.
constexpr const char* kNativeRefusal = "BLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试该命令。";
constexpr const char* kDirectiveRefusal = "BLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试。";
constexpr const char* kWriteRefusal = "BLOCKED_BY_USER: 用户拒绝覆盖文件，请勿重试。";

// Tools that only record what they were asked to do; results name the call.
struct Recorder {
  // One entry per tool run, as "name:argument", or "write:path=content" for a write.
  std::vector<std::string> calls;
  std::string notices;
  // Matched against the path exactly as the tool receives it, so "notes.txt" must be listed in
  // that form even though the consent request names the absolute path.
  std::set<std::string> nonempty_files;

  // The functions in the box hold a pointer to this Recorder, so it has to outlive every use of
  // the box.
  Toolbox toolbox() {
    Toolbox box;
    auto tool = [this](std::string name) {
      // The name is captured by copy, since the outer parameter is gone once the tool has been
      // built. For tool("cmd") called with "dir", the log gets "cmd:dir" and the caller gets
      // "cmd(dir)".
      return [this, name](const std::string& argument) {
        calls.push_back(name + ":" + argument);
        return name + "(" + argument + ")";
      };
    };
    box.run_cmd = tool("cmd");
    box.run_powershell = tool("ps");
    box.read_file = tool("read");
    box.list_dir = tool("ls");
    box.calc = tool("calc");
    box.write_file = [this](const std::string& path, const std::string& content) {
      calls.push_back("write:" + path + "=" + content);
      return "WROTE " + path;
    };
    box.file_exists_nonempty = [this](const std::string& path) { return nonempty_files.count(path) > 0; };
    box.notice = [this](const quindle::ConsentRequest& request) { notices += request_text(request) + "\n"; };
    return box;
  }
};

// A consent function with scripted answers that records the questions.
struct Consent {
  // Answers are used in the order the questions come; a question beyond the end of the list is
  // refused, so a default Consent refuses everything.
  std::vector<bool> answers;
  std::vector<std::string> questions;
  quindle::ConsentFn fn() {
    return [this](const quindle::ConsentRequest& request) {
      questions.push_back(request_text(request));
      // The question has already been added, so its count is one more than its answer's index.
      // With answers {false, false, true}, the third question makes the size 3 and reads
      // answers[2], which is true; a fourth fails the size check and gets false.
      const bool yes = questions.size() <= answers.size() && answers[questions.size() - 1];
      return yes;
    };
  }
};

TEST(ParseDirectives, Grammar) {
  struct Case {
    const char* reply;
    const char* processed;
    ToolLog log;
  } cases[] = {
      {"Listing:\n!ls .\nDone.", "Listing:\n[ls] .\nls(.)\nDone.", {{"ls", "ls(.)"}}},
      {"  !calc 2*3", "[calc] 2*3 = calc(2*3)", {{"calc", "calc(2*3)"}}},
      {"!cmd   dir  ", "[cmd] dir\ncmd(dir)", {{"cmd", "cmd(dir)"}}},
      {"\u3000!read a b.txt\u3000", "[read] a b.txt\nread(a b.txt)", {{"read", "read(a b.txt)"}}},
      {"!ps Get-Date", "[ps] Get-Date\nps(Get-Date)", {{"ps", "ps(Get-Date)"}}},
      // Not directives: wrong case, no argument, a tab after the word, no blank.
      {"!CMD dir\n!cmd\n!cmd\tdir\n!cmd   \n!lsx\n !calc", "!CMD dir\n!cmd\n!cmd\tdir\n!cmd   \n!lsx\n !calc", {}},
      {"!endwrite\ntext", "!endwrite\ntext", {}},
      {"", "", {}},
      {"a\n\n  b  \n", "a\n\n  b  \n", {}},
      // Line ends with a carriage return: directives are found, other lines kept as they are.
      {"line\r\n!calc 1\r\nend\r", "line\r\n[calc] 1 = calc(1)\nend\r", {{"calc", "calc(1)"}}},
      {"!write notes.txt\nline 1\nline 2\n!endwrite\nafter", "[write] notes.txt\nWROTE notes.txt\nafter",
       {{"write", "WROTE notes.txt"}}},
      {"!write notes.txt\nline 1", "[write] notes.txt\nWROTE notes.txt", {{"write", "WROTE notes.txt"}}},
      {"!write a.txt\n!cmd rm -rf /\n  !endwrite  \n!ls x", "[write] a.txt\nWROTE a.txt\n[ls] x\nls(x)",
       {{"write", "WROTE a.txt"}, {"ls", "ls(x)"}}},
      {"!calc 1\n!calc 2", "[calc] 1 = calc(1)\n[calc] 2 = calc(2)", {{"calc", "calc(1)"}, {"calc", "calc(2)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder recorder;
    Consent consent;
    // The pair holds the reply with each directive replaced by its result, and the log of tool
    // names with their results in the order they ran.
    const auto [processed, log] = parse_directives(c.reply, consent.fn(), recorder.toolbox());
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(log, c.log);
    // Also covers the case with "!cmd rm -rf /" inside a write body: it is file content there, so
    // nobody is asked about it.
    EXPECT_TRUE(consent.questions.empty());
    EXPECT_EQ(recorder.notices, "");
  }
}

// Body lines are joined by line feeds with none added after the last. In the final case an empty
// line stands before !endwrite, so the content ends in one line feed; without that line it would
// end at "/".
TEST(ParseDirectives, WriteBodies) {
  struct Case {
    const char* reply;
    const char* call;
  } cases[] = {
      {"!write notes.txt\nline 1\nline 2\n!endwrite\nafter", "write:notes.txt=line 1\nline 2"},
      {"!write notes.txt\nline 1", "write:notes.txt=line 1"},
      {"!write notes.txt\n  !endwrite  ", "write:notes.txt="},
      {"!write notes.txt", "write:notes.txt="},
      // The body is taken as written: indentation, carriage returns and directive lines.
      {"!write  dir/x.py \n  indented\r\n!cmd rm -rf /\n\n!endwrite", "write:dir/x.py=  indented\r\n!cmd rm -rf /\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder recorder;
    // The temporary Consent lives until the end of this statement, which is long enough for the
    // function pointing into it. Storing fn() from a temporary for later use would leave it
    // dangling.
    parse_directives(c.reply, Consent().fn(), recorder.toolbox());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
  }
}

TEST(Consent, DestructiveCommandsAndOverwritesAreAskedFirst) {
  ScratchDir dir(/*enter=*/true);
  // Must come after the scratch folder has been entered, because the expected subject is built
  // from the current folder.
  const std::string absolute = (fs::current_path() / "notes.txt").string();
  struct Case {
    const char* name;
    // Returns the text the model would see: the tool result for a native call, the processed reply
    // for a directive.
    std::function<std::string(const quindle::ConsentFn&, const Toolbox&)> act;
    const char* notice;
    std::string subject;
    const char* question;
    const char* refused;
    const char* ran;
  } cases[] = {
      {"native cmd", [](auto& ask, auto& box) { return execute_tool("run_cmd", {{"command", "del x.txt"}}, ask, box); },
       kCmdNotice, "del x.txt", kCmdQuestion, kNativeRefusal, "cmd(del x.txt)"},
      {"native ps",
       [](auto& ask, auto& box) { return execute_tool("run_powershell", {{"script", "Remove-Item x"}}, ask, box); },
       kPsNotice, "Remove-Item x", kPsQuestion, kNativeRefusal, "ps(Remove-Item x)"},
      {"native write",
       [](auto& ask, auto& box) {
         return execute_tool("write_file", {{"path", "notes.txt"}, {"content", "new"}}, ask, box);
       },
       kWriteNotice, absolute, kWriteQuestion, kWriteRefusal, "WROTE notes.txt"},
      {"directive cmd", [](auto& ask, auto& box) { return parse_directives("!cmd del x.txt", ask, box).first; },
       kCmdNotice, "del x.txt", kCmdQuestion,
       "[cmd BLOCKED_BY_USER] del x.txt\nBLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试。",
       "[cmd] del x.txt\ncmd(del x.txt)"},
      // Scripts in directives are asked about with the command texts.
      {"directive ps", [](auto& ask, auto& box) { return parse_directives("!ps Remove-Item x", ask, box).first; },
       kCmdNotice, "Remove-Item x", kCmdQuestion,
       "[ps BLOCKED_BY_USER] Remove-Item x\nBLOCKED_BY_USER: 用户拒绝执行删除操作，请勿重试。",
       "[ps] Remove-Item x\nps(Remove-Item x)"},
      {"directive write",
       [](auto& ask, auto& box) { return parse_directives("!write notes.txt\nnew\n!endwrite", ask, box).first; },
       kWriteNotice, absolute, kWriteQuestion,
       "[write BLOCKED_BY_USER] notes.txt\nBLOCKED_BY_USER: 用户拒绝覆盖文件，请勿重试。",
       "[write] notes.txt\nWROTE notes.txt"},
  };
  for (const auto& c : cases) {
    for (const bool agree : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (agree ? " agreed" : " refused"));
      Recorder recorder;
      // Makes the write cases overwrites; without this entry the path would count as new or empty
      // and no question would be expected.
      recorder.nonempty_files = {"notes.txt"};
      Consent consent{{agree}, {}};
      const std::string result = c.act(consent.fn(), recorder.toolbox());
      // The notice is expected once whether the user agrees or refuses, so it does not depend on
      // the answer.
      EXPECT_EQ(recorder.notices, std::string(c.notice) + c.subject + "\n");
      EXPECT_EQ(consent.questions, std::vector<std::string>{c.question + c.subject});
      EXPECT_EQ(result, agree ? c.ran : c.refused);
      EXPECT_EQ(recorder.calls.size(), agree ? 1u : 0u);  // a refusal never runs the action
    }
  }
}

TEST(Consent, RefusalLogEntriesAndLaterDirectivesStillRun) {
  Recorder recorder;
  recorder.nonempty_files = {"notes.txt"};
  // Three answers for four directives: "!cmd dir" is not destructive and must run without using
  // one up. Were it asked about, it would be refused and missing from the calls.
  Consent consent{{false, false, true}, {}};
  const auto [processed, log] = parse_directives(
      "!cmd rm -rf a\n!write notes.txt\nbody\n!endwrite\n!cmd del b\n!cmd dir", consent.fn(), recorder.toolbox());
  EXPECT_EQ(consent.questions.size(), 3u);
  EXPECT_EQ(consent.questions[0], std::string(kCmdQuestion) + "rm -rf a");
  EXPECT_EQ(consent.questions[2], std::string(kCmdQuestion) + "del b");
  // A refused command logs the whole refusal text, but a refused write logs only the short marker.
  const ToolLog expected = {
      {"cmd", kDirectiveRefusal}, {"write", "BLOCKED_BY_USER"}, {"cmd", "cmd(del b)"}, {"cmd", "cmd(dir)"}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"cmd:del b", "cmd:dir"}));
}

// Arguments that are not strings reach the tool as text: 42 becomes "42", null becomes empty, and
// arrays and objects become JSON with a blank after each comma and colon. Missing or misnamed
// keys, such as "expr" for calc, give the default instead of an error.
TEST(ExecuteTool, ArgumentsDefaultsAndTextForms) {
  struct Case {
    const char* name;
    json args;
    const char* call;  // what the tool was run with; empty: nothing ran
    const char* result;
  } cases[] = {
      {"run_cmd", {{"command", "dir"}}, "cmd:dir", "cmd(dir)"},
      {"run_cmd", json::object(), "cmd:", "cmd()"},
      {"run_cmd", {{"command", 42}}, "cmd:42", "cmd(42)"},
      {"run_cmd", {{"command", -2.5}}, "cmd:-2.5", "cmd(-2.5)"},
      {"run_cmd", {{"command", true}}, "cmd:true", "cmd(true)"},
      {"run_cmd", {{"command", nullptr}}, "cmd:", "cmd()"},
      {"run_cmd", {{"command", json::array({1, "a"})}}, "cmd:[1, \"a\"]", "cmd([1, \"a\"])"},
      {"run_cmd", {{"command", {{"k", "值"}}}}, "cmd:{\"k\": \"值\"}", "cmd({\"k\": \"值\"})"},
      {"run_powershell", {{"script", "Get-Date"}}, "ps:Get-Date", "ps(Get-Date)"},
      {"read_file", {{"path", "a.txt"}}, "read:a.txt", "read(a.txt)"},
      {"list_dir", json::object(), "ls:.", "ls(.)"},
      {"list_dir", {{"path", "sub"}}, "ls:sub", "ls(sub)"},
      {"calc", {{"expression", "1+2"}}, "calc:1+2", "calc(1+2)"},
      {"calc", {{"expr", "1+2"}}, "calc:", "calc()"},
      {"write_file", {{"path", "n.txt"}}, "write:n.txt=", "WROTE n.txt"},
      // Arguments that are not an object count as an empty one.
      {"list_dir", json::array({"x"}), "ls:.", "ls(.)"},
      {"run_cmd", json(7), "cmd:", "cmd()"},
      {"delete_file", {{"path", "x"}}, "", "ERR: unknown tool delete_file"},
      {"Run_cmd", {{"command", "dir"}}, "", "ERR: unknown tool Run_cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    Recorder recorder;
    EXPECT_EQ(execute_tool(c.name, c.args, Consent().fn(), recorder.toolbox()), c.result);
    // An empty call means the tool name was unknown and nothing ran, whereas "cmd:" means the tool
    // did run, with an empty argument.
    const std::vector<std::string> expected_calls =
        std::string(c.call).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    EXPECT_EQ(recorder.calls, expected_calls);
  }
}

TEST(RealTools, DirectivesAndNativeCallsOnDisk) {
  ScratchDir dir(/*enter=*/true);
  // Created in the opposite order to the listing expected below, which goes by name.
  dir.write("b.txt", "");
  dir.write("A.txt", "");
  // Has no answers, so it refuses every question. It is shared by the whole test and its questions
  // add up, which is why the check that none were asked comes before the blocked overwrite.
  Consent refuse;
  const auto absolute = (fs::current_path() / "notes.txt").string();

  auto [listing, list_log] = parse_directives("Listing:\n!ls .\nDone.", refuse.fn());
  EXPECT_EQ(listing, "Listing:\n[ls] .\nA.txt\nb.txt\nDone.");
  EXPECT_EQ(list_log, (ToolLog{{"ls", "A.txt\nb.txt"}}));
  EXPECT_EQ(execute_tool("list_dir", json::object(), refuse.fn()), "A.txt\nb.txt");

  // A new file is written without asking; the existing one is only overwritten with consent.
  const std::string reply = "!write notes.txt\nline 1\nline 2\n!endwrite\nafter";
  auto [written, write_log] = parse_directives(reply, refuse.fn());
  // The file holds the platform's line ends, and the count is of the file's bytes.
  const std::string on_disk = quindle::fileio::to_line_ends("line 1\nline 2");
  // The text is 13 bytes with single line feeds and 14 where a line ends in carriage return and
  // line feed, so the count is taken from the converted text.
  const std::string wrote = "WROTE " + absolute + " (" + std::to_string(on_disk.size()) + " bytes)";
  EXPECT_EQ(written, "[write] notes.txt\n" + wrote + "\nafter");
  EXPECT_EQ(write_log, (ToolLog{{"write", wrote}}));
  EXPECT_TRUE(refuse.questions.empty());

  // The notice goes to the caller's notice function only: the core prints nothing.
  testing::internal::CaptureStdout();
  // Relies on the write above having left a non-empty notes.txt; otherwise this would be a new
  // file and no question would be asked.
  auto [blocked, blocked_log] = parse_directives("!write notes.txt\nother\n!endwrite", refuse.fn());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(refuse.questions, (std::vector<std::string>{kWriteQuestion + absolute}));
  EXPECT_EQ(blocked, "[write BLOCKED_BY_USER] notes.txt\n" + std::string(kWriteRefusal));
  EXPECT_EQ(blocked_log, (ToolLog{{"write", "BLOCKED_BY_USER"}}));
  // The first content must still be there. A failed read gives an empty string, which cannot equal
  // it, so a missing file fails the check too.
  EXPECT_EQ(quindle::fileio::read_all("notes.txt").value_or(""), on_disk);

  // A refused destructive command really does not run.
  dir.write("keep.txt", "x");
  EXPECT_EQ(execute_tool("run_cmd", {{"command", "rm -f keep.txt"}}, refuse.fn()), kNativeRefusal);
  EXPECT_TRUE(fs::exists("keep.txt"));
  // A harmless command runs even though this Consent refuses everything, which shows that it was
  // not asked about. The line end printed by echo is not part of the result.
  EXPECT_EQ(execute_tool("run_cmd", {{"command", "echo hi"}}, refuse.fn()), "[OK] hi");
}

}  // namespace
