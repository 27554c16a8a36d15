/*
 * Keeps a message's type text and full-queue choice, both fixed at construction.
 */
#include "app/bus/Message.h"

namespace scw {

Message::Message(const std::string& type, WhenFull whenFull) : type_(type), whenFull_(whenFull) {}

Message::~Message() = default;

std::string Message::getType() const {
  return type_;
}

// Reads the field directly, so a subclass overriding getType() would not change this text.
std::string Message::toString() const {
  return type_;
}

const std::string EmptyQueueMessage::type = "emptyQueue";

EmptyQueueMessage::EmptyQueueMessage() : Message(type) {}

EmptyQueueMessage::~EmptyQueueMessage() = default;

}  // namespace scw
