/*
 * Makes the build's SW_TEST_HOOKS switch available as a run-time value.
 */
#include "tests/NeedsTestHooks.h"

namespace e2e {

bool programsHaveTestHooks() {
#ifdef SW_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace e2e
