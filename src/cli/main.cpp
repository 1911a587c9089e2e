#include "cli/chat_loop.h"
#include "core/console.h"
#include "core/json.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <filesystem>

int main() {
  using namespace quindle;
  console::install_interrupt_handler();

  // Until sign-in and the model menu land: the built-in model, language from config.json.
  std::string lang = "zh";
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto base = ec ? std::filesystem::current_path() : exe.parent_path();
  std::ifstream in(base / "config.json", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto cfg = jsonutil::parse(raw)) {
    if (jsonutil::get_string(*cfg, "lang") == "en") lang = "en";
  }

  cli::ChatState state;
  state.model.id = "builtin";
  state.model.name = "Built-in";
  state.model.type = "builtin";
  state.model.backend = "builtin";
  state.lang = lang;
  // Development switch until the model menu lands: a chat-completions server instead.
  if (const char* url = std::getenv("QUINDLE_DEV_OPENAI_URL"); url && *url) {
    const char* name = std::getenv("QUINDLE_DEV_OPENAI_MODEL");
    state.model.id = "cloud:dev";
    state.model.name = name ? name : "dev";
    state.model.type = state.model.backend = "openai";
    state.model.base_url = url;
    state.model.model = name ? name : "";
    state.model.api_key_env = "QUINDLE_DEV_OPENAI_KEY";
  }
  cli::chat_loop(std::move(state));
  return 0;
}
