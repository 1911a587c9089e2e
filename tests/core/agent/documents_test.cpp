// Sources for a turn: the retrieval fixture (known answers, English and Chinese), the
// budget and threshold, [n] marks mapped back to the chunks sent, and a collection with
// an embeddings server (a loopback one, and the same server down).
#include "core/agent/documents.h"
#include "core/base/json.h"
#include "core/platform/fileio.h"
#include "core/state/docs/embeddings.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace quindle;
using quindle::testing::LoopbackServer;
using quindle::testing::ScratchDir;

const fs::path kFixture = fs::path(QUINDLE_SOURCE_DIR) / "tests/core/agent/docs_fixture";

// GoogleTest builds a new fixture object for each test, so base_ starts empty and no test sees
// another's index. index() and documents::look_up meet through that directory: both are given
// base_.path().
class Documents : public ::testing::Test {
 protected:
  // Saves the collection's definition as well as its index, because look_up later gets just the
  // directory and the collection's name. An ASSERT that fails in here returns from this helper,
  // not from the calling test, which then goes on.
  void index(const docs::Collection& collection, std::size_t chunk_chars = 0) {
    ASSERT_TRUE(docs::save_collections(base_.path(), {collection}));
    docs::Index index;
    ASSERT_EQ(index.open(base_.path()), docs::OpenStatus::ok);
    docs::UpdateOptions options;
    options.chunk_chars = chunk_chars;
    ASSERT_TRUE(index.update(collection, {}, nullptr, options).ok);
    // add_vectors reports by text, "" meaning success. That must also hold for a collection whose
    // embeddings settings are left empty, as in the first two tests.
    ASSERT_EQ(docs::add_vectors(index, collection), "");
  }
  ScratchDir base_;
};

TEST_F(Documents, TheRightChunkIsAmongTheFirstFiveForNineInTenQuestions) {
  // Sections of about 200 characters, so the answer's chunk competes with its neighbours.
  index({"fixture", {text::from_path(kFixture)}, {}}, 200);
  const std::optional<json> questions = jsonutil::parse(*fileio::read_all(kFixture / "questions.json"));
  ASSERT_TRUE(questions);
  std::map<std::string, std::pair<int, int>> per_language;  // found, asked
  for (const json& entry : (*questions)["questions"]) {
    const std::string question = entry["q"];
    const std::string file = entry["file"];
    const std::string answer = entry["answer"];
    documents::LookupOptions options;
    // Far more than five chunks of about 200 characters need (some 1,000), so the ranking and not
    // the budget decides what is in the first five.
    options.budget_chars = 100000;
    const documents::Lookup lookup = documents::look_up(base_.path(), "fixture", question, options);
    // Groups by the first two characters of the file name, so the fixture's names must start with
    // their language. A new key starts at {0, 0}, and the references make the increments change
    // the map itself.
    auto& [found, asked] = per_language[file.substr(0, 2)];
    ++asked;
    bool hit = false;
    for (std::size_t i = 0; i < lookup.sources.size() && i < 5; ++i) {
      const docs::Hit& chunk = lookup.sources[i].hit;
      // A single chunk must have both the right file and the answer's text. ends_with allows for a
      // folder in front of the name.
      hit = hit || (chunk.file.ends_with(file) && chunk.text.find(answer) != std::string::npos);
    }
    if (hit) {
      ++found;
    } else {
      ADD_FAILURE() << "not in the first five: " << question;
    }
  }
  for (const auto& [language, counts] : per_language) {
    SCOPED_TRACE(language);
    // Cross-multiplied to stay in whole numbers: 18 of 20 compares 180 with 180, 17 of 20 compares
    // 170 with 180.
    EXPECT_GE(counts.first * 10, counts.second * 9) << counts.first << " of " << counts.second;
  }
}

