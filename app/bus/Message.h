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
  explicit Message(const std::string& type);
  virtual ~Message();

  // The type string given at construction.
  virtual std::string getType() const;
  // Same text as getType().
  std::string toString() const;

 private:
  const std::string type_;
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
