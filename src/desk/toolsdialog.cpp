/*
 * Builds the window in which the user looks over the tool servers, switches them on or off,
 * removes a task's grants and stores secrets. open() lays out the frames once per window,
 * build_lists() fills the lists from servers_, and refresh() throws those rows away and builds
 * them again after a toggle, a removal or a reload. The widgets keep no state of their own beyond
 * what is typed: servers_ is the source, and dialog_ merely remembers the last window's Tk path.
 * The widgets are touched on the UI thread alone; reload() does its slow work on another thread
 * and returns through poster_.
 */
#include "desk/toolsdialog.h"

#include "core/agent/mcp/config.h"
#include "core/base/text.h"

#include <thread>

namespace quindle::desk {
namespace {

// The failed state leaves the switch and shares the last return with any value outside the
// enumeration, so a key comes back in every case.
const char* state_key(mcp::ServerState state) {
  switch (state) {
    case mcp::ServerState::disabled: return "mcp_state_disabled";
    case mcp::ServerState::idle: return "mcp_state_idle";
    case mcp::ServerState::starting: return "mcp_state_starting";
    case mcp::ServerState::running: return "mcp_state_running";
    case mcp::ServerState::failed: break;
  }
  return "mcp_state_failed";
}

}  // namespace

ToolsDialog::ToolsDialog(Ui& ui, tk::Poster poster, std::shared_ptr<ToolServers> servers,
                         std::function<std::string()> current_task)
    : ui_(ui), poster_(std::move(poster)), servers_(std::move(servers)), current_task_(std::move(current_task)) {}

// dialog_ keeps its value after the window is destroyed, so a non-empty string proves nothing and
// Tk is asked each time. The other methods use this as their test for an open window.
std::string ToolsDialog::path() const { return !dialog_.empty() && ui_.tk.exists(dialog_) ? dialog_ : ""; }

void ToolsDialog::open() {
  if (!path().empty()) {
    ui_.tk.call({"raise", dialog_});
    refresh();
    return;
  }
  dialog_ = ui_.new_dialog("tools", ui_.t("mcp_tools_title"), 560, 440);
  const std::string panel = ui_.colour("panel");
  // Made top to bottom, so Tab visits them in reading order: the lists, the secret
  // row, then Reload and Close.
  ui_.make("frame", dialog_ + ".lists", {"-bg", panel});
  // Only this frame expands, so the lists take up the spare height while the rows below keep their
  // own.
  ui_.pack(dialog_ + ".lists", {"-fill", "both", "-expand", 1, "-padx", ui_.px(16), "-pady", ui_.px2(12, 4)});
  build_secret_row();
  ui_.make("label", dialog_ + ".status",
           {"-text", "", "-bg", panel, "-fg", ui_.colour("muted"), "-font", ui_.font(10), "-anchor", "w",
            "-justify", "left", "-wraplength", ui_.px(520)});
  ui_.pack(dialog_ + ".status", {"-fill", "x", "-padx", ui_.px(16)});
  const std::string row = dialog_ + ".row";
  ui_.make("frame", row, {"-bg", panel});
  ui_.pack(row, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 14)});
  // The close callbacks hold a copy of the path, so they destroy the window they were made for
  // whatever dialog_ names later.
  const std::string dialog = dialog_;
  ui_.dialog_button(dialog, row + ".reload", ui_.t("mcp_reload"), false, [this] { reload(); }, {"-padx", ui_.px(12)});
  ui_.dialog_button(dialog, row + ".close", ui_.t("close"), true, [this, dialog] { ui_.tk.call({"destroy", dialog}); },
                    {"-padx", ui_.px(12)});
  ui_.pack(row + ".reload", {"-side", "left"});
  ui_.pack(row + ".close", {"-side", "right"});
  ui_.dialog_keys(dialog, nullptr, [this, dialog] { ui_.tk.call({"destroy", dialog}); });
  // The rows can be filled in last without upsetting the Tab order, because their parent frame was
  // created first and Tk walks siblings in stacking order.
  build_lists();
  // Close lies outside the lists frame, so a rebuild of the lists never takes the focused widget
  // away.
  ui_.tk.call({"focus", row + ".close"});
}

void ToolsDialog::refresh() {
  if (path().empty()) return;
  // Keys must not go to a widget that is about to go.
  const bool inside_lists = ui_.tk.call({"focus"}).value.rfind(dialog_ + ".lists.", 0) == 0;
  // The focus had to be read before this call, since the widget that held it no longer exists
  // afterwards.
  build_lists();
  if (inside_lists) ui_.tk.call({"focus", dialog_ + ".row.close"});
}

