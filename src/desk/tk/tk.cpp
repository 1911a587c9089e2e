/*
 * Runs Tcl/Tk from C++ on a single thread. Words travel as Obj handles into call or call_list, and
 * results come back as UTF-8 strings. In the other direction, Tcl commands, timers and idle calls
 * run C++ closures, with exceptions stopped before they reach Tcl's C frames. Another thread gets
 * work in through a Poster, which queues a closure on the owner thread; it runs only while that
 * thread handles events. The Interp keeps lists of its posters and pending timers, so its
 * destructor can cut them off before the interpreter goes.
 */
#include "desk/tk/tk.h"

#include "core/base/text.h"

#include <tcl.h>
#include <tk.h>

#include <exception>
#include <mutex>

namespace quindle::desk::tk {
namespace {

constexpr std::size_t MAX_NOTED_ERRORS = 200;

// Tcl keeps text in its own form (NUL and characters beyond the BMP encoded
// specially); every crossing goes through the UTF-8 encoding to stay exact.
Tcl_Encoding utf8_encoding() {
  // Built once, on first use, and kept for the life of the process. Tcl_FindExecutable sets up the
  // Tcl library, so it has to come before the encoding lookup.
  static Tcl_Encoding encoding = [] {
    Tcl_FindExecutable(nullptr);
    return Tcl_GetEncoding(nullptr, "utf-8");
  }();
  return encoding;
}

// The object comes back with a reference count of zero: the caller must take a reference or hand
// it to something that does, such as a list or the interpreter's result.
Tcl_Obj* new_text_obj(std::string_view utf8) {
  const std::string clean = text::sanitize_utf8(utf8);
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), clean.data(), static_cast<int>(clean.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

// Lengths are passed explicitly in both directions, so a NUL inside the text does not cut it
// short: Tcl holds a, NUL, b as the four bytes 61 C0 80 62, and three bytes come out.
std::string obj_to_utf8(Tcl_Obj* obj) {
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(obj, &length);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), bytes, length, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

struct CommandData {
  Interp::Fn fn;
};

// Bridges a Tcl command to its closure. objv[0] is the command's own name, so a binding script
// "name %X %Y" gives the closure two arguments. An exception becomes an ordinary Tcl error
// carrying its message.
int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // A copy, so the callback may safely remove its own command.
  Interp::Fn fn = static_cast<CommandData*>(data)->fn;
  std::vector<std::string> args;
  for (int i = 1; i < objc; ++i) args.push_back(obj_to_utf8(objv[i]));
  try {
    fn(args);
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, new_text_obj(e.what()));
  } catch (...) {
    Tcl_SetObjResult(interp, new_text_obj("unexpected C++ exception"));
  }
  return TCL_ERROR;
}

// Tcl calls this when the command is deleted, by name or along with its interpreter; it is what
// frees the closure.
void command_delete(ClientData data) { delete static_cast<CommandData*>(data); }

}  // namespace

// ---- Obj ----

Obj::Obj(Tcl_Obj* obj, bool) : obj_(obj) { Tcl_IncrRefCount(obj_); }
Obj::Obj(std::string_view utf8) : Obj(new_text_obj(utf8), true) {}
Obj::Obj(int value) : Obj(Tcl_NewIntObj(value), true) {}
Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value), true) {}
// Builds a Tk font description as a list, for example {Some Family} 10 bold. As a list element, a
// family name with spaces stays one word.
Obj::Obj(const Font& font) : Obj(Tcl_NewListObj(0, nullptr), true) {
  Tcl_ListObjAppendElement(nullptr, obj_, new_text_obj(font.family));
  Tcl_ListObjAppendElement(nullptr, obj_, Tcl_NewIntObj(font.size));
  if (font.bold) Tcl_ListObjAppendElement(nullptr, obj_, new_text_obj("bold"));
  if (font.italic) Tcl_ListObjAppendElement(nullptr, obj_, new_text_obj("italic"));
}

