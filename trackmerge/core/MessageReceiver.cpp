/*
 * Counts, per channel, which receiver types want this receiver, and turns the first request into a
 * start and the last release into a stop. handleMessage splits the traffic: start and stop
 * requests go to the bookkeeping here, the rest to receive. Requests reach every receiver, so each
 * compares the target with its own type, and dependencies are asked for and released by posting
 * the same kind of request on the bus.
 */
#include "trackmerge/core/MessageReceiver.h"

#include "trackmerge/core/Channel.h"

namespace trackmerge {

void MessageReceiver::onStart(int) {}

void MessageReceiver::onStop(int) {}

void MessageReceiver::handleMessage(const std::shared_ptr<Message>& message) {
  if (const auto* request = dynamic_cast<const StartStopMessage*>(message.get())) {
    handleStartStop(*request);
    return;
  }
  receive(message);
}

void MessageReceiver::handleStartStop(const StartStopMessage& message) {
  if (const auto* start = dynamic_cast<const StartMessage*>(&message)) {
    handleStart(*start);
  } else if (const auto* stop = dynamic_cast<const StopMessage*>(&message)) {
    handleStop(*stop);
  }
}

void MessageReceiver::handleStart(const StartMessage& message) {
  const ReceiverType self = getReceiverType();
  if (message.target != self) return;
  // Only a channel's first request gets in here. If A and then B ask for channel 1, B is merely
  // added to the set. The key exists before onStart runs, so getActiveChannels already lists the
  // channel there.
  if (requesters.find(message.channel) == requesters.end()) {
    requesters.emplace(message.channel, std::set<ReceiverType>{});
    // Posted, not delivered: this receiver starts before its dependencies.
    for (const ReceiverType& dependency : dependencies()) {
      Channel::sendMessage(std::make_shared<StartMessage>(message.channel, self, dependency));
    }
    if (observer) observer->starting(*this, message.channel);
    onStart(message.channel);
  }
  requesters[message.channel].insert(message.requester);
}

void MessageReceiver::handleStop(const StopMessage& message) {
  const ReceiverType self = getReceiverType();
  if (message.target != self) return;
  const auto found = requesters.find(message.channel);
  if (found == requesters.end()) return;
  // The set holds types, not a count: two starts from A are undone by one stop from A, and a stop
  // from a type that never asked changes nothing while others remain.
  found->second.erase(message.requester);
  if (!found->second.empty()) return;
  // Erased before onStop, so getActiveChannels no longer lists the channel there.
  requesters.erase(found);
  for (const ReceiverType& dependency : dependencies()) {
    Channel::sendMessage(std::make_shared<StopMessage>(message.channel, self, dependency));
  }
  if (observer) observer->stopping(*this, message.channel);
  onStop(message.channel);
}

void MessageReceiver::sendStart(int channel) {
  const ReceiverType self = getReceiverType();
  Channel::sendMessage(std::make_shared<StartMessage>(channel, self, self));
}

void MessageReceiver::sendStop(int channel) {
  const ReceiverType self = getReceiverType();
  Channel::sendMessage(std::make_shared<StopMessage>(channel, self, self));
}

std::set<int> MessageReceiver::getActiveChannels() const {
  std::set<int> channels;
  for (const auto& entry : requesters) channels.insert(entry.first);
  return channels;
}

}  // namespace trackmerge
