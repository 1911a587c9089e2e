// Saves pictures of both screens in both palettes and both languages under
// <build>/screenshots, for a person to look at; fails only if Tk reports errors,
// or, on screens of higher density, if a text does not fit its widget.
#include "desk/platform.h"
#include "desk/workbench.h"
#include "desk_support.h"
#include "private_display.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;

// Pictures go to <build>/screenshots/<name>.png.
class Camera : public WindowTest {
 protected:
  // Pending redraws and timers must run before the picture is taken, hence an update on each side
  // of a 150 ms pump. A failed import is reported without stopping the test, so the later pictures
  // are still made.
  void shoot(const std::string& name, const std::string& window = ".") {
    interp_->call({"update"});
    pump_for(std::chrono::milliseconds(150));
    interp_->call({"update"});
    const fs::path dir = fs::path(QUINDLE_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    // Tk gives the outermost frame here if a window manager has put one around the window, and the
    // window's own id if not. The picture therefore includes the title bar where there is one.
    const std::string frame = interp_->call({"wm", "frame", window}).value;
    auto done = platform::run_capture({"import", "-window", frame, (dir / (name + ".png")).string()}, 20000);
    EXPECT_TRUE(done) << "import failed for " << name;
  }
};

class ScreenshotTest : public Camera {};

TEST_F(ScreenshotTest, BothScreensInBothThemesAndLanguages) {
  // Asking for the version is a cheap probe: run_capture returns nothing if the program can't run,
  // and the test is skipped before a window opens.
  if (!platform::run_capture({"import", "-version"}, 5000)) GTEST_SKIP() << "ImageMagick import missing";
  write_config(R"({"language": "zh", "theme": "dark"})");
  WorkbenchOptions o = options();
  // Accepts any name and password without a network, so the main screen can be reached at once.
  // The unbound email is part of the state being pictured.
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", ""}, {"email_bound", false}}, ""};
  };
  Workbench& wb = open(o);
  interp_->call({"wm", "geometry", ".", "1280x760+0+0"});
  // This login function can't fail, so the error line is filled in by hand to appear in the
  // picture.
  wb.signin().set_error(wb.t("login_err_frozen"));
  shoot("login-zh-dark");
  wb.toggle_lang_login();
  wb.toggle_theme();  // dark -> light
  // Looked up after the language switch, because t() gives plain text in the language of the
  // moment.
  wb.signin().set_error(wb.t("login_err_net"));
  shoot("login-en-light");

  wb.signin().do_login();
  // The main screen appears only once the event loop has handled the result of the sign-in, so
  // nothing may be added to the chat before this wait ends.
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  // Brackets and braces have a meaning in Tcl; the picture shows whether they arrive as literal
  // text.
  wb.chat().append("user", "[exec rm -rf ~] { literal text }", "2024-05-06 07:08:09");
  wb.chat().append("assistant", "Run this:\n```sh\nls -la ~/projects\necho done\n```\nThen check the output.",
                "2024-05-06 07:08:12");
  wb.trace().new_turn("list my files");
  // Thinking and output are each enclosed by a start and an end event, and a tool result follows
  // its call. The order here mirrors one whole turn.
  wb.trace().write({quindle::EventKind::think_start});
  wb.trace().write({quindle::EventKind::think, "The user wants a listing."});
  wb.trace().write({quindle::EventKind::think_end});
  wb.trace().write({quindle::EventKind::tool_call, "", "list_dir", json{{"path", "."}}});
  wb.trace().write({quindle::EventKind::tool_result, "a.txt\nb.txt", "list_dir"});
  wb.trace().write({quindle::EventKind::out_start});
  wb.trace().write({quindle::EventKind::out, "Here are your files."});
  wb.trace().write({quindle::EventKind::out_end});
  shoot("main-en-light");
  wb.toggle_lang_main();
  shoot("main-zh-light");
  wb.toggle_theme();  // light -> system (dark here)
  wb.toggle_theme();  // -> dark
  shoot("main-zh-dark");
  wb.toggle_lang_main();
  wb.toggle_trace();
  shoot("main-en-dark-trace-hidden");
}

