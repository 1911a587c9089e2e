/*
 * Keeps a SQLite index of document chunks in step with the folders they come from, and answers
 * ranked queries over it. update walks the folders, compares size and time with the stored rows,
 * reads what differs through read_file and writes it through Writer, then removes rows whose files
 * are gone. search ranks by FTS5 text match and nearest by cosine over stored vectors; both give
 * Hit rows joined from the same tables. A chunk's id ties its rows in chunks, chunk_text and
 * vectors together. The methods share one connection, so open has to succeed first.
 */
#include "core/state/docs/index.h"

#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "core/platform/fileio.h"
#include "core/platform/pdftext.h"
#include "core/state/docs/chunker.h"
#include "core/state/docs/decode.h"
#include "core/state/docs/terms.h"
#include "core/state/docs/walker.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

namespace quindle::docs {

namespace fs = std::filesystem;

namespace {

// Deleting a file row cascades to its chunks and on to their vectors, but an FTS5 table takes no
// foreign keys, so the chunk_text rows have to be deleted by hand. Their rowid equals chunks.id,
// which is the only link between the two.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY,
  collection TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  state TEXT NOT NULL,
  UNIQUE(collection, path));
CREATE TABLE IF NOT EXISTS chunks(
  id INTEGER PRIMARY KEY,
  file INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  first_line INTEGER NOT NULL,
  last_line INTEGER NOT NULL,
  page INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_by_file ON chunks(file);
CREATE VIRTUAL TABLE IF NOT EXISTS chunk_text USING fts5(body, pairs, tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS vectors(
  chunk INTEGER NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  vec BLOB NOT NULL,
  PRIMARY KEY(chunk, model));
CREATE TABLE IF NOT EXISTS updates(
  collection TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  finished TEXT NOT NULL DEFAULT '');
)SQL";

// File states besides "indexed": the file is known and left out until it changes.
constexpr std::string_view kIndexed = "indexed";

// A files row as it stood before the update: size and mtime decide whether the file is read at
// all, the hash whether its content really changed.
struct Known {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::string hash;
};

// The character after the root has to be a separator, or the root has to end in one: with root
// /docs, /docs/a.txt is under it and /docs2/a.txt is not. The comparison is by bytes, so case
// counts.
bool under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  const char next = path[root.size()];
  return next == '/' || next == '\\' || root.back() == '/' || root.back() == '\\';
}

// One update's writes: the statements are prepared once.
class Writer {
 public:
  Writer(sqlite::Database& db, std::string collection)
      : db_(db),
        collection_(std::move(collection)),
        delete_text_(db, "DELETE FROM chunk_text WHERE rowid IN (SELECT id FROM chunks WHERE file = ?)"),
        delete_chunks_(db, "DELETE FROM chunks WHERE file = ?"),
        delete_file_(db, "DELETE FROM files WHERE id = ?"),
        upsert_file_(db,
                     "INSERT INTO files(collection, path, size, mtime, hash, state) VALUES(?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(collection, path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
                     "hash = excluded.hash, state = excluded.state RETURNING id"),
        touch_file_(db, "UPDATE files SET size = ?, mtime = ? WHERE id = ?"),
        move_file_(db, "UPDATE files SET path = ?, size = ?, mtime = ? WHERE id = ?"),
        insert_chunk_(db, "INSERT INTO chunks(file, first_line, last_line, page) VALUES(?, ?, ?, ?)"),
        insert_text_(db, "INSERT INTO chunk_text(rowid, body, pairs) VALUES(?, ?, ?)") {}

  // A statement that failed to prepare, for example on a table of another shape, shows here before
  // the update writes anything.
  bool ok() const {
    return delete_text_.ok() && delete_chunks_.ok() && delete_file_.ok() && upsert_file_.ok() && touch_file_.ok() &&
           move_file_.ok() && insert_chunk_.ok() && insert_text_.ok();
  }

  // The text goes first because its rows are found through chunks; the other way round the
  // subquery would find nothing and the text would stay behind without an owner. Vectors follow
  // the chunks by cascade.
  bool drop_chunks(std::int64_t file) {
    return delete_text_.bind(1, file).run() && delete_chunks_.bind(1, file).run();
  }

  bool drop_file(std::int64_t file) { return drop_chunks(file) && delete_file_.bind(1, file).run(); }

