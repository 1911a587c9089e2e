/*
 * Keeps branching conversations in a flat list in which messages refer to their parents by id, and
 * derives paths, branches and leaves from those links when asked. Because parents are stored
 * before their children, one forward pass finds a whole subtree and its last stored message is a
 * leaf. Stored lists should go through repair first, which establishes that order and unique ids;
 * add, select and remove then update the list and the active leaf together. Reading functions
 * leave the tree as it is, and fork builds a separate one.
 */
#include "core/state/tree.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace quindle::tree {

namespace {

constexpr std::string_view kId = "id";
constexpr std::string_view kParent = "parent";

// Ids are "m<n>"; a fresh one is past every number in use, so an id is never reused
// even after the message that had it was deleted and its children were forked away.
long long id_number(std::string_view id) {
  // Anything but "m" and a number that fits counts as 0, so ids of another form, such as "m12x",
  // are allowed and simply do not affect numbering.
  if (id.size() < 2 || id[0] != 'm') return 0;
  long long n = 0;
  const auto [end, error] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  return error == std::errc() && end == id.data() + id.size() ? n : 0;
}

// One past the highest number in the list: "m3", "x" and "m7" give "m8", and an empty list gives
// "m1".
std::string fresh_id(const std::vector<ChatMessage>& messages) {
  long long top = 0;
  for (const ChatMessage& message : messages) top = std::max(top, id_number(id_of(message)));
  return "m" + std::to_string(top + 1);
}

// The keys are views into the id strings held by the messages, so the index must not outlive a
// change to the list. When an id is repeated, emplace keeps the first position, the same one
// find() returns.
std::unordered_map<std::string_view, std::size_t> index_by_id(const Tree& tree) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(tree.messages.size());
  for (std::size_t i = 0; i < tree.messages.size(); ++i) {
    const json* id = jsonutil::get_member(tree.messages[i], kId);
    if (id != nullptr && id->is_string()) index.emplace(id->get_ref<const std::string&>(), i);
  }
  return index;
}

// Which messages are `at` or below it; children come after their parents.
std::vector<bool> subtree(const Tree& tree, std::size_t at) {
  std::vector<bool> inside(tree.messages.size(), false);
  const auto index = index_by_id(tree);
  inside[at] = true;
  // A message is inside when its parent is, and the parent's flag is already settled. With m2 and
  // m3 under m1 and m4 under m2, starting at m2 marks m2 and m4.
  for (std::size_t i = at + 1; i < tree.messages.size(); ++i) {
    const auto parent = index.find(parent_of(tree.messages[i]));
    inside[i] = parent != index.end() && inside[parent->second];
  }
  return inside;
}

// Works on its own copy, so the stored message keeps its links.
ChatMessage without_tree_members(ChatMessage message) {
  message.erase(std::string(kId));
  message.erase(std::string(kParent));
  return message;
}

}  // namespace

std::string id_of(const ChatMessage& message) { return jsonutil::get_string(message, kId); }

std::string parent_of(const ChatMessage& message) { return jsonutil::get_string(message, kParent); }

Tree repair(std::vector<ChatMessage> messages, std::string_view active) {
  Tree tree;
  tree.messages.reserve(messages.size());
  std::unordered_map<std::string, std::size_t> seen;
  long long next = 0;
  // Later messages are counted before any id is handed out, so a new id cannot clash with one
  // further on: an entry without an id followed by "m5" gets "m6".
  for (const ChatMessage& message : messages) next = std::max(next, id_number(id_of(message)));
  for (ChatMessage& message : messages) {
    if (!message.is_object()) continue;
    std::string id = id_of(message);
    // The first holder keeps a repeated id, so later messages naming it as parent stay attached to
    // that one.
    if (id.empty() || seen.contains(id)) {
      id = "m" + std::to_string(++next);
      message[std::string(kId)] = id;
    }
    const json* parent = jsonutil::get_member(message, kParent);
    // An explicit null marks a root and is kept, so a tree may have several; a missing member is
    // not a root unless it belongs to the first message.
    const bool root = parent != nullptr && parent->is_null();
    // `seen` holds earlier messages only, and this one is entered further down, so a link to
    // itself or to a later message is unknown here. That is what rules out loops.
    const bool known = parent != nullptr && parent->is_string() && seen.contains(parent->get<std::string>());
    if (!root && !known) {
      message[std::string(kParent)] = tree.messages.empty() ? json(nullptr) : json(id_of(tree.messages.back()));
    }
    seen.emplace(id, tree.messages.size());
    tree.messages.push_back(std::move(message));
  }
  if (tree.messages.empty()) return tree;
  const auto wanted = seen.find(std::string(active));
  // The last message is a leaf, since nothing after it could name it as parent.
  tree.active = wanted != seen.end() ? newest_leaf(tree, active) : id_of(tree.messages.back());
  return tree;
}

