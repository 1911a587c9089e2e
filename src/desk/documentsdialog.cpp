/*
 * Shows the document collections in a dialog, edits their list on disk and brings their index up
 * to date on a worker thread, one collection at a time. Additions and updates end in a queue;
 * start_next takes a name from it, runs the worker, and the worker's posted result starts the
 * next. The collections file and the index are read again for every drawing and every run, so a
 * change must be saved before it is queued or drawn. The running flag, the queue and the status
 * text belong to the object, not the window, so work goes on and is reported while the dialog is
 * closed.
 */
#include "desk/documentsdialog.h"

#include "core/base/text.h"
#include "core/state/docs/collections.h"
#include "core/state/docs/embeddings.h"
#include "core/state/docs/index.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace quindle::desk {

namespace fs = std::filesystem;

namespace {

// The update's outcome in the interface's words.
std::string outcome_text(const Ui& ui, const std::string& name, const docs::UpdateReport& report,
                         const std::string& vectors_error) {
  // Missing folders are listed first, whatever the outcome, since an update can succeed for the
  // other folders. Failure and cancellation then return early, without counts. With found 12,
  // indexed 3 and the rest 0, the line reads the name, then 12, 3, 0, 0, 0, each before its word.
  std::string out;
  for (const std::string& folder : report.missing_folders) out += ui.t("docs_no_folder") + folder + "\n";
  if (!report.ok) return out + ui.t("docs_failed") + report.error;
  if (report.cancelled) return out + name + ": " + ui.t("docs_cancelled");
  out += name + ": " + std::to_string(report.found) + " " + ui.t("docs_files") + ", " + std::to_string(report.indexed) +
         " " + ui.t("docs_read") + ", " + std::to_string(report.renamed) + " " + ui.t("docs_renamed") + ", " +
         std::to_string(report.removed) + " " + ui.t("docs_removed") + ", " + std::to_string(report.skipped) + " " +
         ui.t("docs_skipped");
  // Reported beside the counts, not in their place: the files were indexed even though the vectors
  // were not added.
  if (!vectors_error.empty()) out += "\n" + ui.t("docs_vectors_failed") + vectors_error;
  return out;
}

}  // namespace

DocumentsDialog::DocumentsDialog(Ui& ui, tk::Poster poster, std::string base)
    : ui_(ui), poster_(std::move(poster)), base_(std::move(base)) {}

// Only signals: the worker is detached and is not waited for. It holds its own share of the flag,
// which therefore outlives this object until the worker ends.
DocumentsDialog::~DocumentsDialog() { stop_->set(); }

// Closing destroys the window but leaves its path in dialog_, so the path counts only while Tk
// still knows the widget. The other methods use an empty result as "not open".
std::string DocumentsDialog::path() const { return !dialog_.empty() && ui_.tk.exists(dialog_) ? dialog_ : ""; }

