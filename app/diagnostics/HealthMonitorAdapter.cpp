/*
 * Turns the frame rates carried by detector scenes into a periodic health event. A scene stores
 * the latest rate of its source, and if enough time has passed the same call finds the lowest
 * stored rate, compares it with the limit and sends the result. No timer runs here, so a report
 * can only go out from within receive. A new configuration empties the stored rates but leaves the
 * report time alone.
 */
#include "app/diagnostics/HealthMonitorAdapter.h"

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"

namespace scw {

namespace {

const char* const eventName = "xinternal_data";
const char* const healthKey = "health";
constexpr float unhealthyFps = 4.0f;
// The gap must exceed this value, so 10 whole seconds stay silent and 11 report.
constexpr std::int64_t reportSilenceSeconds = 10;

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count() /
         1000000000;
}

}  // namespace

HealthMonitorAdapter::HealthMonitorAdapter()
    : MessageReceiver("HealthMonitorAdapter"),
      eventId_(ovk::Event::Handler::registerEvent(
          eventName, eventName, false, false,
          {ovk::Event::Property(healthKey, std::string("0"), ovk::Event::Property::Data)}, std::nullopt)),
      lastReportTime_(steadySeconds()) {}

HealthMonitorAdapter::~HealthMonitorAdapter() { ovk::Event::Handler::unregisterEvent(eventId_); }

void HealthMonitorAdapter::receive(std::shared_ptr<Message> message) {
  if (dynamic_cast<const NewConfigurationMessage*>(message.get()) != nullptr) {
    sourceFps_.clear();
    return;
  }
  const auto* scene = dynamic_cast<const VOD_SceneMessage*>(message.get());
  if (scene == nullptr) return;
  sourceFps_[scene->getSourceId()] = scene->getFps();

  const std::int64_t now = steadySeconds();
  if (now - lastReportTime_ <= reportSilenceSeconds) return;
  // The current scene has just stored its rate, so the map has at least one entry and begin() can
  // be dereferenced.
  float slowest = sourceFps_.begin()->second;
  for (const auto& [source, fps] : sourceFps_) {
    if (fps < slowest) slowest = fps;
  }
  lastReportTime_ = now;
  // Not greater, so a rate that is not a number also counts as unhealthy.
  const std::string health = std::to_string(!(slowest > unhealthyFps) ? 1 : 0);
  ovk::Event::Handler::updateEventPropertyValue(eventId_,
                                                ovk::Event::Property(healthKey, health, ovk::Event::Property::Data));
  ovk::Event::Handler::send(eventId_, g_get_monotonic_time());
}

}  // namespace scw
