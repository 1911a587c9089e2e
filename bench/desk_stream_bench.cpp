// The workbench under a fast stream, in a real window (run under Xvfb:
// scripts/test-session build/desk_stream_bench [pieces ...]).
//
// For each reply length N (default 2000 20000 200000) a loopback server streams N
// pieces of a Markdown-heavy reply to a cloud model; the bench prints how long the
// window takes until the whole reply is shown (rendered in the chat view as it
// streams), the same stream's time through the console's path (agent loop, every
// piece drawn by the terminal renderer and written to /dev/null), and the longest the
// window left a 10 ms Tcl timer waiting meanwhile (the longest the UI was blocked).
// Then it switches to a task of 2,000 Markdown messages, renders a 1 MB Markdown
// reply (each: until the end is shown, until the text before it has filled in, and
// the longest block meanwhile) and sends one 100 KB line.
//
// With the argument "shapes" it streams replies of hostile shape instead (lists
// nested 8,000 and 100,000 levels, unclosed code fences of 1, 2 and 4 MB, a table of
// 5,000 columns, 1 MB of emphasis delimiters, and 1 MB of ordinary Markdown as the
// reference): the console's renderer fed the stream's pieces in a child process of
// its own (bytes written, time, peak memory), then the window (until shown, the longest block, and how long the
// drawing goes on after Stop). A word after "shapes" keeps only the shapes whose name holds it.
#include "cli/terminal_reply.h"
#include "core/agent/agent.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/platform/fileio.h"
#include "desk/tk/tk.h"
#include "desk/workbench.h"
#include "stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quindle;
using namespace quindle::desk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the streaming server: one forked process answering every request alike ----

// The pieces of a reply as a model writes Markdown: headings, emphasis, lists, a
// table now and then, code blocks.
std::string markdown_piece(long i) {
  static const char* const kPieces[] = {
      "## Section\n\n", "Some ", "**bold** ", "and ", "`code` ", "words ", "in a ", "[link](https://x.example) ",
      "line.\n\n", "- item ", "one\n", "- item ", "*two*\n\n", "| a | b |\n", "|---|--:|\n", "| 1 | 22 |\n\n",
      "```cpp\n", "int x = 1;\n", "```\n\n", "> a quote\n\n",
  };
  return kPieces[i % (sizeof kPieces / sizeof kPieces[0])];
}

std::string markdown_reply(long pieces) {
  std::string reply;
  for (long i = 0; i < pieces; ++i) reply += markdown_piece(i);
  return reply;
}

std::string json_text(const std::string& text) { return json(text).dump(); }

// A chunked event stream of `count` pieces, piece i being `piece(i)`.
std::string build_stream(long count, const std::function<std::string(long)>& piece) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  auto chunk = [&out](const std::string& event) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    out += size + event + "\r\n";
  };
  for (long i = 0; i < count; ++i) {
    chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + json_text(piece(i)) + "}}]}\n\n");
  }
  chunk("data: [DONE]\n\n");
  out += "0\r\n\r\n";
  return out;
}

std::string build_stream(long pieces) { return build_stream(pieces, markdown_piece); }

// ---- the probe: a 10 ms timer that records how late it fires ----

class Probe {
 public:
  explicit Probe(tk::Interp& tk) : tk_(tk) {}
  ~Probe() { stop(); }
  void start() {
    state_ = std::make_shared<State>();
    arm(tk_, state_);
  }
  // The timer still pending holds only the shared state, so it may fire after the probe is gone.
  void stop() {
    if (state_) state_->running = false;
  }
  double worst_ms() const { return state_ ? state_->worst : 0.0; }

 private:
  struct State {
    bool running = true;
    double worst = 0;
    Clock::time_point due;
  };
  static void arm(tk::Interp& tk, const std::shared_ptr<State>& state) {
    state->due = Clock::now() + std::chrono::milliseconds(10);
    tk.after(10, [&tk, state] {
      if (!state->running) return;
      state->worst = std::max(state->worst, std::chrono::duration<double, std::milli>(Clock::now() - state->due).count());
      arm(tk, state);
    });
  }
  tk::Interp& tk_;
  std::shared_ptr<State> state_;
};

void pump_until(const std::function<bool()>& done) {
  while (!done()) tk::Interp::do_one_event(true);
}

void settle(tk::Interp& tk) {
  tk.call({"update"});
}

