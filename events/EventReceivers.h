// The receivers of the events and metadata output that the receiver factory
// creates: the scenario event handler and the broker channel adapter. Until
// the broker output arrives its adapter takes every message and does nothing
// with it.
#pragma once

#include <memory>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "events/scenario/ScenarioEventHandler.h"

namespace scw {

class MessageBrokerChannelAdapter : public MessageReceiver {
 public:
  MessageBrokerChannelAdapter();
  void receive(std::shared_ptr<Message> message) override;
};

}  // namespace scw