void DocumentsDialog::open() {
  if (!path().empty()) {
    ui_.tk.call({"raise", dialog_});
    refresh();
    return;
  }
  dialog_ = ui_.new_dialog("documents", ui_.t("docs_title"), 620, 460);
  const std::string panel = ui_.colour("panel");
  ui_.make("frame", dialog_ + ".lists", {"-bg", panel});
  ui_.pack(dialog_ + ".lists", {"-fill", "both", "-expand", 1, "-padx", ui_.px(16), "-pady", ui_.px2(12, 4)});

  const std::string add = dialog_ + ".add";
  ui_.make("frame", add, {"-bg", panel});
  ui_.pack(add, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 4)});
  for (const auto& [name, key] : {std::pair{"namelabel", "docs_name"}, std::pair{"folderlabel", "docs_folder"}}) {
    ui_.make("label", add + "." + name, {"-text", ui_.t(key), "-bg", panel, "-fg", ui_.colour("muted"), "-font", ui_.font(10)});
  }
  ui_.dialog_entry(add + ".name", {"-width", 12});
  ui_.dialog_entry(add + ".folder", {"-width", 24});
  ui_.dialog_button(dialog_, add + ".browse", ui_.t("docs_browse"), false, [this] { choose_folder(); },
                    {"-font", ui_.font(10), "-padx", ui_.px(6)});
  ui_.dialog_button(dialog_, add + ".add", ui_.t("docs_add"), false, [this] { add_from_row(); },
                    {"-font", ui_.font(10), "-padx", ui_.px(8)});
  ui_.pack(add + ".namelabel", {"-side", "left"});
  ui_.pack(add + ".name", {"-side", "left", "-padx", ui_.px2(4, 10), "-ipady", ui_.px(4)});
  ui_.pack(add + ".folderlabel", {"-side", "left"});
  ui_.pack(add + ".folder", {"-side", "left", "-fill", "x", "-expand", 1, "-padx", ui_.px2(4, 6), "-ipady", ui_.px(4)});
  ui_.pack(add + ".browse", {"-side", "left", "-padx", ui_.px2(0, 6)});
  ui_.pack(add + ".add", {"-side", "left"});
  for (const char* entry : {".name", ".folder"}) ui_.dialog_bind(dialog_, add + entry, "<Return>", [this] { add_from_row(); });

  // Starts with the last status, so reopening the dialog during an update, or after one, shows
  // where it stands.
  ui_.make("label", dialog_ + ".status",
           {"-text", status_, "-bg", panel, "-fg", ui_.colour("muted"), "-font", ui_.font(10), "-anchor", "w",
            "-justify", "left", "-wraplength", ui_.px(580)});
  ui_.pack(dialog_ + ".status", {"-fill", "x", "-padx", ui_.px(16)});
  const std::string row = dialog_ + ".row";
  ui_.make("frame", row, {"-bg", panel});
  ui_.pack(row, {"-fill", "x", "-padx", ui_.px(16), "-pady", ui_.px2(8, 14)});
  // Copied for the close commands, so that each destroys the window it was made for.
  const std::string dialog = dialog_;
  // Stops the running update only. Names still queued stay there, and the next one starts once the
  // worker has reported.
  ui_.dialog_button(dialog, row + ".cancel", ui_.t("docs_stop"), false, [this] { stop_->set(); }, {"-padx", ui_.px(12)});
  ui_.dialog_button(dialog, row + ".close", ui_.t("close"), true, [this, dialog] { ui_.tk.call({"destroy", dialog}); },
                    {"-padx", ui_.px(12)});
  ui_.pack(row + ".cancel", {"-side", "left"});
  ui_.pack(row + ".close", {"-side", "right"});
  ui_.dialog_keys(dialog, nullptr, [this, dialog] { ui_.tk.call({"destroy", dialog}); });
  // Comes after the button row, because it sets the state of the stop button there.
  build_lists();
  ui_.tk.call({"focus", add + ".name"});
}

void DocumentsDialog::refresh() {
  if (path().empty()) return;
  // Asked before the rebuild, which destroys the focused widget if it is in the lists. Focus then
  // moves to the close button, so the keyboard keeps a place in the dialog; focus elsewhere, such
  // as in the name field, is left alone.
  const bool inside_lists = ui_.tk.call({"focus"}).value.rfind(dialog_ + ".lists.", 0) == 0;
  build_lists();
  if (inside_lists) ui_.tk.call({"focus", dialog_ + ".row.close"});
}

