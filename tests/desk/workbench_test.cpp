/*
 * Drives a Workbench window through its Tk interpreter and checks what a user would see: widget
 * texts, colours, which screens are mapped, and what reaches config.json. A test prepares
 * WorkbenchOptions with fake sign-in and system lookups, opens the window, presses buttons or
 * calls the window's parts, then compares widgets, the config in memory and the file on disk.
 * Sign-in finishes in the background, so its effects can be checked only after the event loop has
 * been pumped. Tests that open several windows in a loop reset wb_ at the end of a round, which
 * ends the life of the Workbench reference taken in it.
 */
#include "desk/workbench.h"

#include "core/state/cloud_models.h"
#include "core/state/config.h"

#include "desk/i18n.h"
#include "desk/platform.h"
#include "desk_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
using std::chrono::milliseconds;

// The answer of an accepted sign-in. The email text and the email_bound flag change together, so
// an unbound account has an empty email, and the error code is empty because nothing failed.
LoginOutcome success(bool email_bound) {
  return {true,
          json{{"user", "demo"}, {"token", "tok-1"}, {"email", email_bound ? "d@x" : ""},
               {"email_bound", email_bound}},
          ""};
}

// A sign-in that waits until the test lets it finish, and counts its calls.
struct GatedLogin {
  // Guards open and seen, which the sign-in thread and the test thread both touch. The counter is
  // atomic instead, so a test can read it while a call is still waiting.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  // Must be set before the sign-in starts, since the waiting call reads it as soon as the gate
  // opens.
  LoginOutcome outcome;
  std::vector<std::pair<std::string, std::string>> seen;

  // The returned function keeps a pointer to this gate, so the gate has to outlive every call made
  // through it. Tests therefore declare it before they open the window.
  LoginFn fn() {
    return [this](const std::string& user, const std::string& pass) {
      // Counted before the wait, so a call held at the gate already shows up in calls.
      ++calls;
      std::unique_lock lock(mutex);
      seen.emplace_back(user, pass);
      // The wait releases the mutex, which lets release() get in. Because the condition is the
      // flag and not the signal alone, a gate released before the call arrives lets it straight
      // through.
      cv.wait(lock, [this] { return open; });
      return outcome;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    // The gate stays open from here on: nothing closes it again, so later calls pass without
    // waiting.
    open = true;
    cv.notify_all();
  }
};

class WorkbenchTest : public WindowTest {
 protected:
  // Signs in with a login that answers at once.
  void sign_in(Workbench& wb) {
    // The entries may be empty here, because the fake logins used with this helper ignore the user
    // name and password.
    wb.signin().do_login();
    // The main screen appears once the event loop has handled the answer. A failed ASSERT leaves
    // only this helper, and the calling test runs on.
    ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  }
  WorkbenchOptions succeeding(bool email_bound = false) {
    WorkbenchOptions o = options();
    // The flag is captured by value, so the function stays valid after this helper returns. A test
    // that wants to change the answer between sign-ins has to supply its own login.
    o.login = [email_bound](const std::string&, const std::string&) { return success(email_bound); };
    return o;
  }
};

TEST_F(WorkbenchTest, StartsOnSignInScreenInChineseWithSystemThemeWithoutConfig) {
  for (const std::string system : {"light", "dark"}) {
    SCOPED_TRACE(system);
    WorkbenchOptions o = options();
    // Captures the loop's string by copy, so the window can ask again at any time during the
    // round.
    o.system_theme = [system] { return system; };
    Workbench& wb = open(o);
    EXPECT_EQ(wb.lang(), "zh");
    EXPECT_EQ(wb.theme_mode(), "system");
    EXPECT_EQ(wb.col(), THEMES.at(system));
    EXPECT_TRUE(mapped(w::LOGIN));
    EXPECT_FALSE(mapped(w::MAIN));
    EXPECT_EQ(text_of(w::LOGIN_BTN), "登录");
    EXPECT_EQ(text_of(w::LOGIN_LANG), "EN");
    EXPECT_EQ(text_of(w::LOGIN_TITLE), "Quindle");
    EXPECT_EQ(interp_->call({"wm", "title", "."}).value, "Quindle");

    EXPECT_EQ(interp_->call({"wm", "minsize", "."}).value, "800 600");
    EXPECT_EQ(cget(w::LOGIN_BOX, "-bg"), THEMES.at(system).at("panel"));
    // Checked after the widgets, so neither the language nor the theme found at start may have
    // been saved as if the user had chosen it.
    EXPECT_FALSE(config_file()) << "starting writes nothing";
    wb_.reset();
  }
}

TEST_F(WorkbenchTest, FirstStartSpeaksTheLanguageOfTheSystemsLocaleUntilTheUserChooses) {
  // The real lookup, fed by the environment a desktop session gives the program.
  const struct {
    const char* lc_all;
    const char* lang;
    const char* config;
    const char* expect;
  } cases[] = {
      {"", "zh_CN.UTF-8", nullptr, "zh"},
      {"", "zh_TW.UTF-8", nullptr, "zh"},
      {"", "en_US.UTF-8", nullptr, "en"},
      {"", "de_DE.UTF-8", nullptr, "en"},
      {"", "", nullptr, "en"},
      {"en_GB.UTF-8", "zh_CN.UTF-8", nullptr, "en"},  // LC_ALL overrides LANG
      {"", "en_US.UTF-8", R"({"language": "zh"})", "zh"},  // a choice made stays
      {"", "zh_CN.UTF-8", R"({"cloud_models": []})", "zh"},  // a file that never chose
  };
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returns.
  const std::string saved_lang = std::getenv("LANG") ? std::getenv("LANG") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.lc_all + " " + (c.config ? c.config : "(no file)"));
    ::setenv("LC_ALL", c.lc_all, 1);
    ::setenv("LANG", c.lang, 1);
    ::unsetenv("LC_MESSAGES");
    std::error_code ec;
    // Removes the file of the previous round, which would otherwise decide the language of a row
    // that expects none. The error_code overload does not throw when there is nothing to remove.
    fs::remove(base_ / "config.json", ec);
    if (c.config) write_config(c.config);
    WorkbenchOptions o = options();
    // Puts the real lookup in place for this test, so the variables set above decide the language.
    o.system_language = platform::system_language;
    Workbench& wb = open(o);
    EXPECT_EQ(wb.lang(), c.expect);
    EXPECT_EQ(text_of(w::LOGIN_BTN), i18n::t(c.expect, "login"));
    wb_.reset();
  }
  ::unsetenv("LC_ALL");
  ::setenv("LANG", saved_lang.c_str(), 1);
}