// The new list takes its own references to the items, so they may go out of scope afterwards.
// Passed as one word to a command like catch, the list runs as a script whose items keep their
// boundaries, even a path with spaces.
Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const Obj& item : items) raw.push_back(item.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()), true);
}

Obj Obj::wrap(Tcl_Obj* obj) { return Obj(obj, true); }

Obj::Obj(const Obj& other) : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }
Obj& Obj::operator=(const Obj& other) {
  // The new reference is taken before the old one is dropped; otherwise assigning an object to
  // itself could free it at a count of one.
  Tcl_IncrRefCount(other.obj_);
  Tcl_DecrRefCount(obj_);
  obj_ = other.obj_;
  return *this;
}
Obj::~Obj() { Tcl_DecrRefCount(obj_); }

std::string Obj::str() const { return obj_to_utf8(obj_); }

// ---- Poster ----

struct Poster::State {
  // Guards open, and is held while an event is queued.
  std::mutex mutex;
  bool open = true;
  Tcl_ThreadId thread;
};

namespace {

// Sharing the state lets a queued event still check open after the Poster that sent it is gone.
struct Payload {
  std::shared_ptr<Poster::State> state;
  std::function<void()> fn;
};

// Tcl_Event must come first: Tcl frees the event with ckfree after the proc.
struct PostEvent {
  Tcl_Event header;
  Payload* payload;
};

int post_proc(Tcl_Event* event, int /*flags*/) {
  auto* posted = reinterpret_cast<PostEvent*>(event);
  // Ownership moves out of the event here, since Tcl frees only the event's raw memory and would
  // not run the closure's destructor.
  std::unique_ptr<Payload> payload(posted->payload);
  posted->payload = nullptr;
  bool open;
  {
    // The lock covers only the check. The closure runs without it, so it can post again or close
    // the poster without deadlocking.
    std::lock_guard lock(payload->state->mutex);
    open = payload->state->open;
  }
  if (open) {
    // Nothing may unwind through Tcl's event loop.
    try {
      payload->fn();
    } catch (...) {
    }
  }
  // One tells Tcl the event is done with and can be freed; zero would leave it in the queue.
  return 1;
}

int discard_pending(Tcl_Event* event, ClientData state) {
  if (event->proc != post_proc) return 0;
  auto* posted = reinterpret_cast<PostEvent*>(event);
  // Events of other posters share this thread's queue and must stay in it.
  if (posted->payload == nullptr || posted->payload->state.get() != state) return 0;
  delete posted->payload;
  posted->payload = nullptr;
  return 1;
}

}  // namespace

bool Poster::post(std::function<void()> fn) const {
  auto payload = std::make_unique<Payload>(Payload{state_, std::move(fn)});
  // Checking open and queueing happen under one lock, so close cannot slip in between and miss the
  // event. The payload is declared before the lock, so a refused closure is destroyed after the
  // mutex is released.
  std::lock_guard lock(state_->mutex);
  if (!state_->open) return false;
  auto* event = reinterpret_cast<PostEvent*>(Tcl_Alloc(sizeof(PostEvent)));
  event->header.proc = post_proc;
  event->header.nextPtr = nullptr;
  event->payload = payload.release();
  Tcl_ThreadQueueEvent(state_->thread, &event->header, TCL_QUEUE_TAIL);
  // Wakes the owner thread if it is asleep waiting for events.
  Tcl_ThreadAlert(state_->thread);
  return true;
}

void Poster::close() const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return;
    state_->open = false;
  }
  // Tcl_DeleteEvents looks only at the calling thread's queue, so pending closures are discarded
  // here when close runs on the owner thread. The lock is already released, because destroying a
  // closure can run code that posts again.
  Tcl_DeleteEvents(discard_pending, state_.get());
}

// ---- Interp ----

struct Interp::Timer {
  Interp* owner;
  std::function<void()> fn;
  Tcl_TimerToken token = nullptr;  // none: an idle call
};

