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

namespace quindle::desk::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_base() {
  std::string pattern = (fs::temp_directory_path() / "quindle-desk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Handles events until `done` holds or the deadline passes; the final answer of `done`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    if (!tk::Interp::do_one_event(false)) ::usleep(2000);
  }
  return true;
}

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
    ASSERT_FALSE(base_.empty());
    std::string error;
    interp_ = tk::Interp::create(&error);
    ASSERT_NE(interp_, nullptr) << "Tk cannot start (is DISPLAY set?): " << error;
  }

  void TearDown() override {
    if (interp_) {
      EXPECT_TRUE(interp_->errors().empty()) << "Tk error: " << interp_->errors().front();
    }
    wb_.reset();
    interp_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  WorkbenchOptions options() {
    WorkbenchOptions o;
    o.base = base_.string();
    o.system_theme = [] { return std::string("dark"); };
    o.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return true;
    };
    o.register_url = "http://127.0.0.1:9/register";
    o.website_url = "http://127.0.0.1:9/site";
    o.security_url = "http://127.0.0.1:9";
    return o;
  }

  Workbench& open(WorkbenchOptions o) {
    wb_ = std::make_unique<Workbench>(*interp_, std::move(o));
    return *wb_;
  }
  Workbench& open() { return open(options()); }

  void write_config(const std::string& content) {
    ASSERT_TRUE(fileio::replace_file(base_ / "config.json", content));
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
    interp_->call({"update", "idletasks"});
    return interp_->call({"winfo", "ismapped", path}).value == "1";
  }
  std::string widget_text(const std::string& path) {
    return interp_->call({path, "get", "1.0", "end-1c"}).value;
  }
  void invoke(const std::string& path) { interp_->call({path, "invoke"}); }

  fs::path base_;
  std::unique_ptr<tk::Interp> interp_;
  std::unique_ptr<Workbench> wb_;
  std::vector<std::string> opened_;
};

}  // namespace quindle::desk::testing