TEST_F(WorkbenchTest, TaskBarsSeeTheProgramsClassAndIcon) {
  open();
  // Runs Tk's pending work so that the window exists on the display before xprop, a separate
  // process, looks for it by title.
  interp_->call({"update"});
  // What a task bar reads off the window that carries the title.
  auto property = [&](const char* name) {
    // If xprop yields no result, the empty string makes the searches below fail with a message
    // instead of reading an empty optional.
    return platform::run_capture({"xprop", "-name", "Quindle", name}, 5000).value_or("");
  };
  EXPECT_NE(property("WM_CLASS").find("\"Quindle\""), std::string::npos) << property("WM_CLASS");
  const std::string icons = property("_NET_WM_ICON");
  for (const char* size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (64 x 64)"}) {
    EXPECT_NE(icons.find(size), std::string::npos) << size;
  }
}

// Values that cannot be used fall back one by one: an unknown language leaves the theme in force,
// and the other way round. A file that cannot be parsed is dropped whole. In the invalid UTF-8 row
// the file says "light", yet the label shows the follow-system mode, which proves that its theme
// was not taken.
TEST_F(WorkbenchTest, ReadsLanguageAndThemeFromConfig) {
  struct Case {
    const char* name;
    std::string config;
    std::string lang;
    std::string palette;
    std::string theme_label;
  } cases[] = {
      {"english light", R"({"language": "en", "theme": "light"})", "en", "light", "Theme: Light"},
      {"unknown language", R"({"language": "fr", "theme": "dark"})", "zh", "dark", "主题: 深色"},
      {"unknown theme shows dark", R"({"theme": "neon"})", "zh", "dark", "主题: 深色"},
      {"theme of wrong type", R"({"theme": 7, "language": 1})", "zh", "light", "主题: 跟随系统"},
      {"invalid utf-8", "{\"language\": \"en\xff\xfe\", \"theme\": \"light\"}", "zh", "light",
       "主题: 跟随系统"},
      {"not an object", "[1, 2]", "zh", "light", "主题: 跟随系统"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    WorkbenchOptions o = options();
    // The system is light so that the fallbacks can be told apart: "neon" must give the dark
    // palette, while a theme of the wrong type follows the system and gives the light one.
    o.system_theme = [] { return std::string("light"); };
    Workbench& wb = open(o);
    EXPECT_EQ(wb.lang(), c.lang);
    EXPECT_EQ(wb.col(), THEMES.at(c.palette));
    EXPECT_EQ(wb.theme_label(), c.theme_label);
    wb_.reset();
  }
}

TEST_F(WorkbenchTest, ThemeButtonCyclesAndSavesEachStep) {
  // The "extra" key means nothing to the window. It is here to show that saving the theme keeps
  // entries the window does not know.
  write_config(R"({"language": "en", "theme": "dark", "extra": {"kept": true}})");
  WorkbenchOptions o = succeeding();
  o.system_theme = [] { return std::string("light"); };
  Workbench& wb = open(o);
  sign_in(wb);
  // Starting from dark, the cycle runs light, system, dark. The system is light here, so the
  // second step changes the mode and label but not the colours.
  struct Step {
    std::string mode;
    std::string palette;
    std::string label;
  } steps[] = {{"light", "light", "Theme: Light"},
               {"system", "light", "Theme: System"},
               {"dark", "dark", "Theme: Dark"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mode);
    invoke(w::TOP_THEME);
    EXPECT_EQ(wb.theme_mode(), step.mode);
    EXPECT_EQ(text_of(w::TOP_THEME), step.label);
    // Read from disk again in each step, so a step that changed only the window's memory would
    // fail.
    auto cfg = config_file();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["theme"], step.mode);
    EXPECT_EQ((*cfg)["extra"]["kept"], true);
    const Palette& p = THEMES.at(step.palette);
    EXPECT_EQ(wb.col(), p);
    // Widgets of both screens, the easily forgotten ones included.
    const std::tuple<std::string, std::string, std::string> samples[] = {
        {".", "-bg", "bg"},
        {w::LOGIN, "-bg", "bg"},
        {w::LOGIN_BOX, "-highlightbackground", "line"},
        {w::LINKS, "-bg", "panel"},
        {w::LINK_WEBSITE, "-fg", "accent"},
        {w::USER_ENTRY, "-insertbackground", "text"},
        {w::LOGIN_ERR, "-fg", "error"},
        {w::TOP, "-bg", "panel"},
        {w::BANNER_TEXT, "-fg", "warn"},
        {w::LEFT_EMPTY, "-bg", "panel"},
        {w::LEFT_SEP, "-bg", "line"},
        {w::TASK_LIST, "-selectbackground", "accent"},
        {w::TRACE_CLEAR, "-bg", "input"},
        {w::TRACE_TEXT, "-bg", "bg"},
        {w::CHAT, "-fg", "text"},
        {w::MODEL_MENU, "-bg", "input"},
        {w::AGENT_CHECK, "-selectcolor", "input"},
        {w::INPUT, "-bg", "input"},
        {w::SEND, "-bg", "accent"},
        {w::STOP, "-bg", "error"},
    };
    for (const auto& [path, option, role] : samples) {
      EXPECT_EQ(cget(path, option), p.at(role)) << path << " " << option;
    }
    // Text tags carry colours of their own, apart from the widget's options, so a theme change has
    // to recolour them separately.
    EXPECT_EQ(interp_->call({w::CHAT, "tag", "cget", "user", "-foreground"}).value, p.at("user"));
    EXPECT_EQ(interp_->call({w::TRACE_TEXT, "tag", "cget", "tc", "-foreground"}).value, p.at("tool"));
  }
}

