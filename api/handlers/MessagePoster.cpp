/*
 * Builds the default poster, which sets a fresh deadline at each call and passes the store step on
 * to Channel::deliver.
 */
#include "api/handlers/MessagePoster.h"

#include "app/bus/Channel.h"
#include "ovk/sys/Clock.h"

namespace scw {

MessagePoster defaultPoster() {
  return [](std::shared_ptr<Message> message, const StoreStep& store) {
    return Channel::deliver(std::move(message), ovk::clock::steadyNow() + dispatchBound, store);
  };
}

}  // namespace scw
