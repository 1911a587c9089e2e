/*
 * Drives a live Tcl/Tk interpreter through its C++ wrapper and checks the boundary between the
 * two: text crossing over, commands calling back into C++, closures posted from other threads,
 * timers, clipboard and fonts. Each test starts with a fresh interpreter and uses it from the
 * thread that created it, except where a call from another thread must be refused. Worker threads
 * reach it through a poster instead. Posted closures and timers need the event loop, so the tests
 * pump it before reading what those left behind.
 */
#include "desk/tk/tk.h"

#include "desk_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using std::chrono::milliseconds;

class TkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    interp_ = tk::Interp::create(&error);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use interp_ without
    // checking it.
    ASSERT_NE(interp_, nullptr) << "Tk cannot start (is DISPLAY set?): " << error;
  }
  std::unique_ptr<tk::Interp> interp_;
};

TEST_F(TkTest, DataCrossesIntoTclAsTextOnly) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"command substitution", "[exec rm -rf ~]", "[exec rm -rf ~]"},
      {"open brace", "{", "{"},
      {"unbalanced quoting", "\"} { [ $x \\", "\"} { [ $x \\"},
      {"chinese", "中文 ✕", "中文 ✕"},
      {"beyond the BMP", "👤 🧠", "👤 🧠"},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid UTF-8", "ok\xff\xfe!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
  };
  ASSERT_TRUE(interp_->call({"label", ".l"}).ok);
  ASSERT_TRUE(interp_->call({"entry", ".e"}).ok);
  // Input and output differ in the invalid UTF-8 row alone: FF and FE each become U+FFFD, which is
  // EF BF BD in UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(interp_->configure(".l", {"-text", c.in}).ok);
    EXPECT_EQ(interp_->cget(".l", "-text"), c.out);
    interp_->call({".e", "delete", 0, "end"});
    interp_->call({".e", "insert", 0, c.in});
    EXPECT_EQ(interp_->call({".e", "get"}).value, c.out);
    // The trailing "x" shows that an open brace or quote in the first element did not swallow the
    // next one.
    EXPECT_EQ(interp_->call_list({"list", c.in, "x"}), (std::vector<std::string>{c.out, "x"}));
  }
  EXPECT_TRUE(interp_->errors().empty());
}

TEST_F(TkTest, CommandsReceiveArgumentsAndContainExceptions) {
  std::vector<std::string> got;
  const std::string echo = interp_->command([&](const std::vector<std::string>& args) { got = args; });
  ASSERT_TRUE(interp_->call({echo, "[x]", "{", "中"}).ok);
  // The callback gets the arguments without the command's own name in front.
  EXPECT_EQ(got, (std::vector<std::string>{"[x]", "{", "中"}));

  const std::string thrower = interp_->command([] { throw std::runtime_error("boom"); });
  tk::Result r = interp_->call({thrower});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "boom");

  // A button's -command names the C++ function, and only it.
  int clicks = 0;
  interp_->call({"button", ".b", "-command", interp_->command([&] { ++clicks; })});
  interp_->call({".b", "invoke"});
  EXPECT_EQ(clicks, 1);

  interp_->forget_command(echo);
  EXPECT_FALSE(interp_->call({echo}).ok);
}

TEST_F(TkTest, PostedClosuresRunInOrderFromAnyThread) {
  tk::Poster poster = interp_->poster();
  constexpr int kPerThread = 500;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence)
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The closures fill seen without a lock because they run on the pumping thread, not on the
      // one that posted them.
      for (int i = 0; i < kPerThread; ++i) poster.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  poster.post([&seen] { seen.emplace_back(9, 0); });  // from the UI thread itself
  // Joining before any pumping means post must return without waiting for its closure to run.
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(pump_until([&] { return seen.size() == 3 * kPerThread + 1; }));
  int next[10] = {};
  // Order is promised per posting thread, and the threads may interleave; slot 9 counts the UI
  // thread's single post.
  for (const auto& [t, i] : seen) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  // Exceptions stay inside the posted call.
  bool after_throw = false;
  poster.post([] { throw std::runtime_error("posted boom"); });
  poster.post([&] { after_throw = true; });
  EXPECT_TRUE(pump_until([&] { return after_throw; }));
}

TEST_F(TkTest, ClosedPosterDropsQueuedAndLaterClosures) {
  tk::Poster poster = interp_->poster();
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::thread([&] {
    for (int i = 0; i < 50; ++i) poster.post([token, &ran] { ++ran; });
  }).join();
  // Nothing has pumped since the thread ended, so the closures are still queued here.
  poster.close();
  EXPECT_FALSE(poster.post([token, &ran] { ++ran; }));
  pump_for(milliseconds(50));
  EXPECT_EQ(ran.load(), 0);
  // Each closure held a copy of token, so a count of 1 leaves just the local one.
  EXPECT_EQ(token.use_count(), 1) << "every dropped closure was freed";
}

TEST_F(TkTest, AfterRunsLaterAndPendingTimersDieWithTheInterpreter) {
  std::vector<int> order;
  interp_->after(30, [&] { order.push_back(2); });
  // Registered second but due first, so the order must come from the delay.
  interp_->after(0, [&] { order.push_back(1); });
  ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  auto token = std::make_shared<int>(0);
  interp_->after(60000, [token] {});
  interp_.reset();
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(TkTest, CallsFromAnotherThreadAreRefused) {
  tk::Result r;
  std::thread([&] { r = interp_->call({"set", "x", 1}); }).join();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(interp_->call({"info", "exists", "x"}).value == "1");
}

TEST_F(TkTest, ClipboardHoldsTextExactly) {
  const std::string text = "[exec rm] {\n  中文\n}";
  ASSERT_TRUE(interp_->clipboard_set(text));
  EXPECT_EQ(interp_->clipboard_get(), text);
}

TEST_F(TkTest, FontsAreListsOfFamilySizeAndStyle) {
  ASSERT_TRUE(interp_->call({"label", ".f", "-font", tk::Font{"Noto Sans CJK SC", 11, true, true}}).ok);
  // Weight is compared rather than family, since Tk substitutes another family when the one asked
  // for is not installed.
  const std::string actual = interp_->call({"font", "actual", interp_->cget(".f", "-font"), "-weight"}).value;
  EXPECT_EQ(actual, "bold");
  EXPECT_FALSE(interp_->font_families().empty());
}

}  // namespace
