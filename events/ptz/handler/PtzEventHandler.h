// The PTZ controller's events as bus messages: each movement event becomes a
// PtzMovementEventMessage and each preset event a PtzPresetEventMessage,
// stamped on the monotonic clock the scenarios use.
//
//   PtzEventHandler::initialize();    // at start-up, only with a PTZ source
//   ...
//   PtzEventHandler::deinitialize();  // at shutdown
#pragma once

#include <optional>

#include "events/ptz/PtzEvents.h"
#include "ovevent/library/ov_event.h"

namespace scw {

class PtzEventHandler {
 public:
  PtzEventHandler() = delete;

  // Subscribes to preset, then movement events; when either fails, logs it
  // and keeps neither, so that no PTZ message is ever posted.
  static void initialize();
  static void deinitialize();

  // An event's record; nothing (with the error logged) when a value is
  // missing or of another type. The event stays the caller's.
  static std::optional<PtzMovementEvent> readMovementEvent(OVEvent* event);
  static std::optional<PtzPresetEvent> readPresetEvent(OVEvent* event);
};

}  // namespace scw