void Interp::timer_proc(void* data) {
  std::unique_ptr<Timer> timer(static_cast<Timer*>(data));
  // Taken off the list before the closure runs, so the destructor never sees a timer that has
  // already fired and is owned here.
  timer->owner->timers_.erase(timer.get());
  try {
    timer->fn();
  } catch (...) {
  }
}

Interp::Interp(Tcl_Interp* interp) : interp_(interp), thread_(Tcl_GetCurrentThread()) {}

std::unique_ptr<Interp> Interp::create(std::string* error) {
  utf8_encoding();
  Tcl_Interp* raw = Tcl_CreateInterp();
  if (Tcl_Init(raw) != TCL_OK || Tk_Init(raw) != TCL_OK) {
    // The message lives in the interpreter, so it is copied out before the interpreter is deleted.
    if (error) *error = obj_to_utf8(Tcl_GetObjResult(raw));
    Tcl_DeleteInterp(raw);
    return nullptr;
  }
  std::unique_ptr<Interp> interp(new Interp(raw));
  // Background errors are recorded instead of opening Tk's error dialog.
  Interp* self = interp.get();
  Tcl_CreateObjCommand(raw, "bgerror", command_proc,
                       new CommandData{[self](const std::vector<std::string>& args) {
                         self->note_error(args.empty() ? "background error" : args[0]);
                       }},
                       command_delete);
  // Every widget loads its class's default font before its own -font replaces it;
  // unused, that font is freed again, and each load is a fresh font search (a
  // chat's hundreds of Copy buttons took seconds). Held here, each loads once.
  for (const char* name : {"TkDefaultFont", "TkTextFont", "TkFixedFont", "TkMenuFont"}) {
    Tcl_Obj* font = new_text_obj(name);
    Tcl_IncrRefCount(font);
    if (Tk_Font loaded = Tk_AllocFontFromObj(raw, Tk_MainWindow(raw), font)) interp->default_fonts_.push_back(loaded);
    Tcl_DecrRefCount(font);
  }
  return interp;
}

Interp::~Interp() {
  // Posters close first: the event loop runs once more at the end, and posted closures must not
  // run against a half-destroyed Interp.
  for (const Poster& poster : posters_) poster.close();
  for (Timer* timer : timers_) {
    if (timer->token != nullptr) {
      Tcl_DeleteTimerHandler(timer->token);
    } else {
      // Idle calls have no token; Tcl finds them by the same procedure and data pointer they were
      // registered with.
      Tcl_CancelIdleCall(timer_proc, timer);
    }
    delete timer;
  }
  timers_.clear();
  for (Tk_Font font : default_fonts_) Tk_FreeFont(font);
  // After main_loop has returned the main window is already gone, and there is nothing to destroy.
  if (Tk_MainWindow(interp_) != nullptr) {
    Tcl_Obj* words[] = {new_text_obj("destroy"), new_text_obj(".")};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    Tcl_EvalObjv(interp_, 2, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
  }
  Tcl_DeleteInterp(interp_);
  // Let Tk finish tearing the window down before anyone creates the next one.
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

bool Interp::on_owner_thread() const { return Tcl_GetCurrentThread() == thread_; }

void Interp::note_error(std::string message) {
  // Once the list is full, later messages are dropped, so the earliest errors are the ones kept.
  if (errors_.size() < MAX_NOTED_ERRORS) errors_.push_back(std::move(message));
}

Result Interp::call(const std::vector<Obj>& words) {
  // Turned away before touching the interpreter or the error list, neither of which is locked.
  if (!on_owner_thread()) return {false, "Tk called from another thread"};
  if (words.empty() || Tcl_InterpDeleted(interp_)) return {false, "no command"};
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& word : words) objv.push_back(word.get());
  const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  // The result is copied before the reset below clears it.
  Result result{rc == TCL_OK, obj_to_utf8(Tcl_GetObjResult(interp_))};
  Tcl_ResetResult(interp_);
  if (!result.ok) note_error(words.front().str() + ": " + result.value);
  return result;
}

std::vector<std::string> Interp::call_list(const std::vector<Obj>& words) {
  std::vector<std::string> out;
  if (!on_owner_thread() || words.empty()) return out;
  std::vector<Tcl_Obj*> objv;
  for (const Obj& word : words) objv.push_back(word.get());
  if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) {
    note_error(words.front().str() + ": " + obj_to_utf8(Tcl_GetObjResult(interp_)));
    Tcl_ResetResult(interp_);
    return out;
  }
  // Holding a reference keeps the list alive through the reset; the items read below point into
  // its storage.
  Obj result = Obj::wrap(Tcl_GetObjResult(interp_));
  Tcl_ResetResult(interp_);
  int count = 0;
  Tcl_Obj** items = nullptr;
  // A result that is not a well-formed list gives an empty vector, as a failed call does, but
  // notes no error.
  if (Tcl_ListObjGetElements(nullptr, result.get(), &count, &items) == TCL_OK) {
    for (int i = 0; i < count; ++i) out.push_back(obj_to_utf8(items[i]));
  }
  return out;
}

