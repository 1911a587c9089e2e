// Finding text in every conversation of an account. Matching folds case (Unicode),
// width (full-width forms) and accents (but not the Japanese voicing marks), finds
// any run of characters (a Chinese word of two characters too) and takes the query
// literally. Words must all occur in a message; a "quoted phrase" must occur as
// written, at word boundaries where the script has words.
#pragma once

#include "core/base/records.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quindle::search {

struct Query {
  struct Term {
    std::u32string folded;
    bool phrase = false;  // quoted: matched at word boundaries
  };
  std::vector<Term> terms;
  bool extras = false;  // reasoning and tool output are searched too

  bool empty() const { return terms.empty(); }
};

// Words and "quoted phrases" of `text`; an unclosed quote runs to the end.
Query parse(std::string_view text, bool extras = false);

// Where a message matches: byte offsets of the first term's first match.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<Span> match(const Query& query, std::string_view text);

// One searchable text: a message of a task or a block of a topic's transcript.
struct Document {
  std::string source;      // the task id or the topic
  std::string title;       // the task's name or the topic
  std::string message_id;  // the message's id in its task's tree ("" for topics)
  std::string time;        // sortable ("YYYY-MM-DD HH:MM:SS")
  std::string text;
  bool extra = false;  // reasoning or tool output
};

struct Hit {
  std::string source;
  std::string title;
  std::string message_id;
  std::string time;
  std::string line;  // the matching line, cut around the match
  Span mark;         // the match within `line`
};

// The hit for a document, if it matches.
std::optional<Hit> hit_of(const Query& query, const Document& document);

// Every message of a task's stored messages (all branches) as documents.
void add_task(std::vector<Document>& out, const std::string& source, const std::string& title,
              const std::vector<ChatMessage>& messages);

// The blocks of every topic's transcripts in an account's folder of topics (newest
// path of each transcript), timed by the transcript's start.
std::vector<Document> topic_documents(const std::filesystem::path& root);

// Runs a search on a thread of its own: documents newest first, hits handed to
// `deliver` in batches as they are found (from the worker's thread; `done` on the
// last call). A new start or the destructor cancels the search that runs.
class Worker {
 public:
  using Deliver = std::function<void(std::vector<Hit> hits, bool done)>;
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(Query query, std::vector<Document> documents, Deliver deliver);
  void cancel();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

}  // namespace quindle::search
