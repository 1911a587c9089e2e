/*
 * Checks the rules for cloud model entries and the edits made to their list inside a JSON
 * configuration record. Input passes through check, which names the problems per field, while add,
 * update and remove change the record in place. Entries are addressed by their position in the raw
 * array, damaged elements included, and an id outlives a change of name.
 */
#include "core/state/cloud_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quindle::json;
namespace cloud = quindle::cloud_models;
using cloud::Field;
using cloud::Problem;

// The string in the middle is deliberate: it takes up index 1, so the usable entries sit at 0 and
// 2 and code that counts only valid ones would hit the wrong element.
json two_entries() {
  return json{{"cloud_models", json::array({{{"id", "cloud:A"}, {"name", "A"}, {"base_url", "http://a/v1"}},
                                            "not an entry",
                                            {{"id", "cloud:B"}, {"name", "B"}, {"base_url", "https://b"},
                                             {"api_key_env", "B_KEY"}}})}};
}

// Names are trimmed before they are judged, so blanks alone are missing and " A " collides with A.
// An address needs http or https in either case, a host and no space inside. Problems are listed
// in field order, and key and model may be empty.
TEST(CloudModelsTest, CheckNamesWhatIsWrongPerField) {
  const std::string long_name(cloud::MAX_NAME + 1, 'n');
  // Length is counted in characters, not bytes: MAX_NAME copies of a character that takes three
  // bytes in UTF-8 still pass.
  const struct {
    cloud::Fields fields;
    std::vector<cloud::Issue> issues;
  } cases[] = {
      {{"Mine", "https://host/v1", "sk", "m"}, {}},
      {{"  Mine ", " HTTP://127.0.0.1:8080 ", "", ""}, {}},
      {{"", "", "", ""}, {{Field::name, Problem::missing}, {Field::base_url, Problem::missing}}},
      {{" \u3000", "http://h", "", ""}, {{Field::name, Problem::missing}}},
      {{long_name, "http://h", "", ""}, {{Field::name, Problem::too_long}}},
      {{std::string(cloud::MAX_NAME, 'n'), "http://h", "", ""}, {}},
      {{[] {
          std::string wide;
          for (std::size_t i = 0; i < cloud::MAX_NAME; ++i) wide += "\u6a21";
          return wide;
        }(),
        "http://h", "", ""},
       {}},
      {{"x", "localhost:8080/v1", "", ""}, {{Field::base_url, Problem::not_http}}},
      {{"x", "ftp://host", "", ""}, {{Field::base_url, Problem::not_http}}},
      {{"x", "http://", "", ""}, {{Field::base_url, Problem::not_http}}},
      {{"x", "https:///v1", "", ""}, {{Field::base_url, Problem::not_http}}},
      {{"x", "http://my host/v1", "", ""}, {{Field::base_url, Problem::not_http}}},
      {{"x", "http://h/" + std::string(cloud::MAX_BASE_URL, 'p'), "", ""}, {{Field::base_url, Problem::too_long}}},
      {{"x", "http://h", std::string(cloud::MAX_API_KEY + 1, 'k'), std::string(cloud::MAX_MODEL + 1, 'm')},
       {{Field::api_key, Problem::too_long}, {Field::model, Problem::too_long}}},
      {{"B", "http://h", "", ""}, {{Field::name, Problem::taken}}},
      {{" A ", "http://h", "", ""}, {{Field::name, Problem::taken}}},
  };
  const json cfg = two_entries();
  for (const auto& c : cases) {
    // Cut short because some rows hold texts longer than the limits.
    SCOPED_TRACE(c.fields.name.substr(0, 20) + " | " + c.fields.base_url.substr(0, 40));
    EXPECT_EQ(cloud::check(c.fields, cfg), c.issues);
  }
  // The entry being edited may keep its own name, not another's.
  EXPECT_TRUE(cloud::check({"B", "http://h", "", ""}, cfg, 2).empty());
  EXPECT_EQ(cloud::check({"A", "http://h", "", ""}, cfg, 2), (std::vector<cloud::Issue>{{Field::name, Problem::taken}}));
  // Without any cloud models (or with a damaged member) nothing is taken.
  EXPECT_TRUE(cloud::check({"A", "http://h", "", ""}, json{{"cloud_models", 5}}).empty());
}