// The console saving into the folder while the window is open: the window's next save
// (a theme step) keeps the console's cloud model, and the window then lists it too.
TEST_F(WorkbenchTest, AConsolesSaveSurvivesTheWindowsNextSave) {
  write_config(R"({"language": "en", "theme": "dark"})");
  Workbench& wb = open();
  json console = quindle::config::load_cfg(base_.string(), quindle::config::Program::cli);
  // A copy of the settings as loaded, taken before the model is added. save_cfg receives both
  // states.
  const json before = console;
  quindle::cloud_models::add(console, {"Console", "http://127.0.0.1:9/v1", "", "m"});
  quindle::config::save_cfg(base_.string(), console, before);

  // The window read its settings before the console saved, so its memory lacks the new model.
  // Writing that old copy out whole would lose the model, and the checks below would fail.
  wb.toggle_theme();
  const auto cfg = config_file();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["theme"], "light");
  ASSERT_EQ((*cfg)["cloud_models"].size(), 1u);
  EXPECT_EQ((*cfg)["cloud_models"][0]["name"], "Console");
  EXPECT_EQ(wb.cfg()["cloud_models"], (*cfg)["cloud_models"]);
}

// An unknown theme counts as dark in the cycle too. The step after dark is light, so "neon"
// becomes "light" in both the window and the file.
TEST_F(WorkbenchTest, UnknownThemeCyclesOnAsDark) {
  write_config(R"({"theme": "neon"})");
  Workbench& wb = open();
  wb.toggle_theme();
  EXPECT_EQ(wb.theme_mode(), "light");
  EXPECT_EQ((*config_file())["theme"], "light");
}

TEST_F(WorkbenchTest, PrimaryButtonsFollowThePointerInThePaletteInForce) {
  Workbench& wb = open();
  interp_->call({"update"});
  // The first round runs in the dark palette and the second in the light one. A hover colour fixed
  // when the button was built would pass the first round and fail the second.
  for (int round = 0; round < 2; ++round) {
    // A copy, so the expected colours cannot change while the round uses them.
    const Palette p = wb.col();
    interp_->call({"event", "generate", w::LOGIN_BTN, "<Enter>"});
    EXPECT_EQ(cget(w::LOGIN_BTN, "-bg"), p.at("accent2"));
    interp_->call({"event", "generate", w::LOGIN_BTN, "<Leave>"});
    EXPECT_EQ(cget(w::LOGIN_BTN, "-bg"), p.at("accent"));
    wb.toggle_theme();  // system (dark here) -> dark -> light
    wb.toggle_theme();
  }
}