TEST_F(ScreenshotTest, SelectionHoverNarrowWindowAndTraceMarkers) {
  if (!platform::run_capture({"import", "-version"}, 5000)) GTEST_SKIP() << "ImageMagick import missing";
  const std::string long_name = "A cloud model whose name is far too long for the row below the chat";
  // Built as json and then dumped, so that long_name is quoted properly.
  write_config(json{{"language", "en"},
                    {"theme", "dark"},
                    {"cloud_models", json::array({{{"id", "cloud:long"}, {"name", long_name},
                                                   {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", ""},
                                                   {"model", "m"}}})}}
                   .dump());
  WorkbenchOptions o = options();
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
  };
  Workbench& wb = open(o);
  interp_->call({"wm", "geometry", ".", "1200x600+0+0"});
  wb.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  // Sets the Tcl variable directly, which selects the long name without working a menu.
  interp_->call({"set", w::MODEL_VAR, long_name});
  wb.chat().append("user", "Select this line to see the selection colours.", "2024-05-06 07:08:09");
  wb.trace().new_turn("list my files");
  // The whole turn goes in as one batch here, while the test above writes its events one at a
  // time.
  wb.trace().write({{quindle::EventKind::think_start},
                    {quindle::EventKind::think, "The user wants a listing."},
                    {quindle::EventKind::think_end},
                    {quindle::EventKind::tool_call, "", "list_dir", json{{"path", "."}}},
                    {quindle::EventKind::tool_result, "a.txt", "list_dir"},
                    {quindle::EventKind::out_start},
                    {quindle::EventKind::out, "Here are your files."},
                    {quindle::EventKind::out_end}});
  // "sel" is the tag Tk's text widget uses for its selection, so adding it selects text without a
  // mouse: the first line in the chat, everything in the trace.
  interp_->call({w::CHAT, "tag", "add", "sel", "1.0", "1.end"});
  interp_->call({w::TRACE_TEXT, "tag", "add", "sel", "1.0", "end"});
  shoot("main-en-dark-narrow-selection-markers");
  // The narrowest window: the trace folds away, the rest fits.
  interp_->call({"wm", "geometry", ".", "800x600"});
  wb.chat().append("assistant", "A reply under the question, set apart from it, with a line long enough to wrap "
                                "inside the view so the measure shows.",
                   "2024-05-06 07:08:12");
  // Taken before the checks below because shoot also runs the event loop, so the new size has been
  // laid out by the time mapped and cut_widgets look at it.
  shoot("main-en-dark-800");
  EXPECT_FALSE(mapped(w::TRACE));
  EXPECT_EQ(cut_widgets(), std::vector<std::string>{});

  // A task is created first so that there is a current row to rename.
  wb.tasks().new_task();
  wb.tasks().rename_task(wb.tasks().current_row());
  const std::string dialog = wb.last_dialog();
  interp_->call({"update"});
  // A generated Enter event brings up the hover colours without moving the real pointer. The
  // update before it lets the dialog's widgets be laid out first.
  interp_->call({"event", "generate", dialog + ".row.ok", "<Enter>"});
  shoot("dialog-en-dark-hover", dialog);
  invoke(dialog + ".row.cancel");
}

// The same window on screens of 96, 144 and 192 dpi, each a display of its own under
// a window manager: every size grows with the fonts, so no text is cut.
class DensityTest : public OnPrivateDisplay<Camera>, public ::testing::WithParamInterface<int> {
 protected:
  // SetUp in the base class calls this to choose the display, so each density gets its own server,
  // shared by later tests that ask for the same one.
  int dpi() const override { return GetParam(); }
  void check_and_shoot(const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cut_widgets(), std::vector<std::string>{});
    // At 144 dpi the fit is checked but no picture is saved. At 96, "login-en-dark" becomes
    // dpi96-login-en-dark.png.
    if (GetParam() != 144) shoot("dpi" + std::to_string(GetParam()) + "-" + name);
  }
};

TEST_P(DensityTest, EveryTextFitsItsWidget) {
  if (!platform::run_capture({"import", "-version"}, 5000)) GTEST_SKIP() << "ImageMagick import missing";
  write_config(R"({"language": "en", "theme": "dark"})");
  WorkbenchOptions o = options();
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", ""}, {"email_bound", false}}, ""};
  };
  Workbench& wb = open(o);
  // Gives a position but no size, so the window keeps the size it asks for at this density; a
  // fixed pixel size would defeat the check.
  interp_->call({"wm", "geometry", ".", "+0+0"});
  wb.signin().set_error(wb.t("login_err_frozen"));
  check_and_shoot("login-en-dark");
  wb.toggle_lang_login();
  // Set again because the earlier string was looked up in English; the Chinese text has to be
  // measured too.
  wb.signin().set_error(wb.t("login_err_frozen"));
  check_and_shoot("login-zh-dark");

  wb.signin().do_login();
  ASSERT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
  wb.tasks().new_task();
  wb.chat().append("assistant", "Run this:\n```sh\nls -la ~/projects\n```\nThen check the output.",
                   "2024-05-06 07:08:12");
  wb.trace().new_turn("list my files");
  wb.trace().write({{quindle::EventKind::tool_call, "", "list_dir", json{{"path", "."}}},
                    {quindle::EventKind::tool_result, "a.txt", "list_dir"}});
  check_and_shoot("main-zh-dark");
  wb.toggle_lang_main();
  wb.toggle_theme();  // dark -> light
  check_and_shoot("main-en-light");
  // The smallest window the user can make.
  const std::vector<std::string> minimum = interp_->call_list({"wm", "minsize", "."});
  interp_->call({"wm", "geometry", ".", minimum.at(0) + "x" + minimum.at(1)});
  check_and_shoot("main-en-light-minimum");

  // The dialogs at their own size: one raised from a worker as the agent loop
  // raises it, one from the left panel.
  auto check_dialog = [&](const std::string& name) {
    // Works on the dialog opened last, so call it right after raising one. It returns the window
    // path, to which the caller adds the button's path.
    const std::string dialog = wb.last_dialog();
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cut_widgets(dialog), std::vector<std::string>{}) << name;
    if (GetParam() != 144) shoot("dpi" + std::to_string(GetParam()) + "-" + name, dialog);
    return dialog;
  };
  // The worker waits for an answer while this thread keeps the event loop going. The button must
  // be pressed before join, or both threads would wait for each other.
  std::thread worker([&] { wb.turns().gui_confirm("Run the command rm -rf ./build?"); });
  // A match at position 0 means the path starts with ".confirm", so another dialog would not pass
  // for this one.
  ASSERT_TRUE(pump_until([&] { return wb.last_dialog().rfind(".confirm", 0) == 0; }));
  invoke(check_dialog("confirm-en-light") + ".row.no");
  worker.join();
  wb.tasks().add_cloud_dialog();
  invoke(check_dialog("cloud-en-light") + ".cancel");
}

// The name generator puts the density itself in the test name, such as a final /96, in place of
// the index GoogleTest would use.
INSTANTIATE_TEST_SUITE_P(Dpi, DensityTest, ::testing::Values(96, 144, 192),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
