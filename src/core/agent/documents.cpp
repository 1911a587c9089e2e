/*
 * Finds passages for a question in a document collection, hands them to the model as numbered
 * sources and maps the numbers in its answer back to them. look_up searches the index and, where
 * the collection has embeddings configured, searches again by vector; merge_by_rank joins both
 * rankings, and the best chunks that fit the budget are numbered from 1. with_sources writes them
 * before the context. cited has to be given the same vector afterwards, because a cited number is
 * simply a position in it.
 */
#include "core/agent/documents.h"

#include "core/base/text.h"
#include "core/state/docs/embeddings.h"
#include "core/state/docs/terms.h"

#include <algorithm>
#include <map>
#include <set>

namespace quindle::documents {

namespace {

// Keeps the top places close together, so presence in both lists outweighs one high place. First
// and second place give 1/61 + 1/62, about 0.0325, against 0.0164 for a chunk that is first in one
// list alone.
constexpr double kRankConstant = 60.0;

std::string relative_label(const docs::Hit& hit, const docs::Collection& collection) {
  std::string name = hit.file;
  for (const std::string& folder : collection.folders) {
    // Compares the path texts without touching the disk. For /docs/a/x.md the folder /docs gives
    // a/x.md, while /other gives a path starting with ".." and is passed over. If no folder fits,
    // the label keeps the full name.
    const std::filesystem::path relative = text::to_path(hit.file).lexically_relative(text::to_path(folder));
    const std::string shown = text::from_path(relative);
    if (!relative.empty() && !shown.starts_with("..") && shown != ".") {
      name = shown;
      break;
    }
  }
  // A page number wins over lines, giving "x.pdf, p. 3" as against "x.md:5" or "x.md:5-9".
  if (hit.page > 0) return name + ", p. " + std::to_string(hit.page);
  if (hit.first_line == hit.last_line) return name + ":" + std::to_string(hit.first_line);
  return name + ":" + std::to_string(hit.first_line) + "-" + std::to_string(hit.last_line);
}

}  // namespace

std::vector<docs::Hit> merge_by_rank(const std::vector<std::vector<docs::Hit>>& rankings) {
  std::map<std::int64_t, std::pair<double, const docs::Hit*>> merged;
  for (const auto& ranking : rankings) {
    for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
      auto& slot = merged[ranking[rank].chunk];
      slot.first += 1.0 / (kRankConstant + static_cast<double>(rank) + 1.0);
      // Points into `rankings`, which stays unchanged here. The hit is taken from the first
      // ranking that has the chunk, and its score is replaced by the sum below.
      if (!slot.second) slot.second = &ranking[rank];
    }
  }
  std::vector<docs::Hit> out;
  for (const auto& [id, entry] : merged) {
    out.push_back(*entry.second);
    out.back().score = entry.first;
  }
  // The map yields chunks in order of id and the sort is stable, so equal sums, such as two chunks
  // each first in one list, come out in the same order on every run.
  std::stable_sort(out.begin(), out.end(), [](const docs::Hit& a, const docs::Hit& b) { return a.score > b.score; });
  return out;
}

