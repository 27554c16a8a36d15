/*
 * Hands the command line to runLogged and returns its result as exit status.
 */
#include "app/Lifecycle.h"

int main(int argc, char** argv) {
  scw::NullStartupObserver observer;
  return scw::runLogged(argc, argv, observer);
}
