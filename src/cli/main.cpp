#include "cli/chat_loop.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/console.h"
#include "core/platform/process.h"
#include "core/state/config.h"

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  using namespace quindle;
  console::install_interrupt_handler();

  // Relative paths the tools receive resolve against the base directory.
  cli::set_base_dir(config::app_base_dir());
  // On failure stay where we are; every file path is built from the base directory anyway.
  std::error_code ignored;
  std::filesystem::current_path(text::to_path(cli::base_dir()), ignored);

  json cfg = cli::load_config();
  const std::string lang = cli::choose_lang(cfg);

  std::string token;
  std::string preset;
  for (const std::string& arg : process::arguments(argc, argv)) {
    if (arg.starts_with("--token=")) {
      token = cli::extract_token(arg.substr(8)).value_or("");
    } else if (arg.starts_with("--model=")) {
      preset = arg.substr(8);
    }
  }

  std::optional<cli::SignIn> signed_in;
  bool ended = false;
  if (!token.empty()) {
    signed_in = cli::login_via_token(token, lang);
  } else {
    signed_in = cli::login_interactive(lang, ended);
  }
  if (!signed_in) {
    if (ended) {
      // Input ended at a sign-in prompt: an orderly end, like at the chat prompt.
      console::write("\n" + cli::tr(lang, "bye") + "\n");
      return 0;
    }
    return 1;
  }

  const std::optional<ModelConfig> model = cli::select_model(signed_in->cfg, preset, lang);
  if (!model) {
    console::write("\n" + cli::tr(lang, "bye") + "\n");
    return 0;
  }
  cli::chat_loop(*model, signed_in->info, lang);
  return 0;
}