TEST_F(WorkbenchTest, SelectionAndDialogButtonsUseThePalette) {
  Workbench& wb = open(succeeding(true));
  sign_in(wb);
  for (int round = 0; round < 2; ++round) {
    const Palette p = wb.col();
    for (const std::string& view : {w::CHAT, w::TRACE_TEXT}) {
      EXPECT_EQ(cget(view, "-selectbackground"), p.at("accent"));
      EXPECT_EQ(cget(view, "-selectforeground"), "#ffffff");
    }
    // Creates a task first so that there is a current row for the rename dialog to work on.
    wb.tasks().new_task();
    wb.tasks().rename_task(wb.tasks().current_row());
    // Read after rename_task, because the buttons' paths hang below the dialog that call has just
    // opened.
    const std::string ok = wb.last_dialog() + ".row.ok";
    const std::string cancel = wb.last_dialog() + ".row.cancel";
    interp_->call({"update"});
    interp_->call({"event", "generate", ok, "<Enter>"});
    EXPECT_EQ(cget(ok, "-bg"), p.at("accent2"));
    interp_->call({"event", "generate", ok, "<Leave>"});
    EXPECT_EQ(cget(ok, "-bg"), p.at("accent"));
    EXPECT_EQ(cget(ok, "-activebackground"), p.at("accent2"));
    EXPECT_EQ(cget(cancel, "-activebackground"), p.at("input"));
    // The focus ring shows only on the focused button.
    EXPECT_EQ(cget(cancel, "-highlightbackground"), p.at("panel"));
    EXPECT_EQ(cget(cancel, "-highlightcolor"), p.at("accent"));
    invoke(cancel);
    wb.toggle_theme();  // system (dark here) -> dark -> light
    wb.toggle_theme();
  }
}

