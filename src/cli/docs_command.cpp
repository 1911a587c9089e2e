/*
 * Carries out the /docs subcommands and feeds a topic's collection into its turns. command()
 * splits off the first word and dispatches. The handlers read the collection list from disk again
 * for each command, and add() and remove() write the whole list back. Adding, switching on and
 * updating all go through update(), which brings the index in line with the folders and reports
 * whether it finished. The topic-to-collection choice lives only in memory, in on_; look_up()
 * searches by it, and print_cited() then lists the sources a reply used.
 */
#include "cli/docs_command.h"

#include "cli/console.h"
#include "cli/strings.h"
#include "cli/turn_interrupt.h"
#include "core/base/text.h"
#include "core/state/docs/embeddings.h"
#include "core/state/docs/index.h"

#include <chrono>
#include <filesystem>

namespace quindle::cli {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { console::write(line + "\n"); }

// File names and document text come from elsewhere: no control character of theirs
// reaches the terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (const char32_t c : text::to_u32(s)) {
    // Besides the C0 and C1 controls and DEL, this catches the bidirectional embeddings, overrides
    // and isolates, which can reorder how a name shows. Only tab passes; a line feed is replaced
    // too, so a name cannot start a line of its own. ESC followed by "[2J" becomes U+FFFD and a
    // harmless visible "[2J".
    const bool control = (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c < 0xA0) ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    out += control ? std::string("\xEF\xBF\xBD") : text::to_utf8(c);
  }
  return out;
}

// "/docs word rest": the word after /docs and what follows it, trimmed.
std::pair<std::string, std::string> split_word(const std::string& s) {
  // Trimming both parts lets add() split its rest again: "add Notes  my papers" gives "add" and
  // "Notes  my papers", then "Notes" and "my papers". A folder may so contain spaces, a collection
  // name may not.
  const std::string trimmed = text::trim(s);
  const std::size_t space = trimmed.find_first_of(" \t");
  if (space == std::string::npos) return {trimmed, ""};
  return {trimmed.substr(0, space), text::trim(trimmed.substr(space + 1))};
}

}  // namespace

// Verbs match exactly, in lower case. An "on" or "remove" without a name, or an "off" with
// something after it, falls through to the usage text; a bare "add" gets the same text from add()
// itself.
void DocsCommand::command(const std::string& argument, const std::string& topic) {
  const auto [verb, rest] = split_word(argument);
  if (verb.empty()) {
    list(topic);
  } else if (verb == "add") {
    add(rest);
  } else if (verb == "on" && !rest.empty()) {
    switch_on(rest, topic);
  } else if (verb == "off" && rest.empty()) {
    if (on_.erase(topic) > 0) {
      say(tr(lang_, "docs_off"));
    } else {
      say(tr(lang_, "docs_none_on"));
    }
  } else if (verb == "update") {
    update_all(rest, topic);
  } else if (verb == "remove" && !rest.empty()) {
    remove(rest);
  } else {
    say(tr(lang_, "docs_usage"));
  }
}

// Gives the name as stored by switch_on(), without looking at the disk.
std::optional<std::string> DocsCommand::active(const std::string& topic) const {
  const auto it = on_.find(topic);
  if (it == on_.end()) return std::nullopt;
  return it->second;
}

void DocsCommand::list(const std::string& topic) {
  const std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  if (collections.empty()) {
    say(tr(lang_, "docs_empty"));
    return;
  }
  docs::Index index;
  // The list does not depend on the index: if it cannot be opened, each collection still shows,
  // with an empty summary and so the "never" state.
  const bool open = index.open(text::to_path(base_)) == docs::OpenStatus::ok;
  const std::optional<std::string> current = active(topic);
  for (const docs::Collection& collection : collections) {
    const docs::Summary summary = open ? index.summary(collection.name) : docs::Summary{};
    // "indexing" is tested first, so a collection in that state shows as partial even if it has an
    // earlier update time.
    const std::string state = summary.state == "indexing" ? tr(lang_, "docs_state_partial")
                              : summary.updated.empty()  ? tr(lang_, "docs_state_never")
                                                         : format(lang_, "docs_state_ready", {summary.updated});
    say(format(lang_, "docs_line",
               {printable(collection.name) + (current == collection.name ? tr(lang_, "docs_on_mark") : ""),
                std::to_string(summary.files), std::to_string(summary.chunks), std::to_string(summary.skipped), state}));
    for (const std::string& folder : collection.folders) say("      " + printable(folder));
    if (collection.embeddings.configured()) {
      say(format(lang_, "docs_embeddings", {printable(collection.embeddings.model), printable(collection.embeddings.url)}));
    }
  }
}