  // Hash, state and chunks stay as they are; only size and mtime are renewed, so the next update
  // can pass over the file without reading it.
  bool touch(std::int64_t file, const FoundFile& found) {
    return touch_file_.bind(1, static_cast<std::int64_t>(found.size)).bind(2, found.mtime).bind(3, file).run();
  }

  // The row keeps its id, and with it the chunks and vectors. The path has to be free within the
  // collection, or the UNIQUE constraint makes this fail.
  bool move(std::int64_t file, const std::string& path, const FoundFile& found) {
    return move_file_.bind(1, path).bind(2, static_cast<std::int64_t>(found.size)).bind(3, found.mtime).bind(4, file).run();
  }

  // The file's row with its new chunks in place of any old ones.
  bool store(const std::string& path, const FoundFile& found, const std::string& hash, std::string_view state,
             const std::vector<Chunk>& chunks) {
    upsert_file_.bind(1, collection_).bind(2, path).bind(3, static_cast<std::int64_t>(found.size));
    upsert_file_.bind(4, found.mtime).bind(5, hash).bind(6, state);
    if (!upsert_file_.step()) {
      upsert_file_.reset();
      return false;
    }
    const std::int64_t file = upsert_file_.integer(0);
    // The one row from RETURNING has been read; this step runs the statement to its end before the
    // reset.
    upsert_file_.step();
    upsert_file_.reset();
    // On a conflict the upsert keeps the old row and its id, so the former chunks still hang on
    // it. For a new file this deletes nothing.
    if (!drop_chunks(file)) return false;
    for (const Chunk& chunk : chunks) {
      insert_chunk_.bind(1, file).bind(2, static_cast<std::int64_t>(chunk.first_line));
      insert_chunk_.bind(3, static_cast<std::int64_t>(chunk.last_line)).bind(4, static_cast<std::int64_t>(chunk.page));
      if (!insert_chunk_.run()) return false;
      // Taken before the text is inserted, since that insert sets a last id of its own. The text
      // row must carry the chunk's id, as the joins and deletes rely on it.
      const std::int64_t id = db_.last_insert_id();
      if (!insert_text_.bind(1, id).bind(2, chunk.text).bind(3, cjk_pairs(chunk.text)).run()) return false;
    }
    return true;
  }

 private:
  sqlite::Database& db_;
  std::string collection_;
  sqlite::Statement delete_text_, delete_chunks_, delete_file_, upsert_file_, touch_file_, move_file_, insert_chunk_,
      insert_text_;
};

// What reading one file gave. When `changing` is set, the state and hash are empty and nothing of
// it may be stored.
struct ReadFile {
  std::string state;  // kIndexed, or why the file is left out
  std::string hash;
  std::vector<Chunk> chunks;
  bool changing = false;
};

ReadFile read_file(const FoundFile& found, const UpdateOptions& options, const StopSignal* stop) {
  ReadFile out;
  if (found.size > options.max_file_bytes) {
    out.state = "too large";
    out.hash = "size:" + std::to_string(found.size);
    return out;
  }
  const std::optional<std::string> bytes = fileio::read_all(found.path, options.max_file_bytes);
  if (!bytes) {
    out.state = "unreadable";
    out.hash = "-";
    return out;
  }
  // A file written while it was read is left for the next update.
  std::error_code ec;
  const fs::directory_entry after(found.path, ec);
  const auto mtime = after.last_write_time(ec).time_since_epoch();
  // Both the byte count and the time have to match what the walk saw. Otherwise the chunks could
  // come from a half-written file and be stored under a size and time that make it look up to
  // date.
  if (ec || bytes->size() != found.size ||
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count() != found.mtime) {
    out.changing = true;
    return out;
  }
  // Hashed over the raw bytes before the content is judged, so binary files and PDFs without text
  // are also recognised when only their time changes.
  out.hash = content_hash(*bytes);
  switch (sniff(*bytes)) {
    case Content::binary:
      out.state = "binary";
      return out;
    case Content::text:
      out.chunks = chunk_text(decode_text(*bytes), options.chunk_chars);
      break;
    case Content::pdf: {
      pdftext::Options pdf;
      pdf.time_limit = options.pdf_time_limit;
      pdf.stop = stop;
      // The extractor opens the file by path and does not use the bytes read above; those served
      // for the hash and for telling the type.
      const pdftext::Result result = pdftext::extract(found.path, pdf);
      if (result.status != pdftext::Status::ok) {
        out.state = "pdf: " + result.detail;
        return out;
      }
      out.chunks = chunk_pages(result.text, options.chunk_chars);
      break;
    }
  }
  // A file that decodes to nothing is still recorded, with its hash, so that it is not read again
  // at every update.
  out.state = out.chunks.empty() ? "no text" : std::string(kIndexed);
  return out;
}

// An unfinished state leaves `finished` alone, so the time of the last completed update remains
// visible while a new one runs or after it was broken off.
void set_state(sqlite::Database& db, std::string_view collection, std::string_view state, bool finished) {
  sqlite::Statement statement(
      db, finished ? "INSERT INTO updates(collection, state, finished) VALUES(?, ?, ?) ON CONFLICT(collection) DO "
                     "UPDATE SET state = excluded.state, finished = excluded.finished"
                   : "INSERT INTO updates(collection, state) VALUES(?, ?) ON CONFLICT(collection) DO UPDATE SET "
                     "state = excluded.state");
  statement.bind(1, collection).bind(2, state);
  if (finished) statement.bind(3, timestamp::now_local());
  statement.run();
}

}  // namespace

