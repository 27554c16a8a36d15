// Test control of the frame capture stand-in (tests link the library, so
// these are plain calls).
//
//   fsrc::failStreamCreationForTest(30);
//   fsrc::deliverFrameForTest(1, 1500000, {{7, -0.5f, 0.5f, 0.0f, -0.5f}});
//   EXPECT_EQ(fsrc::buffersOutstandingForTest(), 0);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fsrc/fsrc.h"

namespace fsrc {

// An object drawn into a frame: its box in the centred image space (x right,
// y up, -1..1).
struct FrameObject {
  int id;
  float left;
  float top;
  float right;
  float bottom;
};

// Lifts every control; open streams stay.
void resetForTest();
// The next n stream creations fail.
void failStreamCreationForTest(int n);
// The next buffer request of every open stream of the capture channel fails
// with FSRC_ERROR_RESTARTED; their descriptors turn readable.
void raiseExpectedErrorForTest(std::uint32_t captureChannel);
// While held, frames wait in their streams and the descriptors stay quiet.
void holdFramesForTest(bool hold);
// A frame for every started stream of the capture channel, as if the scene
// had one at that time.
void deliverFrameForTest(std::uint32_t captureChannel, std::int64_t timestampUs,
                         const std::vector<FrameObject>& objects);

// Buffers handed out and not yet given back.
int buffersOutstandingForTest();
// Streams created and not yet released.
int streamsForTest();
// The settings of every stream created, in order (values as text).
std::vector<std::map<std::string, std::string>> createdStreamsForTest();
// The grey level the frames fill the object's box with.
std::uint8_t greyLevelOf(int objectId);

}  // namespace fsrc
