// The desktop's conversations (tasks) and their file, `sessions.json` in the base
// directory: one store per base directory, shared by whoever signs in there.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"
#include "core/state/tree.h"
#include "core/state/attachments/store.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quindle::desk {

inline constexpr const char* SESSIONS_FILE = attachments::SESSIONS_FILE;

// One conversation. Workers keep a reference to the record they answer for, so a
// reply still has a home when the task has left the list (sign-out).
struct Task {
  std::string id;
  std::string name;
  std::string model_id;
  // Every message (role, content, ts, id, parent) and the leaf of the path shown.
  tree::Tree tree;
  bool agent_mode = false;
  // The document collection whose sources each turn gets; empty: none.
  std::string documents{};
  // The account that created the task; only it sees the task. Empty in stores
  // written before tasks had owners: the first account to sign in claims them.
  std::string account{};

  json to_json() const;
  // Tolerant of hand-edited stores: missing or mistyped members read as empty; a
  // flat history of an earlier version reads as one path, a damaged tree is repaired.
  static Task from_json(const json& object);
};

struct TaskStore {
  std::vector<std::shared_ptr<Task>> tasks;
  long long seq = 1;
  std::optional<std::string> current_id;
  // Each task as this desktop last read or wrote it (a digest), by id: what tells its
  // own changes from another desktop's.
  std::map<std::string, std::size_t> known;
};

// A missing, unreadable or malformed file, or one that is not an object, is an
// empty store.
TaskStore load_task_store(const std::filesystem::path& base);

// Another desktop may share the folder, so a save writes this desktop's changes (tasks
// added, changed or deleted since `store.known`) onto the file as it is now, under the
// file's lock: tasks another desktop added or changed stay, and one it deleted stays
// deleted unless it was changed here. A task added here whose id the other took
// meanwhile is renamed in place to the next free one. Updates `known` and `seq`; the
// file is replaced in one step; false when it could not be written.
bool save_task_store(const std::filesystem::path& base, TaskStore& store);



}  // namespace quindle::desk