TEST_F(WorkbenchTest, ALongModelNameIsShortenedSoTheBottomRowFits) {
  // 50 characters of words and spaces followed by 60 times "z" make 110, and the last 60 offer no
  // space to break at.
  const std::string name = "A model with a very long name that goes on and on " + std::string(60, 'z');
  write_config(json{{"cloud_models", json::array({{{"id", "cloud:long"}, {"name", name},
                                                   {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", ""},
                                                   {"model", "m"}}})}}
                   .dump());
  Workbench& wb = open(succeeding(true));
  sign_in(wb);
  interp_->call({"wm", "geometry", ".", "1200x600"});
  // Sets the menu's variable directly, as choosing the entry would. The button's text must then
  // become the shortened name while the variable holds the full one.
  interp_->call({"set", w::MODEL_VAR, name});
  interp_->call({"update"});
  EXPECT_EQ(text_of(w::MODEL_MENU), wb.tasks().elide(name));
  EXPECT_LT(text_of(w::MODEL_MENU).size(), name.size());
  // Uses screen coordinates, so widgets with different parents can be compared. A widget at 300
  // that is 120 wide ends at 420.
  auto right_edge = [&](const std::string& path) {
    return std::stoi(interp_->call({"winfo", "rootx", path}).value) +
           std::stoi(interp_->call({"winfo", "width", path}).value);
  };
  EXPECT_LE(right_edge(w::AGENT_CHECK), right_edge(w::BOTTOM));
  // Needed beside the edge check, because Tk's packer unmaps a widget when no room is left for it,
  // and its stored position then says nothing.
  EXPECT_TRUE(mapped(w::AGENT_CHECK));
  // A name that fits comes back unchanged, without any mark of shortening.
  EXPECT_EQ(wb.tasks().elide("Built-in"), "Built-in");
}

TEST_F(WorkbenchTest, LanguageSwitchOnSignInScreenCarriesToMainScreen) {
  Workbench& wb = open(succeeding());
  // Free text with no translation key behind it. The switch must leave it as it stands, which the
  // last row of the table checks.
  wb.signin().set_error("旧消息");
  invoke(w::LOGIN_LANG);
  EXPECT_EQ(wb.lang(), "en");
  EXPECT_EQ((*config_file())["language"], "en");
  const std::pair<std::string, std::string> texts[] = {
      {w::LOGIN_SUB, "Sign in to continue"}, {w::LOGIN_HINT, "Use your harnel account to sign in"},
      {w::USER_LABEL, "Username"},           {w::PASS_LABEL, "Password"},
      {w::LOGIN_BTN, "Sign in"},             {w::LOGIN_LANG, "中文"},
      {w::LINK_REGISTER, "Sign up"},         {w::LINK_WEBSITE, "Website"},
      {w::LINK_SECURITY, "Security Center"}, {w::LOGIN_TITLE, "Quindle"},
      {w::LOGIN_ERR, "旧消息"},
  };
  for (const auto& [path, text] : texts) EXPECT_EQ(text_of(path), text) << path;

  sign_in(wb);
  EXPECT_EQ(text_of(w::SEND), "Send");
  EXPECT_EQ(text_of(w::TOP_LANG), "中文");
  // The welcome is written when the main screen opens, so after the switch both the speaker's
  // label and the message are English.
  EXPECT_EQ(widget_text(w::CHAT), "System: " + i18n::t("en", "welcome") + "\n\n");
}

TEST_F(WorkbenchTest, LanguageSwitchOnMainScreenRelabelsEverythingButWhatMessagesSay) {
  Workbench& wb = open(succeeding());
  sign_in(wb);
  // The speaker's label and the message behave differently on a switch. "系统" turns into "System",
  // but the welcome stays Chinese, because it is text already said.
  const std::string welcome_zh = "系统: " + i18n::t("zh", "welcome") + "\n\n";
  ASSERT_EQ(widget_text(w::CHAT), welcome_zh);
  invoke(w::TOP_LANG);
  EXPECT_EQ((*config_file())["language"], "en");
  const std::pair<std::string, std::string> texts[] = {
      {w::TOP_TITLE, "Quindle"},          {w::TOP_LANG, "中文"},
      {w::TOP_HELP, "Help"},              {w::TOP_LOGOUT, "Sign out"},
      {w::TOP_SECURITY, "Security Center"}, {w::TOP_THEME, "Theme: System"},
      {w::TRACE_TITLE, "Live Trace"},     {w::TRACE_CLEAR, "Clear"},
      {w::TOP_TRACE, "Hide Trace"},       {w::NEW_TASK, "New Task"},
      {w::TASKS_HEAD, "Tasks"},           {w::MODELS_HEAD, "Models"},
      {w::REFRESH, "Refresh Models"},     {w::ADD_CLOUD, "Add Cloud Model"},
      {w::AGENT_CHECK, "Agent Mode (can run commands / write files)"},
      {w::SEND, "Send"},                  {w::STOP, "Stop"},
      {w::BANNER_TEXT, "Your account has no email bound. Bind it for better security."},
      {w::BANNER_BIND, "Bind now"},
  };
  for (const auto& [path, text] : texts) EXPECT_EQ(text_of(path), text) << path;
  EXPECT_EQ(widget_text(w::CHAT), "System: " + i18n::t("zh", "welcome") + "\n\n");
  invoke(w::TOP_LANG);
  EXPECT_EQ(text_of(w::SEND), "发送");
  EXPECT_EQ((*config_file())["language"], "zh");
}

TEST_F(WorkbenchTest, SignInResultShowsTextOfItsCodeInLanguageOfTheMoment) {
  // The code is what the login returns, the key names the text to show. The unknown code "strange"
  // gets the same text as "bad".
  struct Case {
    std::string code;
    std::string key;
  } cases[] = {{"empty", "login_err_empty"},   {"bad", "login_err_bad"},
               {"frozen", "login_err_frozen"}, {"banned", "login_err_banned"},
               {"net", "login_err_net"},       {"strange", "login_err_bad"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh closed gate for each code keeps the sign-in pending while the button is checked and
    // the language switched. The window is reset before the gate goes out of scope.
    GatedLogin gate;
    gate.outcome = {false, nullptr, c.code};
    WorkbenchOptions o = options();
    o.login = gate.fn();
    Workbench& wb = open(o);
    interp_->call({"update"});
    interp_->call({w::PASS_ENTRY, "insert", 0, "secret"});
    wb.signin().do_login();
    EXPECT_EQ(cget(w::LOGIN_BTN, "-state"), "disabled");
    // Switching while the sign-in runs: the message comes in the new language.
    invoke(w::LOGIN_LANG);
    gate.release();
    ASSERT_TRUE(pump_until([&] { return !wb.signin().in_flight(); }));
    EXPECT_EQ(text_of(w::LOGIN_ERR), i18n::t("en", c.key));
    EXPECT_EQ(cget(w::LOGIN_BTN, "-state"), "normal");
    // A refused sign-in empties the password and puts the cursor there, ready for another try.
    EXPECT_EQ(interp_->call({w::PASS_ENTRY, "get"}).value, "");
    // With -lastfor Tk names the widget that would get the focus, so the check works even when the
    // window manager has not made the window active.
    EXPECT_EQ(interp_->call({"focus", "-lastfor", "."}).value, w::PASS_ENTRY);
    EXPECT_TRUE(mapped(w::LOGIN));
    // A message already shown keeps its language.
    invoke(w::LOGIN_LANG);
    EXPECT_EQ(text_of(w::LOGIN_ERR), i18n::t("en", c.key));
    wb_.reset();
  }
}

TEST_F(WorkbenchTest, ReturnTwiceStartsOneSignIn) {
  GatedLogin gate;
  gate.outcome = success(true);
  WorkbenchOptions o = options();
  o.login = gate.fn();
  Workbench& wb = open(o);
  interp_->call({w::USER_ENTRY, "insert", 0, "  demo "});
  interp_->call({w::PASS_ENTRY, "insert", 0, " pw "});
  // Tk sends key events to the widget that holds the focus, so without forcing it the generated
  // Return might not arrive.
  interp_->call({"focus", "-force", w::PASS_ENTRY});
  interp_->call({"update"});
  interp_->call({"event", "generate", w::PASS_ENTRY, "<Return>"});
  interp_->call({"event", "generate", w::USER_ENTRY, "<Return>"});
  // Leaves a second sign-in time to start if the second Return caused one. The first is still held
  // at the gate, so in_flight remains true.
  pump_for(milliseconds(200));
  EXPECT_EQ(gate.calls.load(), 1);
  EXPECT_TRUE(wb.signin().in_flight());
  invoke(w::LOGIN_BTN);  // disabled: does nothing
  gate.release();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  EXPECT_EQ(gate.calls.load(), 1);
  // The texts go over exactly as they stand in the entries.
  ASSERT_EQ(gate.seen.size(), 1u);
  EXPECT_EQ(gate.seen[0], std::make_pair(std::string("  demo "), std::string(" pw ")));
  EXPECT_EQ(cget(w::LOGIN_BTN, "-state"), "normal");
  EXPECT_EQ(text_of(w::LOGIN_ERR), "");
}

TEST_F(WorkbenchTest, SuccessSavesSessionAndShowsMainScreen) {
  Workbench& wb = open(succeeding(true));
  sign_in(wb);
  auto cfg = config_file();
  ASSERT_TRUE(cfg);
  const json& session = (*cfg)["session"];
  EXPECT_EQ(session["user"], "demo");
  EXPECT_TRUE(session.contains("token"));
  EXPECT_NE(session["token"], "tok-1") << "the token never lands in the file";
  EXPECT_EQ(session["email"], "d@x");
  EXPECT_EQ(session["email_bound"], true);
  // The running window keeps the token as it was received; only the form written to the file
  // differs.
  EXPECT_EQ(wb.cfg()["session"]["token"], "tok-1");
  EXPECT_FALSE(mapped(w::LOGIN));
}

TEST_F(WorkbenchTest, EmailBannerFollowsTheSession) {
  // Captured by reference below, so changing it later decides what the next sign-in in the same
  // window answers.
  bool bound = false;
  WorkbenchOptions o = options();
  o.login = [&bound](const std::string&, const std::string&) { return success(bound); };
  Workbench& wb = open(o);
  sign_in(wb);
  EXPECT_TRUE(mapped(w::BANNER));
  // Directly under the top bar.
  EXPECT_EQ(interp_->call_list({"pack", "slaves", w::MAIN}),
            (std::vector<std::string>{w::TOP, w::BANNER, w::BODY}));
  invoke(w::BANNER_BIND);
  EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_TRUE(mapped(w::BANNER)) << "binding leaves the banner in place";
  // Closing hides the banner for the current session only. Signing out and in again brings it back
  // while the email is still unbound.
  invoke(w::BANNER_CLOSE);
  EXPECT_FALSE(mapped(w::BANNER));

  invoke(w::TOP_LOGOUT);
  sign_in(wb);
  EXPECT_TRUE(mapped(w::BANNER)) << "back after the next sign-in";

  invoke(w::TOP_LOGOUT);
  bound = true;
  sign_in(wb);
  EXPECT_FALSE(mapped(w::BANNER));
}

TEST_F(WorkbenchTest, TraceToggleMatchesPaneAndKeepsColumnOrder) {
  Workbench& wb = open(succeeding());
  sign_in(wb);
  EXPECT_TRUE(mapped(w::TRACE));
  EXPECT_EQ(text_of(w::TOP_TRACE), "隐藏过程");
  invoke(w::TOP_TRACE);
  EXPECT_FALSE(mapped(w::TRACE));
  EXPECT_EQ(text_of(w::TOP_TRACE), "显示过程");
  invoke(w::TOP_LANG);
  EXPECT_EQ(text_of(w::TOP_TRACE), "Show Trace");
  invoke(w::TOP_TRACE);
  EXPECT_TRUE(wb.trace().shown());
  EXPECT_EQ(text_of(w::TOP_TRACE), "Hide Trace");
  // Tk packs a widget last unless told otherwise, so bringing the trace back without naming its
  // place would put it to the right of the chat.
  EXPECT_EQ(interp_->call_list({"pack", "slaves", w::BODY}),
            (std::vector<std::string>{w::LEFT, w::TRACE, w::RIGHT}));
}

TEST_F(WorkbenchTest, ANarrowWindowFoldsTheTraceAwayAndAWideOneBringsItBack) {
  Workbench& wb = open(succeeding());
  sign_in(wb);
  auto resize = [&](const char* geometry) {
    interp_->call({"wm", "geometry", ".", geometry});
    // Lets Tk handle the new size before the checks, since folding happens in answer to the
    // resize.
    interp_->call({"update"});
  };
  resize("800x600");
  EXPECT_FALSE(mapped(w::TRACE));
  EXPECT_EQ(text_of(w::TOP_TRACE), "显示过程");
  // Confirms that the window took the requested width, so the fold was tested at 800.
  EXPECT_EQ(interp_->call({"winfo", "width", "."}).value, "800");
  resize("1280x760");
  EXPECT_TRUE(mapped(w::TRACE));
  EXPECT_EQ(interp_->call_list({"pack", "slaves", w::BODY}), (std::vector<std::string>{w::LEFT, w::TRACE, w::RIGHT}));
  // What the user chose holds: hidden stays hidden, shown in a narrow window stays shown.
  invoke(w::TOP_TRACE);
  resize("800x600");
  resize("1280x760");
  EXPECT_FALSE(wb.trace().shown());
  resize("800x600");
  // Shown by hand at 800, where the window alone would fold it. The next resize to 900 must
  // respect that.
  invoke(w::TOP_TRACE);
  resize("900x600");
  EXPECT_TRUE(wb.trace().shown());
}

TEST_F(WorkbenchTest, SignOutForgetsSessionAndReturnsToSignIn) {
  Workbench& wb = open(succeeding(true));
  interp_->call({w::USER_ENTRY, "insert", 0, "demo"});
  interp_->call({w::PASS_ENTRY, "insert", 0, "secret"});
  sign_in(wb);
  // Gives the model variable a value, so that finding it empty after signing out proves it was
  // cleared.
  interp_->call({"set", w::MODEL_VAR, "Built-in"});
  invoke(w::TOP_LOGOUT);
  auto cfg = config_file();
  ASSERT_TRUE(cfg);
  // Holds for a session set to null and for one left out, because reading a missing key of a
  // mutable json object yields null.
  EXPECT_TRUE((*cfg)["session"].is_null());
  EXPECT_TRUE(wb.cfg()["session"].is_null());
  EXPECT_EQ(widget_text(w::CHAT), "");
  EXPECT_EQ(interp_->call({"set", w::MODEL_VAR}).value, "");
  EXPECT_TRUE(mapped(w::LOGIN));
  EXPECT_FALSE(mapped(w::MAIN));
  // Return must not sign straight back in: the password is gone, the name stays.
  EXPECT_EQ(interp_->call({w::PASS_ENTRY, "get"}).value, "");
  EXPECT_EQ(interp_->call({w::USER_ENTRY, "get"}).value, "demo");
  // The sign-in screen shows its texts in the language now in force.
  invoke(w::LOGIN_LANG);
  sign_in(wb);
  invoke(w::TOP_LOGOUT);
  EXPECT_EQ(text_of(w::LOGIN_BTN), "Sign in");
}

TEST_F(WorkbenchTest, LinkButtonsOpenTheirPages) {
  open();
  invoke(w::LINK_REGISTER);
  invoke(w::LINK_WEBSITE);
  invoke(w::LINK_SECURITY);
  EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.1:9/register?from=workbench",
                                               "http://127.0.0.1:9/site", "http://127.0.0.1:9"}));
  EXPECT_EQ(cget(w::LINK_REGISTER, "-cursor"), "hand2");
}