// The steps build on one record, so their order matters: an index used later depends on what was
// added or removed before.
TEST(CloudModelsTest, AddEditAndRemoveKeepIdsAndOtherMembers) {
  json cfg = two_entries();
  EXPECT_EQ(cloud::listed(cfg), (std::vector<std::size_t>{0, 2}));

  // Fresh ids, numbered past one a renamed entry still holds.
  cloud::update(cfg, 0, {"Renamed", "http://a/v1", "", ""});
  EXPECT_EQ(cloud::add(cfg, {" A ", " https://new/v1 ", " sk-1 ", " m "}), "cloud:A 2");
  // Appended after the three existing elements, hence index 3. The values are stored trimmed.
  EXPECT_EQ(cfg["cloud_models"][3], (json{{"id", "cloud:A 2"}, {"name", "A"}, {"base_url", "https://new/v1"},
                                          {"api_key", "sk-1"}, {"model", "m"}}));
  EXPECT_EQ(cloud::fields_at(cfg, 3).api_key, "sk-1");

  // A key of blanks is stored as null, not as an empty string.
  ASSERT_TRUE(cloud::update(cfg, 3, {"A", "https://new/v1", " ", "m"}));
  EXPECT_TRUE(cfg["cloud_models"][3]["api_key"].is_null()) << "a blanked key leaves the store at the next save";
  // Only the given fields change; the id and members that the form does not cover stay.
  ASSERT_TRUE(cloud::update(cfg, 2, {"B2", "http://b2", "sk-2", ""}));
  EXPECT_EQ(cfg["cloud_models"][2]["id"], "cloud:B") << "tasks stay bound";
  EXPECT_EQ(cfg["cloud_models"][2]["api_key_env"], "B_KEY");
  EXPECT_EQ(cfg["cloud_models"][2]["name"], "B2");
  // Index 1 exists but is no object, and 9 lies past the end. Both are refused by the return
  // value, without an exception.
  EXPECT_FALSE(cloud::update(cfg, 1, {"x", "http://x", "", ""})) << "not an entry";
  EXPECT_FALSE(cloud::update(cfg, 9, {"x", "http://x", "", ""}));

  // An entry without an id keeps the one it was known by.
  json bare = {{"cloud_models", json::array({{{"name", "Old"}, {"base_url", "http://o"}}})}};
  // The id comes from the name before the edit, hence cloud:Old and not cloud:New.
  cloud::update(bare, 0, {"New", "http://o", "", ""});
  EXPECT_EQ(bare["cloud_models"][0]["id"], "cloud:Old");

  // Later elements move down by one: four become three, so index 3 is now past the end and the
  // stray string is first.
  ASSERT_TRUE(cloud::remove(cfg, 0));
  EXPECT_FALSE(cloud::remove(cfg, 3));
  EXPECT_EQ(cfg["cloud_models"].size(), 3u);
  EXPECT_EQ(cfg["cloud_models"][0], "not an entry");

  // A record without the member, or with a damaged one, gets a list.
  json empty = json::object();
  // With no clash the id is the bare prefix and name, without a number.
  EXPECT_EQ(cloud::add(empty, {"x", "http://x", "", ""}), "cloud:x");
  json damaged = {{"cloud_models", "?"}};
  // The string is replaced by a fresh list, not kept as an element.
  cloud::add(damaged, {"x", "http://x", "", ""});
  EXPECT_EQ(damaged["cloud_models"].size(), 1u);
}

}  // namespace
