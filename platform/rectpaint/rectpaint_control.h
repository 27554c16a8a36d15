// Test controls of the box drawing stand-in.
//
//   rectpaint::control::reset();
//   ... draw ...
//   rectpaint::control::calls()  // {"bbox_new(1,1)", "bbox_video_output(1)", ...}
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace rectpaint::control {

// Forgets the recorded calls and the failures set below.
void reset();
// Every call since the last reset (the latest 10,000 at most), in order,
// with its arguments; handles are left out, colours are 8 hex digits and
// coordinates have 4 decimals.
std::vector<std::string> calls();
// Makes the next calls of bbox_new, bbox_commit or bbox_destroy fail (a
// failing destroy still frees the object).
void failNew(bool fail);
void failCommit(bool fail);
void failDestroy(bool fail);
// Waits until every frame committed so far is in the picture file, which is
// written a few times a second at most; false on timeout.
bool waitForPicture(std::chrono::milliseconds timeout);
// Box objects created and not yet destroyed.
int liveObjects();

}  // namespace rectpaint::control
