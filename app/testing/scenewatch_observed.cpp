// scenewatch as the whole-program tests run it: the product's program with
// the start-up observer they steer through the environment
// (EnvironmentStartupObserver.h) instead of the one that does nothing.
#include "app/Lifecycle.h"
#include "app/testing/EnvironmentStartupObserver.h"

int main(int argc, char** argv) {
  scw::testing::EnvironmentStartupObserver observer;
  return scw::runLogged(argc, argv, observer, scw::testing::dependencyWaitFromEnvironment(),
                        scw::testing::trackerAwayHoldFromEnvironment());
}