void ToolsDialog::build_lists() {
  const std::string lists = dialog_ + ".lists";
  // The old rows must go first: the names below start again at .l1, .s0 and .g0, and Tk refuses to
  // create a widget whose path is taken.
  for (const std::string& child : ui_.tk.call_list({"winfo", "children", lists})) ui_.tk.call({"destroy", child});
  const std::string panel = ui_.colour("panel");
  // One counter serves the labels of every parent, so the first heading is .lists.l1 and a label
  // inside a server's box simply continues the count.
  int seq = 0;
  // Names, tools and failure details come from the servers: shown with their control
  // characters visible.
  auto label = [&](const std::string& parent, const std::string& shown, const std::string& fg, const tk::Font& font) {
    const std::string path = parent + ".l" + std::to_string(++seq);
    ui_.make("label", path,
             {"-text", text::visible_controls(shown), "-bg", panel, "-fg", ui_.colour(fg), "-font", font, "-anchor", "w",
              "-justify", "left", "-wraplength", ui_.px(400)});
    return path;
  };
  auto heading = [&](const std::string& text) {
    ui_.pack(label(lists, text, "text", ui_.font(11, true)), {"-fill", "x", "-pady", ui_.px2(6, 2)});
  };

  heading(ui_.t("mcp_tools_title"));
  const auto status = servers_->status();
  if (status.empty()) {
    // With no server to list, the line ends in the path of the configuration file, so the user can
    // see where servers would be declared.
    const std::string file = text::from_path(mcp::config_path(text::to_path(servers_->base())));
    ui_.pack(label(lists, ui_.t("mcp_none") + file, "muted", ui_.font(10)), {"-fill", "x"});
  }
  for (std::size_t i = 0; i < status.size(); ++i) {
    const mcp::ServerStatus& server = status[i];
    // The box is named by index, not by server name, because a dot in a name would read as a level
    // of the Tk path.
    const std::string box = lists + ".s" + std::to_string(i);
    ui_.make("frame", box, {"-bg", panel});
    ui_.pack(box, {"-fill", "x", "-pady", ui_.px2(2, 4)});
    const bool disabled = server.state == mcp::ServerState::disabled;
    const std::string name = server.name;
    // The closure copies name and state, as `status` is gone by the time of a click. A disabled
    // server passes true as `enable`, a server in any other state passes false.
    ui_.dialog_button(dialog_, box + ".toggle", ui_.t(disabled ? "mcp_enable" : "mcp_disable"), false,
                      [this, name, disabled] { toggle(name, disabled); }, {"-font", ui_.font(10), "-padx", ui_.px(8)});
    // Packed before the labels: pack hands out space in order, so the button keeps its width and
    // long text gets what remains.
    ui_.pack(box + ".toggle", {"-side", "right", "-anchor", "n"});
    std::string line = server.name + " \u2014 " + ui_.t(state_key(server.state));
    if (!server.detail.empty()) line += ": " + server.detail;
    const bool failed = server.state == mcp::ServerState::failed;
    ui_.pack(label(box, line, failed ? "error" : "text", ui_.font(10, true)), {"-side", "top", "-fill", "x"});
    if (!server.tools.empty()) {
      std::string tools;
      // The separator is added only once something is there: the tools "read" and "write" give
      // "read, write".
      for (const std::string& tool : server.tools) tools += (tools.empty() ? "" : ", ") + tool;
      ui_.pack(label(box, ui_.t("mcp_tools_list") + tools, "muted", ui_.font(10)), {"-side", "top", "-fill", "x"});
    }
  }

  heading(ui_.t("mcp_grants_head"));
  // The callback may be an empty std::function, and calling that would throw.
  const std::string task = current_task_ ? current_task_() : "";
  // grants() creates an entry for whatever id it is given, so it is not asked about an empty one.
  const auto granted = task.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                    : servers_->grants(task).list();
  if (granted.empty()) ui_.pack(label(lists, ui_.t("mcp_no_grants"), "muted", ui_.font(10)), {"-fill", "x"});
  for (std::size_t i = 0; i < granted.size(); ++i) {
    const auto& [server, tool] = granted[i];
    const std::string box = lists + ".g" + std::to_string(i);
    ui_.make("frame", box, {"-bg", panel});
    ui_.pack(box, {"-fill", "x", "-pady", ui_.px(2)});
    // Grants are listed as a server and tool pair but revoked by the combined name, so that name
    // is worked out here for the button to keep.
    const std::string exposed = mcp::exposed_name(server, tool);
    ui_.dialog_button(dialog_, box + ".remove", ui_.t("remove"), false,
                      [this, task, exposed] {
                        // The task is the one the list was built for, even if the user has moved
                        // to another since. The refresh then destroys this very row.
                        servers_->grants(task).revoke(exposed);
                        refresh();
                      },
                      {"-font", ui_.font(10), "-padx", ui_.px(8)});
    ui_.pack(box + ".remove", {"-side", "right"});
    ui_.pack(label(box, server + " \u00b7 " + tool, "text", ui_.font(10)), {"-side", "left", "-fill", "x"});
  }
}

