/*
 * Checks text search over tasks and topics, from the query to the delivered hits. parse turns the
 * typed text into a query, match finds the bytes it covers in a text, and hit_of applies it to a
 * document and cuts out the line to show. add_task and topic_documents supply the documents from
 * stored conversations. Worker runs a whole search in the background and passes hits to a callback
 * in batches, the last of them flagged.
 */
#include "core/state/search.h"

#include "core/state/history.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quindle::search {
namespace {

// Letters are compared in a folded form, but the span counts bytes of the original text, with the
// end exclusive. For "abc" in the full width row each letter takes three bytes, so the span runs
// from 3 to 12, although the query has only three bytes.
TEST(SearchTest, MatchesAsPeopleExpect) {
  const struct {
    std::string query;
    std::string text;
    bool found;
    std::string marked;  // the text the match covers
  } cases[] = {
      {"error", "An ERROR occurred", true, "ERROR"},
      {"strasse", "Die Straße ist lang", true, "Straße"},
      {"ΣΟΦΟΣ", "ο σοφός", true, "σοφός"},
      {"abc", "ｘＡＢＣｙ", true, "ＡＢＣ"},            // full width
      {"カタカナ", "ｶﾀｶﾅ です", true, "ｶﾀｶﾅ"},          // half-width katakana
      {"cafe", "un café noir", true, "café"},           // accents
      {"か", "がっこう", false, ""},                     // voicing marks make other letters
      {"搜索", "全文搜索功能很好用", true, "搜索"},     // a Chinese word inside a run
      {"功能 好用", "全文搜索功能很好用", true, "功能"},  // every word, the first one marked
      {"功能 坏", "全文搜索功能很好用", false, ""},
      {"\"cat\"", "concatenate", false, ""},              // a quoted word stands alone
      {"\"cat\"", "the cat sat", true, "cat"},
      {"\"the cat\"", "see the  cat", false, ""},         // a phrase as written
      {"\"搜索\"", "全文搜索功能", true, "搜索"},         // no word boundaries in Chinese
      {"a.b*", "axb a.b*c", true, "a.b*"},                // literal, not a pattern
      {"(unclosed[", "text (unclosed[ here", true, "(unclosed["},
      {"", "anything", false, ""},
      {"   ", "anything", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " in " + c.text);
    const std::optional<Span> span = match(parse(c.query), c.text);
    ASSERT_EQ(span.has_value(), c.found);
    if (span) EXPECT_EQ(c.text.substr(span->begin, span->end - span->begin), c.marked);
  }
  // A very long query is only a long word.
  EXPECT_FALSE(match(parse(std::string(10000, 'x')), std::string(9999, 'x')));
  // One more letter than the query is enough to match, while one fewer, above, is not.
  EXPECT_TRUE(match(parse(std::string(10000, 'x')), std::string(10001, 'x')));
}

TEST(SearchTest, HitsShowTheMatchingLineAndSkipReasoningUnlessAsked) {
  // This line has 408 characters and the match sits in the middle, so it must be shortened at both
  // ends.
  const std::string long_line = std::string(200, 'a') + " needle " + std::string(200, 'b');
  const Document document{"t1", "Task", "m3", "2026-01-01 10:00:00", "first line\n" + long_line + "\nlast", false};
  const std::optional<Hit> hit = hit_of(parse("NEEDLE"), document);
  ASSERT_TRUE(hit);
  // The mark is relative to the shortened line, not to the document's text, where the match lies
  // much further in.
  EXPECT_EQ(hit->line.substr(hit->mark.begin, hit->mark.end - hit->mark.begin), "needle");
  EXPECT_EQ(hit->line.find('\n'), std::string::npos);
  EXPECT_TRUE(hit->line.starts_with("\u2026") && hit->line.ends_with("\u2026")) << hit->line;
  EXPECT_EQ(hit->message_id, "m3");

  Document reasoning = document;
  // The extra flag hides a document from ordinary queries; only a query parsed with extras finds
  // it.
  reasoning.extra = true;
  EXPECT_FALSE(hit_of(parse("needle"), reasoning));
  EXPECT_TRUE(hit_of(parse("needle", /*extras=*/true), reasoning));

  std::vector<Document> documents;
  add_task(documents, "t1", "Task",
           json::parse(R"([{"role":"user","content":"q","id":"m1"},
                           {"role":"assistant","content":"a","reasoning_content":"thought","id":"m2"},
                           {"role":"tool","content":"output","id":"m3"}])").get<std::vector<ChatMessage>>());
  std::vector<std::pair<std::string, bool>> seen;
  for (const Document& d : documents) seen.emplace_back(d.text, d.extra);
  // Three messages give four documents: the assistant's reasoning becomes a separate one after its
  // answer. Reasoning and tool output are marked extra.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"q", false}, {"a", false}, {"thought", true}, {"output", true}}));
}

TEST(SearchTest, TopicsAreSearchedOnTheirNewestPath) {
  quindle::testing::ScratchDir dir;
  const auto transcript = history::new_session(dir.path(), "notes", "system text");
  history::append_turn(transcript, "user", "old question");
  history::append_turn(transcript, "assistant", "old answer");
  history::append_replacement(transcript, 1);
  history::append_turn(transcript, "user", "new question");
  history::append_turn(transcript, "assistant", "new answer");
  std::vector<std::string> texts;
  for (const Document& d : topic_documents(dir.path())) {
    EXPECT_EQ(d.source, "notes");
    texts.push_back(d.text);
  }
  // The turns added after the replacement stand in for the old question and answer, which are no
  // longer found. The system text is not a document either.
  EXPECT_EQ(texts, (std::vector<std::string>{"new question", "new answer"}));
}

TEST(SearchTest, WorkerStreamsNewestFirstAndANewSearchCancelsTheOld) {
  std::vector<Document> documents;
  for (int i = 0; i < 50; ++i) {
    // The seconds are padded to two digits so that the times also sort correctly as text: 09 comes
    // before 10.
    documents.push_back({"t", "T", "m" + std::to_string(i), "2026-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                         "match " + std::to_string(i), false});
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<std::string> order;
  bool done = false;
  // Declared after the state that the callback refers to, so it is destroyed first, while that
  // state still exists.
  Worker worker;
  // A long search replaced at once: the new one runs alone.
  worker.start(parse("match"), std::vector<Document>(200000, documents[0]), [](std::vector<Hit>, bool) {});
  worker.start(parse("match"), documents, [&](std::vector<Hit> hits, bool last) {
    std::lock_guard lock(mutex);
    for (const Hit& hit : hits) order.push_back(hit.message_id);
    // Hits may come in several batches, so only the flagged one ends the wait.
    done = last;
    done_cv.notify_all();
  });
  std::unique_lock lock(mutex);
  // Waiting releases the mutex so that the callback can take it, and the predicate covers a search
  // that finished before the wait began. The lock is held again afterwards, which protects the
  // reads of order.
  ASSERT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  ASSERT_EQ(order.size(), 50u);
  EXPECT_EQ(order.front(), "m49");
  EXPECT_EQ(order.back(), "m0");
}

}  // namespace
}  // namespace quindle::search
