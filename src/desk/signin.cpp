/*
 * Builds the sign-in box and carries a sign-in from the key press to its outcome. build makes the
 * widgets that the other methods address by path, so it has to run first, and it ends with
 * fit_box, which settles the size of the box. do_login reads the fields, disables the button and
 * hands the work to a detached thread; the outcome is posted to login_done, which enables the
 * button again and either passes the session on or shows an error. in_flight_ is set by the first
 * and cleared by the second, so no other sign-in starts between them.
 */
#include "desk/signin.h"

#include "desk/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quindle::desk {
namespace {

// The sign-in box at 96 dpi.
constexpr int BOX_WIDTH = 360;
constexpr int BOX_HEIGHT = 448;

}  // namespace

SignIn::SignIn(Ui& ui, tk::Poster poster, Links links) : ui_(ui), poster_(std::move(poster)), links_(std::move(links)) {}

void SignIn::build() {
  ui_.make("frame", w::LOGIN, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::LOGIN, {{"-bg", "bg"}});

  ui_.make("frame", w::LOGIN_BOX, {"-width", ui_.px(BOX_WIDTH), "-height", ui_.px(BOX_HEIGHT), "-bd", 0,
                                    "-highlightthickness", ui_.px(1)});
  ui_.style(w::LOGIN_BOX, {{"-bg", "panel"}, {"-highlightbackground", "line"}, {"-highlightcolor", "line"}});
  // With propagation on, the frame would take its size from its children and ignore -width and
  // -height.
  ui_.tk.call({"pack", "propagate", w::LOGIN_BOX, 0});
  // Placed by fractions of the parent, the box stays centred when the window changes size.
  ui_.tk.call({"place", w::LOGIN_BOX, "-relx", 0.5, "-rely", 0.5, "-anchor", "center"});

  auto label = [this](const std::string& path, const tk::Font& f, const std::string& fg) {
    ui_.make("label", path, {"-font", f, "-bd", 0, "-padx", 0});
    ui_.style(path, {{"-bg", "panel"}, {"-fg", fg}});
  };
  auto pady = [this](int above, int below) { return ui_.px2(above, below); };
  const int padx = ui_.px(24);

  label(w::LOGIN_TITLE, ui_.font(22, true), "text");
  ui_.set_text(w::LOGIN_TITLE, "Quindle");
  ui_.pack(w::LOGIN_TITLE, {"-pady", pady(26, 4)});
  label(w::LOGIN_SUB, ui_.font(11), "muted");
  ui_.pack(w::LOGIN_SUB, {"-pady", pady(0, 8)});
  label(w::LOGIN_HINT, ui_.font(9), "muted");
  ui_.pack(w::LOGIN_HINT, {"-pady", pady(0, 12)});

  auto entry = [this](const std::string& path, std::vector<tk::Obj> extra) {
    std::vector<tk::Obj> options{"-font", ui_.font(12), "-width", 30, "-relief", "flat", "-bd", 0};
    options.insert(options.end(), extra.begin(), extra.end());
    ui_.make("entry", path, options);
    ui_.style(path, {{"-bg", "input"}, {"-fg", "text"}, {"-insertbackground", "text"}, {"-selectbackground", "accent"}, {"-selectforeground", "white"}});
    ui_.focus_ring(path, "accent");
    // Only while the screen shows: a hidden password field must never sign in.
    ui_.bind_key(path, "<Return>", [this] { do_login(); });
    // The keypad's Enter is a key of its own in Tk, which the <Return> binding does not catch.
    ui_.bind_key(path, "<KP_Enter>", [this] { do_login(); });
  };

  label(w::USER_LABEL, ui_.font(10), "muted");
  ui_.tk.configure(w::USER_LABEL, {"-anchor", "w"});
  ui_.pack(w::USER_LABEL, {"-fill", "x", "-padx", padx, "-pady", pady(0, 3)});
  entry(w::USER_ENTRY, {});
  ui_.pack(w::USER_ENTRY, {"-fill", "x", "-padx", padx, "-pady", pady(0, 8), "-ipady", ui_.px(8)});
  label(w::PASS_LABEL, ui_.font(10), "muted");
  ui_.tk.configure(w::PASS_LABEL, {"-anchor", "w"});
  ui_.pack(w::PASS_LABEL, {"-fill", "x", "-padx", padx, "-pady", pady(0, 3)});
  // The stars are just drawn: `get` in do_login still returns the typed text.
  entry(w::PASS_ENTRY, {"-show", "*"});
  ui_.pack(w::PASS_ENTRY, {"-fill", "x", "-padx", padx, "-pady", pady(0, 4), "-ipady", ui_.px(8)});

  label(w::LOGIN_ERR, ui_.font(10), "error");
  // Between the side paddings 360 - 2 * 24 = 312 pixels are left at 96 dpi, so lines wrapped at
  // 300 stay inside the box.
  ui_.tk.configure(w::LOGIN_ERR, {"-anchor", "w", "-justify", "left", "-wraplength", ui_.px(300), "-text", ""});
  ui_.pack(w::LOGIN_ERR, {"-fill", "x", "-padx", padx, "-pady", pady(2, 6)});

  ui_.make_flat_button(w::LOGIN_BTN, "accent", "white",
                   {"-font", ui_.font(12, true), "-pady", ui_.px(8),
                    "-command", ui_.tk.command([this] { do_login(); })});
  ui_.pack(w::LOGIN_BTN, {"-fill", "x", "-padx", padx, "-pady", pady(10, 6)});

  ui_.make("button", w::LOGIN_LANG,
       {"-font", ui_.font(10), "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
        "-command", ui_.tk.command([this] { links_.toggle_lang(); })});
  ui_.style(w::LOGIN_LANG, {{"-bg", "panel"},
                        {"-fg", "muted"},
                        {"-activebackground", "panel"},
                        {"-activeforeground", "text"}});
  ui_.focus_ring(w::LOGIN_LANG, "accent");
  ui_.pack(w::LOGIN_LANG, {"-pady", pady(8, 0)});

  ui_.make("frame", w::LINKS, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::LINKS, {{"-bg", "panel"}});
  ui_.pack(w::LINKS, {"-pady", pady(12, 10)});
  const std::pair<const std::string*, std::function<void()>> links[] = {
      {&w::LINK_REGISTER,
       [this] {
         const std::string& url = links_.register_url;
         // An address that already has a query is continued with "&": "join?a=1" becomes
         // "join?a=1&from=workbench", while "join" becomes "join?from=workbench".
         links_.open_page(url + (url.find('?') == std::string::npos ? "?" : "&") + "from=workbench");
       }},
      {&w::LINK_WEBSITE, [this] { links_.open_page(links_.website_url); }},
      {&w::LINK_SECURITY, [this] { links_.open_page(links_.security_url); }},
  };
  for (const auto& [path, action] : links) {
    ui_.make("button", *path,
         {"-font", ui_.font(10), "-relief", "flat", "-bd", 0, "-highlightthickness", 0, "-cursor",
          "hand2", "-command", ui_.tk.command(action)});
    ui_.style(*path, {{"-bg", "panel"},
                  {"-fg", "accent"},
                  {"-activebackground", "panel"},
                  {"-activeforeground", "accent2"}});
    ui_.focus_ring(*path, "accent");
    ui_.pack(*path, {"-side", "left", "-padx", ui_.px(10)});
  }
  // Last, because the measuring needs every widget packed.
  fit_box();
}

