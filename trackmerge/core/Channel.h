// trackmerge's process-wide message bus: one bounded queue, one dispatcher
// thread that hands every message to every registered receiver in
// registration order, and a TickMessage about every 10 s.
//
//   Channel::start(100, OverflowPolicy::ClearQueue);
//   Channel::registerReceiver(receiver);    // takes effect at the next dispatch
//   Channel::sendMessage(std::make_shared<TickMessage>());
//   Channel::unregisterReceiver(receiver);
//   Channel::waitForRemovals();
//   receiver.reset();                       // its last messages still queue
//   Channel::stop();                        // never from a receiver
//
// A full queue either refuses the new message (DropNewMessage) or clears
// itself first (ClearQueue). Clearing keeps start, stop and configuration
// messages in their order: losing them would leave chains running without
// consumers, or never started, and adapters on old settings. An exception
// escaping a receiver is logged and stops the daemon with an error status
// (raiseErrorStop); the dispatcher then ends.
#pragma once

#include <memory>

#include "trackmerge/core/Message.h"
#include "trackmerge/core/MessageReceiver.h"

namespace trackmerge {

enum class OverflowPolicy : int { DropNewMessage = 0, ClearQueue = 1 };

class Channel {
 public:
  Channel() = delete;

  // Starts the dispatcher with a queue limit (-1: none); nothing while it runs.
  static void start(int maxMessages, OverflowPolicy policy);
  // Ends the dispatcher after the delivery in hand, then drops the queued
  // messages and forgets the receivers; nothing when not started.
  static void stop();

  // False, with a warning, when the message was not queued. Any thread.
  static bool sendMessage(std::shared_ptr<Message> message);

  // Any thread; applied at the start of the next dispatch, removals first.
  // Registering twice delivers twice; one removal takes one entry out.
  static void registerReceiver(const std::shared_ptr<MessageReceiver>& receiver);
  static void unregisterReceiver(const std::shared_ptr<MessageReceiver>& receiver);

  // Returns once the delivery pass in hand at the call, if any, has ended:
  // the receivers unregistered before the call receive nothing more, and the
  // bus takes no reference to them again, so their owner may release them
  // while the bus runs. Never call it from a receiver.
  static void waitForRemovals();

  // While held, messages queue and nothing is delivered (no tick either).
  // The daemon holds delivery through start-up, so that a request made
  // before its receivers are registered (a consumer that comes while the
  // daemon starts) reaches them once they are.
  static void holdDelivery(bool held);

  // True while the dispatcher waits on an empty queue.
  static bool isIdle();

  // Makes a waiting dispatcher look at the clock again, for tests that move
  // a manual clock past a tick.
  static void wakeForTest();

 private:
  static void run();
  static void dispatch(const std::shared_ptr<Message>& message);
};

}  // namespace trackmerge
