/*
 * Hands over the names in the detector's class table, reading the detector first only if the table
 * is empty, and calls back after the lock is released.
 */
#include "app/providers/VodProvider.h"

#include <mutex>

#include "ovk/vod/Handler.h"

namespace scw {

void VodProvider::provide(std::function<void(AnalyticsCapabilities&)> callback) {
  AnalyticsCapabilities analytics;
  {
    // The detector subscriptions share the class table.
    std::lock_guard<std::mutex> lock(ovk::VOD::Handler::mutex());
    if (ovk::VOD::classTable().isEmpty()) ovk::VOD::readDetectorClasses();
    analytics.availableClasses.value = ovk::VOD::classTable().getClassNames();
  }
  callback(analytics);
}

}  // namespace scw
