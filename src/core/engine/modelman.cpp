#include "core/engine/modelman.h"

#include "core/engine/context_budget.h"
#include "core/platform/fileio.h"
#include "core/platform/process.h"
#include "core/base/text.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace fs = std::filesystem;

namespace quindle::modelman {

namespace {

// Script names tried, in order, in a folder without model.json or model.exe.
constexpr const char* SCRIPT_NAMES[] = {"model.py", "main.py", "run.py"};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A configured interpreter may be a path or a bare program name.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const auto found = process::find_program(program);
  return found ? found->string() : program;
}

// Member `key` when it is a text.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* member = jsonutil::get_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Member `key` when it is true or false.
std::optional<bool> bool_member(const json& object, std::string_view key) {
  const json* member = jsonutil::get_member(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// `context_tokens` when it is a whole number in the range a model can have; 0 (the
// default budget) for anything else, so a slip of the pen never starves a request.
long long context_member(const json& object) {
  const json* member = jsonutil::get_member(object, "context_tokens");
  if (!member || !member->is_number_integer()) return 0;
  const long long tokens = member->get<long long>();
  return tokens >= engine::MIN_CONTEXT_TOKENS && tokens <= engine::MAX_CONTEXT_TOKENS ? tokens : 0;
}

// `vision`: true, false or "auto", also written as the texts "true" and "false".
std::string vision_member(const json& object) {
  if (const auto flag = bool_member(object, "vision")) return *flag ? "true" : "false";
  const std::string text = text_member(object, "vision").value_or("auto");
  return text == "true" || text == "false" ? text : "auto";
}

// A non-empty list of texts; anything else (wrong type, a non-text element, an
// empty list) counts as no command, so the default applies.
std::optional<std::vector<std::string>> command_member(const json& object) {
  const json* member = jsonutil::get_member(object, "command");
  if (!member || !member->is_array() || member->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *member) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

ModelConfig local_entry(const std::string& folder_name, const fs::path& folder, const char* backend) {
  ModelConfig m;
  m.id = "local:" + folder_name;
  m.name = folder_name;
  m.type = m.backend = backend;
  m.path = text::from_path(folder);
  return m;
}

ModelConfig descriptor_entry(const std::string& folder_name, const fs::path& folder, const json& d) {
  const bool openai = text_member(d, "type") == "openai";
  ModelConfig m = local_entry(folder_name, folder, openai ? "openai" : "external");
  // An empty display name would leave a blank line in the menus.
  if (auto name = text_member(d, "name"); name && !name->empty()) m.name = *name;
  if (openai) {
    m.base_url = text_member(d, "base_url").value_or("");
    m.api_key = text_member(d, "api_key").value_or("");
    m.model = text_member(d, "model").value_or("");
    m.send_reasoning = bool_member(d, "send_reasoning");
    m.context_tokens = context_member(d);
    m.vision = vision_member(d);
  } else {
    m.command = command_member(d).value_or(std::vector<std::string>{python_interpreter(), "model.py"});
  }
  return m;
}

// The entry for one folder under `models`, or nullopt when it is not a model.
std::optional<ModelConfig> folder_entry(const std::string& folder_name, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  if (const fs::path descriptor = folder / "model.json"; is_file(descriptor)) {
    return descriptor_entry(folder_name, folder, read_descriptor(descriptor));
  }
  if (const fs::path exe = folder / "model.exe"; is_file(exe)) {
    ModelConfig m = local_entry(folder_name, folder, "external");
    m.command = {text::from_path(exe)};
    return m;
  }
  for (const char* script : SCRIPT_NAMES) {
    if (!is_file(folder / script)) continue;
    ModelConfig m = local_entry(folder_name, folder, "external");
    m.command = {python_interpreter(), script};
    return m;
  }
  return std::nullopt;
}

ModelConfig cloud_entry(const json& c) {
  ModelConfig m;
  const auto name = text_member(c, "name");
  m.id = text_member(c, "id").value_or("cloud:" + name.value_or("x"));
  m.name = name.value_or("cloud");
  m.type = m.backend = "openai";
  m.base_url = text_member(c, "base_url").value_or("");
  m.api_key = text_member(c, "api_key").value_or("");
  m.api_key_env = text_member(c, "api_key_env").value_or("");
  m.model = text_member(c, "model").value_or("");
  m.send_reasoning = bool_member(c, "send_reasoning");
  m.context_tokens = context_member(c);
  m.vision = vision_member(c);
  return m;
}

}  // namespace

json read_descriptor(const fs::path& file) {
  const auto content = fileio::read_all(file, jsonutil::MAX_FILE_BYTES);
  if (!content) return json::object();
  // The JSON library would skip a byte-order mark; the descriptor format has none.
  if (std::string_view(*content).starts_with("\xEF\xBB\xBF")) return json::object();
  auto value = jsonutil::parse(*content);
  if (!value || !value->is_object()) return json::object();
  return *value;
}

ModelConfig builtin_entry() {
  ModelConfig m;
  m.id = BUILTIN_ID;
  m.name = BUILTIN_NAME;
  m.type = m.backend = "builtin";
  return m;
}

std::string python_interpreter() {
  if (const char* configured = std::getenv("QUINDLE_PYTHON"); configured && *configured) {
    return resolve_program(configured);
  }
#ifdef QUINDLE_PYTHON_DEFAULT
  if (std::string_view(QUINDLE_PYTHON_DEFAULT).size() > 0) return resolve_program(QUINDLE_PYTHON_DEFAULT);
#endif
  for (const char* name : {"python3", "python"}) {
    if (auto found = process::find_program(name)) return found->string();
  }
  return "python3";
}

std::vector<ModelConfig> scan(const fs::path& base_dir, const json& cloud_models,
                              const std::optional<fs::path>& shared_models) {
  std::vector<ModelConfig> list{builtin_entry()};
  const auto add_folders = [&list](const fs::path& models) {
    for (const auto& name : fileio::sorted_entries(models)) {
      // A user's own copy of a shipped example replaces it (same id).
      const std::string id = "local:" + name;
      if (std::any_of(list.begin(), list.end(), [&id](const ModelConfig& m) { return m.id == id; })) continue;
      if (auto entry = folder_entry(name, models / text::to_path(name))) list.push_back(std::move(*entry));
    }
  };
  add_folders(base_dir / "models");
  if (shared_models) add_folders(*shared_models);
  if (cloud_models.is_array()) {
    for (const auto& c : cloud_models) {
      if (c.is_object()) list.push_back(cloud_entry(c));
    }
  }
  return list;
}

}  // namespace quindle::modelman
