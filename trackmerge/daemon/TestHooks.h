// Hooks for whole-program tests, compiled in only with SW_TEST_HOOKS; in a
// production build every one of them does nothing.
//
//   TRACKMERGE_READY_FILE=<path>   created when the daemon begins to wait for a stop
//   TRACKMERGE_JOURNAL=<path>      receivers append what happens to them, one line each
//   TRACKMERGE_FAIL_AT=<step>      start-up throws std::runtime_error before that step
//   TRACKMERGE_HOLD_AT=<step>      start-up journals "hold <step>" before that step and waits
//   TRACKMERGE_HOLD_FIFO=<path>    there until a writer opens this named pipe
//   TRACKMERGE_THROW_ON_START=<receiver>   that receiver's onStart throws
#pragma once

#include <string>

namespace trackmerge {

namespace testhooks {

void beforeStep(const char* step);
void journal(const std::string& line);
void ready();
void onStart(const std::string& receiverName);

}  // namespace testhooks

}  // namespace trackmerge
