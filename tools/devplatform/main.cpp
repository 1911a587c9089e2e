// quindle-devplatform: a local stand-in for the outside platform (account service,
// credits endpoint, a scripted chat-completions model) for tests and demos.
// Listens on 127.0.0.1 only.
#include "accounts.h"
#include "model.h"

#include "core/base/json.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quindle::json;
namespace dev = quindle::devplatform;
namespace jsonutil = quindle::jsonutil;

constexpr int kDefaultPort = 8765;
constexpr const char* kDefaultDemoPassword = "demo";

const char* const kHelp = R"(Usage: quindle-devplatform [options]

A local stand-in for the harnel platform, for tests and demos. Listens on
127.0.0.1 only and prints its base URL (one line) when ready; runs until killed.

  --port N             port to listen on (default 8765; 0 = any free port)
  --users FILE         users from FILE: {"users": [{"username", "salt", "sha256",
                       "email", "status"}]}, status "active", "frozen" or "banned"
                       (default: built-in demo users, see below)
  --demo-password PW   password of the built-in demo users (default "demo")
  --credits-token T    also accept T on the credits endpoint (session tokens
                       handed out by this server are always accepted)
  --api-key K          require "Authorization: Bearer K" on /v1 (default: none)
  --delay-ms N         pause between streamed chunks (default 20)
  --hash-user NAME     print a users-file entry for NAME, password read from
                       standard input (with --email E, --status S), and exit
  --help               this text

Built-in demo users: demo (e-mail bound), nomail (no e-mail), icy (frozen),
outlaw (banned); all share the demo password.

Endpoints:
  POST /api/auth/login          {"username", "password"} -> {"ok", "user", "token", ...}
  GET  /api/security/status     Authorization: Bearer <token>
  POST /api/user/use-credits    Authorization: Bearer <token>, {"tokens": N}
  GET  /dev/credits             the usage reports received so far
  POST /v1/chat/completions     scripted model "quindle-dev" (streaming or not);
                                "list files" -> list_dir, "calculate X" -> calc
  GET  /v1/models
Use <base URL>/v1 as a cloud model's base_url and <base URL> as QUINDLE_AUTH_BASE.
)";

// Settings from the command line. Empty strings carry meaning: no users_file selects the built-in
// demo users, no api_key leaves /v1 open, no credits_token means only session tokens count, and a
// non-empty hash_user makes the program print one entry and exit.
struct Options {
  int port = kDefaultPort;
  std::string users_file;
  std::string demo_password = kDefaultDemoPassword;
  std::string credits_token;
  std::string api_key;
  int delay_ms = 20;
  std::string hash_user;
  std::string email;
  std::string status = "active";
};

// Fills `options` from left to right, so a repeated option keeps its last value. On false the
// reason is already on standard error, and the caller only has to exit.
bool parse_args(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves `i` onto it, so the loop's own increment then steps past
    // it. The argument is taken as it stands, even when it begins with "--".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (arg == "--port") {
      ok = value(number);
      if (ok) options.port = std::atoi(number.c_str());
    } else if (arg == "--delay-ms") {
      ok = value(number);
      if (ok) options.delay_ms = std::atoi(number.c_str());
    } else if (arg == "--users") {
      ok = value(options.users_file);
    } else if (arg == "--demo-password") {
      ok = value(options.demo_password);
    } else if (arg == "--credits-token") {
      ok = value(options.credits_token);
    } else if (arg == "--api-key") {
      ok = value(options.api_key);
    } else if (arg == "--hash-user") {
      ok = value(options.hash_user);
    } else if (arg == "--email") {
      ok = value(options.email);
    } else if (arg == "--status") {
      ok = value(options.status);
    } else {
      std::cerr << "quindle-devplatform: unknown option " << arg << " (see --help)\n";
      return false;
    }
    // One check serves the branches above: `ok` turns false only when an option was the last
    // argument and had nothing after it.
    if (!ok) {
      std::cerr << "quindle-devplatform: " << arg << " needs a value\n";
      return false;
    }
  }
  return true;
}

void reply_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(jsonutil::dump_ascii(body), "application/json");
}