Result Interp::configure(const std::string& path, const std::vector<Obj>& options) {
  std::vector<Obj> words{path, "configure"};
  words.insert(words.end(), options.begin(), options.end());
  return call(words);
}

std::string Interp::cget(const std::string& path, const std::string& option) {
  return call({path, "cget", option}).value;
}

std::string Interp::command(Fn fn) {
  std::string name = "::quindle_cb" + std::to_string(++next_command_);
  Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, new CommandData{std::move(fn)},
                       command_delete);
  return name;
}

std::string Interp::command(std::function<void()> fn) {
  // Drops whatever arguments Tcl passes, for callbacks that need none.
  return command(Fn([fn = std::move(fn)](const std::vector<std::string>&) { fn(); }));
}

void Interp::forget_command(const std::string& name) {
  if (on_owner_thread()) Tcl_DeleteCommand(interp_, name.c_str());
}

void Interp::after(int ms, std::function<void()> fn) {
  if (!on_owner_thread()) return;
  auto* timer = new Timer{this, std::move(fn)};
  timers_.insert(timer);
  // Filling in the token after registering is fine: the handler runs only from the event loop, not
  // from inside this call.
  timer->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, timer_proc, timer);
}

void Interp::when_idle(std::function<void()> fn) {
  if (!on_owner_thread()) return;
  auto* timer = new Timer{this, std::move(fn)};
  timers_.insert(timer);
  Tcl_DoWhenIdle(timer_proc, timer);
}

Poster Interp::poster() {
  auto state = std::make_shared<Poster::State>();
  state->thread = static_cast<Tcl_ThreadId>(thread_);
  // The stored copy shares its state with the returned one, so closing it in the destructor closes
  // the copies held by other threads too.
  posters_.emplace_back(state);
  return posters_.back();
}

bool Interp::clipboard_set(std::string_view text) {
  // The "--" ends the options, so text such as "-5" is appended rather than read as an option.
  return call({"clipboard", "clear"}).ok && call({"clipboard", "append", "--", text}).ok;
}

std::string Interp::clipboard_get() {
  Result r = call({"clipboard", "get"});
  // An empty clipboard and a failed read both give an empty string.
  return r.ok ? r.value : std::string();
}

void Interp::set_main_class(const std::string& name) {
  if (!on_owner_thread()) return;
  if (Tk_Window main = Tk_MainWindow(interp_)) Tk_SetClass(main, name.c_str());
}

std::vector<std::string> Interp::font_families() { return call_list({"font", "families"}); }

bool Interp::exists(const std::string& path) {
  return call({"winfo", "exists", path}).value == "1";
}

bool Interp::do_one_event(bool wait) {
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

void Interp::main_loop() {
  while (Tk_MainWindow(interp_) != nullptr) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  // Tk_MainWindow leaves an error message in the result when it finds no window, which is how the
  // loop ends.
  Tcl_ResetResult(interp_);
}

}  // namespace quindle::desk::tk
