// What the PTZ event subscription reports: a movement of the camera head and
// a preset it reached. The PTZ event handler fills them in.
#pragma once

namespace scw {

struct PtzMovementEvent {
  int channel = 0;
  bool isMoving = false;
};

struct PtzPresetEvent {
  int channel = 0;
  int presetId = 0;
  bool reached = false;
};

}  // namespace scw
