/*
 * Sets or removes process environment variables through the POSIX calls, replacing existing
 * values.
 */
#include "support/test_env.h"

#include <cstdlib>

namespace quindle::testing {

void set_env(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace quindle::testing