std::string content_hash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled in from the right, lowest four bits first, so leading zeros stay and the
  // length is 16 for every input. Empty input gives the start value itself, "cbf29ce484222325".
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = digits[hash & 0xF];
  return out;
}

// The arguments are kept in members because rebuild runs prepare again with the same ones.
OpenStatus Index::open(const fs::path& base, std::chrono::milliseconds busy_timeout, bool check_structure) {
  file_ = base / kFileName;
  busy_timeout_ = busy_timeout;
  check_structure_ = check_structure;
  return prepare();
}

// Code and message are read from the connection, so this is called before the connection is
// closed.
OpenStatus Index::status_of_failure() {
  const int code = db_.error_code();
  error_ = db_.error();
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return OpenStatus::corrupt;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return OpenStatus::locked;
  return OpenStatus::failed;
}

OpenStatus Index::prepare() {
  error_.clear();
  if (!db_.open(file_, busy_timeout_)) return status_of_failure();
  // Journal mode first: it reads the header, so a file that is not a database fails here.
  if (!db_.exec("PRAGMA journal_mode = WAL") || !db_.exec("PRAGMA synchronous = NORMAL") ||
      !db_.exec("PRAGMA foreign_keys = ON") || !db_.exec(kSchema)) {
    const OpenStatus status = status_of_failure();
    // Closed again on failure, so that update finds the index not open instead of working on a
    // half-prepared one.
    db_.close();
    return status;
  }
  if (!check_structure_) return OpenStatus::ok;
  // A look over the structure catches a damaged file at open rather than mid-update.
  sqlite::Statement check(db_, "PRAGMA quick_check(1)");
  // A sound file answers with the single row "ok"; the argument 1 stops the check at the first
  // problem, whose text then becomes the error.
  if (!check.step() || check.text(0) != "ok") {
    error_ = check.ok() ? check.text(0) : db_.error();
    const OpenStatus status = check.ok() || db_.error_code() == SQLITE_CORRUPT || db_.error_code() == SQLITE_NOTADB
                                  ? OpenStatus::corrupt
                                  : status_of_failure();
    db_.close();
    return status;
  }
  return OpenStatus::ok;
}

OpenStatus Index::rebuild() {
  db_.close();
  std::error_code ec;
  // The side files go too: a leftover -wal belongs to the deleted database and must not meet the
  // new one. Suffixes without a file are no error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path path = file_;
    path += suffix;
    fs::remove(path, ec);
  }
  return prepare();
}