TEST_F(WorkbenchTest, HelpOpensANewDialogEachTimeInLanguageOfTheMoment) {
  Workbench& wb = open(succeeding());
  sign_in(wb);
  invoke(w::TOP_HELP);
  invoke(w::TOP_LANG);
  invoke(w::TOP_HELP);
  // Each press adds a window instead of reusing the open one. The first dialog therefore keeps its
  // Chinese text while the second is English.
  ASSERT_EQ(wb.help_windows().size(), 2u);
  const std::string first = wb.help_windows()[0];
  const std::string second = wb.help_windows()[1];
  EXPECT_EQ(interp_->call({"wm", "title", first}).value, "使用说明");
  EXPECT_EQ(interp_->call({"wm", "title", second}).value, "Help");
  // The version heads the text, so a user can tell which release they run; then this
  // system's shell and model folders, the keys, the Tools dialog and export.
  for (const auto& [help, lang] : {std::pair{first, "zh"}, std::pair{second, "en"}}) {
    EXPECT_EQ(widget_text(help + ".box.text"), "Quindle " QUINDLE_VERSION "\n\n" +
                                                   i18n::t(lang, platform::help_text_key()) + "\n\n" +
                                                   i18n::t(lang, "help_keys") + "\n\n" + i18n::t(lang, "help_more"));
  }
  const std::string page = widget_text(second + ".box.text");
  for (const char* told : {"/bin/sh", "Ctrl+Tab", "Ctrl+PgDn", "Ctrl+L", "F6", "Ctrl+N", "F2", "Tools", "mcp.json",
                           "Export", ".html"}) {
    EXPECT_NE(page.find(told), std::string::npos) << told;
  }
  for (const char* windows_only : {"CMD", "model.exe"}) EXPECT_EQ(page.find(windows_only), std::string::npos);
  // Being transient for the main window ties the dialog to it, so window managers keep it above
  // its parent.
  EXPECT_EQ(interp_->call({"wm", "transient", second}).value, ".");
  EXPECT_EQ(cget(second, "-bg"), wb.col().at("panel"));
}

