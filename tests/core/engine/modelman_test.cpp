/*
 * Checks how modelman::scan turns a base folder, a cloud list and an optional shared folder into
 * one list of ModelConfig, and how modelman::python_interpreter picks the interpreter. A scan test
 * lays out files in a TempBase, scans it and mostly hands the result to expect_entries, which
 * compares it field by field with Entry rows whose placeholders are filled in from the same base.
 * Order is part of what is checked: the built-in entry, the user's folders, shared folders, then
 * cloud entries. The interpreter setting lives in the environment, which the whole process shares,
 * so tests that change it also put it back.
 */
#include "core/engine/modelman.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using quindle::json;
using quindle::ModelConfig;
namespace modelman = quindle::modelman;

namespace {

// An absolute path is handed back as configured, without a lookup, so the expected commands come
// out the same on a machine that has no such file.
constexpr const char* kPython = "/opt/test-python/bin/python3";

// A temporary base folder with a shorthand for laying out model folders.
class TempBase {
 public:
  const fs::path& dir() const { return scratch_.path(); }
  fs::path models() const { return dir() / "models"; }

  // "a/b/" makes a folder; anything else a file with `content`.
  void add(const std::string& relative, const std::string& content = "") const {
    // The trailing slash alone decides. "models/d/model.py/" therefore makes a folder with a
    // script's name, and `content` is ignored for it.
    if (relative.ends_with('/')) {
      fs::create_directories(dir() / relative);
      return;
    }
    // Callers pass paths such as "models/alpha/model.py" without making the folder first, so they
    // count on this write to create missing parents.
    scratch_.write(relative, content);
  }

 private:
  quindle::testing::ScratchDir scratch_;
};

// Pins the interpreter for each scan test. The variable belongs to the process, so a value left
// behind would reach whatever test runs next, including the interpreter test below, which does not
// use this fixture.
class ModelmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QUINDLE_PYTHON");
    // Copied before setenv, because the pointer from getenv may stop being valid once the
    // environment changes. An empty optional records "was not set", which differs from "set to an
    // empty string".
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("QUINDLE_PYTHON", kPython, 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again rather than left as an empty string.
    if (saved_) ::setenv("QUINDLE_PYTHON", saved_->c_str(), 1);
    else ::unsetenv("QUINDLE_PYTHON");
  }
  std::optional<std::string> saved_;
};

// What one entry should hold. In `folder`, "" means no path; in `command`, "{py}"
// stands for the interpreter and "{models}" for the models folder.
struct Entry {
  // `folder` is relative to the models folder of the base under test, so an Entry cannot describe
  // a model that comes from a shared folder.
  std::string id, name, backend, folder;
  std::vector<std::string> command;
  std::string base_url, api_key, api_key_env, model;
};

const Entry kBuiltin{"builtin", "内置助手 Built-in", "builtin", "", {}, "", "", "", ""};

// The folder name serves three times: script("b", "main.py") wants the id "local:b", the name "b"
// and the path models/b. The command holds the bare file name after the interpreter, not a full
// path.
Entry script(const std::string& folder, const std::string& file = "model.py") {
  return {"local:" + folder, folder, "external", folder, {"{py}", file}, "", "", "", ""};
}

// Fills in the first occurrence of each token. With a base of /tmp/t, "{models}/bin/model.exe"
// becomes "/tmp/t/models/bin/model.exe"; a part without tokens, such as "--fast", comes back
// unchanged.
std::string expand(std::string s, const TempBase& base) {
  for (auto [token, value] : {std::pair<std::string, std::string>{"{py}", kPython},
                              {"{models}", base.models().string()}}) {
    if (auto at = s.find(token); at != std::string::npos) s.replace(at, token.size(), value);
  }
  return s;
}

void expect_entries(const std::vector<ModelConfig>& got, const std::vector<Entry>& want, const TempBase& base) {
  // Guards the indexing below. A failed ASSERT leaves only this function, so the calling test goes
  // on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + " " + want[i].id);
    const ModelConfig& g = got[i];
    const Entry& w = want[i];
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.type, w.backend);
    // Type and backend are expected to agree, which is why Entry has one column for both.
    EXPECT_EQ(g.backend, w.backend);
    EXPECT_EQ(g.path, w.folder.empty() ? "" : (base.models() / w.folder).string());
    std::vector<std::string> command;
    for (const auto& part : w.command) command.push_back(expand(part, base));
    EXPECT_EQ(g.command, command);
    EXPECT_EQ(g.base_url, w.base_url);
    EXPECT_EQ(g.api_key, w.api_key);
    EXPECT_EQ(g.api_key_env, w.api_key_env);
    EXPECT_EQ(g.model, w.model);
    // None of the scanned inputs sets credit members, so both must stay empty whatever the kind of
    // entry.
    EXPECT_EQ(g.credits_token, "");
    EXPECT_EQ(g.credits_endpoint, "");
  }
}