// The row sits beside the lists frame, not inside it, so refresh() leaves a half-typed name or
// value alone.
void ToolsDialog::build_secret_row() {
  const std::string panel = ui_.colour("panel");
  const std::string box = dialog_ + ".secret";
  ui_.make("frame", box, {"-bg", panel});
  ui_.pack(box, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 4)});
  ui_.make("label", box + ".head",
           {"-text", ui_.t("mcp_secret_head"), "-bg", panel, "-fg", ui_.colour("text"), "-font", ui_.font(11, true),
            "-anchor", "w"});
  ui_.pack(box + ".head", {"-side", "top", "-fill", "x", "-pady", ui_.px2(0, 4)});
  const std::string line = box + ".line";
  ui_.make("frame", line, {"-bg", panel});
  ui_.pack(line, {"-side", "top", "-fill", "x"});
  const std::pair<const char*, const char*> fields[] = {{"namelabel", "mcp_secret_name"},
                                                         {"valuelabel", "mcp_secret_value"}};
  for (const auto& [name, key] : fields) {
    ui_.make("label", line + "." + name,
             {"-text", ui_.t(key), "-bg", panel, "-fg", ui_.colour("muted"), "-font", ui_.font(10)});
  }
  // Name, value and Save are created in this order for Tab; the pack calls further down decide how
  // they stand from left to right.
  ui_.dialog_entry(line + ".name", {"-width", 16});
  // Masked: a secret is never shown, not even while it is typed.
  ui_.dialog_entry(line + ".value", {"-width", 22, "-show", "\u2022"});
  ui_.dialog_button(dialog_, line + ".save", ui_.t("save"), false, [this] { save_secret(); },
                    {"-font", ui_.font(10), "-padx", ui_.px(8)});
  ui_.pack(line + ".namelabel", {"-side", "left"});
  ui_.pack(line + ".name", {"-side", "left", "-padx", ui_.px2(4, 10), "-ipady", ui_.px(4)});
  ui_.pack(line + ".valuelabel", {"-side", "left"});
  ui_.pack(line + ".value", {"-side", "left", "-fill", "x", "-expand", 1, "-padx", ui_.px2(4, 10), "-ipady", ui_.px(4)});
  ui_.pack(line + ".save", {"-side", "left"});
  // Return in either entry saves, as the button does.
  for (const char* entry : {".name", ".value"}) {
    ui_.dialog_bind(dialog_, line + entry, "<Return>", [this] { save_secret(); });
  }
}

// `role` is a colour name of the theme, and an empty text wipes the previous message. The
// parameter hides the `text` namespace, which is why the call below spells out quindle::text.
void ToolsDialog::set_status(const std::string& text, const std::string& role) {
  if (path().empty()) return;
  // Reload notes and errors may quote a server's own words.
  ui_.tk.configure(dialog_ + ".status", {"-text", quindle::text::visible_controls(text), "-fg", ui_.colour(role)});
}

void ToolsDialog::toggle(const std::string& server, bool enable) {
  const std::string error = servers_->set_enabled(server, enable);
  // An empty error means success and also clears whatever message an earlier action left.
  set_status(error, error.empty() ? "muted" : "error");
  // Done after a failure too, so the button shows the state the servers really have.
  refresh();
}

void ToolsDialog::reload() {
  // Set and cleared on the UI thread alone, so it needs no lock. It also covers a dialog closed
  // and opened again during a reload, whose new button starts out enabled.
  if (reloading_) return;
  reloading_ = true;
  set_status(ui_.t("mcp_reloading"));
  ui_.tk.configure(dialog_ + ".row.reload", {"-state", "disabled"});
  // Ending and starting servers takes seconds: off the window's thread. The poster
  // drops the answer once the window is gone; the servers outlive it by their owner.
  std::thread([this, servers = servers_, poster = poster_] {
    // This runs on the worker and uses only the captured copy of the shared pointer; `this` is
    // first touched in the closure posted below.
    const std::vector<std::string> notes = servers->restart();
    poster.post([this, notes] {
      // Cleared before the window check: otherwise closing the dialog during a reload would leave
      // every later Reload doing nothing.
      reloading_ = false;
      if (path().empty()) return;
      ui_.tk.configure(dialog_ + ".row.reload", {"-state", "normal"});
      std::string text;
      for (const std::string& note : notes) text += (text.empty() ? "" : "\n") + note;
      // Any note at all means something went wrong, so the whole text takes the error colour; no
      // notes clear the "reloading" message.
      set_status(text, text.empty() ? "muted" : "error");
      refresh();
    });
  }).detach();
}

void ToolsDialog::save_secret() {
  const std::string line = dialog_ + ".secret.line";
  // Spaces around the name are dropped, while the value further down is taken exactly as typed.
  const std::string name = text::trim(ui_.tk.call({line + ".name", "get"}).value);
  // A bad name returns before the value is read or deleted, so the user can correct the name
  // without typing the secret again.
  if (!mcp::valid_secret_name(name)) {
    set_status(ui_.t("mcp_secret_bad"), "error");
    return;
  }
  const std::string value = ui_.tk.call({line + ".value", "get"}).value;
  const bool stored = servers_->store_secret(name, value);
  // The entry is emptied whether the secret reached the credential store or only memory, so it
  // does not linger in the widget.
  ui_.tk.call({line + ".value", "delete", 0, "end"});
  set_status(ui_.t(stored ? "mcp_secret_saved" : "mcp_secret_memory") + name);
}

}  // namespace quindle::desk
