// A turn's sources from the user's documents: the collection is searched for the
// question, the best chunks within a character budget are numbered as sources and put
// before the question, and the answer's [n] marks map back to exactly those chunks.
#pragma once

#include "core/base/lang.h"
#include "core/base/records.h"
#include "core/state/docs/index.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::documents {

struct Source {
  int number = 0;  // the n of [n]
  std::string label;  // the file relative to its collection folder, with lines or page
  docs::Hit hit;
};

struct LookupOptions {
  std::size_t budget_chars = 6000;  // text of all sources together
  std::size_t candidates = 24;      // chunks asked of each search before the budget
  // BM25 a chunk must pass. Common words are never asked for, so any match counts by default:
  // a fixed BM25 level would drop every match in a small collection.
  double min_score = 0.0;
  double embeddings_timeout = 10.0;
  const StopSignal* stop = nullptr;
};

struct Lookup {
  std::string collection;
  std::string question;
  std::vector<Source> sources;
  std::size_t found = 0;  // chunks the searches returned before the budget
  std::chrono::milliseconds took{0};
  bool embeddings_used = false;
  std::string embeddings_error;  // set when the collection's embeddings server failed
  std::string error;             // set when the collection or index could not be used
};

Lookup look_up(const std::filesystem::path& base, std::string_view collection, std::string_view question,
               const LookupOptions& options = {});

// Rankings merged by reciprocal rank (k = 60): a chunk high in either list ranks high.
std::vector<docs::Hit> merge_by_rank(const std::vector<std::vector<docs::Hit>>& rankings);

// The numbered sources as the model reads them, placed before the recall context and
// the question; empty without sources.
std::string with_sources(const std::vector<Source>& sources, std::string_view context, Lang lang);

// The sources the reply cites by [n] (also [n, m] and [n][m]), in order of first citation;
// numbers that name no source are ignored.
std::vector<const Source*> cited(std::string_view reply, const std::vector<Source>& sources);

}  // namespace quindle::documents