struct FolderCase {
  const char* title;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<Entry> want;                                 // after the built-in entry
};

// Each row gets its own tree and is scanned with an empty cloud list, so whatever follows the
// built-in entry comes from the folders alone.
TEST_F(ModelmanTest, ModelFolders) {
  // The nesting sits in a member nobody asks for, yet it spoils the whole descriptor: the wanted
  // entry is named "g" after its folder, not "Deep".
  const std::string too_deep = R"({"name": "Deep", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The padding alone is 16 << 20 = 16,777,216 bytes, so with the braces and names around it the
  // file is just over 16 MiB. The JSON is otherwise well formed, so falling back to the folder
  // name "h" can only come from the size.
  const std::string too_big = R"({"name": "Big", "pad": ")" + std::string(16 << 20, ' ') + R"("})";
  // Where a folder holds several candidates, the wanted entry shows which one wins: model.json,
  // then model.exe, then model.py, main.py and run.py. A folder called model.py is no script, so
  // "d" is missing from the preference row. In the order row B10 precedes B9 because '1' sorts
  // before '9', and é and 模型 follow all ASCII names. A descriptor that cannot be used still marks
  // its folder as a model, with the folder's name and the default command.
  const FolderCase cases[] = {
      {"no models folder", {}, {}},
      {"plain files directly in models are never models",
       {{"models/model.py", "x"}, {"models/model.json", "{}"}, {"models/model.exe", "x"}},
       {}},
      {"models is a file", {{"models", "not a folder"}}, {}},
      {"folder without a model file is skipped",
       {{"models/empty/", ""}, {"models/other/helper.py", ""}, {"models/other/README", ""}},
       {}},
      {"code-point order, no natural number order",
       {{"models/beta/model.py", ""},
        {"models/alpha/model.py", ""},
        {"models/Alpha/model.py", ""},
        {"models/B9/model.py", ""},
        {"models/B10/model.py", ""},
        {"models/模型/model.py", ""},
        {"models/é/model.py", ""},
        {"models/zeta/model.py", ""}},
       {script("Alpha"), script("B10"), script("B9"), script("alpha"), script("beta"), script("zeta"),
        script("é"), script("模型")}},
      {"script preference model.py, main.py, run.py",
       {{"models/a/run.py", ""},
        {"models/a/main.py", ""},
        {"models/a/model.py", ""},
        {"models/b/run.py", ""},
        {"models/b/main.py", ""},
        {"models/c/run.py", ""},
        {"models/d/model.py/", ""}},
       {script("a"), script("b", "main.py"), script("c", "run.py")}},
      {"model.exe beats scripts; command is its full path alone",
       {{"models/bin/model.exe", ""}, {"models/bin/model.py", ""}},
       {{"local:bin", "bin", "external", "bin", {"{models}/bin/model.exe"}, "", "", "", ""}}},
      {"model.json beats model.exe",
       {{"models/m/model.json", R"({"name": "Mine", "command": ["./run.sh", "--fast"]})"},
        {"models/m/model.exe", ""}},
       {{"local:m", "Mine", "external", "m", {"./run.sh", "--fast"}, "", "", "", ""}}},
      {"only type openai is special",
       {{"models/b/model.json", R"({"type": "builtin"})"}, {"models/c/model.json", R"({"type": "OpenAI"})"}},
       {script("b"), script("c")}},
      {"openai descriptor without members",
       {{"models/srv/model.json", R"({"type": "openai"})"}},
       {{"local:srv", "srv", "openai", "srv", {}, "", "", "", ""}}},
      {"openai descriptor: key env and command are not read",
       {{"models/srv/model.json",
         R"({"type": "openai", "name": "Llama", "base_url": "http://127.0.0.1:8080/v1", "api_key": "k",
             "model": "m1", "api_key_env": "KEY", "command": ["x"]})"}},
       {{"local:srv", "Llama", "openai", "srv", {}, "http://127.0.0.1:8080/v1", "k", "", "m1"}}},
      {"name without command gets the default command even without the script",
       {{"models/n/model.json", R"({"name": "Named"})"}},
       {{"local:n", "Named", "external", "n", {"{py}", "model.py"}, "", "", "", ""}}},
      {"descriptor counted as empty",
       {{"models/a/model.json", "{not json"},
        {"models/b/model.json", "\xEF\xBB\xBF{\"name\": \"BOM\", \"command\": [\"x\"]}"},
        {"models/c/model.json", R"(["name", "list"])"},
        {"models/d/model.json", ""},
        {"models/e/model.json", "{\"name\": \"\xFF\xFE\"}"},
        {"models/f/model.json", R"({"name": "Fine"} trailing)"},
        {"models/g/model.json", too_deep},
        {"models/h/model.json", too_big}},
       {script("a"), script("b"), script("c"), script("d"), script("e"), script("f"), script("g"), script("h")}},
      {"wrongly typed members fall back to their defaults",
       {{"models/a/model.json", R"({"name": 7, "command": "python3 model.py"})"},
        {"models/b/model.json", R"({"name": "", "command": ["python3", 2]})"},
        {"models/c/model.json", R"({"command": []})"},
        {"models/d/model.json", R"({"type": "openai", "base_url": 5, "model": null})"}},
       {script("a"), script("b"), script("c"), {"local:d", "d", "openai", "d", {}, "", "", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempBase base;
    for (const auto& [path, content] : c.files) base.add(path, content);
    // The built-in entry is expected even when there is no models folder or "models" is a plain
    // file.
    std::vector<Entry> want{kBuiltin};
    want.insert(want.end(), c.want.begin(), c.want.end());
    expect_entries(modelman::scan(base.dir(), json::array()), want, base);
  }
}

// A string id is kept even when it is empty; otherwise the id is "cloud:" plus the name, so the
// number 12 counts as no id and gives "cloud:Named". An entry without a name is called "cloud" and
// gets "cloud:x". The string element is skipped, which leaves six entries from seven elements, and
// the two with the id "cloud:Named" both stay.
TEST_F(ModelmanTest, CloudModelsFollowFoldersInConfiguredOrder) {
  TempBase base;
  base.add("models/local/model.py");
  const json cloud = json::parse(R"([
    {"name": "Lumbra SN", "id": "cloud:lumbra-sn", "base_url": "https://lumbra.example/v1",
     "api_key": "k1", "model": "sn"},
    {"name": "Named"},
    {},
    {"id": "", "name": "empty id"},
    "not an object",
    {"name": "Named", "api_key_env": "MY_KEY", "id": 12},
    {"name": "", "base_url": "http://127.0.0.1:1/v1"}
  ])");
  // The folder model comes first although the cloud list is passed in separately. The key variable
  // is read here, while the descriptor of a folder model has that member ignored.
  expect_entries(modelman::scan(base.dir(), cloud),
                 {kBuiltin,
                  script("local"),
                  {"cloud:lumbra-sn", "Lumbra SN", "openai", "", {}, "https://lumbra.example/v1", "k1", "", "sn"},
                  {"cloud:Named", "Named", "openai", "", {}, "", "", "", ""},
                  {"cloud:x", "cloud", "openai", "", {}, "", "", "", ""},
                  {"", "empty id", "openai", "", {}, "", "", "", ""},
                  {"cloud:Named", "Named", "openai", "", {}, "", "", "MY_KEY", ""},
                  {"cloud:", "", "openai", "", {}, "http://127.0.0.1:1/v1", "", "", ""}},
                 base);
}

TEST_F(ModelmanTest, CloudListThatIsNotAListAddsNothing) {
  TempBase base;
  // Null, an object and a string: a setting of the wrong shape costs the cloud models only and
  // leaves the rest of the list intact.
  for (const json& cloud : {json(), json::object({{"name", "x"}}), json("x")}) {
    SCOPED_TRACE(cloud.dump());
    expect_entries(modelman::scan(base.dir(), cloud), {kBuiltin}, base);
  }
}

// Only true and false override; anything else leaves the server's own choice.
TEST_F(ModelmanTest, SendReasoningIsReadFromCloudEntriesAndDescriptors) {
  const struct {
    json value;
    std::optional<bool> expected;
  } cases[] = {{true, true}, {false, false}, {"true", std::nullopt}, {1, std::nullopt}, {json(), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    TempBase base;
    json descriptor = {{"type", "openai"}, {"base_url", "http://h/v1"}};
    json cloud = {{"name", "c"}, {"base_url", "http://h/v1"}};
    // One assignment gives both sources the same value. In the null row the member is left out
    // altogether, so that row tests absence and not an explicit null.
    if (!c.value.is_null()) descriptor["send_reasoning"] = cloud["send_reasoning"] = c.value;
    base.add("models/local/model.json", descriptor.dump());
    const auto models = modelman::scan(base.dir(), json::array({cloud}));
    // The built-in entry, the folder and the cloud entry, in that order; the indexes 1 and 2 below
    // depend on it.
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[1].send_reasoning, c.expected);
    EXPECT_EQ(models[2].send_reasoning, c.expected);
  }
}

// Two scans of one base with a folder added in between: the second must read the disk again and
// not repeat the first result.
TEST_F(ModelmanTest, FolderDroppedInIsListedOnTheNextScan) {
  TempBase base;
  base.add("models/");
  expect_entries(modelman::scan(base.dir(), json::array()), {kBuiltin}, base);
  base.add("models/late/main.py");
  expect_entries(modelman::scan(base.dir(), json::array()), {kBuiltin, script("late", "main.py")}, base);
}

// Both trees hold "echo". The id is built from the folder name, so the two would clash, and the
// user's copy is the one that stays. "not-a-model" is empty and is dropped like an empty folder of
// the user's own.
TEST_F(ModelmanTest, SharedModelsFollowTheUsersOwnWhichWinOnTheSameName) {
  TempBase base;
  TempBase shared;
  base.add("models/mine/model.py");
  base.add("models/echo/model.py");
  shared.add("models/echo/model.py");
  shared.add("models/example/run.py");
  shared.add("models/not-a-model/");
  const json cloud = json::array({json::object({{"name", "c"}})});
  // The third argument is the shared models folder itself, whereas the first is the base that
  // contains "models".
  const auto got = modelman::scan(base.dir(), cloud, shared.models());
  // Compared by id and path, since expect_entries resolves folders against a single base and two
  // are in play here.
  std::vector<std::pair<std::string, fs::path>> entries;
  for (const ModelConfig& m : got) entries.emplace_back(m.id, m.path);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, fs::path>>{{"builtin", ""},
                                                                      {"local:echo", base.models() / "echo"},
                                                                      {"local:mine", base.models() / "mine"},
                                                                      {"local:example", shared.models() / "example"},
                                                                      {"cloud:c", ""}}));
  // A shared folder that is missing adds nothing.
  EXPECT_EQ(modelman::scan(base.dir(), json::array(), shared.dir() / "gone").size(), 3u);
}

