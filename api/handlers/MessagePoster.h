// Where the HTTP handlers post a client's write: the bus by default,
// anything that takes a message in tests. A poster answers true only once
// every receiver has had the message, so that a request sent after the
// reply is answered from what it changed (a reset count, a new
// configuration's scenarios), and a stop that follows the reply keeps it.
// False means the message reached no receiver and never will; the write is
// then answered as failed.
//
// A write that also stores something gives the step that puts it in place
// (a staged file renamed over the stored one, a file removed): the bus runs
// it as it takes the message, so that what is stored changes exactly when
// the message is sure to be handed on. A step that fails hands it to none.
//
//   post(std::make_shared<ResetPassthroughMessage>(3), {});
//   post(std::make_shared<NewConfigurationMessage>(c), [&staged] { return staged.commit(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/bus/Message.h"

namespace scw {

// What a write stores, done as the bus takes it; false when it cannot be.
using StoreStep = std::function<bool()>;
using MessagePoster = std::function<bool(std::shared_ptr<Message> message, const StoreStep& store)>;

// How long a write waits for the bus to take it. The bus serves writes
// before the scenes, so only the message in hand stands before one, and
// the bus hands a message on in well under a millisecond; a dispatch held
// this long (a receiver stuck in a scene) answers the write as failed.
inline constexpr std::chrono::milliseconds dispatchBound{1000};

// The bus's writes (Channel::deliver). Never call it from the bus's own thread.
MessagePoster defaultPoster();

}  // namespace scw
