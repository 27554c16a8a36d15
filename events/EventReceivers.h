// The scenario event handler as the receiver factory creates it. Until the
// event output arrives it takes every message and does nothing with it.
#pragma once

#include <memory>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"

namespace scw {

class ScenarioEventHandler : public MessageReceiver {
 public:
  ScenarioEventHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params, const std::string& niceName,
                       int watchdogPeriodMs, int eventTimeoutMs);
  void receive(std::shared_ptr<Message> message) override;

  const std::string& niceName() const { return niceName_; }
  int watchdogPeriodMs() const { return watchdogPeriodMs_; }
  int eventTimeoutMs() const { return eventTimeoutMs_; }

 private:
  const ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params_;
  const std::string niceName_;
  const int watchdogPeriodMs_;
  const int eventTimeoutMs_;
};

}  // namespace scw