fs::path temp_base() {
  std::string pattern = (fs::temp_directory_path() / "quindle-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
  return pattern;
}

WorkbenchOptions options_for(const fs::path& base) {
  WorkbenchOptions o;
  o.base = base.string();
  o.system_theme = [] { return std::string("dark"); };
  o.open_url = [](const std::string&) { return true; };
  o.login = [](const std::string&, const std::string&) {
    return LoginOutcome{true, json{{"user", "demo"}, {"token", ""}, {"email", "d@x"}, {"email_bound", true}}, ""};
  };
  return o;
}

void sign_in(tk::Interp& tk, Workbench& wb) {
  wb.signin().do_login();
  pump_until([&] { return wb.tasks().current() != nullptr || !wb.tasks().tasks().empty() || !wb.signin().in_flight(); });
  settle(tk);
}

void open_task(tk::Interp& tk, Workbench& wb) {
  wb.tasks().new_task();
  settle(tk);
}

struct ConsoleRun {
  double seconds = 0;
  std::size_t written = 0;  // bytes the renderer wrote
};

double console_seconds(const std::string& url) {
  ModelConfig model;
  model.id = "cloud:bench";
  model.name = "Bench";
  model.type = "openai";
  model.base_url = url;
  model.model = "bench";
  FILE* out = std::fopen("/dev/null", "wb");
  agent::Hooks hooks;
  // The console on a terminal: each piece through the Markdown renderer.
  auto reply = std::make_shared<cli::TerminalReply>(cli::TerminalLayout{120, 40, 3, "code"});
  hooks.on_event = [out, reply](const Event& event) {
    std::string shown;
    if (event.kind == EventKind::out) shown = reply->add(event.text);
    if (event.kind == EventKind::out_end) shown = reply->finish();
    if (!shown.empty()) {
      std::fwrite(shown.data(), 1, shown.size(), out);
      std::fflush(out);
    }
  };
  const auto start = Clock::now();
  // Agent mode is off: nothing is asked.
  agent::run({model, {}, "go", "", false, "en"}, hooks);
  const double took = seconds_since(start);
  std::fclose(out);
  return took;
}

void bench_stream(tk::Interp& tk, long pieces) {
  int port = 0;
  const pid_t server = bench::start_stream_server([pieces] { return build_stream(pieces); }, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  const double console = console_seconds(url);

  const fs::path base = temp_base();
  json cfg = {{"cloud_models", json::array({{{"id", "cloud:bench"}, {"name", "Bench"}, {"base_url", url},
                                             {"api_key", ""}, {"model", "bench"}}})}};
  fileio::replace_file(base / "config.json", cfg.dump());
  {
    Workbench wb(tk, options_for(base));
    sign_in(tk, wb);
    open_task(tk, wb);
    tk.call({"set", w::MODEL_VAR, "Bench"});
    tk.call({w::INPUT, "insert", "end", "go"});
    Probe probe(tk);
    probe.start();
    const auto start = Clock::now();
    wb.turns().send();
    pump_until([&] { return !wb.turns().busy(); });
    // The end of the turn (the whole reply added to the chat view and the task
    // store written) ran in the last event; the probe has not seen it yet.
    const double streaming = probe.worst_ms();
    settle(tk);
    const double shown = seconds_since(start);
    // Guard against timing another model: the stored reply is the whole stream.
    const std::string reply = jsonutil::get_string(wb.tasks().current()->tree.messages.back(), "content");
    if (text::trim(reply) != text::trim(markdown_reply(pieces))) {
      std::fprintf(stderr, "the reply is not the stream (%zu bytes): %.200s\n", reply.size(), reply.c_str());
      std::exit(1);
    }
    pump_until([&] { return Clock::now() - start > std::chrono::duration<double>(shown + 0.05); });
    probe.stop();
    std::printf("stream %7ld pieces: shown in %7.2f s, console %5.2f s (%.1fx), UI blocked at most %7.1f ms "
                "while streaming, %7.1f ms at the end\n",
                pieces, shown, console, shown / console, streaming, probe.worst_ms());
    std::fflush(stdout);
  }
  bench::stop_stream_server(server);
  fs::remove_all(base);
}

struct Drawing {
  double shown = 0;     // the view's end drawn on screen
  double complete = 0;  // everything before it filled in too
  double blocked = 0;   // the longest the window did not answer meanwhile
};

// Times something that fills the chat view: until the window shows it, and until
// the text before what is shown has filled in.
Drawing time_drawing(tk::Interp& tk, Workbench& wb, const std::function<void()>& fill) {
  Drawing drawing;
  Probe probe(tk);
  probe.start();
  const auto start = Clock::now();
  fill();
  tk.call({"update", "idletasks"});
  drawing.shown = seconds_since(start);
  pump_until([&] { return !wb.chat().filling(); });
  settle(tk);
  drawing.complete = seconds_since(start);
  probe.stop();
  drawing.blocked = probe.worst_ms();
  return drawing;
}

void print_drawing(const char* what, const Drawing& drawing) {
  std::printf("%s: shown in %.3f s, complete in %.3f s, UI blocked at most %.1f ms\n", what, drawing.shown,
              drawing.complete, drawing.blocked);
}

void bench_task_switch_and_long_line(tk::Interp& tk) {
  const fs::path base = temp_base();
  json big = json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string content = "## Message " + std::to_string(i) + "\n\n";
    for (int k = 0; k < 6; ++k) content += "some **ordinary** words of a `reply` ";
    content += "\n\n- one\n- [two](https://x.example)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    if (i % 20 == 19) content += "\n```cpp\nint main() { return 0; }\n```\nAfter the code.";
    big.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", content}, {"ts", "2026-01-01 10:00:00"}});
  }
  json store = {{"tasks", json::array({{{"id", "t1"}, {"name", "small"}, {"model_id", ""}, {"history", json::array()}},
                                       {{"id", "t2"}, {"name", "big"}, {"model_id", ""}, {"history", big}}})},
                {"seq", 3},
                {"current_id", "t1"}};
  fileio::replace_file(base / "sessions.json", store.dump());
  {
    Workbench wb(tk, options_for(base));
    sign_in(tk, wb);
    print_drawing("switch to a task of 2,000 Markdown messages",
                  time_drawing(tk, wb, [&] { wb.tasks().select_task(1); }));
    auto start = Clock::now();
    wb.tasks().save();
    std::printf("  of which writing the task store: %.3f s\n", seconds_since(start));
    start = Clock::now();
    wb.chat().show_history(wb.tasks().current()->tree);
    std::printf("  of which the chat view: %.3f s\n", seconds_since(start));
    start = Clock::now();
    settle(tk);
    std::printf("  of which Tk's layout and the fill before what is shown: %.3f s\n", seconds_since(start));
    start = Clock::now();
    wb.toggle_theme();
    settle(tk);
    std::printf("theme switch with 2,000 messages shown: %.3f s\n", seconds_since(start));

    wb.tasks().select_task(0);
    settle(tk);
    std::string megabyte;
    for (long i = 0; megabyte.size() < (1u << 20); ++i) megabyte += markdown_piece(i);
    print_drawing("a 1 MB Markdown reply rendered",
                  time_drawing(tk, wb, [&] { wb.chat().append("assistant", megabyte); }));
    wb.tasks().select_task(0);
    settle(tk);
    std::string line;
    while (line.size() < 100 * 1024) line += "abcdefgh ";
    tk.call({w::INPUT, "insert", "end", line});
    Probe probe(tk);
    probe.start();
    start = Clock::now();
    wb.turns().send();
    pump_until([&] { return !wb.turns().busy(); });
    settle(tk);
    const double sent = seconds_since(start);
    probe.stop();
    std::printf("one 100 KB line sent and answered: %.3f s, UI blocked at most %.1f ms\n", sent, probe.worst_ms());
    start = Clock::now();
    wb.toggle_theme();
    settle(tk);
    std::printf("theme switch after the 100 KB line: %.3f s\n", seconds_since(start));
    std::fflush(stdout);
  }
  fs::remove_all(base);
}

// ---- replies of hostile shape ----

struct Shape {
  const char* name;
  std::function<std::string()> text;
};

std::string repeated(const std::string& part, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + part.size());
  while (out.size() < bytes) out += part;
  return out;
}

