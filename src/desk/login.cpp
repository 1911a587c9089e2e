// The sign-in screen: the centred box, its texts, and signing in on a background
// thread whose outcome comes back to the UI thread by a posted call.
#include "desk/workbench.h"

#include "desk/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quindle::desk {

// Creates the widgets from top to bottom in the order they are packed. Apart from the title they
// get no text here; `apply_login_texts` supplies it for the current language.
void Workbench::build_login() {
  make("frame", w::LOGIN, {"-bd", 0, "-highlightthickness", 0});
  style(w::LOGIN, {{"-bg", "bg"}});

  make("frame", w::LOGIN_BOX, {"-width", 360, "-height", 448, "-bd", 0, "-highlightthickness", 1});
  style(w::LOGIN_BOX, {{"-bg", "panel"}, {"-highlightbackground", "line"}, {"-highlightcolor", "line"}});
  // Without this the frame would shrink or grow to its packed children and ignore the width and
  // height given above.
  tk_.call({"pack", "propagate", w::LOGIN_BOX, 0});
  tk_.call({"place", w::LOGIN_BOX, "-relx", 0.5, "-rely", 0.5, "-anchor", "center"});

  auto label = [this](const std::string& path, const tk::Font& f, const std::string& fg) {
    make("label", path, {"-font", f, "-bd", 0, "-padx", 0});
    style(path, {{"-bg", "panel"}, {"-fg", fg}});
  };
  // Tk reads a two-element `-pady` as the space above and the space below.
  auto pady = [](int above, int below) { return tk::Obj::list({above, below}); };

  label(w::LOGIN_TITLE, font(22, true), "text");
  set_text(w::LOGIN_TITLE, "Quindle");
  pack(w::LOGIN_TITLE, {"-pady", pady(26, 4)});
  label(w::LOGIN_SUB, font(11), "muted");
  pack(w::LOGIN_SUB, {"-pady", pady(0, 8)});
  label(w::LOGIN_HINT, font(9), "muted");
  pack(w::LOGIN_HINT, {"-pady", pady(0, 12)});

  // Both fields share this look, and Return in either one signs in just as the button does.
  // `extra` comes last, so an option given there overrides an earlier one of the same name.
  auto entry = [this](const std::string& path, std::vector<tk::Obj> extra) {
    std::vector<tk::Obj> options{"-font", font(12), "-width", 30, "-relief", "flat", "-bd", 0,
                                 "-highlightthickness", 0};
    options.insert(options.end(), extra.begin(), extra.end());
    make("entry", path, options);
    style(path, {{"-bg", "input"}, {"-fg", "text"}, {"-insertbackground", "text"}});
    bind(path, "<Return>", [this] { do_login(); });
  };

  label(w::USER_LABEL, font(10), "muted");
  tk_.configure(w::USER_LABEL, {"-anchor", "w"});
  pack(w::USER_LABEL, {"-fill", "x", "-padx", 24, "-pady", pady(0, 3)});
  entry(w::USER_ENTRY, {});
  pack(w::USER_ENTRY, {"-fill", "x", "-padx", 24, "-pady", pady(0, 8), "-ipady", 8});
  label(w::PASS_LABEL, font(10), "muted");
  tk_.configure(w::PASS_LABEL, {"-anchor", "w"});
  pack(w::PASS_LABEL, {"-fill", "x", "-padx", 24, "-pady", pady(0, 3)});
  entry(w::PASS_ENTRY, {"-show", "*"});
  pack(w::PASS_ENTRY, {"-fill", "x", "-padx", 24, "-pady", pady(0, 4), "-ipady", 8});

  // The label stays packed while empty, so its line is already reserved when a message appears.
  // The wrap length of 300 fits the box: 360 less 24 of padding on both sides leaves 312, or 310
  // inside the border.
  label(w::LOGIN_ERR, font(10), "error");
  tk_.configure(w::LOGIN_ERR, {"-anchor", "w", "-justify", "left", "-wraplength", 300, "-text", ""});
  pack(w::LOGIN_ERR, {"-fill", "x", "-padx", 24, "-pady", pady(2, 6)});

  make_flat_button(w::LOGIN_BTN, "accent", "white",
                   {"-font", font(12, true), "-pady", 8,
                    "-command", tk_.command([this] { do_login(); })});
  pack(w::LOGIN_BTN, {"-fill", "x", "-padx", 24, "-pady", pady(10, 6)});

  make("button", w::LOGIN_LANG,
       {"-font", font(10), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
        "-command", tk_.command([this] { toggle_lang_login(); })});
  style(w::LOGIN_LANG, {{"-bg", "panel"},
                        {"-fg", "muted"},
                        {"-activebackground", "panel"},
                        {"-activeforeground", "text"}});
  pack(w::LOGIN_LANG, {"-pady", pady(8, 0)});

  make("frame", w::LINKS, {"-bd", 0, "-highlightthickness", 0});
  style(w::LINKS, {{"-bg", "panel"}});
  pack(w::LINKS, {"-pady", pady(12, 10)});
  const std::pair<const std::string*, std::function<void()>> links[] = {
      {&w::LINK_REGISTER,
       [this] {
         // The parameter joins an address that may already have a query: one without "?" gets
         // "?from=workbench", one with it gets "&from=workbench".
         const std::string& url = options_.register_url;
         open_page(url + (url.find('?') == std::string::npos ? "?" : "&") + "from=workbench");
       }},
      {&w::LINK_WEBSITE, [this] { open_page(options_.website_url); }},
      {&w::LINK_SECURITY, [this] { open_page(options_.security_url); }},
  };
  for (const auto& [path, action] : links) {
    make("button", *path,
         {"-font", font(10), "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-cursor",
          "hand2", "-command", tk_.command(action)});
    style(*path, {{"-bg", "panel"},
                  {"-fg", "accent"},
                  {"-activebackground", "panel"},
                  {"-activeforeground", "accent2"}});
    pack(*path, {"-side", "left", "-padx", 10});
  }
  // Comes last because it measures the box with all its children packed.
  fit_login_box();
}

