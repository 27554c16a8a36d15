// The device events of one link: "com.orvane.ImageControl.Connected" on every
// reading, and one internal event (Disconnected, ConfigurationError,
// UnsupportedSource) switched on while the link is in that state.
//
//   LinkChannel record;
//   record.channel = record.channelIndex = 0;
//   if (!linkmond_declare_events(record)) ...
//   send_link_events(record, LINK_STATUS_DISCONNECTED);  // Connected false, then Disconnected true
//   linkmond_free_events(record);
#pragma once

#include <glib.h>

#include "platform/devbus/devbus.h"

namespace linktools {

// The per-channel record of the monitor.
struct LinkChannel {
  EventProducer* eventProducer = nullptr;
  int channelIndex = 0;
  guint connectedDeclaration = 0;
  guint disconnectedDeclaration = 0;
  guint configurationErrorDeclaration = 0;
  guint unsupportedSourceDeclaration = 0;
  int activeStateCode = 0;  // which internal event is on: 255, 4, 3; 0 and 32 have none
  int channel = 0;
  int eventFd = -1;
};

// Creates the channel's producer and declares its four events, logging the
// first failure. On failure the producer is left for linkmond_free_events.
bool linkmond_declare_events(LinkChannel& record);
// Frees the channel's producer (and with it its declarations).
void linkmond_free_events(LinkChannel& record);

// Sends Connected with the status's values, then turns the previous internal
// event off and the status's one on. True when every send succeeded.
bool send_link_events(LinkChannel& record, int status);

}  // namespace linktools