// Needs an open dialog. Everything under the lists frame is destroyed first, which frees names
// such as c0 for the new rows.
void DocumentsDialog::build_lists() {
  const std::string lists = dialog_ + ".lists";
  for (const std::string& child : ui_.tk.call_list({"winfo", "children", lists})) ui_.tk.call({"destroy", child});
  ui_.tk.configure(dialog_ + ".row.cancel", {"-state", running_ ? "normal" : "disabled"});
  const std::string panel = ui_.colour("panel");
  // One count for all parents keeps label names unique: the first collection's heading is c0.l1,
  // and the next collection's labels continue from where it ended.
  int seq = 0;
  auto label = [&](const std::string& parent, const std::string& text, const std::string& fg, const tk::Font& font) {
    const std::string path = parent + ".l" + std::to_string(++seq);
    ui_.make("label", path,
             {"-text", text, "-bg", panel, "-fg", ui_.colour(fg), "-font", font, "-anchor", "w", "-justify", "left",
              "-wraplength", ui_.px(420)});
    return path;
  };
  const std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  if (collections.empty()) ui_.pack(label(lists, ui_.t("docs_none"), "muted", ui_.font(10)), {"-fill", "x"});
  docs::Index index;
  // An index that does not open is no obstacle: the rows are drawn with a default summary and keep
  // their buttons.
  const bool open = !collections.empty() && index.open(text::to_path(base_)) == docs::OpenStatus::ok;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    const docs::Collection& collection = collections[i];
    const docs::Summary summary = open ? index.summary(collection.name) : docs::Summary{};
    const std::string box = lists + ".c" + std::to_string(i);
    ui_.make("frame", box, {"-bg", panel});
    ui_.pack(box, {"-fill", "x", "-pady", ui_.px2(2, 6)});
    // The buttons' commands run long after the local list is gone, so they hold the name itself.
    const std::string name = collection.name;
    ui_.dialog_button(dialog_, box + ".remove", ui_.t("remove"), false, [this, name] { remove(name); },
                      {"-font", ui_.font(10), "-padx", ui_.px(8)});
    ui_.dialog_button(dialog_, box + ".update", ui_.t("docs_update"), false, [this, name] { update(name); },
                      {"-font", ui_.font(10), "-padx", ui_.px(8)});
    // Packed from the right before the labels: remove takes the far edge, update sits to its left,
    // and the labels get the width that remains.
    ui_.pack(box + ".remove", {"-side", "right", "-anchor", "n"});
    ui_.pack(box + ".update", {"-side", "right", "-anchor", "n", "-padx", ui_.px(6)});
    // An unfinished state wins over the date, so a collection with an earlier completed update
    // still shows as partial.
    const std::string state = summary.state == "indexing" ? ui_.t("docs_state_partial")
                              : summary.updated.empty()  ? ui_.t("docs_state_never")
                                                         : ui_.t("docs_state_ready") + summary.updated;
    ui_.pack(label(box, collection.name + " \u2014 " + state, "text", ui_.font(10, true)), {"-side", "top", "-fill", "x"});
    ui_.pack(label(box,
                   std::to_string(summary.files) + " " + ui_.t("docs_files") + ", " + std::to_string(summary.chunks) +
                       " " + ui_.t("docs_chunks") + ", " + std::to_string(summary.skipped) + " " + ui_.t("docs_skipped"),
                   "muted", ui_.font(10)),
             {"-side", "top", "-fill", "x"});
    for (const std::string& folder : collection.folders) {
      ui_.pack(label(box, folder, "muted", ui_.font(10)), {"-side", "top", "-fill", "x"});
    }
  }
}

// Keeps the text and passes it to on_status even when no window is open; only the label needs one.
void DocumentsDialog::set_status(const std::string& text, const std::string& role) {
  status_ = text;
  if (on_status) on_status(text);
  if (path().empty()) return;
  ui_.tk.configure(dialog_ + ".status", {"-text", text, "-fg", ui_.colour(role)});
}

void DocumentsDialog::choose_folder() {
  const tk::Result chosen = ui_.tk.call({"tk_chooseDirectory", "-parent", dialog_, "-mustexist", 1});
  // Cancelling the chooser gives an empty value, which leaves the field as it was.
  if (!chosen.ok || chosen.value.empty()) return;
  ui_.tk.call({dialog_ + ".add.folder", "delete", 0, "end"});
  ui_.tk.call({dialog_ + ".add.folder", "insert", 0, chosen.value});
}

void DocumentsDialog::add_from_row() {
  const std::string name = ui_.tk.call({dialog_ + ".add.name", "get"}).value;
  const std::string folder = text::trim(ui_.tk.call({dialog_ + ".add.folder", "get"}).value);
  const std::string error = add(name, folder);
  // On an error both fields keep their text to be corrected. On success only the folder is
  // cleared, so another can be added under the same name.
  if (!error.empty()) {
    set_status(error, "error");
    return;
  }
  ui_.tk.call({dialog_ + ".add.folder", "delete", 0, "end"});
  // When another update is running, add only queues the name and draws nothing, so the new row
  // appears through this call.
  refresh();
}

