// quindle-desk: the windowed workbench.
#include "core/base/settings.h"
#include "core/state/config.h"
#include "desk/platform.h"
#include "desk/tk/tk.h"
#include "desk/workbench.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>

int main(int argc, char** argv) {
  using namespace quindle::desk;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::fputs("quindle-desk " QUINDLE_VERSION "\n", stdout);
      return 0;
    }
    if (arg == "--help") {
      std::fputs("Usage: quindle-desk [--help] [--version]\n"
                 "The Quindle workbench: sign in, pick a model and work with it in a window.\n",
                 stdout);
      return 0;
    }
  }
#ifdef QUINDLE_SHARED_MODELS
  // An installed build keeps the user's files in the user's data folder.
  quindle::config::use_installed_layout(QUINDLE_SHARED_MODELS);
#endif
  // The system's theme may come from a helper program (gsettings): asked now, it answers
  // while Tk starts. Later changes of the setting are asked for afresh.
  auto theme_at_start = std::make_shared<std::future<std::string>>(
      std::async(std::launch::async, platform::get_system_theme));
  std::string error;
  std::unique_ptr<tk::Interp> interp = tk::Interp::create(&error);
  if (!interp) {
    std::fprintf(stderr, "quindle-desk: cannot open the window: %s\n", error.c_str());
    return 1;
  }
  WorkbenchOptions options;
  options.base = desk_base_dir();
  options.register_url = quindle::settings::register_url();
  options.website_url = quindle::settings::website_url();
  options.security_url = quindle::settings::auth_base();
  options.system_theme = [theme_at_start] {
    return theme_at_start->valid() ? theme_at_start->get() : platform::get_system_theme();
  };
  {
    Workbench workbench(*interp, options);
    interp->main_loop();
  }
  // Sign-in threads may still be waiting on the network; they never hold the
  // program open.
  std::fflush(nullptr);
  std::_Exit(0);
}