TEST_F(WorkbenchTest, DialogsOpenCentredOverTheMainWindowAndWholeOnTheScreen) {
  Workbench& wb = open(succeeding());
  sign_in(wb);
  auto number = [this](const std::string& what, const std::string& path) {
    return std::stoi(interp_->call({"winfo", what, path}).value);
  };
  const int screen_w = number("screenwidth", ".");
  const int screen_h = number("screenheight", ".");
  for (const bool at_corner : {false, true}) {
    SCOPED_TRACE(at_corner ? "main window past the screen's corner" : "main window on the screen");
    // In the corner case the 700x500 window starts 200 left of and 150 above the screen's lower
    // right corner. Its centre lies 150 past the right edge and 100 below the bottom, so a centred
    // dialog could not be whole on the screen. It has to be pushed back until it touches both
    // edges.
    const std::string where = at_corner ? "+" + std::to_string(screen_w - 200) + "+" + std::to_string(screen_h - 150)
                                        : "+40+30";
    interp_->call({"wm", "geometry", ".", "700x500" + where});
    interp_->call({"update"});
    invoke(w::TOP_HELP);
    const std::string help = wb.help_windows().back();
    // Position and size mean something only once the dialog is on the screen.
    ASSERT_TRUE(pump_until([&] { return mapped(help); }));
    interp_->call({"update"});
    const int x = number("rootx", help), y = number("rooty", help);
    const int w = number("width", help), h = number("height", help);
    if (at_corner) {
      EXPECT_EQ(x + w, screen_w);
      EXPECT_EQ(y + h, screen_h);
    } else {
      // Halving whole pixels rounds down on both sides, so the centres may differ slightly.
      EXPECT_NEAR(x + w / 2, number("rootx", ".") + number("width", ".") / 2, 2);
      EXPECT_NEAR(y + h / 2, number("rooty", ".") + number("height", ".") / 2, 2);
    }
  }
}

