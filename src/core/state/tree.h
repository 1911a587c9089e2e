// A conversation as a tree: every message names its `parent` by `id`, and the
// conversation keeps its `active` leaf. What the model is sent is the path from the
// root to that leaf, so an answer that was regenerated or a message that was edited
// stays stored but never reaches a later request.
//
// Stored order is the order messages were added, so a parent always comes before
// its children; the functions here rely on that and `repair` restores it.
#pragma once

#include "core/base/records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::tree {

struct Tree {
  std::vector<ChatMessage> messages;  // in the order they were added
  std::string active;                 // the leaf of the path in use; "" when empty
};

// The id and parent of a stored message ("" for a root or a missing member).
std::string id_of(const ChatMessage& message);
std::string parent_of(const ChatMessage& message);

// Makes any stored list a well-formed tree without dropping a message. Entries with
// no `parent` member (flat histories of earlier versions), a parent that is not an
// earlier message (missing, a loop, pointing forward) follow the message before them;
// a missing or repeated id gets a fresh one. An `active` that names no message is the
// newest message; one that is not a leaf moves to the newest leaf below it.
Tree repair(std::vector<ChatMessage> messages, std::string_view active);

// The messages from the root to `leaf`, as they are sent: without the tree's own
// members. Empty for an empty tree or an unknown leaf.
std::vector<ChatMessage> path_to(const Tree& tree, std::string_view leaf);
// The request's messages: the path to the active leaf.
std::vector<ChatMessage> active_path(const Tree& tree);
// Positions in `messages` of the path to `leaf`, root first.
std::vector<std::size_t> path_indices(const Tree& tree, std::string_view leaf);

// Position of the message with `id`, or npos.
std::size_t find(const Tree& tree, std::string_view id);

// Adds `message` as a child of `parent` ("" for a new root), gives it a fresh id and
// makes it the active leaf. Returns its id.
std::string add(Tree& tree, ChatMessage message, std::string_view parent);

// The ids of the messages that share `id`'s parent, `id` among them, oldest first.
std::vector<std::string> siblings(const Tree& tree, std::string_view id);

// The newest leaf at or below `id` (the branch that was worked on last).
std::string newest_leaf(const Tree& tree, std::string_view id);

// Shows the branch through `id`: the active leaf becomes the newest leaf below it.
void select(Tree& tree, std::string_view id);

// A new tree holding only the path to `id` (ids kept), `id` its active leaf.
Tree fork(const Tree& tree, std::string_view id);

// Removes `id` and every message below it. When the active leaf was among them, the
// path moves to the newest remaining branch of the parent (or of the tree).
void remove(Tree& tree, std::string_view id);

}  // namespace quindle::tree
