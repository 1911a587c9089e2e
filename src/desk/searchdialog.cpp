/*
 * Runs a search as the user types and shows the hits in a text widget, two lines to a hit. A
 * changed query goes through query_changed, which waits for a pause and then calls run; run copies
 * the tasks' messages into documents and starts the worker, whose batches come back through the
 * poster to take. generation_ ties these steps together: it grows at a changed query, at a run and
 * at closing, and a delayed call or a batch that carries an older number is dropped. hits_,
 * selected_ and the lines of the widget describe the same rows, so they have to change together.
 */
#include "desk/searchdialog.h"

#include "core/base/text.h"
#include "desk/widgets.h"

namespace quindle::desk {

namespace {

constexpr int kTypingPauseMs = 150;
// Each result takes two lines: the task and the time, then the matching line.
constexpr long long kLinesPerHit = 2;

}  // namespace

SearchDialog::SearchDialog(Ui& ui, tk::Poster poster, TaskPanel& tasks)
    : ui_(ui), poster_(std::move(poster)), tasks_(tasks) {}

// The scan's callback captures `this`, so the worker is told to stop before the members go.
SearchDialog::~SearchDialog() { worker_.cancel(); }

void SearchDialog::open() {
  // dialog_ keeps its path after the window has closed, so Tk is asked whether the window is still
  // there.
  if (!dialog_.empty() && ui_.tk.exists(dialog_)) {
    ui_.tk.call({"raise", dialog_});
    ui_.focus(entry());
    return;
  }
  dialog_ = ui_.new_dialog("search", ui_.t("find_all_title"), 560, 420);
  // A Tk global named after the dialog: a path ".search" would give "::search_extras", without the
  // leading dot.
  extras_var_ = "::" + dialog_.substr(1) + "_extras";
  ui_.dialog_entry(entry());
  ui_.pack(entry(), {"-fill", "x", "-padx", ui_.px(12), "-pady", ui_.px2(12, 6), "-ipady", ui_.px(4)});
  const std::string extras = dialog_ + ".extras";
  ui_.make("checkbutton", extras,
           {"-text", ui_.t("find_thinking"), "-variable", extras_var_, "-font", ui_.font(10), "-anchor", "w",
            "-bg", ui_.colour("panel"), "-fg", ui_.colour("text"), "-selectcolor", ui_.colour("input"),
            "-activebackground", ui_.colour("panel"), "-highlightthickness", 0,
            "-command", ui_.dialog_command(dialog_, [this] { run(); })});
  ui_.pack(extras, {"-fill", "x", "-padx", ui_.px(12)});
  const std::string status = dialog_ + ".status";
  ui_.make("label", status, {"-text", "", "-font", ui_.font(9), "-anchor", "w", "-bg", ui_.colour("panel"),
                             "-fg", ui_.colour("muted")});
  ui_.pack(status, {"-side", "bottom", "-fill", "x", "-padx", ui_.px(12), "-pady", ui_.px2(4, 8)});
  ui_.dialog_text(dialog_ + ".box", results(), {"-wrap", "none", "-cursor", "hand2", "-state", "disabled"});
  ui_.pack(dialog_ + ".box", {"-fill", "both", "-expand", 1, "-padx", ui_.px(12), "-pady", ui_.px2(6, 0)});
  ui_.tk.call({results(), "tag", "configure", "hit_title", "-font", ui_.font(10, true)});
  ui_.tk.call({results(), "tag", "configure", "hit_time", "-foreground", ui_.colour("muted")});
  ui_.tk.call({results(), "tag", "configure", "hit_mark", "-background", ui_.colour("accent"), "-foreground", "#ffffff"});
  ui_.tk.call({results(), "tag", "configure", "hit_selected", "-background", ui_.colour("input")});
  // A tag made later covers an earlier one; lowered, the selected row's background leaves the
  // accent behind the match visible.
  ui_.tk.call({results(), "tag", "lower", "hit_selected"});

  ui_.dialog_bind(dialog_, entry(), "<KeyRelease>", [this] { query_changed(); });
  ui_.dialog_bind(dialog_, entry(), "<Down>", [this] { select(selected_ + 1); });
  ui_.dialog_bind(dialog_, entry(), "<Up>", [this] { select(selected_ - 1); });
  const std::string click = ui_.dialog_command(dialog_, [this] {
    const std::string index = ui_.tk.call({results(), "index", "current"}).value;
    const long long line = std::atoll(index.c_str());
    if (line >= 1) open_result(static_cast<std::size_t>((line - 1) / kLinesPerHit));
  });
  ui_.tk.call({"bind", results(), "<ButtonRelease-1>", click});
  // With nothing selected, -1 becomes row 0, which open_result ignores while there are no hits.
  ui_.dialog_keys(dialog_, [this] { open_result(static_cast<std::size_t>(std::max(selected_, 0LL))); },
                  [this] { ui_.tk.call({"destroy", dialog_}); });
  ui_.on_dialog_closed(dialog_, [this] {
    worker_.cancel();
    // Batches already posted now fail the test in take, even if the dialog has been opened again.
    ++generation_;
    searching_ = false;
  });
  ui_.focus(entry());
}

void SearchDialog::query_changed() {
  const std::string query = ui_.tk.call({entry(), "get"}).value;
  // Arrow and modifier keys also send a release; without this test they would start the search
  // again and lose the selection.
  if (query == last_query_) return;
  last_query_ = query;
  const int generation = ++generation_;
  // Three quick keys leave calls that carry 5, 6 and 7, say; generation_ is 7 when they fire, so
  // the first two do nothing.
  ui_.later(kTypingPauseMs, [this, generation] {
    if (generation == generation_ && ui_.tk.exists(dialog_)) run();
  });
}

void SearchDialog::run() {
  if (dialog_.empty() || !ui_.tk.exists(dialog_)) return;
  // The checkbox comes here without query_changed, so the text is read again; the new generation
  // below also makes a call still waiting for the typing pause stale.
  last_query_ = ui_.tk.call({entry(), "get"}).value;
  const bool extras = ui_.tk.call({"set", extras_var_}).value == "1";
  const int generation = ++generation_;
  hits_.clear();
  selected_ = -1;
  // A disabled text widget ignores inserts and deletes from scripts too, so it is enabled just for
  // the change.
  ui_.tk.configure(results(), {"-state", "normal"});
  ui_.tk.call({results(), "delete", "1.0", "end"});
  ui_.tk.configure(results(), {"-state", "disabled"});
  search::Query query = search::parse(last_query_, extras);
  if (query.empty()) {
    worker_.cancel();
    searching_ = false;
    show_status();
    return;
  }
  // The scan works on a copy: the tasks may change while it runs.
  std::vector<search::Document> documents;
  for (const auto& task : tasks_.tasks()) search::add_task(documents, task->id, task->name, task->tree.messages);
  searching_ = true;
  show_status();
  worker_.start(std::move(query), std::move(documents),
                [this, poster = poster_, generation](std::vector<search::Hit> hits, bool done) {
                  // The callback touches no widget: it posts the batch, and take does the drawing.
                  // `mutable` lets the posted call move its hits on instead of copying them.
                  poster.post([this, generation, hits = std::move(hits), done]() mutable {
                    take(generation, std::move(hits), done);
                  });
                });
}

void SearchDialog::take(int generation, std::vector<search::Hit> hits, bool done) {
  if (generation != generation_ || !ui_.tk.exists(dialog_)) return;
  ui_.tk.configure(results(), {"-state", "normal"});
  for (search::Hit& hit : hits) {
    const std::string where = hit.title + "  ";
    ui_.tk.call({results(), "insert", "end", where, "hit_title", hit.time + "\n", "hit_time"});
    const std::string line = "    " + hit.line;
    // The 4 is the indent put before the line: a mark from 3 to 7 lies at 7 to 11 of the shown
    // text.
    const std::size_t begin = 4 + hit.mark.begin;
    const std::size_t end = 4 + hit.mark.end;
    ui_.tk.call({results(), "insert", "end", line.substr(0, begin), "", line.substr(begin, end - begin), "hit_mark",
                 line.substr(end) + "\n", ""});
    hits_.push_back(std::move(hit));
  }
  ui_.tk.configure(results(), {"-state", "disabled"});
  // The first batch with hits selects the top one; later batches leave the user's choice alone.
  if (selected_ < 0 && !hits_.empty()) select(0);
  if (done) searching_ = false;
  show_status();
}

void SearchDialog::select(long long row) {
  if (hits_.empty()) return;
  selected_ = std::clamp<long long>(row, 0, static_cast<long long>(hits_.size()) - 1);
  const std::string first = std::to_string(selected_ * kLinesPerHit + 1) + ".0";
  const std::string after = std::to_string(selected_ * kLinesPerHit + 1 + kLinesPerHit) + ".0";
  ui_.tk.call({results(), "tag", "remove", "hit_selected", "1.0", "end"});
  ui_.tk.call({results(), "tag", "add", "hit_selected", first, after});
  ui_.tk.call({results(), "see", first});
}

void SearchDialog::show_status() {
  const std::string status = dialog_ + ".status";
  if (!ui_.tk.exists(status)) return;
  std::string shown;
  // The count waits for the end of the scan, though hits show before it; a blank query leaves the
  // label empty.
  if (searching_) {
    shown = "\u2026";
  } else if (hits_.empty() && !text::is_blank(last_query_)) {
    shown = ui_.t("find_none");
  } else if (!hits_.empty()) {
    shown = std::to_string(hits_.size());
  }
  ui_.set_text(status, shown);
}

void SearchDialog::open_result(std::size_t row) {
  if (row >= hits_.size()) return;
  const search::Hit hit = hits_[row];
  ui_.tk.call({"destroy", dialog_});
  tasks_.open_at(hit.source, hit.message_id);
}

}  // namespace quindle::desk
