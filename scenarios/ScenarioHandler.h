// The scenario engine's bus receiver. It selects the fused scenes, new
// configurations, alarm and count commands, PTZ events and count resets by
// type; until the engine is wired in it takes them and does nothing.
#pragma once

#include <memory>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"

namespace scw {

class ScenarioHandler : public MessageReceiver {
 public:
  explicit ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params);
  // Never lets an exception escape.
  void receive(std::shared_ptr<Message> message) override;

 private:
  const ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params_;
};

}  // namespace scw
