/*
 * Process entry point, which hands straight over to runDaemon and returns its result as the exit
 * status.
 */
#include "trackmerge/daemon/Daemon.h"

int main() { return trackmerge::runDaemon(); }
