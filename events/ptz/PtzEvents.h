// What the PTZ event subscription reports: a movement of the camera head and
// a preset it reached or left. Times are monotonic microseconds at which the
// event happened. The PTZ event handler fills them in.
#pragma once

namespace scw {

struct PtzMovementEvent {
  long long timestamp = 0;
  bool moving = false;
};

struct PtzPresetEvent {
  long long timestamp = 0;
  int presetToken = -1;  // -1: the event carried no token
  bool onPreset = false;  // true on arrival, false on leaving
};

}  // namespace scw
