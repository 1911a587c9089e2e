#include "cli/chat_loop.h"
#include "cli/console.h"
#include "cli/oneshot.h"
#include "cli/options.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/state/config.h"
#include "core/state/history.h"

#include <filesystem>
#include <system_error>
#include <utility>

int main(int argc, char** argv) {
  using namespace quindle;
  // Read before anything else runs, so the token leaves the process list at once.
  const cli::Arguments args = cli::parse_arguments(argc, argv);
  if (args.help) {
    console::write(cli::usage_text());
    return 0;
  }
  if (args.version) {
    console::write(cli::version_text());
    return 0;
  }
#ifdef QUINDLE_SHARED_MODELS
  // An installed build keeps the user's files in the user's data folder.
  config::use_installed_layout(QUINDLE_SHARED_MODELS);
#endif
  console::install_signal_handlers();
  console::set_plain(args.plain);

  const std::string base = config::app_base_dir();
  // A portable copy runs the model's commands in its own folder; an installed program
  // runs them where the user started it (their project), not in its data folder.
  // Every file path of the program's own is built from the base directory anyway.
  if (!config::shared_models_dir()) {
    std::error_code ignored;
    std::filesystem::current_path(text::to_path(base), ignored);
  }
  if (cli::one_shot(args)) return cli::answer_once(base, args);

  json cfg = cli::load_config(base);
  const Lang lang = cli::choose_lang(base, cfg);

  std::optional<cli::SignIn> signed_in;
  bool ended = false;
  if (!args.token.empty()) {
    signed_in = cli::login_via_token(base, std::move(cfg), args.token, lang);
  } else {
    signed_in = cli::login_interactive(base, std::move(cfg), lang, ended);
  }
  if (!signed_in) {
    if (ended) {
      // Input ended at a sign-in prompt: an orderly end, like at the chat prompt.
      console::write("\n" + cli::tr(lang, "bye") + "\n");
      return 0;
    }
    return 1;
  }

  history::adopt_unowned_topics(text::to_path(base), signed_in->info.user);
  const std::optional<ModelConfig> model = cli::select_model(base, signed_in->cfg, args.model, lang);
  if (!model) {
    console::write("\n" + cli::tr(lang, "bye") + "\n");
    return 0;
  }
  cli::chat_loop(base, *model, signed_in->info, lang, config::recall_chars(signed_in->cfg), args.files);
  return 0;
}