// Only the shapes whose name holds `only`, when it is set (`shapes fence`).
std::string only;

std::vector<Shape> hostile_shapes() {
  constexpr std::size_t kMB = 1u << 20;
  auto fence = [](std::size_t bytes) {
    return [bytes] { return "```py\n" + repeated("print('a line of code')\n", bytes); };
  };
  std::vector<Shape> all{
      {"list nested 8,000 levels", [] { return repeated("- ", 2 * 8000) + "x\n"; }},
      {"list nested 100,000 levels", [] { return repeated("- ", 2 * 100000) + "x\n"; }},
      {"unclosed code fence, 1 MB", fence(kMB)},
      {"unclosed code fence, 2 MB", fence(2 * kMB)},
      {"unclosed code fence, 4 MB", fence(4 * kMB)},
      {"table of 5,000 columns x 20 rows",
       [] {
         const std::string row = repeated("| cell ", 7 * 5000) + "|\n";
         return row + repeated("|---", 4 * 5000) + "|\n" + repeated(row, 19 * row.size());
       }},
      {"1 MB of *a_b", [] { return repeated("*a_b", kMB); }},
      {"1 MB of **_", [] { return repeated("**_", kMB); }},
      {"reference: 1 MB of ordinary Markdown", [] {
         std::string text;
         for (long i = 0; text.size() < kMB; ++i) text += markdown_piece(i);
         return text;
       }},
  };
  std::erase_if(all, [](const Shape& shape) { return std::string(shape.name).find(only) == std::string::npos; });
  return all;
}