Lookup look_up(const std::filesystem::path& base, std::string_view collection_name, std::string_view question,
               const LookupOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  Lookup lookup;
  // Filled before the checks, so that a failed lookup still tells what was asked.
  lookup.collection = std::string(collection_name);
  lookup.question = text::trim(question);
  const std::optional<docs::Collection> collection =
      docs::find_collection(docs::load_collections(base), collection_name);
  if (!collection) {
    lookup.error = "no such collection";
    return lookup;
  }
  lookup.collection = collection->name;
  docs::Index index;
  if (index.open(base) != docs::OpenStatus::ok) {
    lookup.error = index.error();
    return lookup;
  }
  std::vector<std::vector<docs::Hit>> rankings;
  rankings.push_back(index.search(collection->name, lookup.question, options.candidates, options.min_score));
  if (collection->embeddings.configured() && !docs::match_expression(lookup.question).empty()) {
    const docs::EmbedResult query =
        docs::embed(collection->embeddings, {lookup.question}, options.stop, options.embeddings_timeout);
    if (query.ok() && !query.vectors.empty()) {
      rankings.push_back(
          index.nearest(collection->name, collection->embeddings.model, query.vectors.front(), options.candidates));
      lookup.embeddings_used = true;
    } else {
      // Not fatal: the ranking from the index search stands alone, and `error` stays empty.
      lookup.embeddings_error = query.error;
    }
  }
  // A single ranking keeps the scores of its search, while merged hits carry rank sums, so scores
  // from the two cases cannot be compared.
  const std::vector<docs::Hit> ranked = rankings.size() == 1 ? rankings.front() : merge_by_rank(rankings);
  lookup.found = ranked.size();
  std::size_t used = 0;
  for (const docs::Hit& hit : ranked) {
    const std::size_t length = text::length(hit.text);
    // Passes over a chunk that is too long instead of stopping, so a shorter one further down can
    // fill the rest. With a budget of 6000 and lengths 4000, 3000 and 1500, the first and third
    // are taken and numbered 1 and 2.
    if (used + length > options.budget_chars) continue;
    used += length;
    Source source;
    source.number = static_cast<int>(lookup.sources.size()) + 1;
    source.label = relative_label(hit, *collection);
    source.hit = hit;
    lookup.sources.push_back(std::move(source));
  }
  lookup.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return lookup;
}

std::string with_sources(const std::vector<Source>& sources, std::string_view context, Lang lang) {
  if (sources.empty()) return std::string(context);
  std::string out = lang != Lang::zh
                        ? "Sources from the user's documents. Where the answer uses one, cite it as [n] right "
                          "after the statement; cite only what the source really says.\n"
                        : "以下是用户文档中的资料。回答用到某条资料时，在相应语句后用 [n] 标注；只引用资料中确实写明的内容。\n";
  for (const Source& source : sources) {
    out += "\n[" + std::to_string(source.number) + "] " + source.label + "\n" + source.hit.text + "\n";
  }
  if (!context.empty()) out += "\n" + std::string(context);
  return out;
}

// The pointers refer to elements of `sources`, so the vector must outlive them and stay unchanged.
std::vector<const Source*> cited(std::string_view reply, const std::vector<Source>& sources) {
  std::vector<const Source*> out;
  std::set<int> seen;
  std::size_t pos = 0;
  while ((pos = reply.find('[', pos)) != std::string_view::npos) {
    const std::size_t close = reply.find(']', pos);
    // Without a closing bracket from here on, no later mark can be complete either.
    if (close == std::string_view::npos) break;
    const std::string_view inside = reply.substr(pos + 1, close - pos - 1);
    // "[2]" or "[1, 3]": digits separated by commas and blanks, nothing else.
    const bool numbers_only = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == ',' || c == ' ';
    });
    if (numbers_only) {
      std::size_t i = 0;
      while (i < inside.size()) {
        while (i < inside.size() && (inside[i] < '0' || inside[i] > '9')) ++i;
        std::size_t end = i;
        while (end < inside.size() && inside[end] >= '0' && inside[end] <= '9') ++end;
        // Four digits at most keep stoi within range. The test for end > i covers trailing commas
        // and blanks, where no number is left.
        if (end > i && end - i <= 4) {
          const int n = std::stoi(std::string(inside.substr(i, end - i)));
          // Inserted last, so a number outside the sources is never remembered. With three
          // sources, "[3][1, 3]" gives source 3 and then 1.
          if (n >= 1 && static_cast<std::size_t>(n) <= sources.size() && seen.insert(n).second) {
            out.push_back(&sources[static_cast<std::size_t>(n) - 1]);
          }
        }
        i = end;
      }
    }
    // Moves on by one character and not past the bracket, so in "[see [2]" the inner mark is still
    // found.
    pos = pos + 1;
  }
  return out;
}

}  // namespace quindle::documents
