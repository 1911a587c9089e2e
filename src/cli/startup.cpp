/*
 * Takes the console program from its configuration file to a signed-in account and a chosen model.
 * The configuration is loaded first, then the language is settled, then one of three sign-ins
 * runs: with a given token, quietly for one-shot runs, or by prompting. Each sign-in takes its own
 * copy of the configuration and hands it back inside SignIn, so later steps such as listing models
 * must use that copy. Changes are saved by passing the state before and after to save_config.
 */
#include "cli/startup.h"

#include "cli/strings.h"
#include "cli/console.h"
#include "core/engine/modelman.h"
#include "core/state/config.h"
#include "core/state/quota.h"
#include "core/base/settings.h"
#include "core/base/text.h"

#include <cstdio>

namespace quindle::cli {

namespace {

void say(const std::string& line) { console::write(line + "\n"); }

// Returns -1 for anything but a hex digit, which form_decode uses as its validity test; b gives
// 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All but the frozen case look up err_ plus the failure's wire word, so each such word needs an
// entry in the string table.
std::string error_text(Lang lang, auth::Failure failure) {
  switch (failure) {
    case auth::Failure::frozen:
      return format(lang, "err_frozen", {settings::auth_base()});
    case auth::Failure::empty:
    case auth::Failure::bad:
    case auth::Failure::banned:
    case auth::Failure::net:
      return tr(lang, "err_" + std::string(auth::wire_word(failure)));
    case auth::Failure::none:
      break;
  }
  return "登录失败";
}

// Stores the account in the record; the configuration layer keeps the token out of the file.
void remember_session(const std::string& base, json& cfg, const auth::SessionInfo& info) {
  // Must be copied before the assignment below, or the save would be given two identical states.
  const json before = cfg;
  cfg["session"] = info.to_json();
  save_config(base, cfg, before);
}

}  // namespace

json load_config(const std::string& base) { return config::load_cfg(base, config::Program::cli); }
void save_config(const std::string& base, json& cfg, const json& before) {
  config::Saved saved = config::save_cfg(base, cfg, before);
  // The caller's object is replaced by what the save returns, so pointers or references into the
  // old cfg must not be used afterwards.
  cfg = std::move(saved.cfg);
  const std::vector<std::string>& kept_in_file = saved.kept_in_file;
  // Static, so the warning appears once per process even if later saves keep other keys in the
  // file.
  static bool warned = false;
  if (kept_in_file.empty() || warned) return;
  warned = true;
  std::string ids;
  for (const std::string& id : kept_in_file) ids += (ids.empty() ? "" : ", ") + id;
  std::fprintf(stderr,
               "quindle-cli: warning: no credential storage is available, so the API key of %s stays in %s/config.json "
               "as typed there\n",
               ids.c_str(), base.c_str());
}

std::string choose_lang(const std::string& base, json& cfg) {
  const std::string saved = jsonutil::get_string(cfg, "language");
  if (saved == "zh" || saved == "en") return saved;
  for (const char* key : {"first_run_title", "lang_choose", "lang_zh", "lang_en"}) say(tr("zh", key));
  for (;;) {
    const console::ReadResult read = console::read_line(tr("zh", "lang_input"));
    // End of input falls back to Chinese without saving it, so the next start asks again.
    if (!read.ok()) return "zh";
    const std::string answer = text::trim(read.line);
    if (answer == "1" || answer == "2") {
      const std::string lang = answer == "1" ? "zh" : "en";
      const json before = cfg;
      cfg["language"] = lang;
      save_config(base, cfg, before);
      say(format(lang, "lang_set", {lang == "zh" ? "中文" : "English"}));
      return lang;
    }
    say(tr("zh", "lang_invalid"));
  }
}

// Decodes one form-encoded name or value: a%20b+c becomes a b c. A percent sign without two hex
// digits after it, as in %4 or %zz, is kept as typed. UTF-8 is checked only at the end because a
// character may be spread over several escapes.
std::string form_decode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::sanitize_utf8(out);
}

