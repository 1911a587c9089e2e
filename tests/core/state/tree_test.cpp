#include "core/state/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quindle::tree {
namespace {

ChatMessage msg(const std::string& role, const std::string& content) { return make_message(role, content); }

// "role:content" of each message, root first.
std::vector<std::string> contents(const std::vector<ChatMessage>& path) {
  std::vector<std::string> out;
  for (const ChatMessage& m : path) out.push_back(message_role(m) + ":" + message_content(m));
  return out;
}

// q1 → a1 → q2 → a2, the shape of every conversation before branches.
Tree conversation() {
  Tree tree;
  add(tree, msg("user", "q1"), "");
  add(tree, msg("assistant", "a1"), tree.active);
  add(tree, msg("user", "q2"), tree.active);
  add(tree, msg("assistant", "a2"), tree.active);
  return tree;
}

TEST(TreeTest, TheRequestIsThePathToTheActiveLeafWithoutReplacedMessages) {
  Tree tree = conversation();
  // Regenerate a2: the new answer is a sibling below q2; the old one is not sent.
  tree.active = "m3";
  add(tree, msg("assistant", "a2 again"), tree.active);
  EXPECT_EQ(contents(active_path(tree)), (std::vector<std::string>{"user:q1", "assistant:a1", "user:q2", "assistant:a2 again"}));
  // Edit q2: the new question goes beside it; neither the old text nor its answers go.
  tree.active = "m2";
  add(tree, msg("user", "q2 edited"), tree.active);
  EXPECT_EQ(contents(active_path(tree)), (std::vector<std::string>{"user:q1", "assistant:a1", "user:q2 edited"}));
  // Editing the first message makes a second root.
  tree.active = "";
  add(tree, msg("user", "q1 edited"), tree.active);
  EXPECT_EQ(contents(active_path(tree)), (std::vector<std::string>{"user:q1 edited"}));
  // The sent messages carry none of the tree's members.
  for (const ChatMessage& m : active_path(conversation())) {
    EXPECT_FALSE(m.contains("id"));
    EXPECT_FALSE(m.contains("parent"));
  }
  // Regenerating and editing stored only the new messages.
  EXPECT_EQ(tree.messages.size(), 7u);
}

TEST(TreeTest, SiblingsSwitchToTheNewestBranchBelowThem) {
  Tree tree = conversation();              // m1 q1, m2 a1, m3 q2, m4 a2
  tree.active = "m3";
  add(tree, msg("assistant", "a2b"), "m3");  // m5
  add(tree, msg("user", "q3"), "m5");        // m6
  EXPECT_EQ(siblings(tree, "m4"), (std::vector<std::string>{"m4", "m5"}));
  EXPECT_EQ(siblings(tree, "m1"), (std::vector<std::string>{"m1"}));
  select(tree, "m4");
  EXPECT_EQ(tree.active, "m4");
  select(tree, "m5");
  EXPECT_EQ(tree.active, "m6") << "the branch continues where it was left";
  select(tree, "m1");
  EXPECT_EQ(tree.active, "m6") << "the newest leaf of the whole tree";
}

TEST(TreeTest, ForkCopiesThePathAndRemoveTakesTheSubtree) {
  Tree tree = conversation();
  tree.active = "m3";
  add(tree, msg("assistant", "a2b"), "m3");  // m5
  const Tree forked = fork(tree, "m4");
  EXPECT_EQ(contents(active_path(forked)), (std::vector<std::string>{"user:q1", "assistant:a1", "user:q2", "assistant:a2"}));
  EXPECT_EQ(forked.messages.size(), 4u);

  const struct {
    std::string remove;
    std::string active_before;
    std::vector<std::string> kept;
    std::string active_after;
  } cases[] = {
      {"m5", "m5", {"m1", "m2", "m3", "m4"}, "m4"},  // the shown answer: its sibling shows
      {"m4", "m5", {"m1", "m2", "m3", "m5"}, "m5"},  // another branch: the path stays
      {"m3", "m5", {"m1", "m2"}, "m2"},              // a question takes its answers along
      {"m1", "m4", {}, ""},                          // everything
      {"m9", "m4", {"m1", "m2", "m3", "m4", "m5"}, "m4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    Tree copy = tree;
    copy.active = c.active_before;
    remove(copy, c.remove);
    std::vector<std::string> kept;
    for (const ChatMessage& m : copy.messages) kept.push_back(id_of(m));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(copy.active, c.active_after);
  }
}

// Stores of earlier versions and damaged ones: nothing is dropped, the result is a
// tree whose path is what the user saw.
TEST(TreeTest, RepairReadsFlatAndDamagedStoresWithoutLoss) {
  const json flat = json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}])");
  const struct {
    std::string name;
    json messages;
    std::string active;
    std::vector<std::string> path;  // contents of the active path
    std::string expect_active;
  } cases[] = {
      {"flat history", flat, "", {"a", "b", "c"}, "m3"},
      {"dangling parent",
       json::parse(R"([{"id":"m1","parent":null,"content":"a"},{"id":"m2","parent":"m9","content":"b"}])"), "m2",
       {"a", "b"}, "m2"},
      {"loop",
       json::parse(R"([{"id":"m1","parent":"m2","content":"a"},{"id":"m2","parent":"m1","content":"b"}])"), "m2",
       {"a", "b"}, "m2"},
      {"self parent", json::parse(R"([{"id":"m1","parent":"m1","content":"a"}])"), "m1", {"a"}, "m1"},
      {"duplicate ids",
       json::parse(R"([{"id":"m1","parent":null,"content":"a"},{"id":"m1","parent":"m1","content":"b"},{"id":"m2","parent":"m1","content":"c"}])"),
       "", {"a", "c"}, "m2"},
      {"missing leaf",
       json::parse(R"([{"id":"m1","parent":null,"content":"a"},{"id":"m2","parent":"m1","content":"b"},{"id":"m3","parent":"m1","content":"c"}])"),
       "m7", {"a", "c"}, "m3"},
      {"leaf that is not a leaf",
       json::parse(R"([{"id":"m1","parent":null,"content":"a"},{"id":"m2","parent":"m1","content":"b"}])"), "m1",
       {"a", "b"}, "m2"},
      {"foreign ids", json::parse(R"([{"id":"x","parent":null,"content":"a"},{"id":7,"parent":"x","content":"b"}])"),
       "", {"a", "b"}, "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = repair(c.messages.get<std::vector<ChatMessage>>(), c.active);
    EXPECT_EQ(tree.messages.size(), c.messages.size()) << "no message is dropped";
    std::vector<std::string> path;
    for (const ChatMessage& m : active_path(tree)) path.push_back(message_content(m));
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(tree.active, c.expect_active);
    // Repaired once, the tree reads back as it is: ids unique, parents earlier.
    const Tree again = repair(tree.messages, tree.active);
    EXPECT_EQ(again.messages, tree.messages);
    EXPECT_EQ(again.active, tree.active);
  }
}

}  // namespace
}  // namespace quindle::tree