// Works in a fixed order: list the files, load the known rows, sort out what is new, changed or
// vanished, read and write the former, and delete the vanished last, because a file read on the
// way may turn out to be one of them under a new path.
UpdateReport Index::update(const Collection& collection, const ProgressFn& progress, const StopSignal* stop,
                           const UpdateOptions& options) {
  UpdateReport report;
  if (!db_.is_open()) {
    report.error = "index not open";
    return report;
  }
  // Every file under the folders that can be read now.
  std::vector<FoundFile> found;
  std::vector<std::string> readable_roots;
  for (const std::string& folder : collection.folders) {
    Walk walked = walk(text::to_path(folder), stop);
    if (!walked.readable) {
      report.missing_folders.push_back(folder);
      continue;
    }
    readable_roots.push_back(folder);
    for (FoundFile& file : walked.files) found.push_back(std::move(file));
  }
  // The same file under two of the folders is one file.
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  // unique only drops neighbours, which is why the list is sorted by path first.
  found.erase(std::unique(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.path == b.path; }),
              found.end());

  std::unordered_map<std::string, Known> known;
  {
    sqlite::Statement rows(db_, "SELECT id, path, size, mtime, hash FROM files WHERE collection = ?");
    rows.bind(1, collection.name);
    while (rows.step()) known[rows.text(1)] = {rows.integer(0), rows.integer(2), rows.integer(3), rows.text(4)};
    // Tells the end of the rows from an error. With only part of them loaded, known files would
    // pass for new ones.
    if (!rows.done()) {
      report.error = db_.error();
      return report;
    }
  }

  report.found = found.size();
  // Points into `found`, which must not grow or be reordered from here on.
  std::vector<const FoundFile*> todo;
  std::unordered_map<std::string, bool> present;
  for (const FoundFile& file : found) {
    const std::string path = text::from_path(file.path);
    present[path] = true;
    const auto it = known.find(path);
    if (it != known.end() && it->second.size == static_cast<std::int64_t>(file.size) && it->second.mtime == file.mtime) {
      ++report.unchanged;
    } else {
      todo.push_back(&file);
    }
  }
  // Files gone from folders that could be read; by hash, so a renamed file is found again.
  std::multimap<std::string, std::int64_t> vanished_by_hash;
  // Two views of the same rows: by hash to find a rename, where several files may share one
  // content, and by id for what is deleted at the end. A rename has to leave both.
  std::map<std::int64_t, bool> vanished;
  for (const auto& [path, row] : known) {
    if (present.contains(path)) continue;
    const bool in_readable_root =
        std::any_of(readable_roots.begin(), readable_roots.end(), [&](const std::string& root) { return under(path, root); });
    const bool in_any_root = std::any_of(collection.folders.begin(), collection.folders.end(),
                                         [&](const std::string& root) { return under(path, root); });
    // A missing file counts as gone if its folder could be read, or if its folder is no longer
    // part of the collection. Under a folder that is only unreadable now, such as an unplugged
    // drive, its rows stay.
    if (in_readable_root || !in_any_root) {
      vanished_by_hash.emplace(row.hash, row.id);
      vanished[row.id] = true;
    }
  }

  Writer writer(db_, collection.name);
  if (!writer.ok()) {
    report.error = db_.error();
    return report;
  }
  // Written ahead of the per-file transactions, so an update that breaks off leaves "indexing"
  // behind.
  set_state(db_, collection.name, "indexing", false);
  // Unchanged files count as done from the start: with 90 of 100 unchanged the display begins at
  // 90 of 100.
  Progress shown{report.unchanged, report.found, {}};
  if (progress) progress(shown);

  for (const FoundFile* file : todo) {
    if (stop && stop->is_set()) {
      report.cancelled = true;
      break;
    }
    const std::string path = text::from_path(file->path);
    shown.file = path;
    if (progress) progress(shown);
    ReadFile read = read_file(*file, options, stop);
    // Asked again because the stop signal also reaches into PDF extraction; a result cut short by
    // it must not be recorded as the state of the file.
    if (stop && stop->is_set()) {
      report.cancelled = true;
      break;
    }
    // Nothing is written, so an earlier version of the file stays searchable. It is marked present
    // and therefore not deleted as vanished either.
    if (read.changing) {
      ++report.changing;
      ++shown.done;
      continue;
    }
    // Each file is its own transaction: a kill loses at most the file being read.
    sqlite::Transaction transaction(db_);
    if (!transaction.begun()) {
      report.error = db_.error();
      return report;
    }
    bool written = false;
    const auto existing = known.find(path);
    // Only size or time differed. The chunks just made are thrown away and the stored ones kept,
    // along with their vectors.
    if (existing != known.end() && existing->second.hash == read.hash) {
      written = writer.touch(existing->second.id, *file);
      ++report.unchanged;
    } else if (const auto moved = vanished_by_hash.find(read.hash);
               moved != vanished_by_hash.end() && read.state == kIndexed) {
      // A vanished file with the same content: its row moves to the new path and needs no new
      // chunks or vectors. Only indexed files qualify, since "-" and "size:" values say nothing
      // about content.
      const std::int64_t id = moved->second;
      // If the path already had a row with other content, that row goes first, because two rows of
      // a collection cannot share a path.
      written = (existing == known.end() || writer.drop_file(existing->second.id)) && writer.move(id, path, *file);
      vanished.erase(id);
      vanished_by_hash.erase(moved);
      ++report.renamed;
    } else {
      written = writer.store(path, *file, read.hash, read.state, read.chunks);
      if (read.state == kIndexed) {
        ++report.indexed;
      } else {
        ++report.skipped;
      }
    }
    if (!written || !transaction.commit()) {
      report.error = db_.error();
      return report;
    }
    ++shown.done;
  }

  // A cancelled update deletes nothing: a row that looks vanished may belong to a renamed file
  // still waiting to be read. The state also stays "indexing".
  if (!report.cancelled) {
    sqlite::Transaction transaction(db_);
    for (const auto& [id, _] : vanished) {
      if (!writer.drop_file(id)) {
        report.error = db_.error();
        return report;
      }
      ++report.removed;
    }
    // In the same transaction as the deletions, so "ready" cannot be seen while vanished files are
    // still listed.
    set_state(db_, collection.name, "ready", true);
    if (!transaction.commit()) {
      report.error = db_.error();
      return report;
    }
  }
  shown.file.clear();
  if (progress) progress(shown);
  // Also true after a cancellation, so callers have to look at `cancelled` as well.
  report.ok = true;
  return report;
}