std::optional<std::string> extract_token(const std::string& arg) {
  constexpr std::string_view kScheme = "harnelworkbench://";
  // Anything without the scheme is taken as a plain token and returned unchanged, even when empty;
  // nullopt means a link that carries no token.
  if (!arg.starts_with(kScheme)) return arg;
  const auto question = arg.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string query = arg.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  std::size_t start = 0;
  // Pairs are split before decoding, so an escaped & or = stays inside its value. From
  // a=1&token=ab%2Bc#top the fragment is cut first, a is passed over, and ab+c is returned. After
  // the last pair, start is one past the size, which ends the loop.
  while (start <= query.size()) {
    auto end = query.find_first_of("&", start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) {
      const std::string name = form_decode(pair.substr(0, eq));
      const std::string value = form_decode(pair.substr(eq + 1));
      if (name == "token" && !value.empty()) return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The session is stored only after the token has been accepted, so a refused one leaves the saved
// session as it was.
std::optional<SignIn> login_via_token(const std::string& base, json cfg, const std::string& token, Lang lang) {
  const auth::AuthResult result = auth::resume(token);
  if (!result.ok) {
    say(format(lang, "token_fail", {std::string(auth::wire_word(result.error))}));
    return std::nullopt;
  }
  remember_session(base, cfg, result.session);
  return SignIn{cfg, result.session};
}

std::optional<SignIn> sign_in_quietly(const std::string& base, json cfg, const std::string& token, Lang lang) {
  std::string used = token;
  if (used.empty()) {
    const json* session = jsonutil::get_member(cfg, "session");
    used = session ? jsonutil::get_string(*session, "token") : "";
  }
  if (used.empty()) {
    std::fprintf(stderr, "quindle-cli: %s\n", tr(lang, "oneshot_signin").c_str());
    return std::nullopt;
  }
  const auth::AuthResult result = auth::resume(used);
  if (!result.ok) {
    // A network failure is reported first, since it says nothing about the token. Otherwise a
    // saved session is called expired, and a token given by the user is named as failed with its
    // reason.
    const std::string why = result.error == auth::Failure::net ? error_text(lang, result.error)
                            : token.empty()                   ? tr(lang, "expired")
                                : format(lang, "token_fail", {std::string(auth::wire_word(result.error))});
    std::fprintf(stderr, "quindle-cli: %s\n", why.c_str());
    return std::nullopt;
  }
  // A resumed saved session is not written back; only a newly given token changes the file.
  if (!token.empty()) remember_session(base, cfg, result.session);
  return SignIn{cfg, result.session};
}

std::optional<SignIn> login_interactive(const std::string& base, json cfg, Lang lang, bool& ended) {
  // Both a refused login and end of input return nullopt; this flag tells them apart, and main
  // exits with 1 or 0 accordingly.
  ended = false;
  const json* session = jsonutil::get_member(cfg, "session");
  const std::string saved_token = session ? jsonutil::get_string(*session, "token") : "";
  if (!saved_token.empty()) {
    const auth::AuthResult result = auth::resume(saved_token);
    if (result.ok) {
      say(format(lang, "resumed", {result.session.user}));
      return SignIn{cfg, result.session};
    }
    say(tr(lang, "expired"));
  }
  say(tr(lang, "login_title"));
  const console::ReadResult user = console::read_line(tr(lang, "user_prompt"));
  if (!user.ok()) {
    ended = true;
    return std::nullopt;
  }
  const console::ReadResult password = console::read_secret(tr(lang, "pass_prompt"));
  if (!password.ok()) {
    ended = true;
    return std::nullopt;
  }
  // The user name is trimmed but the password is passed as typed, because spaces may belong to it.
  const auth::AuthResult result = auth::login(text::trim(user.line), password.line);
  if (!result.ok) {
    say(format(lang, "login_fail", {error_text(lang, result.error)}));
    return std::nullopt;
  }
  remember_session(base, cfg, result.session);
  return SignIn{cfg, result.session};
}

std::optional<int> fs_daily_limit(const ModelConfig& model) { return quota::free_model_limit(model); }

std::vector<ModelConfig> available_models(const std::string& base, const json& cfg) {
  const json* cloud = jsonutil::get_member(cfg, "cloud_models");
  // A missing or malformed cloud_models entry counts as an empty list, so the scan still runs.
  return modelman::scan(text::to_path(base), cloud && cloud->is_array() ? *cloud : json::array(),
                        config::shared_models_dir());
}

// Matching is exact and case-sensitive, and the first model in list order wins, whether by id or
// by name.
std::optional<ModelConfig> find_model(const std::vector<ModelConfig>& models, const std::string& wanted) {
  for (const ModelConfig& model : models) {
    if (model.id == wanted || model.name == wanted) return model;
  }
  return std::nullopt;
}

std::optional<ModelConfig> select_model(const std::string& base, const json& cfg, const std::string& preset,
                                        Lang lang) {
  const std::vector<ModelConfig> models = available_models(base, cfg);
  if (!preset.empty()) {
    // An unknown preset falls through to the menu without a message, whereas a one-shot run ends
    // with a usage error.
    if (auto found = find_model(models, preset)) return found;
  }
  say(tr(lang, "models_title"));
  for (std::size_t i = 0; i < models.size(); ++i) {
    std::string line = format(lang, "model_line", {std::to_string(i), models[i].name, models[i].id});
    if (const auto limit = fs_daily_limit(models[i])) line += "  [免费" + std::to_string(*limit) + "次/天]";
    say(line);
  }
  for (;;) {
    const console::ReadResult read = console::read_line(tr(lang, "model_input"));
    if (!read.ok()) return std::nullopt;
    const std::string answer = text::trim(read.line);
    if (answer.empty()) return models.front();
    // The menu counts from 0, so the number is the index itself: with three models, 0 to 2 are
    // accepted and 3 asks again.
    if (const auto n = text::decimal_number(answer); n && *n < models.size()) return models[*n];
    say(tr(lang, "model_invalid"));
  }
}

void print_header(const auth::SessionInfo& info, const ModelConfig& model, Lang lang, const std::string& commands) {
  say(std::string(60, '='));
  say("Quindle  |  " + format(lang, "header_logged", {info.user}));
  say(format(lang, "header_model", {model.name}));
  // The account service's address is shown only while no email is bound to the account.
  if (!info.email_bound) say(format(lang, "header_email", {settings::auth_base()}));
  say(std::string(60, '-'));
  say(format(lang, "header_cmds", {commands}));
  say(tr(lang, "header_safety"));
  say(std::string(60, '='));
}

}  // namespace quindle::cli