// Creates the collection or extends an existing one, then queues its update. Returns an empty
// string on success, otherwise the message to show.
std::string DocumentsDialog::add(const std::string& name_text, const std::string& folder_text) {
  const std::optional<std::string> name = docs::valid_name(name_text);
  if (!name) return ui_.t("docs_bad_name");
  std::error_code ec;
  fs::path folder = text::to_path(folder_text);
  if (folder_text.empty() || folder.is_relative() || !fs::exists(folder, ec)) return ui_.t("docs_no_folder") + folder_text;
  // One spelling per folder, so the duplicate check below can compare text: /data/docs/../docs
  // becomes /data/docs.
  folder = fs::weakly_canonical(folder, ec).lexically_normal();
  std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  // Names match regardless of case: adding to "notes" when "Notes" exists extends "Notes", and
  // that stored spelling is the one queued.
  auto it = std::find_if(collections.begin(), collections.end(),
                         [&](const docs::Collection& c) { return text::to_lower(c.name) == text::to_lower(*name); });
  if (it == collections.end()) {
    collections.push_back({*name, {}, {}});
    // Taken again because push_back may move the elements and invalidate the iterator.
    it = collections.end() - 1;
  }
  const std::string folder_utf8 = text::from_path(folder);
  if (std::find(it->folders.begin(), it->folders.end(), folder_utf8) == it->folders.end()) it->folders.push_back(folder_utf8);
  const std::string saved = it->name;
  // Saved before the update is queued, since start_next looks the collection up in the file.
  if (!docs::save_collections(text::to_path(base_), collections)) return ui_.t("docs_save_failed");
  update(saved);
  return "";
}

void DocumentsDialog::remove(const std::string& name) {
  std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  std::erase_if(collections, [&](const docs::Collection& c) { return c.name == name; });
  // The list is saved first; if that fails, the index and the queue stay untouched and the
  // collection remains.
  if (!docs::save_collections(text::to_path(base_), collections)) {
    set_status(ui_.t("docs_save_failed"), "error");
    return;
  }
  docs::Index index;
  if (index.open(text::to_path(base_)) == docs::OpenStatus::ok) index.forget(name);
  std::erase(queue_, name);
  refresh();
}

// A name waits in the queue at most once. The running one has already left it, so asking twice for
// A while A runs gives one more run.
void DocumentsDialog::update(const std::string& name) {
  if (std::find(queue_.begin(), queue_.end(), name) == queue_.end()) queue_.push_back(name);
  if (!running_) start_next();
}

// Expects no update to be running. A queued name whose collection no longer exists is skipped and
// the next one tried.
void DocumentsDialog::start_next() {
  if (queue_.empty()) return;
  const std::optional<docs::Collection> collection =
      docs::find_collection(docs::load_collections(text::to_path(base_)), queue_.front());
  queue_.pop_front();
  if (!collection) {
    start_next();
    return;
  }
  running_ = true;
  // A stop request leaves the flag set, and the next update would begin already stopped.
  stop_->clear();
  set_status(collection->name + ": " + ui_.t("docs_indexing"));
  refresh();
  // The index is opened on the worker: a connection belongs to the thread that uses it.
  std::thread([this, collection = *collection, base = base_, stop = stop_, poster = poster_] {
    // The worker uses its own copies of the collection, base path, stop flag and poster; it
    // touches the dialog's members only inside the functions it posts.
    docs::Index index;
    docs::OpenStatus status = index.open(text::to_path(base), std::chrono::seconds(5), /*check_structure=*/true);
    // The index is only a cache of the folders: a damaged one is started afresh.
    if (status == docs::OpenStatus::corrupt) status = index.rebuild();
    docs::UpdateReport report;
    std::string vectors_error;
    if (status != docs::OpenStatus::ok) {
      report.error = index.error();
    } else {
      auto last = std::chrono::steady_clock::time_point{};
      report = index.update(collection, [&](const docs::Progress& progress) {
        // Limits progress to one post per 100 ms: after a post at 0, calls at 40 and 90 ms are
        // dropped and one at 130 ms goes through. Dropped counts do not matter, as the outcome
        // replaces the progress text.
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100)) return;
        last = now;
        poster.post([this, name = collection.name, progress] {
          set_status(name + ": " + ui_.t("docs_indexing") + " " + std::to_string(progress.done) + " / " +
                     std::to_string(progress.found));
        });
      }, stop.get());
      // Vectors are added only after a complete update, and the same flag can stop this step.
      if (report.ok && !report.cancelled) vectors_error = docs::add_vectors(index, collection, stop.get());
    }
    poster.post([this, name = collection.name, report, vectors_error] {
      // Cleared before refresh, which then disables the stop button, and before start_next. If B
      // is queued behind A, on_status receives A's outcome, and B's status then takes its place in
      // the dialog.
      running_ = false;
      set_status(outcome_text(ui_, name, report, vectors_error), report.ok ? "muted" : "error");
      refresh();
      start_next();
    });
  }).detach();
}

}  // namespace quindle::desk