TEST_F(Documents, SourcesAreNumberedWithinTheBudgetAndCitationsMapToThem) {
  base_.write("docs/a.md", "# Otters\n\nOtters hold hands while they sleep.\n");
  // The 300 z's alone exceed the budget of 200 set below, while the word "otters" still makes this
  // file a match.
  base_.write("docs/b.md", std::string(300, 'z') + " otters again\n");
  base_.write("docs/c.md", "Nothing about the animal here.\n");
  index({"animals", {text::from_path(base_ / "docs")}, {}});

  documents::LookupOptions options;
  options.budget_chars = 200;  // room for a.md's chunk, not for b.md's
  const documents::Lookup lookup = documents::look_up(base_.path(), "animals", "Do otters sleep?", options);
  ASSERT_TRUE(lookup.error.empty()) << lookup.error;
  // Counted before the budget is applied: a.md and b.md match, c.md does not, and of the two
  // matches one fits.
  EXPECT_EQ(lookup.found, 2u);
  ASSERT_EQ(lookup.sources.size(), 1u);
  EXPECT_EQ(lookup.sources[0].number, 1);
  // The label gives the first and last line of the chunk: heading, blank line, sentence.
  EXPECT_EQ(lookup.sources[0].label, "a.md:1-3");

  const std::string context = documents::with_sources(lookup.sources, "earlier talk", Lang::en);
  EXPECT_NE(context.find("\n[1] a.md:1-3\n# Otters\n\nOtters hold hands while they sleep.\n\nearlier talk"),
            std::string::npos)
      << context;
  EXPECT_EQ(documents::with_sources({}, "earlier talk", Lang::en), "earlier talk");

  // Marks that name no source sent, and brackets that are not marks, are not citations.
  std::vector<documents::Source> three(3);
  for (int i = 0; i < 3; ++i) three[static_cast<std::size_t>(i)].number = i + 1;
  // [2] gives 2, then [1, 3] gives 1 and 3, and the second [2] is a repeat that adds nothing. The
  // result keeps the order of first mention, not the numeric one.
  const auto cited = documents::cited("Yes [2], see also [1, 3][2] and [7], [x] or a[i].", three);
  ASSERT_EQ(cited.size(), 3u);
  EXPECT_EQ(cited[0]->number, 2);
  EXPECT_EQ(cited[1]->number, 1);
  EXPECT_EQ(cited[2]->number, 3);

  // Only common words, or nothing but punctuation: nothing is added.
  EXPECT_TRUE(documents::look_up(base_.path(), "animals", "What is the?", options).sources.empty());
  EXPECT_TRUE(documents::look_up(base_.path(), "animals", "?!", options).sources.empty());
  // An unknown collection must be told apart from a search without matches, so it sets the error
  // text.
  EXPECT_FALSE(documents::look_up(base_.path(), "nobody", "otters", options).error.empty());
}

// Vectors that put texts sharing letters close together: enough to tell chunks apart.
std::vector<float> letter_vector(const std::string& text) {
  // One count for each of a to z; other bytes are skipped. "qq" gives 2 in slot 16 and 0
  // elsewhere.
  std::vector<float> v(26, 0.0f);
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') v[static_cast<std::size_t>(c - 'a')] += 1.0f;
  }
  return v;
}

TEST_F(Documents, EmbeddingsAreStoredAndMergedAndAServerThatIsDownLeavesFullText) {
  LoopbackServer server;
  server.on([](const httplib::Request& request, httplib::Response& response) {
    const std::optional<json> body = jsonutil::parse(request.body);
    json data = json::array();
    int i = 0;
    for (const json& input : (*body)["input"]) {
      json item = json::object();
      // The index ties a vector to its text's position in the request.
      item["index"] = i++;
      item["embedding"] = letter_vector(input.get<std::string>());
      data.push_back(item);
    }
    json reply = json::object();
    reply["data"] = data;
    response.set_content(reply.dump(), "application/json");
  });
  base_.write("docs/a.md", "qqqq qqqq\n");
  base_.write("docs/b.md", "the kiwi bird\n");
  docs::Collection collection{"v", {text::from_path(base_ / "docs")}, {server.url() + "/v1", "letters", ""}};
  index(collection);
  const std::vector<quindle::testing::RecordedRequest> requests = server.requests();
  // The chunks of both files went out in one request, not one request per chunk.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(jsonutil::parse(requests[0].body).value()["model"], "letters");

  // "qq" has no word in common with a.md, but its letters are all a.md's.
  const documents::Lookup lookup = documents::look_up(base_.path(), "v", "kiwi qq");
  EXPECT_TRUE(lookup.embeddings_used);
  // b.md matches by the word "kiwi"; a.md can come in through its vector alone.
  ASSERT_EQ(lookup.sources.size(), 2u);
  EXPECT_EQ(lookup.sources[0].label, "b.md:1");  // first in both rankings
  EXPECT_EQ(lookup.sources[1].label, "a.md:1");

  // look_up reads the saved definition, so saving it again is enough to switch the URL. The index
  // is not rebuilt and keeps its vectors, but the question can no longer be embedded.
  collection.embeddings.url = "http://127.0.0.1:" + std::to_string(quindle::testing::closed_port()) + "/v1";
  ASSERT_TRUE(docs::save_collections(base_.path(), {collection}));
  const documents::Lookup down = documents::look_up(base_.path(), "v", "kiwi qq");
  EXPECT_FALSE(down.embeddings_used);
  EXPECT_FALSE(down.embeddings_error.empty());
  // Without a vector for the question, a.md has nothing left to match by.
  ASSERT_EQ(down.sources.size(), 1u);
  EXPECT_EQ(down.sources[0].label, "b.md:1");
}

}  // namespace
