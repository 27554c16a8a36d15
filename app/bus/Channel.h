// The process-wide message bus.
//
// Any thread posts messages with Channel::sendMessage; one dispatcher thread
// hands them, one at a time and in arrival order, to every registered
// receiver in registration order. The queue is bounded: once it holds the
// limit the bus turns Full and refuses messages until a send finds it below
// half the limit again (but for a message made to be queued when the bus is
// full, which goes past the limit). A send that finds the bus Full while one dispatch has
// run for more than 10 whole seconds turns it Blocked and logs the receiver
// and message in hand. Refusals are reported only through the log and the
// false result. A client's write, which must neither be lost nor be answered
// as done before it is, goes by a lane of its own instead (deliver): served
// before the queue and untouched by its limit, so no flood holds it back.
//
//   Channel::start(500, false);
//   Channel::registerReceiver(handler);
//   Channel::sendMessage(std::make_shared<SendAlarmMessage>(id));
//   ...
//   Channel::deliver(std::make_shared<NewConfigurationMessage>(c), ovk::clock::steadyNow() + 1s);
//   ...
//   Channel::closeWrites();       // before the receivers go
//   Channel::unregisterReceiver(handler);
//   Channel::waitForRemovals();
//   handler.reset();              // its inputs' last messages still queue
//   Channel::stop();
#pragma once

#include <functional>
#include <memory>

#include "app/bus/Message.h"
#include "app/bus/MessageReceiver.h"
#include "ovk/sys/Clock.h"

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
  // messages, refuses the waiting writes and forgets the registered
  // receivers. Pending registrations and removals are kept. Never call it
  // from a receiver.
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

  // A write: hands the message to every receiver before anything queued and
  // returns true once they all have had it. It waits in a lane of its own,
  // which the queue's limit and states never touch, so the dispatcher takes
  // it as soon as the message in hand is through. `onTaken`, when given,
  // runs on the dispatcher as it takes the write, before any receiver has
  // it: what the write stores is put in place there, at the moment it is
  // sure to be handed on; false (or an exception) hands it to none. False,
  // and the message never reaches a receiver, when the dispatcher has not
  // taken it when the steady clock reaches `deadline`, when `onTaken` fails,
  // and when the bus is not started or takes no writes (closeWrites). Each
  // write holds its sender until it is answered, so the lane never holds
  // more than one per sending thread. Never call it from a receiver.
  static bool deliver(std::shared_ptr<Message> message, ovk::clock::SteadyTime deadline,
                      const std::function<bool()>& onTaken = {});

  // Refuses every write from now until the next start and returns once none
  // waits or is being handed on: the waiting ones are handed on first, or
  // refused at their deadlines. A stop calls it before it unregisters the
  // receivers, so that no write is answered as done that they did not have.
  static void closeWrites();

 private:
  static void dispatch(const std::shared_ptr<Message>& message);
  static void run() noexcept;
};

}  // namespace scw
