/*
 * Connects the console to the tool servers: it prints what they report, answers their consent
 * questions from the keyboard and carries out the /mcp commands. The constructor loads the
 * configuration, and prepare() later starts servers and fills the one shared turn_ that an agent
 * turn works from. Grants are kept by topic, so a consent given during a turn and a later list or
 * revoke in the same topic work on the same entry. Commands that change the configuration write it
 * first and then load it again, so the servers follow what was written.
 */
#include "cli/tool_servers.h"

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/platform/secrets.h"

namespace quindle::cli {

namespace {

void say(const std::string& line) { console::write(line + "\n"); }

// The failed case leaves the switch to reach the final return, which also gives a value outside
// the enum a valid key.
const char* state_key(mcp::ServerState state) {
  switch (state) {
    case mcp::ServerState::disabled: return "state_disabled";
    case mcp::ServerState::idle: return "state_idle";
    case mcp::ServerState::starting: return "state_starting";
    case mcp::ServerState::running: return "state_running";
    case mcp::ServerState::failed: break;
  }
  return "state_failed";
}

// Consent needs a clear yes: a failed read, an empty line or an unknown word all count as no. Case
// and outer spaces don't matter, so " Y " allows one call.
mcp::ConsentAnswer ask_at_prompt(const mcp::ConsentRequest& request, Lang lang) {
  const auto read = console::read_line(format(lang, "mcp_consent", {console::untrusted(request.question)}), console::Recall::Forget);
  if (!read.ok()) return mcp::ConsentAnswer::no;
  const std::string word = text::to_lower(text::trim(read.line));
  if (word == "y" || word == "yes" || word == "是") return mcp::ConsentAnswer::once;
  if (word == "a" || word == "always") return mcp::ConsentAnswer::for_task;
  return mcp::ConsentAnswer::no;
}

}  // namespace

ToolServers::ToolServers(const std::string& base, Lang lang) : base_(base), lang_(lang) {
  mcp::Servers::Options options;
  options.base_dir = text::to_path(base);
  // The base directory is captured by copy because the parameter is a reference that may end
  // before the servers last ask for a secret.
  options.secrets = [base](const std::string& name) {
    return secrets::lookup(secrets::tool_server_secret_slot(base, name));
  };
  servers_ = std::make_unique<mcp::Servers>(options);
  for (const auto& message : servers_->load()) say("[!] " + console::untrusted(message));
}

ToolServers::~ToolServers() { servers_->shutdown(); }

// The result points into this object and is overwritten by the next call, so a caller must not
// keep it past its turn.
const mcp::TurnTools* ToolServers::prepare(const std::string& topic, const StopSignal* stop) {
  if (!servers_->any_enabled()) return nullptr;
  for (const auto& message : servers_->start_all(stop)) say("[!] " + console::untrusted(message));
  // Starting from an empty value keeps the previous turn's stop signal, tools and callbacks from
  // leaking into this one.
  turn_ = mcp::TurnTools{};
  turn_.servers = servers_.get();
  // A map's elements stay in place when others are added, so this pointer survives turns in new
  // topics.
  turn_.grants = &grants_[topic];
  turn_.stop = stop;
  turn_.tools = servers_->tools();
  if (turn_.tools.empty()) return nullptr;
  turn_.ask = [lang = lang_](const mcp::ConsentRequest& request) { return ask_at_prompt(request, lang); };
  turn_.on_progress = [lang = lang_](const mcp::ExposedTool& tool, const std::string& progress) {
    console::write(format(lang, "mcp_progress", {console::untrusted(tool.server + " " + tool.tool.name), console::untrusted(progress)}));
  };
  return &turn_;
}

bool ToolServers::command(const std::string& line, const std::string& topic) {
  if (line != "/mcp" && !line.starts_with("/mcp ")) return false;
  const std::string rest = text::trim(std::string_view(line).substr(4));
  if (rest.empty()) {
    list(topic);
  } else if (rest == "revoke" || rest.starts_with("revoke ")) {
    // A bare "revoke" passes an empty name on; "revoke files" passes "files".
    const std::string tool = text::trim(std::string_view(rest).substr(6));
    say(format(lang_, "mcp_revoked", {std::to_string(grants_[topic].revoke(tool))}));
  } else if (rest.starts_with("secret ")) {
    // The rest is already trimmed, so "secret" without a name has no space after it and ends at
    // the usage text.
    store_secret(text::trim(std::string_view(rest).substr(7)));
  } else if (rest.starts_with("enable ") || rest.starts_with("disable ")) {
    const bool enable = rest.starts_with("enable ");
    switch_server(text::trim(std::string_view(rest).substr(enable ? 7 : 8)), enable, topic);
  } else if (rest == "reload") {
    for (const auto& message : servers_->load()) say("[!] " + console::untrusted(message));
    list(topic);
  } else {
    say(tr(lang_, "mcp_usage"));
  }
  return true;
}

std::vector<std::string> ToolServers::complete(std::string_view typed) const {
  std::vector<std::string> candidates;
  // Candidates carry the verb because they are matched against everything typed: "enable fi" can
  // complete to "enable files".
  for (const std::string_view verb : {"enable ", "disable "}) {
    if (!typed.starts_with(verb)) continue;
    for (const auto& server : servers_->status()) candidates.push_back(std::string(verb) + server.name);
    return starting_with(candidates, typed);
  }
  return starting_with({"revoke", "secret ", "enable ", "disable ", "reload"}, typed);
}

void ToolServers::list(const std::string& topic) {
  const auto status = servers_->status();
  if (status.empty()) {
    say(format(lang_, "mcp_none", {text::from_path(mcp::config_path(text::to_path(base_)))}));
    return;
  }
  for (const auto& server : status) {
    std::string detail;
    if (!server.detail.empty()) detail = " (" + server.detail + ")";
    if (server.approve_always) detail += " [approve: always]";
    say(format(lang_, "mcp_server", {console::untrusted(server.name), tr(lang_, state_key(server.state)),
                                     console::untrusted(detail)}));
    if (!server.tools.empty()) {
      std::string tools;
      for (const auto& tool : server.tools) tools += (tools.empty() ? "" : ", ") + tool;
      say(format(lang_, "mcp_tools", {console::untrusted(tools)}));
    }
    if (!server.log_path.empty()) say(format(lang_, "mcp_log", {server.log_path}));
  }
  const auto granted = grants_[topic].list();
  if (granted.empty()) {
    say(tr(lang_, "mcp_no_grants"));
    return;
  }
  std::string names;
  for (const auto& [server, tool] : granted) names += (names.empty() ? "" : ", ") + server + " " + tool;
  say(format(lang_, "mcp_grants", {console::untrusted(names)}));
}

void ToolServers::switch_server(const std::string& name, bool enable, const std::string& topic) {
  // The setting is stored as disabled, hence the negation. On an error nothing is reloaded.
  if (const std::string error = mcp::write_disabled(text::to_path(base_), name, !enable); !error.empty()) {
    say("[!] " + console::untrusted(error));
    return;
  }
  // Read back as a whole: the entry's new setting stops it or lets it start.
  for (const auto& message : servers_->load()) say("[!] " + console::untrusted(message));
  say(format(lang_, enable ? "mcp_enabled" : "mcp_disabled", {name}));
  if (enable) {
    for (const auto& message : servers_->start_all(nullptr, name)) say("[!] " + console::untrusted(message));
  }
  list(topic);
}

void ToolServers::store_secret(const std::string& name) {
  if (!mcp::valid_secret_name(name)) {
    say(tr(lang_, "mcp_secret_bad"));
    return;
  }
  const auto read = console::read_secret(format(lang_, "mcp_secret_prompt", {name}));
  if (!read.ok()) {
    console::write("\n");
    return;
  }
  // The slot is built from the same base and name as in the constructor's lookup; a different one
  // would leave the secret unfound.
  const bool stored = secrets::store(secrets::tool_server_secret_slot(base_, name), read.line);
  say(format(lang_, stored ? "mcp_secret_saved" : "mcp_secret_memory", {name}));
}

}  // namespace quindle::cli
