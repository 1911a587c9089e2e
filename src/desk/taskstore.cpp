#include "desk/taskstore.h"

#include "core/platform/fileio.h"


namespace quindle::desk {

namespace {

// Whole conversations live here, so the store may grow far past the other JSON files;
// the bound only keeps a damaged or foreign file from stalling the start.
constexpr std::uintmax_t kMaxStoreBytes = 256u << 20;

}  // namespace

json Task::to_json() const {
  json out = json::object();
  out["id"] = id;
  out["name"] = name;
  out["model_id"] = model_id;
  out["history"] = json::array();
  for (const ChatMessage& message : history) out["history"].push_back(message);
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
  const json* history = jsonutil::get_member(object, "history");
  if (history != nullptr && history->is_array()) {
    // Entries that are not messages would only confuse the view and the model.
    for (const json& message : *history) {
      if (message.is_object()) task.history.push_back(message);
    }
  }
  return task;
}

TaskStore load_task_store(const std::filesystem::path& base) {
  TaskStore store;
  json root = json::object();
  if (auto bytes = fileio::read_all(base / SESSIONS_FILE, kMaxStoreBytes)) {
    if (auto parsed = jsonutil::parse(*bytes); parsed && parsed->is_object()) root = std::move(*parsed);
  }
  if (const json* tasks = jsonutil::get_member(root, "tasks"); tasks != nullptr && tasks->is_array()) {
    for (const json& task : *tasks) {
      if (task.is_object()) store.tasks.push_back(std::make_shared<Task>(Task::from_json(task)));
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

bool save_task_store(const std::filesystem::path& base, const TaskStore& store) {
  json root = json::object();
  root["tasks"] = json::array();
  for (const auto& task : store.tasks) root["tasks"].push_back(task->to_json());
  root["seq"] = store.seq;
  root["current_id"] = store.current_id ? json(*store.current_id) : json(nullptr);
  return fileio::replace_text_file(base / SESSIONS_FILE, jsonutil::dump_file(root));
}

ChatMessage stored_message(const std::string& role, const std::string& content, const std::string& ts) {
  ChatMessage message = json::object();
  message["role"] = role;
  message["content"] = content;
  message["ts"] = ts;
  return message;
}

}  // namespace quindle::desk