// Starts from the scaled design size and keeps the maximum over ten layouts, two languages times
// five messages. The box can thus grow but not shrink: at 96 dpi a requested height of 430 leaves
// 448, and one of 470 makes it 470.
void SignIn::fit_box() {
  // The box is 360 x 448 pixels for the fonts it was drawn for; fonts with taller
  // lines or wider letters (the CJK families here) get the size they need, measured
  // in both languages with the longest error message in place, so nothing is ever
  // cut off.
  ui_.tk.call({"pack", "propagate", w::LOGIN_BOX, 1});
  int width = ui_.px(BOX_WIDTH);
  int height = ui_.px(BOX_HEIGHT);
  auto measure = [&](const char* option) {
    return std::atoi(ui_.tk.call({"winfo", option, w::LOGIN_BOX}).value.c_str());
  };
  // apply_texts takes its texts from ui_.t, so the language is switched for the measuring and put
  // back afterwards.
  const std::string lang = ui_.lang;
  for (const char* l : {"zh", "en"}) {
    ui_.lang = l;
    apply_texts();
    for (const char* key : {"login_err_empty", "login_err_bad", "login_err_frozen", "login_err_banned",
                            "login_err_net"}) {
      ui_.set_text(w::LOGIN_ERR, i18n::t(l, key));
      // Tk works out sizes when it is idle; without this call the size read next would be that of
      // the text before.
      ui_.tk.call({"update", "idletasks"});
      width = std::max(width, measure("reqwidth"));
      height = std::max(height, measure("reqheight"));
    }
  }
  // This restores the setting but not the labels: they keep the "en" texts measured last until
  // apply_texts runs again.
  ui_.lang = lang;
  ui_.set_text(w::LOGIN_ERR, "");
  ui_.tk.call({"pack", "propagate", w::LOGIN_BOX, 0});
  ui_.tk.configure(w::LOGIN_BOX, {"-width", width, "-height", height});
}