// Switches propagation on to measure, then off again to fix the size. While it is off, Tk would
// report the height configured for the frame instead of what its children ask for.
void Workbench::fit_login_box() {
  // The box is 448 pixels high for the fonts it was drawn for; fonts with taller
  // lines (the CJK families here) get the height they need, measured with the
  // longest error message in place, so nothing is ever cut off.
  tk_.call({"pack", "propagate", w::LOGIN_BOX, 1});
  // Starting from 448 makes it the minimum: a measured 430 leaves 448, a measured 470 raises it to
  // 470.
  int needed = 448;
  for (const char* key : {"login_err_empty", "login_err_bad", "login_err_frozen", "login_err_banned",
                          "login_err_net"}) {
    // Both languages are measured, so the room for an error does not depend on the one in use.
    for (const char* lang : {"zh", "en"}) {
      set_text(w::LOGIN_ERR, i18n::t(lang, key));
      // Tk works out requested sizes when idle; without this call `reqheight` could still describe
      // the previous message.
      tk_.call({"update", "idletasks"});
      needed = std::max(needed, std::atoi(tk_.call({"winfo", "reqheight", w::LOGIN_BOX}).value.c_str()));
    }
  }
  set_text(w::LOGIN_ERR, "");
  tk_.call({"pack", "propagate", w::LOGIN_BOX, 0});
  tk_.configure(w::LOGIN_BOX, {"-width", 360, "-height", needed});
}

// Covers the sign-in texts that follow the language. The error line is not among them: a message
// already on show keeps its wording until it is set again.
void Workbench::apply_login_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::LOGIN_SUB, "login_sub"},      {&w::LOGIN_HINT, "login_pending"},
      {&w::USER_LABEL, "username"},      {&w::PASS_LABEL, "password"},
      {&w::LOGIN_BTN, "login"},          {&w::LOGIN_LANG, "lang_btn"},
      {&w::LINK_REGISTER, "register"},   {&w::LINK_WEBSITE, "website"},
      {&w::LINK_SECURITY, "security_center"},
  };
  for (const auto& [path, key] : texts) set_text(*path, t(key));
}

// Reached from the button and from Return in either field. Return does not pass through the
// button, so disabling that is not enough and `login_in_flight_` is what stops a second attempt.
void Workbench::do_login() {
  set_login_err("");
  // A disabled button marks a sign-in in flight: at most one at a time.
  if (login_in_flight_) return;
  login_in_flight_ = true;
  tk_.configure(w::LOGIN_BTN, {"-state", "disabled"});
  // Both fields are read here, on the UI thread, before the background thread starts.
  const std::string username = tk_.call({w::USER_ENTRY, "get"}).value;
  const std::string password = tk_.call({w::PASS_ENTRY, "get"}).value;
  // The thread gets copies and touches nothing of the window; the posted call is
  // dropped unrun should the window be gone by then.
  std::thread([this, poster = poster_, login = options_.login, username, password] {
    // The outcome starts out as a network failure. If no login function is set, or it throws, that
    // value stands and the user sees the network message; an exception leaving the thread would
    // end the program.
    LoginOutcome outcome{false, nullptr, "net"};
    try {
      if (login) outcome = login(username, password);
    } catch (...) {
    }
    poster.post([this, outcome] { _login_done(outcome); });
  }).detach();
}

// Runs on the UI thread for every outcome that arrives. The flag and the button are reset before
// anything else, so another attempt is possible after a failure.
void Workbench::_login_done(const LoginOutcome& outcome) {
  login_in_flight_ = false;
  tk_.configure(w::LOGIN_BTN, {"-state", "normal"});
  if (outcome.ok) {
    // The session is stored and saved before the main view is shown.
    cfg_["session"] = outcome.session;
    save_cfg();
    show_main();
    return;
  }
  // The default for a failure: a code that matches none of the four below is shown as
  // "login_err_bad".
  const char* key = "login_err_bad";
  if (outcome.code == "empty") key = "login_err_empty";
  if (outcome.code == "frozen") key = "login_err_frozen";
  if (outcome.code == "banned") key = "login_err_banned";
  if (outcome.code == "net") key = "login_err_net";
  set_login_err(t(key));
}

// An empty message only clears the line. `do_login` relies on that: it calls this with "" before
// reading the password, which would otherwise already be erased. A real message empties the
// password field and puts the focus there for the next try.
void Workbench::set_login_err(const std::string& message) {
  set_text(w::LOGIN_ERR, message);
  if (message.empty()) return;
  tk_.call({w::PASS_ENTRY, "delete", 0, "end"});
  tk_.call({"focus", w::PASS_ENTRY});
}

}  // namespace quindle::desk