void DocsCommand::add(const std::string& arguments) {
  const auto [name_text, folder_text] = split_word(arguments);
  const std::optional<std::string> name = docs::valid_name(name_text);
  if (!name || folder_text.empty()) {
    say(tr(lang_, "docs_usage"));
    return;
  }
  std::error_code ec;
  fs::path folder = text::to_path(folder_text);
  if (folder.is_relative()) folder = fs::absolute(folder, ec);
  // Folders are stored absolute and normalized, so that "docs" and "./docs" give the same string
  // and the duplicate check below can compare text. weakly_canonical accepts a path that does not
  // exist, hence the separate exists test.
  folder = fs::weakly_canonical(folder, ec).lexically_normal();
  if (ec || !fs::exists(folder, ec)) {
    say(format(lang_, "docs_no_folder", {printable(folder_text)}));
    return;
  }
  std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  const std::string folder_utf8 = text::from_path(folder);
  docs::Collection* target = nullptr;
  for (docs::Collection& collection : collections) {
    // Names match whatever their case: adding to "notes" when "Notes" exists extends "Notes" and
    // keeps its spelling.
    if (text::to_lower(collection.name) == text::to_lower(*name)) target = &collection;
  }
  if (!target) {
    collections.push_back({*name, {}, {}});
    // Taken after push_back, which may move the elements; nothing may be added to the vector while
    // target is in use.
    target = &collections.back();
  }
  if (std::find(target->folders.begin(), target->folders.end(), folder_utf8) == target->folders.end()) {
    target->folders.push_back(folder_utf8);
  }
  const std::string saved_name = target->name;
  if (!docs::save_collections(text::to_path(base_), collections)) {
    say(tr(lang_, "docs_save_failed"));
    return;
  }
  say(format(lang_, "docs_added", {printable(folder_utf8), printable(saved_name)}));
  // The result is not needed: the collection is already saved, so after a failed or interrupted
  // run "/docs update" can be used to try again.
  update(saved_name);
}

void DocsCommand::switch_on(const std::string& name, const std::string& topic) {
  const std::optional<docs::Collection> collection =
      docs::find_collection(docs::load_collections(text::to_path(base_)), name);
  if (!collection) {
    say(format(lang_, "docs_unknown", {printable(name)}));
    return;
  }
  // Opening a collection brings it up to date.
  if (!update(collection->name)) return;
  // Reached only after a completed update, so a locked index or an interrupt leaves the topic's
  // earlier choice in place. The stored spelling goes in, because list() and remove() compare
  // names exactly.
  on_[topic] = collection->name;
  say(format(lang_, "docs_on", {printable(collection->name), topic}));
}

void DocsCommand::remove(const std::string& name) {
  std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  const std::optional<docs::Collection> collection = docs::find_collection(collections, name);
  if (!collection) {
    say(format(lang_, "docs_unknown", {printable(name)}));
    return;
  }
  std::erase_if(collections, [&](const docs::Collection& c) { return c.name == collection->name; });
  // The list is saved first: if that fails, the index and the topics' choices stay as they were.
  if (!docs::save_collections(text::to_path(base_), collections)) {
    say(tr(lang_, "docs_save_failed"));
    return;
  }
  docs::Index index;
  if (index.open(text::to_path(base_)) == docs::OpenStatus::ok) index.forget(collection->name);
  // Every topic using the collection loses it, not just the current one, or active() would go on
  // returning a removed name.
  std::erase_if(on_, [&](const auto& entry) { return entry.second == collection->name; });
  say(format(lang_, "docs_removed", {printable(collection->name)}));
}

// A given name wins, then the topic's active collection; with neither, all collections are updated
// in turn.
void DocsCommand::update_all(const std::string& name, const std::string& topic) {
  if (!name.empty()) {
    const std::optional<docs::Collection> collection =
        docs::find_collection(docs::load_collections(text::to_path(base_)), name);
    if (!collection) {
      say(format(lang_, "docs_unknown", {printable(name)}));
      return;
    }
    update(collection->name);
    return;
  }
  if (const std::optional<std::string> current = active(topic)) {
    update(*current);
    return;
  }
  const std::vector<docs::Collection> collections = docs::load_collections(text::to_path(base_));
  if (collections.empty()) say(tr(lang_, "docs_empty"));
  for (const docs::Collection& collection : collections) {
    // Stops at the first failure, so one Ctrl+C ends the whole run instead of just the current
    // collection.
    if (!update(collection.name)) return;
  }
}