// The shape's stream in pieces of 32 bytes, as a fast model writes.
pid_t serve_shape(const Shape& shape, int& port) {
  return bench::start_stream_server(
      [&shape] {
        const std::string text = shape.text();
        constexpr std::size_t kPiece = 32;
        return build_stream(static_cast<long>((text.size() + kPiece - 1) / kPiece),
                            [&text](long i) { return text.substr(static_cast<std::size_t>(i) * kPiece, kPiece); });
      },
      port);
}

// The console's renderer for each shape, fed the stream's pieces, each in a child
// process so its peak memory is its own.
void bench_console_shapes() {
  for (const Shape& shape : hostile_shapes()) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string text = shape.text();
      const auto start = Clock::now();
      cli::TerminalReply reply(cli::TerminalLayout{120, 40, 3, "code"});
      ConsoleRun run;
      for (std::size_t at = 0; at < text.size(); at += 32) run.written += reply.add(std::string_view(text).substr(at, 32)).size();
      run.written += reply.finish().size();
      run.seconds = seconds_since(start);
      [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &run, sizeof run);
      ::_exit(0);
    }
    ConsoleRun run;
    [[maybe_unused]] const ssize_t n = ::read(pipe_fds[0], &run, sizeof run);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    std::printf("console, %-38s %8.2f s, %8.2f MB written, peak %6.1f MB\n", shape.name, run.seconds,
                static_cast<double>(run.written) / 1e6, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::fflush(stdout);
  }
}

// The window for each shape: the whole stream, then a second one stopped after 300 ms.
void bench_window_shapes(tk::Interp& tk) {
  const fs::path base = temp_base();
  for (const Shape& shape : hostile_shapes()) {
    int port = 0;
    const pid_t server = serve_shape(shape, port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    json cfg = {{"cloud_models", json::array({{{"id", "cloud:bench"}, {"name", "Bench"}, {"base_url", url},
                                               {"api_key", ""}, {"model", "bench"}}})}};
    fileio::replace_file(base / "config.json", cfg.dump());
    fs::remove(base / "sessions.json");
    Workbench wb(tk, options_for(base));
    sign_in(tk, wb);
    open_task(tk, wb);
    tk.call({"set", w::MODEL_VAR, "Bench"});
    auto run = [&](double stop_after) {
      tk.call({w::INPUT, "insert", "end", "go"});
      Probe probe(tk);
      probe.start();
      const auto start = Clock::now();
      wb.turns().send();
      if (stop_after > 0) {
        pump_until([&] { return !wb.turns().busy() || seconds_since(start) > stop_after; });
      }
      const auto stopped = Clock::now();
      if (stop_after > 0 && wb.turns().busy()) wb.turns().stop();
      pump_until([&] { return !wb.turns().busy() && !wb.chat().filling(); });
      settle(tk);
      probe.stop();
      return std::pair{seconds_since(stop_after > 0 ? stopped : start), probe.worst_ms()};
    };
    const auto [shown, blocked] = run(0);
    const auto [after_stop, blocked_stopping] = run(0.3);
    bench::stop_stream_server(server);
    std::printf("window,  %-38s shown in %7.2f s, UI blocked at most %7.1f ms; Stop ends it in %6.3f s "
                "(blocked at most %6.1f ms)\n",
                shape.name, shown, std::max(blocked, 0.0), after_stop, blocked_stopping);
    std::fflush(stdout);
  }
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  const bool shapes = argc > 1 && std::string(argv[1]) == "shapes";
  if (shapes && argc > 2) only = argv[2];
  // Before Tk starts: the console's children then hold none of its memory.
  if (shapes) bench_console_shapes();
  std::vector<long> sizes;
  for (int i = 1; i < argc && !shapes; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {2000, 20000, 200000};
  std::string error;
  auto tk = tk::Interp::create(&error);
  if (!tk) {
    std::fprintf(stderr, "Tk cannot start: %s\n", error.c_str());
    return 1;
  }
  tk->call({"wm", "geometry", ".", "1280x760"});
  if (shapes) {
    bench_window_shapes(*tk);
    return 0;
  }
  for (long pieces : sizes) bench_stream(*tk, pieces);
  bench_task_switch_and_long_line(*tk);
  return 0;
}