bool Index::forget(std::string_view collection) {
  sqlite::Transaction transaction(db_);
  sqlite::Statement text_rows(db_,
                              "DELETE FROM chunk_text WHERE rowid IN (SELECT chunks.id FROM chunks JOIN files ON "
                              "files.id = chunks.file WHERE files.collection = ?)");
  sqlite::Statement file_rows(db_, "DELETE FROM files WHERE collection = ?");
  sqlite::Statement state_row(db_, "DELETE FROM updates WHERE collection = ?");
  // The order matters: the text rows are found through files and chunks, so they go before the
  // files, whose deletion cascades to chunks and vectors. The chain stops at the first failure and
  // then does not reach the commit.
  return transaction.begun() && text_rows.bind(1, collection).run() && file_rows.bind(1, collection).run() &&
         state_row.bind(1, collection).run() && transaction.commit();
}

Summary Index::summary(std::string_view collection) {
  Summary out;
  // Both places use ?1, so one bind serves them. The sum over no rows is NULL, which coalesce
  // turns into 0, so an unknown collection gives zeros.
  sqlite::Statement counts(db_,
                           "SELECT count(*), coalesce(sum(state <> 'indexed'), 0), "
                           "(SELECT count(*) FROM chunks JOIN files f ON f.id = chunks.file WHERE f.collection = ?1) "
                           "FROM files WHERE collection = ?1");
  counts.bind(1, collection);
  if (counts.step()) {
    out.files = counts.integer(0);
    out.skipped = counts.integer(1);
    out.chunks = counts.integer(2);
  }
  sqlite::Statement state(db_, "SELECT state, finished FROM updates WHERE collection = ?");
  state.bind(1, collection);
  if (state.step()) {
    out.state = state.text(0);
    out.updated = state.text(1);
  }
  return out;
}

