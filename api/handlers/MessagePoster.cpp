#include "api/handlers/MessagePoster.h"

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

  // Returns once the marker came by or the clock reached `end`.
  void await(ovk::clock::SteadyTime end) {
    std::unique_lock<std::mutex> lock(mutex_);
    ovk::clock::waitUntil(changed_, lock, end, [this] { return reached_; });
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
    const bool sent = Channel::sendMessageBefore(message, ovk::clock::steadyNow() + roomBound);
    if (sent) {
      const auto end = ovk::clock::steadyNow() + dispatchBound;
      if (Channel::sendMessageBefore(marker, end)) watch->await(end);
    }
    Channel::unregisterReceiver(watch);
    return sent;
  };
}

MessagePoster queuingPoster() {
  return [](std::shared_ptr<Message> message) { return Channel::sendMessage(std::move(message)); };
}

}  // namespace scw
