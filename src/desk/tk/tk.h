// A thin layer over the Tcl C API for driving Tk from C++.
//
// Every Tk call is an array of Tcl values run with Tcl_EvalObjv: no Tcl script is
// ever assembled from data, so text such as "[exec rm -rf ~]" or "{" is always
// shown as text. C++ callbacks become Tcl commands with generated names; bindings
// and -command options name those commands and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;
struct Tcl_Obj;
struct Tk_Font_;

namespace quindle::desk::tk {

// A font description: family, size in points, weight and slant.
struct Font {
  std::string family;
  int size = 10;
  bool bold = false;
  bool italic = false;
};

// One Tcl value, reference counted. Built from UTF-8 text (invalid bytes become
// U+FFFD), numbers, fonts or lists; this is the only way data reaches Tcl.
class Obj {
 public:
  Obj(std::string_view utf8);
  Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
  Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
  Obj(int value);
  Obj(double value);
  Obj(const Font& font);
  static Obj list(const std::vector<Obj>& items);
  // Adopts a value Tcl handed out (takes its own reference).
  static Obj wrap(Tcl_Obj* obj);

  Obj(const Obj& other);
  Obj& operator=(const Obj& other);
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  // The value as UTF-8 (Tcl's internal form converted back).
  std::string str() const;

 private:
  explicit Obj(Tcl_Obj* obj, bool);
  Tcl_Obj* obj_;
};

// Outcome of one call: the result text, or the error message when !ok.
struct Result {
  bool ok = false;
  std::string value;
};

// Runs closures on the UI thread, posted from any thread. Posted closures run in
// the order posted. After close() (on the UI thread) posts are dropped and the
// ones still queued are discarded unrun, so nothing touches a finished owner.
class Poster {
 public:
  struct State;
  explicit Poster(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Thread-safe; false when the poster is closed.
  bool post(std::function<void()> fn) const;
  // UI thread only.
  void close() const;

 private:
  std::shared_ptr<State> state_;
};

// One Tcl interpreter with Tk loaded, owned by the thread that created it.
class Interp {
 public:
  // Creates the interpreter and loads Tk; nullptr with the reason in `error`
  // when Tk cannot start (no display, for instance).
  static std::unique_ptr<Interp> create(std::string* error = nullptr);
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one Tk/Tcl command given as words. Calls from another thread fail.
  Result call(const std::vector<Obj>& words);
  // Shorthand for `path configure option value ...`.
  Result configure(const std::string& path, const std::vector<Obj>& options);
  std::string cget(const std::string& path, const std::string& option);
  // Runs a command whose result is a Tcl list and returns its elements.
  std::vector<std::string> call_list(const std::vector<Obj>& words);

  // Registers a C++ function as a Tcl command and returns its generated name.
  // Arguments arrive as UTF-8; exceptions are caught and become Tcl errors.
  using Fn = std::function<void(const std::vector<std::string>& args)>;
  std::string command(Fn fn);
  std::string command(std::function<void()> fn);
  // Removes a command made by command() once nothing refers to it any more.
  void forget_command(const std::string& name);

  // Runs `fn` on this thread's event loop after `ms` milliseconds.
  void after(int ms, std::function<void()> fn);
  // Runs `fn` when the event loop is next idle, with Tk's own idle work (laying out
  // widgets, mapping a new toplevel) that was asked for before it.
  void when_idle(std::function<void()> fn);
  // A handle to post closures from other threads to this interpreter's thread.
  Poster poster();

  // Replaces the clipboard content; false when the clipboard cannot be reached.
  bool clipboard_set(std::string_view text);
  std::string clipboard_get();
  // Names the program's class on the main window (WM_CLASS on X11), by which
  // window lists and task bars know the program.
  void set_main_class(const std::string& name);
  // Installed font families.
  std::vector<std::string> font_families();
  bool exists(const std::string& path);

  // Handles one pending event (waiting for one when `wait`); false if none ran.
  static bool do_one_event(bool wait);
  // Runs the event loop until the main window is gone.
  void main_loop();

  // Failed calls and background errors seen so far (a diagnostic for tests).
  const std::vector<std::string>& errors() const { return errors_; }
  Tcl_Interp* raw() const { return interp_; }

 private:
  explicit Interp(Tcl_Interp* interp);
  struct Timer;
  static void timer_proc(void* data);
  void note_error(std::string message);
  bool on_owner_thread() const;

  Tcl_Interp* interp_;
  void* thread_;
  std::uint64_t next_command_ = 0;
  std::set<Timer*> timers_;
  std::vector<Poster> posters_;
  std::vector<std::string> errors_;
  std::vector<Tk_Font_*> default_fonts_;
};

}  // namespace quindle::desk::tk
