#include "events/EventReceivers.h"

namespace scw {

MessageBrokerChannelAdapter::MessageBrokerChannelAdapter() : MessageReceiver("MessageBrokerChannelAdapter") {}
void MessageBrokerChannelAdapter::receive(std::shared_ptr<Message>) {}

}  // namespace scw
