// Helpers for tests that drive the real window: a private base folder, a Tk
// interpreter and event pumping with a deadline.
#pragma once

#include "core/platform/fileio.h"
#include "core/base/json.h"
#include "desk/tk/tk.h"
#include "desk/workbench.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quindle::desk::testing {

namespace fs = std::filesystem;

// The pattern is written in place by mkdtemp, which swaps the six X for a unique suffix and
// creates the folder, so the same string is the result. An empty path means failure, and SetUp
// checks for that.
inline fs::path make_temp_base() {
  std::string pattern = (fs::temp_directory_path() / "quindle-desk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Handles events until `done` holds or the deadline passes; the final answer of `done`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  // The steady clock keeps the deadline right even if the system time is set during a test.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // Asks once more, since the last event handled may have made it true just as time ran out.
    if (std::chrono::steady_clock::now() > end) return done();
    // With no event to handle, a 2 ms sleep keeps the loop from spinning while worker threads get
    // on.
    if (!tk::Interp::do_one_event(false)) ::usleep(2000);
  }
  return true;
}

// Runs for the whole span even when no events are left, and returns late if a handler is still
// running at its end.
inline void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!tk::Interp::do_one_event(false)) ::usleep(2000);
  }
}

// One window in its own base folder. Tests open it with the options they need.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_base();
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // a null interp_.
    ASSERT_FALSE(base_.empty());
    std::string error;
    interp_ = tk::Interp::create(&error);
    ASSERT_NE(interp_, nullptr) << "Tk cannot start (is DISPLAY set?): " << error;
  }

  void TearDown() override {
    if (interp_) {
      // The message is built only when the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(interp_->errors().empty()) << "Tk error: " << interp_->errors().front();
    }
    // The window was built on *interp_, so it has to go before the interpreter does.
    wb_.reset();
    interp_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Settings that keep a test off the real desktop: theme and language are fixed, links land in
  // opened_ instead of a browser, and the service addresses are loopback ones. The open_url
  // callback holds this fixture, which outlives the window because TearDown destroys the window
  // first.
  WorkbenchOptions options() {
    WorkbenchOptions o;
    o.base = base_.string();
    o.system_theme = [] { return std::string("dark"); };
    o.system_language = [] { return std::string("zh"); };
    o.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return true;
    };
    o.register_url = "http://127.0.0.1:9/register";
    o.website_url = "http://127.0.0.1:9/site";
    o.security_url = "http://127.0.0.1:9";
    return o;
  }

  // The reference stays good until TearDown or the next open().
  Workbench& open(WorkbenchOptions o) {
    wb_ = std::make_unique<Workbench>(*interp_, std::move(o));
    return *wb_;
  }
  Workbench& open() { return open(options()); }

  // A window signed in as demo with a first task made.
  Workbench& open_with_task(WorkbenchOptions o) {
    // Replaces whatever login the caller set: any name and password succeed, with no server asked.
    o.login = [](const std::string&, const std::string&) {
      return LoginOutcome{true, json{{"user", "demo"}, {"token", "t"}, {"email", "d@x"}, {"email_bound", true}}, ""};
    };
    Workbench& wb = open(std::move(o));
    wb.signin().do_login();
    // EXPECT, since the ASSERT macros need a function that returns void. The task is made only
    // after the main screen had its chance to appear.
    EXPECT_TRUE(pump_until([&] { return mapped(w::MAIN); }));
    wb.tasks().new_task();
    return wb;
  }

  void write_config(const std::string& content) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(fileio::replace_file(base_ / "config.json", content));
  }
  // A configuration with one cloud model on a chat-completions server.
  void write_cloud_model(const std::string& name, const std::string& base_url, const std::string& model) {
    // Overwrites the whole configuration, so other settings written earlier are lost. The name
    // "Dev" gives the id "cloud:Dev".
    write_config(json{{"cloud_models", json::array({{{"id", "cloud:" + name}, {"name", name}, {"base_url", base_url},
                                                    {"api_key", ""}, {"model", model}}})}}
                     .dump());
  }
  std::optional<json> config_file() {
    auto bytes = fileio::read_all(base_ / "config.json");
    if (!bytes) return std::nullopt;
    return jsonutil::parse(*bytes);
  }

  std::string cget(const std::string& path, const std::string& option) {
    return interp_->cget(path, option);
  }
  std::string text_of(const std::string& path) { return cget(path, "-text"); }
  bool mapped(const std::string& path) {
    pump_for(std::chrono::milliseconds(0));
    // Tk puts off geometry work until it is idle; without this a widget packed a moment ago could
    // still count as unmapped.
    interp_->call({"update", "idletasks"});
    return interp_->call({"winfo", "ismapped", path}).value == "1";
  }
  std::string widget_text(const std::string& path) {
    // A Tk text widget ends with a newline of its own; end-1c leaves it out, so typed "ab" reads
    // back as "ab".
    return interp_->call({path, "get", "1.0", "end-1c"}).value;
  }
  void invoke(const std::string& path) { interp_->call({path, "invoke"}); }

  // Widgets on screen whose text does not fit the room they got, and widgets their
  // geometry manager had to leave off the screen for lack of room; each as
  // "path: why". Embedded windows of text areas come and go with scrolling: skipped.
  std::vector<std::string> cut_widgets(const std::string& root = ".") {
    // Sizes are real only once pending layout and redraws are done.
    interp_->call({"update"});
    std::vector<std::string> cut;
    auto number = [&](const char* option, const std::string& path) {
      return std::stoi(interp_->call({"winfo", option, path}).value);
    };
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
      const std::string path = todo.back();
      todo.pop_back();
      // Children are queued before the checks below, so the walk also goes under hidden widgets
      // and widgets that are not checked themselves.
      for (const std::string& child : interp_->call_list({"winfo", "children", path})) todo.push_back(child);
      if (path == root || interp_->call({"winfo", "viewable", path}).value != "1") {
        const std::string manager = interp_->call({"winfo", "manager", path}).value;
        // A widget taken off with "pack forget" has no manager, so one hidden on purpose is not
        // reported.
        const bool placed = manager == "pack" || manager == "grid" || manager == "place";
        // Only a widget whose parent is viewable counts, so a hidden frame is named once and not
        // again for each thing inside it.
        if (path != root && placed && interp_->call({"winfo", "viewable", interp_->call({"winfo", "parent", path}).value}).value == "1") {
          cut.push_back(path + ": left off the screen");
        }
        continue;
      }
      const std::string cls = interp_->call({"winfo", "class", path}).value;
      if (cls != "Label" && cls != "Button" && cls != "Checkbutton" && cls != "Menubutton") continue;
      if (interp_->call({"winfo", "manager", path}).value == "text") continue;
      const int want_w = number("reqwidth", path), got_w = number("width", path);
      const int want_h = number("reqheight", path), got_h = number("height", path);
      // A label asking for 120x24 that got 100x24 is cut; one with room to spare is not.
      if (want_w > got_w || want_h > got_h) {
        cut.push_back(path + " \"" + cget(path, "-text") + "\": needs " + std::to_string(want_w) + "x" +
                      std::to_string(want_h) + ", has " + std::to_string(got_w) + "x" + std::to_string(got_h));
      }
    }
    return cut;
  }

  fs::path base_;
  // Declared before wb_, so it is also destroyed after it.
  std::unique_ptr<tk::Interp> interp_;
  std::unique_ptr<Workbench> wb_;
  // Addresses the window asked to open, in order.
  std::vector<std::string> opened_;
};

}  // namespace quindle::desk::testing
