// The desktop's conversations (tasks) and their file, `sessions.json` in the base
// directory: one store per base directory, shared by whoever signs in there.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quindle::desk {

inline constexpr const char* SESSIONS_FILE = "sessions.json";

// One conversation. Workers keep a reference to the record they answer for, so a
// reply still has a home when the task has left the list (sign-out).
struct Task {
  std::string id;
  std::string name;
  std::string model_id;
  std::vector<ChatMessage> history;  // role, content, ts
  bool agent_mode = false;
  // The document collection whose sources each turn gets; empty: none.
  std::string documents{};
  // The account that created the task; only it sees the task. Empty in stores
  // written before tasks had owners: the first account to sign in claims them.
  std::string account{};

  json to_json() const;
  // Tolerant of hand-edited stores: missing or mistyped members read as empty.
  static Task from_json(const json& object);
};

struct TaskStore {
  std::vector<std::shared_ptr<Task>> tasks;
  long long seq = 1;
  std::optional<std::string> current_id;
};

// A missing, unreadable or malformed file, or one that is not an object, is an
// empty store.
TaskStore load_task_store(const std::filesystem::path& base);
// Replaces the file in one step; false when it could not be written.
bool save_task_store(const std::filesystem::path& base, const TaskStore& store);

// A history entry as the desktop stores it.
ChatMessage stored_message(const std::string& role, const std::string& content, const std::string& ts);


}  // namespace quindle::desk
