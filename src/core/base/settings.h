// Build settings: addresses baked in at build time, each overridable at run time by
// an environment variable of the same name (tests, demos and deployments use that).
#pragma once

#include <string>

namespace quindle::settings {

// Account service, also the security-centre page; never ends with "/".
std::string auth_base();
// Sign-up page.
std::string register_url();
// Product web site.
std::string website_url();
// Host name of the Lumbra free model-sharing service.
std::string lumbra_host();

}  // namespace quindle::settings
