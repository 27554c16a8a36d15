/*
 * Stores the values it is constructed with and gives its base class a fixed name; receive ignores
 * its message, so the two timings drive nothing here.
 */
#include "events/EventReceivers.h"

#include <utility>

namespace scw {

ScenarioEventHandler::ScenarioEventHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params,
                                           const std::string& niceName, int watchdogPeriodMs, int eventTimeoutMs)
    : MessageReceiver("ScenarioEventHandler"),
      params_(std::move(params)),
      niceName_(niceName),
      watchdogPeriodMs_(watchdogPeriodMs),
      eventTimeoutMs_(eventTimeoutMs) {}
void ScenarioEventHandler::receive(std::shared_ptr<Message>) {}

}  // namespace scw
