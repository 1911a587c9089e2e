// quindle-desk: the windowed workbench.
#include "core/base/settings.h"
#include "desk/tk/tk.h"
#include "desk/workbench.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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
  options.register_url = quindle::settings::register_url();
  options.website_url = quindle::settings::website_url();
  options.security_url = quindle::settings::auth_base();
  {
    Workbench workbench(*interp, options);
    interp->main_loop();
  }
  // Sign-in threads may still be waiting on the network; they never hold the
  // program open.
  std::fflush(nullptr);
  std::_Exit(0);
}
