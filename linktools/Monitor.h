// The monitor of one link: reads each sensor-unit header and acts on its
// status (overlay, events, watchdog, status log) until the stop eventfd of
// the record becomes readable.
#pragma once

#include "linktools/LinkEvents.h"

namespace linktools {

// link_monitor_thread: runs on the channel's monitor thread; returns once
// the record's eventFd is readable.
void link_monitor_thread(LinkChannel& record);

}  // namespace linktools
