// The local documents index: one SQLite database (docs.db in the base folder, WAL)
// holding the files of every collection, their chunks with line ranges (and pages of
// PDFs), an FTS5 table over the chunk text plus the CJK pairs of each chunk, and
// optional embedding vectors. One Index is used from one thread; a worker opens its own.
#pragma once

#include "core/base/records.h"
#include "core/state/docs/collections.h"
#include "core/state/docs/sqlite.h"
#include "core/state/docs/terms.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quindle::docs {

enum class OpenStatus {
  ok,
  corrupt,  // not a database, or damaged: rebuild() starts it afresh from the folders
  locked,   // another program holds it and did not let go within the busy time
  failed,   // cannot be created or opened (see error())
};

struct Progress {
  std::size_t done = 0;   // files handled (unchanged ones count as handled at once)
  std::size_t found = 0;  // files found in the collection's folders
  std::string file;       // the file being read now
};
using ProgressFn = std::function<void(const Progress&)>;

struct UpdateReport {
  bool ok = false;         // false: the database failed (see error)
  bool cancelled = false;  // stopped before every file was handled; the next update resumes
  std::size_t found = 0;
  std::size_t indexed = 0;    // read and cut into chunks
  std::size_t unchanged = 0;
  std::size_t renamed = 0;    // moved or renamed: the path changed, nothing read again
  std::size_t removed = 0;
  std::size_t skipped = 0;    // binary, too large, unreadable, or a PDF without text
  std::size_t changing = 0;   // changed while read: left for the next update
  std::vector<std::string> missing_folders;  // folders that do not exist or cannot be read
  std::string error;
};

// What the index holds for a collection.
struct Summary {
  std::int64_t files = 0;
  std::int64_t chunks = 0;
  std::int64_t skipped = 0;
  std::string state;    // "", "indexing" (unfinished: the next update resumes), "ready"
  std::string updated;  // local time of the last finished update, empty: never
};

struct Hit {
  std::int64_t chunk = 0;
  std::string file;  // absolute path, UTF-8
  int first_line = 0;
  int last_line = 0;
  int page = 0;
  std::string text;
  double score = 0;  // higher is better
};

struct UpdateOptions {
  // Files larger than this are left out unread.
  std::uintmax_t max_file_bytes = 64u << 20;
  std::chrono::milliseconds pdf_time_limit{std::chrono::seconds(60)};
  std::size_t chunk_chars = 0;  // 0: the default
};

class Index {
 public:
  static constexpr const char* kFileName = "docs.db";

  // `check_structure` reads the whole file for damage first (about 0.1 s for 50 MB of
  // documents): done before updates, not before each search.
  OpenStatus open(const std::filesystem::path& base,
                  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5), bool check_structure = false);
  // Deletes the damaged database (and its journal files) and creates an empty one;
  // docs.json and the documents are not touched.
  OpenStatus rebuild();
  std::string error() const { return error_; }

  // Brings a collection's part of the index up to date with its folders.
  UpdateReport update(const Collection& collection, const ProgressFn& progress = {}, const StopSignal* stop = nullptr,
                      const UpdateOptions& options = {});
  // Forgets everything indexed for the collection.
  bool forget(std::string_view collection);

  Summary summary(std::string_view collection);

  // The best chunks for a question by BM25, best first; none when the question has no
  // words. Hits scoring below `min_score` are left out.
  std::vector<Hit> search(std::string_view collection, std::string_view question, std::size_t limit,
                          double min_score = 0.0);

  // The chunks of a collection that have no vector for `model` yet (id and text).
  std::vector<std::pair<std::int64_t, std::string>> chunks_without_vectors(std::string_view collection,
                                                                           std::string_view model,
                                                                           std::size_t limit);
  bool store_vectors(std::string_view model, const std::vector<std::pair<std::int64_t, std::vector<float>>>& vectors);
  // The chunks nearest to a query vector by cosine similarity, best first.
  std::vector<Hit> nearest(std::string_view collection, std::string_view model, const std::vector<float>& query,
                           std::size_t limit);

  sqlite::Database& database() { return db_; }

 private:
  OpenStatus prepare();
  // Leaves out of a query the words most chunks hold, when the index is large.
  void drop_common_terms(QueryTerms& terms);
  std::int64_t chunk_count();
  OpenStatus status_of_failure();
  std::vector<Hit> hits_by_id(const std::vector<std::pair<std::int64_t, double>>& ranked);

  std::filesystem::path file_;
  std::chrono::milliseconds busy_timeout_{0};
  bool check_structure_ = false;
  sqlite::Database db_;
  std::string error_;
};

// A 64-bit FNV-1a hash of the bytes as 16 hex digits (for spotting renames and
// files whose time changed but not their content).
std::string content_hash(std::string_view bytes);

}  // namespace quindle::docs