void Index::drop_common_terms(QueryTerms& terms) {
  // Below this size every query is quick; above it a word in most chunks would make the
  // search score most of the index for a word that tells nothing.
  constexpr std::int64_t kLargeIndex = 5000;
  const std::int64_t total = chunk_count();
  if (total < kLargeIndex || !db_.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.chunk_vocab USING "
                                       "fts5vocab(main, chunk_text, 'row')")) {
    return;
  }
  // In the 'row' form of the vocabulary table, `doc` is the number of rows that hold the term,
  // here chunks of all collections. A term not in the index has no row and counts as 0.
  sqlite::Statement frequency(db_, "SELECT doc FROM temp.chunk_vocab WHERE term = ?");
  auto chunks_with = [&](const std::string& term) {
    frequency.bind(1, term);
    const std::int64_t n = frequency.step() ? frequency.integer(0) : 0;
    frequency.reset();
    return n;
  };
  std::string rarest;
  // One more than any term can reach, so the first term looked at becomes the rarest so far.
  std::int64_t rarest_count = total + 1;
  // Terms in `lone` are not tested here; if there are some, the query is not empty even when all
  // words and pairs are dropped.
  bool kept_any = !terms.lone.empty();
  auto keep_rare = [&](std::vector<std::string>& list) {
    std::erase_if(list, [&](const std::string& term) {
      const std::int64_t n = chunks_with(term);
      if (n < rarest_count) {
        rarest_count = n;
        rarest = term;
      }
      // With 8000 chunks a term is dropped once it is in more than 2000 of them; one in exactly
      // 2000 stays.
      const bool common = n > total / 4;
      kept_any = kept_any || !common;
      return common;
    });
  };
  // A copy from before the filtering, needed below to tell whether the rarest term came from the
  // words or from the pairs.
  const std::vector<std::string> words = terms.words;
  keep_rare(terms.words);
  keep_rare(terms.pairs);
  // Only common words: the rarest of them still ranks something.
  if (!kept_any && !rarest.empty()) {
    const bool is_word = std::find(words.begin(), words.end(), rarest) != words.end();
    (is_word ? terms.words : terms.pairs).push_back(rarest);
  }
}

// Counts the chunks of all collections, as the full-text table is shared by them too.
std::int64_t Index::chunk_count() {
  sqlite::Statement count(db_, "SELECT count(*) FROM chunks");
  return count.step() ? count.integer(0) : 0;
}

std::vector<Hit> Index::search(std::string_view collection, std::string_view question, std::size_t limit,
                               double min_score) {
  std::vector<Hit> hits;
  QueryTerms terms = query_terms(question);
  if (terms.empty() || limit == 0) return hits;
  drop_common_terms(terms);
  const std::string expression = match_expression(terms);
  // The best chunks by rank alone first (FTS5 sorts row ids and scores, not whole rows
  // with their text), then their details. Chunks of other collections take places in
  // that first cut, so it widens until enough of this collection's are in or none are left.
  const std::int64_t total = chunk_count();
  // With a limit of 10 the window goes 72, 576, 4608 and so on. Once it covers every chunk in the
  // index there is nothing further to find, which ends the loop.
  for (std::int64_t window = static_cast<std::int64_t>(limit) * 4 + 32;; window *= 8) {
    hits.clear();
    // FTS5 ranks better matches lower, as negative numbers, so the rank is sorted ascending and
    // negated to give a score where higher is better.
    sqlite::Statement query(db_,
                            "SELECT c.id, f.path, c.first_line, c.last_line, c.page, t.body, -best.rank FROM "
                            "(SELECT rowid, rank FROM chunk_text WHERE chunk_text MATCH ?1 "
                            "ORDER BY rank LIMIT ?3) AS best "
                            "JOIN chunks c ON c.id = best.rowid JOIN files f ON f.id = c.file "
                            "JOIN chunk_text t ON t.rowid = best.rowid WHERE f.collection = ?2 ORDER BY best.rank");
    query.bind(1, expression).bind(2, collection).bind(3, window);
    while (query.step()) {
      const double score = query.real(6);
      // Rows come best first, so after the first score below the minimum the rest are below it
      // too.
      if (score < min_score || hits.size() == limit) break;
      hits.push_back({query.integer(0), query.text(1), static_cast<int>(query.integer(2)),
                      static_cast<int>(query.integer(3)), static_cast<int>(query.integer(4)), query.text(5), score});
    }
    // A full set from a narrow window is final: a wider one would only add chunks that rank behind
    // those already seen.
    if (hits.size() == limit || window >= total) return hits;
  }
}

// Missing is judged per model, so after a change of model every chunk is due again, while vectors
// of the former model stay in the table.
std::vector<std::pair<std::int64_t, std::string>> Index::chunks_without_vectors(std::string_view collection,
                                                                                std::string_view model,
                                                                                std::size_t limit) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  sqlite::Statement rows(db_,
                         "SELECT c.id, t.body FROM chunks c JOIN files f ON f.id = c.file JOIN chunk_text t ON "
                         "t.rowid = c.id WHERE f.collection = ? AND NOT EXISTS (SELECT 1 FROM vectors v WHERE "
                         "v.chunk = c.id AND v.model = ?) ORDER BY c.id LIMIT ?");
  rows.bind(1, collection).bind(2, model).bind(3, static_cast<std::int64_t>(limit));
  while (rows.step()) out.emplace_back(rows.integer(0), rows.text(1));
  return out;
}