TEST_F(WorkbenchTest, TclMetacharactersAndLongLinesShowAsText) {
  // Brackets, a dollar sign, a backslash, a quote and unbalanced braces all mean something to Tcl.
  // If the text were pasted into a script instead of passed as one argument, it would be changed,
  // raise an error or be run.
  const std::string nasty = "[exec rm -rf ~] { $HOME \\ \" } [set x";
  const std::string long_line(50000, 'x');
  GatedLogin gate;
  gate.outcome = {false, nullptr, "bad"};
  // Opened in advance, so the sign-in answers at once and the gate serves only to record what it
  // was given.
  gate.release();
  WorkbenchOptions o = succeeding();
  o.login = gate.fn();
  Workbench& wb = open(o);
  interp_->call({w::USER_ENTRY, "insert", 0, nasty});
  interp_->call({w::PASS_ENTRY, "insert", 0, "{"});
  wb.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return !wb.signin().in_flight(); }));
  ASSERT_EQ(gate.seen.size(), 1u);
  EXPECT_EQ(gate.seen[0].first, nasty);
  EXPECT_EQ(gate.seen[0].second, "{");

  wb.signin().set_error(nasty);
  EXPECT_EQ(text_of(w::LOGIN_ERR), nasty);
  interp_->call({w::USER_ENTRY, "insert", "end", long_line});
  EXPECT_EQ(interp_->call({w::USER_ENTRY, "get"}).value, nasty + long_line);

  // On the visible chat view, laid out at its real width.
  wb.show_main(json::object());
  // Removes whatever the chat holds, so the text compared below begins with the first appended
  // message.
  wb.chat().clear();
  interp_->call({"update"});
  wb.chat().append("user", nasty, "2024-01-02 03:04:05");
  wb.chat().append("assistant", long_line);
  const std::string shown = widget_text(w::CHAT);
  // The time is shown without its seconds: 03:04:05 becomes 03:04. The second message was added
  // without a time, so its label has no brackets.
  const std::string head = "你: [2024-01-02 03:04] " + nasty + "\n\n助手: ";
  ASSERT_EQ(shown.substr(0, head.size()), head);
  // The long line is shown folded into lines Tk lays out fast, with nothing lost.
  std::string rest = shown.substr(head.size());
  // Drops the line breaks added by folding as well as the blank line after the message. The
  // original has none of its own, so a missing or extra "x" would still show.
  std::erase(rest, '\n');
  EXPECT_EQ(rest, long_line);
  interp_->call({"update"});
  EXPECT_FALSE(interp_->exists(".x")) << "nothing was evaluated";
}

}  // namespace
