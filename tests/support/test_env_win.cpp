#include "support/test_env.h"

#include <cstdlib>

namespace quindle::testing {

// _putenv_s updates both the C runtime's copy and the process environment that
// GetEnvironmentVariableW and child processes see; an empty value removes the name.
void set_env(const char* name, const char* value) {
  ::_putenv_s(name, value != nullptr ? value : "");
}

}  // namespace quindle::testing