bool Index::store_vectors(std::string_view model,
                          const std::vector<std::pair<std::int64_t, std::vector<float>>>& vectors) {
  sqlite::Transaction transaction(db_);
  sqlite::Statement insert(db_, "INSERT OR REPLACE INTO vectors(chunk, model, vec) VALUES(?, ?, ?)");
  if (!transaction.begun() || !insert.ok()) return false;
  for (const auto& [chunk, vec] : vectors) {
    // The floats are stored as they lie in memory, without a length of their own: 768 of them make
    // a blob of 3072 bytes, and nearest checks that size.
    const std::string_view bytes(reinterpret_cast<const char*>(vec.data()), vec.size() * sizeof(float));
    // A chunk deleted in the meantime fails the foreign key, and then none of the batch is
    // committed.
    if (!insert.bind(1, chunk).bind(2, model).bind_blob(3, bytes).run()) return false;
  }
  return transaction.commit();
}

// Compares the query with every stored vector of the collection and model, so the time grows with
// their number.
std::vector<Hit> Index::nearest(std::string_view collection, std::string_view model, const std::vector<float>& query,
                                std::size_t limit) {
  double query_norm = 0;
  for (const float x : query) query_norm += static_cast<double>(x) * x;
  query_norm = std::sqrt(query_norm);
  std::vector<std::pair<std::int64_t, double>> ranked;
  // A zero vector has no direction, and the cosine would divide by zero.
  if (query_norm == 0 || limit == 0) return {};
  sqlite::Statement rows(db_,
                         "SELECT v.chunk, v.vec FROM vectors v JOIN chunks c ON c.id = v.chunk JOIN files f ON "
                         "f.id = c.file WHERE f.collection = ? AND v.model = ?");
  rows.bind(1, collection).bind(2, model);
  std::vector<float> vec;
  while (rows.step()) {
    const std::string bytes = rows.text(1);
    // Vectors of another length cannot be compared with the query and are passed over.
    if (bytes.size() != query.size() * sizeof(float)) continue;
    vec.resize(query.size());
    // Copied out because the bytes of a string need not be aligned for floats.
    std::memcpy(vec.data(), bytes.data(), bytes.size());
    double dot = 0;
    double norm = 0;
    for (std::size_t i = 0; i < vec.size(); ++i) {
      dot += static_cast<double>(vec[i]) * query[i];
      norm += static_cast<double>(vec[i]) * vec[i];
    }
    // The cosine, free of vector length: query (3, 4) and vector (4, 3) give 24 / (5 * 5) = 0.96.
    // All-zero vectors are left out.
    if (norm > 0) ranked.emplace_back(rows.integer(0), dot / (std::sqrt(norm) * query_norm));
  }
  // Only the places to be returned are put in order; the rest stays unsorted and is cut off.
  const std::size_t keep = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  ranked.resize(keep);
  return hits_by_id(ranked);
}

// Looks up each id in turn, so the hits keep the order of `ranked`. An id whose chunk is gone is
// skipped, and the result can be shorter than the input.
std::vector<Hit> Index::hits_by_id(const std::vector<std::pair<std::int64_t, double>>& ranked) {
  std::vector<Hit> hits;
  sqlite::Statement row(db_,
                        "SELECT f.path, c.first_line, c.last_line, c.page, t.body FROM chunks c JOIN files f ON "
                        "f.id = c.file JOIN chunk_text t ON t.rowid = c.id WHERE c.id = ?");
  for (const auto& [id, score] : ranked) {
    row.bind(1, id);
    if (row.step()) {
      hits.push_back({id, row.text(0), static_cast<int>(row.integer(1)), static_cast<int>(row.integer(2)),
                      static_cast<int>(row.integer(3)), row.text(4), score});
    }
    // The one statement serves every id and has to be reset before the next bind.
    row.reset();
  }
  return hits;
}

}  // namespace quindle::docs
