// The program's one device event producer. Start-up initialises it with the
// application topic, nice name and platform topic; components then register
// their events, update values and send by declaration id. Every event is
// filed under tnsorvane:topic0 (platform topic) / topic1 (application topic)
// / topic2 (the event's name).
//
//   int id = ovk::Event::Handler::registerEvent("xinternal_data", "Internal data", false, true,
//                                                {Property("health", 1, Property::Data)}, std::nullopt);
//   ovk::Event::Handler::send(id, g_get_monotonic_time());
//
// All operations may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ovk/event/Property.h"

namespace ovk::Event {

class Handler {
 public:
  Handler() = delete;

  static void initialize(const std::string& applicationTopic, const std::string& applicationNiceName,
                         const std::string& platformTopic);
  // Undeclares every event (waiting for the confirmations) and forgets them.
  static void deinitialize();
  // deinitialize, then a fresh handler with the same words.
  static void unregisterAllEvents();

  // The declaration id, or -1. With flag false the event is application data.
  static int registerEvent(const std::string& name, const std::string& niceName, bool stateful, bool flag,
                           const std::vector<Property>& properties, std::optional<Property> stateProperty);
  // The standard motion alarm of a video source (tns1:VideoSource/MotionAlarm).
  static int registerOnvifEvent(int source);
  static void unregisterEvent(int id);
  // The next send of the id carries this value.
  static void updateEventPropertyValue(int id, const Property& property);
  // timestamp: monotonic time in microseconds (g_get_monotonic_time) of the event.
  static void send(int id, const long long& timestamp);
};

}  // namespace ovk::Event
