#include "api/handlers/MessagePoster.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/bus/Channel.h"
#include "app/bus/MessageReceiver.h"
#include "ovk/sys/Clock.h"

namespace scw {
namespace {

class DispatchMarker : public Message {
 public:
  DispatchMarker() : Message("dispatchMarker") {}
};

// Registered last for one post: the bus hands messages on in order, each to
// every receiver in registration order, so once the marker queued behind the
// message reaches it, every receiver has had the message.
class DispatchWatch : public MessageReceiver {
 public:
  explicit DispatchWatch(const Message* marker) : MessageReceiver("DispatchWatch"), marker_(marker) {}

  void receive(std::shared_ptr<Message> message) override {
    if (message.get() != marker_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
  }

  // Returns once the marker came by or `dispatchBound` has passed.
  void await() {
    const auto end = ovk::clock::steadyNow() + dispatchBound;
    // Looks at the clock again now and then, so that a manual clock ends the wait too.
    constexpr std::chrono::milliseconds lookAgain{20};
    std::unique_lock<std::mutex> lock(mutex_);
    while (!reached_) {
      const auto now = ovk::clock::steadyNow();
      if (now >= end) return;
      changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(end - now, lookAgain));
    }
  }

 private:
  const Message* const marker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;  // guarded by mutex_
};

}  // namespace

MessagePoster defaultPoster() {
  return [](std::shared_ptr<Message> message) {
    auto marker = std::make_shared<DispatchMarker>();
    auto watch = std::make_shared<DispatchWatch>(marker.get());
    Channel::registerReceiver(watch);
    const bool sent = Channel::sendMessage(std::move(message));
    if (sent && Channel::sendMessage(marker)) watch->await();
    Channel::unregisterReceiver(watch);
    return sent;
  };
}

MessagePoster queuingPoster() {
  return [](std::shared_ptr<Message> message) { return Channel::sendMessage(std::move(message)); };
}

}  // namespace scw
