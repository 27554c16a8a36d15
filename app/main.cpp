#include <exception>

#include "app/Lifecycle.h"
#include "ovk/sys/Log.h"
#ifdef SW_TEST_HOOKS
#include "app/testing/EnvironmentStartupObserver.h"
#endif

int main(int argc, char** argv) {
  ovk::log::open("scenewatch", LOG_NDELAY, LOG_USER);
#ifdef SW_TEST_HOOKS
  scw::testing::EnvironmentStartupObserver observer;
#else
  scw::NullStartupObserver observer;
#endif
  int status;
  try {
    status = scw::run(argc, argv, observer);
  } catch (const std::exception& e) {
    ovk::log::write(LOG_ERR, "Exception caught in main: %s\n", e.what());
    status = 1;
  } catch (...) {
    ovk::log::write(LOG_ERR, "Unmatched exception in main\n");
    status = 1;
  }
  ovk::log::close();
  return status;
}
