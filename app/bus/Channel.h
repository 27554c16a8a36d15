// The process-wide message bus.
//
// Any thread posts messages with Channel::sendMessage; one dispatcher thread
// hands them, one at a time and in arrival order, to every registered
// receiver in registration order. The queue is bounded: once it holds the
// limit the bus turns Full and refuses messages until a send finds it below
// half the limit again. A send that finds the bus Full while one dispatch has
// run for more than 10 whole seconds turns it Blocked and logs the receiver
// and message in hand. Refusals are reported only through the log and the
// false result; a sender that must not lose its message (a client's write)
// offers it again as room comes, up to a deadline (sendMessageBefore).
//
//   Channel::start(500, false);
//   Channel::registerReceiver(handler);
//   Channel::sendMessage(std::make_shared<SendAlarmMessage>(id));
//   ...
//   Channel::unregisterReceiver(handler);
//   Channel::waitForRemovals();
//   handler.reset();              // its inputs' last messages still queue
//   Channel::stop();
#pragma once

#include <memory>

#include "app/bus/Message.h"
#include "ovk/sys/Clock.h"
#include "app/bus/MessageReceiver.h"

namespace scw {

enum class ChannelState : int { NotStarted = 0, Running = 1, Full = 2, Blocked = 3 };

// All state is process-wide; there are no instances.
class Channel {
 public:
  Channel() = delete;

  // Starts the dispatcher with a queue limit (-1 for none) and whether to
  // dispatch an EmptyQueueMessage each time the queue runs empty. Does
  // nothing while the dispatcher runs.
  static void start(int maxQueueSize, bool sendEmptyQueueMessages);

  // Lets the dispatcher finish the message in hand, ends it, drops the queued
  // messages and forgets the registered receivers. Pending registrations and
  // removals are kept. Never call it from a receiver.
  static void stop();

  // Both take effect when the next dispatch begins, in any state. Registering
  // twice delivers twice; one removal takes out one registration.
  static void registerReceiver(const std::shared_ptr<MessageReceiver>& receiver);
  static void unregisterReceiver(const std::shared_ptr<MessageReceiver>& receiver);

  // Returns once the dispatch in hand at the call, if any, has ended: the
  // receivers unregistered before the call receive nothing more, and the bus
  // takes no reference to them again, so their owner may release them while
  // the bus runs. Never call it from a receiver.
  static void waitForRemovals();

  // True when the message was queued, false when it was refused.
  static bool sendMessage(std::shared_ptr<Message> message);

  // Like sendMessage, but a message the full or blocked bus refuses is
  // offered again each time the dispatcher makes room (the queue below half
  // its limit), until the steady clock reaches `deadline`. False when it was
  // still refused then, or the bus is not started. Never call it from a
  // receiver: only the dispatcher makes room.
  static bool sendMessageBefore(const std::shared_ptr<Message>& message, ovk::clock::SteadyTime deadline);

 private:
  static void dispatch(const std::shared_ptr<Message>& message);
  static void run() noexcept;
};

}  // namespace scw