// Returns true only when the text index was fully updated; switch_on() and update_all() rely on
// that to go on. A failure to add vectors is reported but still counts as success.
bool DocsCommand::update(const std::string& name) {
  const std::optional<docs::Collection> collection =
      docs::find_collection(docs::load_collections(text::to_path(base_)), name);
  if (!collection) return false;
  docs::Index index;
  docs::OpenStatus status = index.open(text::to_path(base_), std::chrono::seconds(5), /*check_structure=*/true);
  if (status == docs::OpenStatus::corrupt) {
    // The index is only a cache of the folders: start it afresh.
    say(format(lang_, "docs_rebuilt", {printable(index.error())}));
    status = index.rebuild();
  }
  // Judges the result of the rebuild as well as that of a plain open.
  if (status != docs::OpenStatus::ok) {
    say(format(lang_, status == docs::OpenStatus::locked ? "docs_locked" : "docs_open_failed",
               {printable(index.error())}));
    return false;
  }
  const bool terminal = console::styled();
  auto last_shown = std::chrono::steady_clock::time_point{};
  const std::string shown_name = printable(collection->name);
  auto progress = [&](const docs::Progress& p) {
    if (!terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, but never drops the final count: 40 of 200 arriving 30 ms
    // after the last draw is skipped, 200 of 200 is shown.
    if (now - last_shown < std::chrono::milliseconds(100) && p.done < p.found) return;
    last_shown = now;
    console::write("\r\x1b[K" + format(lang_, "docs_progress",
                                       {shown_name, std::to_string(p.done), std::to_string(p.found)}));
  };
  TurnInterrupt interrupt;
  const docs::UpdateReport report = index.update(*collection, progress, &interrupt.stop_signal());
  std::string vectors_error;
  // Vectors are added only to a complete text update, under the same stop signal.
  if (report.ok && !report.cancelled) vectors_error = docs::add_vectors(index, *collection, &interrupt.stop_signal());
  // Asked after both steps: report.cancelled covers only index.update(), so an interrupt while
  // vectors are added shows up here alone.
  const bool interrupted = interrupt.finish();
  // Clears the progress line, which has no line end, before any message is printed.
  if (terminal) console::write("\r\x1b[K");
  for (const std::string& folder : report.missing_folders) say(format(lang_, "docs_no_folder", {printable(folder)}));
  if (!report.ok) {
    say(format(lang_, "docs_update_failed", {printable(report.error)}));
    return false;
  }
  if (report.cancelled || interrupted) {
    say(format(lang_, "docs_cancelled", {shown_name}));
    return false;
  }
  say(format(lang_, "docs_updated",
             {shown_name, std::to_string(report.found), std::to_string(report.indexed), std::to_string(report.renamed),
              std::to_string(report.removed), std::to_string(report.skipped)}));
  if (!vectors_error.empty()) say(format(lang_, "docs_vectors_failed", {printable(vectors_error)}));
  return true;
}

std::optional<documents::Lookup> DocsCommand::look_up(const std::string& topic, const std::string& question) const {
  const std::optional<std::string> collection = active(topic);
  if (!collection) return std::nullopt;
  documents::Lookup lookup = documents::look_up(text::to_path(base_), *collection, question);
  // A failed search still returns its Lookup with the error set; nullopt is kept for a topic with
  // no collection on.
  if (!lookup.error.empty()) {
    say(format(lang_, "docs_search_failed", {printable(*collection), printable(lookup.error)}));
  } else {
    say(format(lang_, "docs_searched", {printable(*collection), std::to_string(lookup.sources.size()),
                                         std::to_string(lookup.found), std::to_string(lookup.took.count())}));
  }
  if (!lookup.embeddings_error.empty()) say(format(lang_, "docs_embeddings_down", {printable(lookup.embeddings_error)}));
  return lookup;
}

void DocsCommand::print_cited(const std::string& reply, const documents::Lookup& lookup) const {
  const std::vector<const documents::Source*> sources = documents::cited(reply, lookup.sources);
  // Without citations the heading is not printed either.
  if (sources.empty()) return;
  say(tr(lang_, "docs_sources"));
  for (const documents::Source* source : sources) {
    say("  [" + std::to_string(source->number) + "] " + printable(source->label) + "  " + printable(source->hit.file));
  }
}

}  // namespace quindle::cli
