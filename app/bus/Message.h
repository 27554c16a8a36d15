// The base of every message carried by the bus, and the bus's own idle
// message.
//
// A message is built once at the send site, posted as a shared pointer and
// never changed afterwards; receivers select what they handle by comparing
// getType() with the static `type` of the class they want:
//
//   if (message->getType() == EmptyQueueMessage::type) { ... }
#pragma once

#include <string>

namespace scw {

// Polymorphic base of every bus message. Subclasses pass their static `type`
// to the constructor and override nothing but the destructor.
class Message {
 public:
  // What a full bus does with the message. Queued is for the rare message
  // that follows from a write already taken (the alarms a configuration
  // ended): refused, it would be lost for good, so it goes past the limit.
  enum class WhenFull { Refused, Queued };

  explicit Message(const std::string& type, WhenFull whenFull = WhenFull::Refused);
  virtual ~Message();

  WhenFull whenFull() const { return whenFull_; }

  // The type string given at construction.
  virtual std::string getType() const;
  // Same text as getType().
  std::string toString() const;

 private:
  const std::string type_;
  const WhenFull whenFull_;
};

// Dispatched by the bus itself when it runs out of messages, if idle messages
// were enabled at start. Carries nothing.
class EmptyQueueMessage : public Message {
 public:
  static const std::string type;  // "emptyQueue"

  EmptyQueueMessage();
  ~EmptyQueueMessage() override;
};

}  // namespace scw
