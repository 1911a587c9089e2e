// The sign-in screen: the centred box, its texts and links, and signing in on a
// background thread whose outcome comes back to the UI thread by a posted call.
#pragma once

#include "desk/account.h"
#include "desk/ui.h"

#include <functional>
#include <string>

namespace quindle::desk {

class SignIn {
 public:
  struct Links {
    LoginFn login;                                        // runs on a background thread
    std::function<void(const std::string&)> open_page;    // a link was clicked
    std::string register_url;
    std::string website_url;
    std::string security_url;
    std::function<void()> toggle_lang;                    // the language button
    std::function<void(const json& session)> signed_in;   // a sign-in succeeded
  };
  SignIn(Ui& ui, tk::Poster poster, Links links);

  void build();
  void apply_texts();
  void do_login();
  // The keyboard goes to the user name, or to the password when a name is there.
  void focus_first_field();
  void set_error(const std::string& message);
  // Sign-out: the password goes, the user name stays for the next sign-in.
  void clear_password();
  bool in_flight() const { return in_flight_; }

 private:
  void fit_box();
  void login_done(const LoginOutcome& outcome);

  Ui& ui_;
  tk::Poster poster_;
  Links links_;
  bool in_flight_ = false;
};

}  // namespace quindle::desk