std::vector<std::size_t> path_indices(const Tree& tree, std::string_view leaf) {
  const auto index = index_by_id(tree);
  std::vector<std::size_t> path;
  auto at = index.find(leaf);
  // A repaired tree has no loop; the bound keeps an unrepaired one from hanging.
  while (at != index.end() && path.size() <= tree.messages.size()) {
    path.push_back(at->second);
    // A root's parent reads as "", which is not an id in a repaired tree, so the walk ends there.
    // It runs from leaf to root and is reversed below.
    at = index.find(parent_of(tree.messages[at->second]));
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<ChatMessage> path_to(const Tree& tree, std::string_view leaf) {
  std::vector<ChatMessage> path;
  for (const std::size_t i : path_indices(tree, leaf)) path.push_back(without_tree_members(tree.messages[i]));
  return path;
}

std::vector<ChatMessage> active_path(const Tree& tree) { return path_to(tree, tree.active); }

std::size_t find(const Tree& tree, std::string_view id) {
  for (std::size_t i = 0; i < tree.messages.size(); ++i) {
    if (id_of(tree.messages[i]) == id) return i;
  }
  return std::string_view::npos;
}

// `parent` is not checked, so the caller must pass an id from this tree; with an unknown one the
// path would start at the new message.
std::string add(Tree& tree, ChatMessage message, std::string_view parent) {
  std::string id = fresh_id(tree.messages);
  message[std::string(kId)] = id;
  message[std::string(kParent)] = parent.empty() ? json(nullptr) : json(std::string(parent));
  tree.messages.push_back(std::move(message));
  tree.active = id;
  return id;
}

std::vector<std::string> siblings(const Tree& tree, std::string_view id) {
  const std::size_t at = find(tree, id);
  if (at == std::string_view::npos) return {};
  const std::string parent = parent_of(tree.messages[at]);
  std::vector<std::string> out;
  for (const ChatMessage& message : tree.messages) {
    // Roots all read as having parent "", so they are siblings of one another.
    if (parent_of(message) == parent) out.push_back(id_of(message));
  }
  return out;
}

std::string newest_leaf(const Tree& tree, std::string_view id) {
  const std::size_t at = find(tree, id);
  if (at == std::string_view::npos) return {};
  // The newest message of a subtree has no children yet: it is a leaf.
  const std::vector<bool> inside = subtree(tree, at);
  // Counts down to `at` itself, which is always marked, so a message without children is its own
  // newest leaf.
  for (std::size_t i = tree.messages.size(); i-- > at;) {
    if (inside[i]) return id_of(tree.messages[i]);
  }
  return std::string(id);
}

void select(Tree& tree, std::string_view id) {
  // An unknown id gives an empty leaf, and the active path stays unchanged.
  if (std::string leaf = newest_leaf(tree, id); !leaf.empty()) tree.active = std::move(leaf);
}

Tree fork(const Tree& tree, std::string_view id) {
  Tree out;
  // Messages are copied with their id and parent, unlike in path_to; each parent is on the path
  // too, so the links still hold in the new tree.
  for (const std::size_t i : path_indices(tree, id)) out.messages.push_back(tree.messages[i]);
  if (!out.messages.empty()) out.active = std::string(id);
  return out;
}

void remove(Tree& tree, std::string_view id) {
  const std::size_t at = find(tree, id);
  if (at == std::string_view::npos) return;
  const std::string parent = parent_of(tree.messages[at]);
  const std::vector<bool> inside = subtree(tree, at);
  bool active_removed = false;
  std::vector<ChatMessage> kept;
  kept.reserve(tree.messages.size());
  for (std::size_t i = 0; i < tree.messages.size(); ++i) {
    if (!inside[i]) {
      // Only kept messages are moved from; removed ones stay readable for the comparison with the
      // active id.
      kept.push_back(std::move(tree.messages[i]));
    } else if (id_of(tree.messages[i]) == tree.active) {
      active_removed = true;
    }
  }
  tree.messages = std::move(kept);
  if (!active_removed) return;
  if (!parent.empty()) {
    // Needs the shortened list, or the removed branch could be chosen again. The parent lies
    // outside the removed subtree, so it is still there, and it becomes active itself if it has no
    // other children.
    tree.active = newest_leaf(tree, parent);
  } else {
    // A removed root has no parent to fall back on, so the last stored message of the remaining
    // roots' branches is taken, or "" when nothing is left.
    tree.active = tree.messages.empty() ? "" : id_of(tree.messages.back());
  }
}

}  // namespace quindle::tree
