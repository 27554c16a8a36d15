// Where the HTTP handlers post their bus messages: the bus by default,
// anything that takes a message in tests.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/bus/Channel.h"
#include "app/bus/Message.h"

namespace scw {

using MessagePoster = std::function<bool(std::shared_ptr<Message>)>;

inline MessagePoster defaultPoster() {
  return [](std::shared_ptr<Message> message) { return Channel::sendMessage(std::move(message)); };
}

}  // namespace scw
