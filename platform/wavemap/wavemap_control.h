// Test control of the radar transform stand-in (tests link the library
// itself, so these are plain calls): failing create and connect, camera
// changes and asynchronous errors reported now.
//
//   wavemap::cameraChangedForTest("{\"tilt\":-20}");  // every connected context
#pragma once

#include <string>

#include "platform/wavemap/wavemap.h"
#include "sim/scene/Player.h"

namespace wavemap {

// Creates and connects succeed, scenes play live.
void resetForTest();
void failCreateForTest(bool fail);
void failConnectForTest(bool fail);
void setScenePaceForTest(sim::Pace pace);

// Queued for every connected context; their descriptors become readable.
void cameraChangedForTest(const std::string& text);
void errorForTest(int code, const std::string& message);

// Contexts created and not yet freed.
int contextsForTest();

}  // namespace wavemap
