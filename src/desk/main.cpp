// quindle-desk: the windowed workbench.
#include "desk/tk/tk.h"
#include "desk/workbench.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main() {
  using namespace quindle::desk;
  std::string error;
  std::unique_ptr<tk::Interp> interp = tk::Interp::create(&error);
  if (!interp) {
    std::fprintf(stderr, "quindle-desk: cannot open the window: %s\n", error.c_str());
    return 1;
  }
  WorkbenchOptions options;
  options.base = desk_base_dir();
  options.register_url = setting("QUINDLE_REGISTER_URL", QUINDLE_REGISTER_URL_DEFAULT);
  options.website_url = setting("QUINDLE_WEBSITE_URL", QUINDLE_WEBSITE_URL_DEFAULT);
  options.security_url = setting("QUINDLE_AUTH_BASE", QUINDLE_AUTH_BASE_DEFAULT);
  {
    Workbench workbench(*interp, options);
    interp->main_loop();
  }
  // Sign-in threads may still be waiting on the network; they never hold the
  // program open.
  std::fflush(nullptr);
  std::_Exit(0);
}