TEST_F(ModelmanTest, UnreadableFoldersAndDescriptors) {
  // The superuser can read files whatever their permission bits say, so nothing would be
  // unreadable and the expectations below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempBase base;
  base.add("models/a/model.json", R"({"name": "Hidden", "type": "openai"})");
  // A descriptor that cannot be read still counts as present: the folder is listed, but with the
  // defaults instead of the name "Hidden" and the type openai.
  fs::permissions(base.models() / "a" / "model.json", fs::perms::none);
  expect_entries(modelman::scan(base.dir(), json::array()), {kBuiltin, script("a")}, base);

  // Has to follow the first scan, because it shuts off everything below models. The folder entries
  // vanish while the built-in and cloud entries remain.
  fs::permissions(base.models(), fs::perms::none);
  const json cloud = json::array({json::object({{"name", "c"}})});
  expect_entries(modelman::scan(base.dir(), cloud), {kBuiltin, {"cloud:c", "c", "openai", "", {}, "", "", "", ""}},
                 base);
}

TEST(PythonInterpreter, ConfiguredNameIsLookedUpInPath) {
  TempBase base;
  base.add("bin/mypython", "#!/bin/sh\n");
  // A command found through PATH has to be executable to be started, and a freshly written file
  // normally is not.
  fs::permissions(base.dir() / "bin/mypython", fs::perms::owner_all);
  // Copies are taken before the first setenv. Later on old_python serves only as a null test, and
  // the value to restore comes from saved_python.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_python = std::getenv("QUINDLE_PYTHON");
  const std::string saved_python = old_python ? old_python : "";

  ::setenv("PATH", (base.dir() / "bin").c_str(), 1);
  ::setenv("QUINDLE_PYTHON", "mypython", 1);
  // A name without a slash is searched for in PATH and comes back as a full path. PATH holds only
  // the scratch bin folder here, so a Python installed on the machine cannot interfere.
  EXPECT_EQ(modelman::python_interpreter(), (base.dir() / "bin/mypython").string());
  ::setenv("QUINDLE_PYTHON", "/some/where/py", 1);
  EXPECT_EQ(modelman::python_interpreter(), "/some/where/py");
  // Nothing configured and nothing on PATH: the bare name, so starting it reports why.
  ::unsetenv("QUINDLE_PYTHON");
#ifndef QUINDLE_PYTHON_DEFAULT
  // Checked only when the build sets no default of its own, since that macro may change the
  // answer. With neither python3 nor python in the scratch folder the bare name is returned; once
  // bin/python exists, its full path is.
  EXPECT_EQ(modelman::python_interpreter(), "python3");
  base.add("bin/python", "#!/bin/sh\n");
  fs::permissions(base.dir() / "bin/python", fs::perms::owner_all);
  EXPECT_EQ(modelman::python_interpreter(), (base.dir() / "bin/python").string());
#endif

  ::setenv("PATH", old_path.c_str(), 1);
  // No else branch is needed: if the variable was not set before, the unsetenv above has already
  // left it that way.
  if (old_python) ::setenv("QUINDLE_PYTHON", saved_python.c_str(), 1);
}

}  // namespace
