// Where the HTTP handlers post their bus messages: the bus by default,
// anything that takes a message in tests. A poster answers whether the
// message was taken; a client's write that was not taken is answered as
// failed.
//
// The bus's poster offers a message that the full bus refuses again as room
// comes, for at most `roomBound`: the scenes' messages may be dropped under a
// flood, a client's write may not. It returns once every receiver has had the
// message, so that
// a request sent after the reply of the one that posted it is answered from
// what the message changed (a reset count, a new configuration's
// scenarios). It waits at most `dispatchBound`; a bus that has not got to
// the message by then (a receiver that holds its dispatcher) is no longer
// waited for, and the reply goes out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/bus/Message.h"

namespace scw {

using MessagePoster = std::function<bool(std::shared_ptr<Message>)>;

// Short beside the 3 s in which every request is answered; the bus hands a
// message on in well under a millisecond.
inline constexpr std::chrono::milliseconds dispatchBound{500};
// The dispatcher empties half a full queue in well under that, even under a
// flood of scenes; a held dispatcher does not.
inline constexpr std::chrono::milliseconds roomBound{500};

// Never call it from the bus's own thread.
MessagePoster defaultPoster();
// Queues the message and returns at once: for posting from a receiver.
MessagePoster queuingPoster();

}  // namespace scw
