#include "desk/taskstore.h"

#include "core/platform/fileio.h"

#include <algorithm>
#include <functional>


namespace quindle::desk {

namespace {

// Whole conversations live here, so the store may grow far past the other JSON files;
// the bound only keeps a damaged or foreign file from stalling the start.
constexpr std::uintmax_t kMaxStoreBytes = 256u << 20;

json read_root(const std::filesystem::path& base) {
  if (auto bytes = fileio::read_all(base / SESSIONS_FILE, kMaxStoreBytes)) {
    if (auto parsed = jsonutil::parse(*bytes); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::object();
}

std::size_t digest(const json& task) { return std::hash<std::string>{}(task.dump()); }

// The positive number of a task id "t<N>"; 0 for any other id.
long long id_number(const std::string& id) {
  if (id.size() < 2 || id.size() > 18 || id[0] != 't' || id.find_first_not_of("0123456789", 1) != std::string::npos) {
    return 0;
  }
  return std::stoll(id.substr(1));
}

}  // namespace

json Task::to_json() const {
  json out = json::object();
  out["id"] = id;
  out["name"] = name;
  out["model_id"] = model_id;
  out["history"] = json::array();
  for (const ChatMessage& message : tree.messages) out["history"].push_back(message);
  if (!tree.active.empty()) out["active"] = tree.active;
  out["agent_mode"] = agent_mode;
  if (!documents.empty()) out["documents"] = documents;
  if (!account.empty()) out["account"] = account;
  return out;
}

Task Task::from_json(const json& object) {
  Task task;
  task.id = jsonutil::get_string(object, "id");
  task.name = jsonutil::get_string(object, "name");
  task.model_id = jsonutil::get_string(object, "model_id");
  task.agent_mode = jsonutil::get_bool(object, "agent_mode", false);
  task.documents = jsonutil::get_string(object, "documents");
  task.account = jsonutil::get_string(object, "account");
  std::vector<ChatMessage> messages;
  const json* history = jsonutil::get_member(object, "history");
  if (history != nullptr && history->is_array()) {
    // Entries that are not messages would only confuse the view and the model.
    for (const json& message : *history) {
      if (message.is_object()) messages.push_back(message);
    }
  }
  task.tree = tree::repair(std::move(messages), jsonutil::get_string(object, "active"));
  return task;
}

TaskStore load_task_store(const std::filesystem::path& base) {
  TaskStore store;
  const json root = read_root(base);
  if (const json* tasks = jsonutil::get_member(root, "tasks"); tasks != nullptr && tasks->is_array()) {
    for (const json& task : *tasks) {
      if (!task.is_object()) continue;
      store.tasks.push_back(std::make_shared<Task>(Task::from_json(task)));
      store.known[store.tasks.back()->id] = digest(store.tasks.back()->to_json());
    }
  }
  // A non-positive or non-numeric seq would hand out ids like "t0" or "t-3".
  const json* seq = jsonutil::get_member(root, "seq");
  if (seq != nullptr && seq->is_number_integer() && seq->get<long long>() > 0) {
    store.seq = seq->get<long long>();
  } else {
    store.seq = static_cast<long long>(store.tasks.size()) + 1;
  }
  if (const json* current = jsonutil::get_member(root, "current_id"); current != nullptr && current->is_string()) {
    store.current_id = current->get<std::string>();
  }
  return store;
}

bool save_task_store(const std::filesystem::path& base, TaskStore& store) {
  const fileio::FileLock lock(base / SESSIONS_FILE);
  const json root = read_root(base);
  const json* file_tasks = jsonutil::get_member(root, "tasks");
  if (file_tasks == nullptr || !file_tasks->is_array()) file_tasks = nullptr;
  if (const json* seq = jsonutil::get_member(root, "seq"); seq != nullptr && seq->is_number_integer()) {
    store.seq = std::max(store.seq, seq->get<long long>());
  }

  std::map<std::string, json> mine;  // the tasks held here, as they would be written
  for (const auto& task : store.tasks) mine.emplace(task->id, task->to_json());
  const auto changed_here = [&](const std::string& id) {
    const auto known = store.known.find(id);
    return known == store.known.end() || known->second != digest(mine.at(id));
  };

  json tasks = json::array();
  std::map<std::string, bool> on_file;  // ids the file holds -> this desktop's task was placed there
  if (file_tasks != nullptr) {
    for (const json& entry : *file_tasks) {
      if (!entry.is_object()) continue;
      const std::string id = jsonutil::get_string(entry, "id");
      store.seq = std::max(store.seq, id_number(id) + 1);
      const bool held = mine.count(id) != 0, known = store.known.count(id) != 0;
      // A task deleted here leaves the file.
      if (!held && known) continue;
      // Ours when changed here; a task added here under an id the file already uses
      // for another task is placed after the file's, under a new id.
      const bool ours = held && (known ? changed_here(id) : mine.at(id) == entry);
      tasks.push_back(ours ? mine.at(id) : entry);
      on_file.emplace(id, held && (known || ours));
    }
  }
  for (const auto& task : store.tasks) {
    const auto found = on_file.find(task->id);
    if (found != on_file.end() && found->second) continue;
    // Deleted elsewhere and not changed here: it stays deleted.
    if (found == on_file.end() && store.known.count(task->id) != 0 && !changed_here(task->id)) continue;
    if (found != on_file.end()) {
      const std::string renamed = "t" + std::to_string(store.seq++);
      if (store.current_id == task->id) store.current_id = renamed;
      task->id = renamed;
    }
    tasks.push_back(task->to_json());
  }

  json out = json::object();
  out["tasks"] = std::move(tasks);
  out["seq"] = store.seq;
  out["current_id"] = store.current_id ? json(*store.current_id) : json(nullptr);
  if (!fileio::replace_text_file(base / SESSIONS_FILE, jsonutil::dump_file(out))) return false;
  store.known.clear();
  for (const auto& task : store.tasks) store.known[task->id] = digest(task->to_json());
  return true;
}


}  // namespace quindle::desk