// rfind with position 0 matches only at the very start, so "Bearer abc" gives "abc". A missing
// header or another scheme gives an empty string, which callers treat as no token.
std::string bearer(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// Usage reports kept in memory for the life of the process. The mutex guards `reports`, as one
// request may append while another reads.
struct Credits {
  std::mutex mutex;
  json reports = json::array();
};

// The handlers keep a reference to `store`, so it must outlive the server.
void add_account_routes(httplib::Server& server, dev::AccountStore& store) {
  server.Post("/api/auth/login", [&store](const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonutil::parse(req.body);
    if (!body || !body->is_object()) return reply_json(res, {{"ok", false}, {"error", "bad_request"}}, 400);
    const std::string username = jsonutil::get_string(*body, "username");
    const std::string password = jsonutil::get_string(*body, "password");
    // Empty fields are answered with 400 before the store is asked, which keeps them apart from
    // the 401 for wrong credentials.
    if (username.empty() || password.empty()) return reply_json(res, {{"ok", false}, {"error", "empty"}}, 400);
    dev::Account account;
    std::string token;
    switch (store.sign_in(username, password, account, token)) {
      case dev::AccountStore::Verdict::ok:
        return reply_json(res, {{"ok", true},
                                {"user", {{"username", account.username}}},
                                {"token", token},
                                {"email", account.email},
                                {"email_bound", !account.email.empty()}});
      case dev::AccountStore::Verdict::frozen:
        return reply_json(res, {{"ok", false}, {"error", "frozen"}}, 403);
      case dev::AccountStore::Verdict::banned:
        return reply_json(res, {{"ok", false}, {"error", "banned"}}, 403);
      // Covers both a name that does not exist and a wrong password; the client gets the same 401
      // for either.
      case dev::AccountStore::Verdict::unknown:
        break;
    }
    reply_json(res, {{"ok", false}, {"error", "invalid_credentials"}}, 401);
  });

  server.Get("/api/security/status", [&store](const httplib::Request& req, httplib::Response& res) {
    // Without a usable header the token is empty. Issued tokens are 48 digits long, so the lookup
    // finds nothing and the answer is 401.
    const auto account = store.holder(bearer(req));
    if (!account) return reply_json(res, {{"ok", false}, {"error", "invalid_token"}}, 401);
    reply_json(res, {{"ok", true}, {"user", {{"username", account->username}}}, {"email", account->email}});
  });
}

void add_credits_routes(httplib::Server& server, dev::AccountStore& store, Credits& credits,
                        const std::string& extra_token) {
  // `store` and `credits` are captured by reference and must outlive the server, while the extra
  // token is copied into the handler.
  server.Post("/api/user/use-credits", [&, extra_token](const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearer(req);
    std::string holder;
    if (const auto account = store.holder(token)) {
      holder = account->username;
    } else if (!extra_token.empty() && token == extra_token) {
      holder = "(credits token)";
    } else {
      return reply_json(res, {{"ok", false}, {"error", "invalid_token"}}, 401);
    }
    const auto body = jsonutil::parse(req.body);
    const json* tokens = body ? jsonutil::get_member(*body, "tokens") : nullptr;
    // Zero is accepted, while 2.5, "5" and -1 get a 400. The type is tested before the value is
    // read, because get would throw on a string.
    if (tokens == nullptr || !tokens->is_number_integer() || tokens->get<long long>() < 0) {
      return reply_json(res, {{"ok", false}, {"error", "bad_request"}}, 400);
    }
    {
      // The lock covers just the append, so other requests do not wait for the console output
      // below.
      std::lock_guard lock(credits.mutex);
      credits.reports.push_back({{"user", holder}, {"tokens", *tokens}});
    }
    // Never the token itself: it is a credential.
    std::cout << "credits: " << holder << " used " << tokens->get<long long>() << " tokens" << std::endl;
    reply_json(res, {{"ok", true}});
  });

  server.Get("/dev/credits", [&credits](const httplib::Request&, httplib::Response& res) {
    // Held until the reply is built, because the reports are copied into the JSON body here.
    std::lock_guard lock(credits.mutex);
    reply_json(res, {{"reports", credits.reports}});
  });
}

void add_model_routes(httplib::Server& server, const std::string& api_key, int delay_ms) {
  // When the key does not match, this writes the 401 itself, so a caller only has to return on
  // false. With no key configured every request passes. The key is captured by value, and each
  // handler holds its own copy.
  auto authorised = [api_key](const httplib::Request& req, httplib::Response& res) {
    if (api_key.empty() || bearer(req) == api_key) return true;
    reply_json(res, {{"error", {{"message", "invalid api key"}, {"type", "invalid_request_error"}}}}, 401);
    return false;
  };

  server.Get("/v1/models", [authorised](const httplib::Request& req, httplib::Response& res) {
    if (authorised(req, res)) reply_json(res, dev::model_list());
  });

  server.Post("/v1/chat/completions", [authorised, delay_ms](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const auto body = jsonutil::parse(req.body);
    if (!body || !body->is_object()) {
      return reply_json(res, {{"error", {{"message", "body is not a JSON object"}}}}, 400);
    }
    const dev::ScriptedTurn turn = dev::script_turn(*body);
    // A missing "stream" counts as false, so such a request gets the whole reply in one JSON body.
    if (!jsonutil::get_bool(*body, "stream")) return reply_json(res, dev::blocking_reply(turn));

    const json* options = jsonutil::get_member(*body, "stream_options");
    // The usage event is sent only on request, through {"stream_options": {"include_usage":
    // true}}.
    const bool usage = options != nullptr && jsonutil::get_bool(*options, "include_usage");
    // The provider below runs after this handler has returned, so the events cannot live on its
    // stack. The shared pointer keeps them alive as long as the provider, and copying the provider
    // does not copy the list.
    auto events = std::make_shared<std::vector<std::string>>(dev::stream_events(turn, usage));
    // A single call plays the whole stream and ignores the offset. The pause follows each event,
    // the last one included: 10 events at 20 ms take about 200 ms, and the worker thread is busy
    // for that time.
    res.set_chunked_content_provider("text/event-stream", [events, delay_ms](std::size_t, httplib::DataSink& sink) {
      for (const std::string& event : *events) {
        // A failed write means the client has gone; returning false ends the stream early instead
        // of sleeping through the rest.
        if (!sink.write(event.data(), event.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      // Ends the chunked body. Without it the library would call the provider again and the events
      // would repeat.
      sink.done();
      return true;
    });
  });
}

// Reads one line as the password, without its newline, and prints the entry alone on standard
// output so that it can be pasted into the "users" array of a users file.
int hash_user(const Options& options) {
  std::string password;
  std::getline(std::cin, password);
  if (password.empty()) {
    std::cerr << "quindle-devplatform: no password on standard input\n";
    return 2;
  }
  std::cout << jsonutil::dump_file(dev::make_account(options.hash_user, password, options.email,
                                                     options.status).to_json())
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) return 2;
  // Comes before the users are loaded and the port is bound, so hashing works while another
  // instance is running. Exit code 2 stands for bad arguments or input, 1 for a failure to listen.
  if (!options.hash_user.empty()) return hash_user(options);

  std::vector<dev::Account> users;
  if (options.users_file.empty()) {
    users = dev::demo_users(options.demo_password);
  } else {
    std::string error;
    auto loaded = dev::read_users(options.users_file, error);
    if (!loaded) {
      std::cerr << "quindle-devplatform: " << error << "\n";
      return 2;
    }
    users = std::move(*loaded);
  }
  // The store and the credits are declared before the server and therefore destroyed after it,
  // which the references held by its handlers rely on.
  dev::AccountStore store(std::move(users));
  Credits credits;

  httplib::Server server;
  add_account_routes(server, store);
  add_credits_routes(server, store, credits, options.credits_token);
  add_model_routes(server, options.api_key, options.delay_ms);

  const char* host = "127.0.0.1";
  int port = options.port;
  // Binding is separate from listening so that the port is known before the URL is printed. With
  // port 0 the system picks one, and bind_to_any_port returns it, or a negative number on failure.
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "quindle-devplatform: cannot listen on " << host << ":" << options.port << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading this through a pipe gets the URL at once and
  // can wait for the line as the ready signal.
  std::cout << "http://" << host << ":" << port << std::endl;
  // Blocks while the server runs.
  return server.listen_after_bind() ? 0 : 1;
}
