// The base of every bus consumer.
//
// A receiver is owned by whoever built it, through a std::shared_ptr; the bus
// only holds it weakly, so destroying a registered receiver simply stops its
// deliveries. receive() runs on the bus's dispatcher thread, one message at a
// time, and must catch its own exceptions: one that escapes ends the process.
//
//   class Counter : public MessageReceiver {
//    public:
//     Counter() : MessageReceiver("Counter") {}
//     void receive(std::shared_ptr<Message> message) override { ... }
//   };
#pragma once

#include <memory>
#include <string>

#include "app/bus/Message.h"

namespace scw {

class MessageReceiver {
 public:
  explicit MessageReceiver(const std::string& name) : name(name) {}
  virtual ~MessageReceiver() = default;

  // Called for every message dispatched while registered. The message is
  // shared, so it may be kept after the call returns.
  virtual void receive(std::shared_ptr<Message> message) = 0;

  // The receiver's class name; the bus names it when a dispatch is stuck.
  const std::string name;
};

}  // namespace scw