// Sets texts and nothing else, so it can run again at each change of language. The error label is
// not in the table: a message on show keeps the language it was set in.
void SignIn::apply_texts() {
  const std::pair<const std::string*, const char*> texts[] = {
      {&w::LOGIN_SUB, "login_sub"},      {&w::LOGIN_HINT, "login_pending"},
      {&w::USER_LABEL, "username"},      {&w::PASS_LABEL, "password"},
      {&w::LOGIN_BTN, "login"},          {&w::LOGIN_LANG, "lang_btn"},
      {&w::LINK_REGISTER, "register"},   {&w::LINK_WEBSITE, "website"},
      {&w::LINK_SECURITY, "security_center"},
  };
  for (const auto& [path, key] : texts) ui_.set_text(*path, ui_.t(key));
}

void SignIn::focus_first_field() {
  const bool named = !ui_.tk.call({w::USER_ENTRY, "get"}).value.empty();
  ui_.focus(named ? w::PASS_ENTRY : w::USER_ENTRY);
}

void SignIn::do_login() {
  // An empty message makes set_error return early, so the password read below is still there.
  set_error("");
  // A disabled button marks a sign-in in flight: at most one at a time.
  if (in_flight_) return;
  in_flight_ = true;
  ui_.tk.configure(w::LOGIN_BTN, {"-state", "disabled"});
  const std::string username = ui_.tk.call({w::USER_ENTRY, "get"}).value;
  const std::string password = ui_.tk.call({w::PASS_ENTRY, "get"}).value;
  // The thread gets copies and touches nothing of the window; the posted call is
  // dropped unrun should the window be gone by then.
  std::thread([this, poster = poster_, login = links_.login, username, password] {
    // The outcome counts as a network failure until login returns one, so an unset or throwing
    // login ends as "net". The exception has to be caught here: one that leaves a thread's
    // function ends the process.
    LoginOutcome outcome{false, nullptr, "net"};
    try {
      if (login) outcome = login(username, password);
    } catch (...) {
    }
    // Posted after a failure too, since login_done is what clears in_flight_ and enables the
    // button again.
    poster.post([this, outcome] { login_done(outcome); });
  }).detach();
}

void SignIn::login_done(const LoginOutcome& outcome) {
  in_flight_ = false;
  ui_.tk.configure(w::LOGIN_BTN, {"-state", "normal"});
  if (outcome.ok) {
    links_.signed_in(outcome.session);
    return;
  }
  // A code that none of the tests below knows keeps this text.
  const char* key = "login_err_bad";
  if (outcome.code == "empty") key = "login_err_empty";
  if (outcome.code == "frozen") key = "login_err_frozen";
  if (outcome.code == "banned") key = "login_err_banned";
  if (outcome.code == "net") key = "login_err_net";
  set_error(ui_.t(key));
}

// A real message also empties the password and moves the keyboard there for another try, while the
// user name stays; an empty message just clears the label.
void SignIn::set_error(const std::string& message) {
  ui_.set_text(w::LOGIN_ERR, message);
  if (message.empty()) return;
  ui_.tk.call({w::PASS_ENTRY, "delete", 0, "end"});
  ui_.tk.call({"focus", w::PASS_ENTRY});
}

void SignIn::clear_password() { ui_.tk.call({w::PASS_ENTRY, "delete", 0, "end"}); }

}  // namespace quindle::desk
