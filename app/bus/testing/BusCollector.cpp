/*
 * Keeps the messages the bus hands to receive, in arrival order, so a test thread can wait for
 * them and then look at them or take them out. The dispatching side appends and notifies, and the
 * waiting methods sleep on the same condition variable until their predicate holds. One mutex
 * guards the list for both sides. The collector must be registered and the bus started before a
 * wait can succeed.
 */
#include "app/bus/testing/BusCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "app/bus/Channel.h"

namespace scw::testing {
namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);

// Posted by settle: it arrives after everything queued before it.
class Marker : public Message {
 public:
  static const std::string type;
  Marker() : Message(type) {}
};
const std::string Marker::type = "testMarker";

}  // namespace

BusCollector::BusCollector(const std::string& name) : MessageReceiver(name) {}

void BusCollector::receive(std::shared_ptr<Message> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(std::move(message));
  arrived_.notify_all();
}

// Runs done with mutex_ held, so predicates read messages_ directly; calling count or another
// locking method from one would lock the mutex twice.
bool BusCollector::waitUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, kHangGuard, done);
}

bool BusCollector::settle() {
  // The first marker follows what was posted, the second what the receivers
  // posted while handling it.
  for (int round = 0; round < 2; ++round) {
    const auto marker = std::make_shared<Marker>();
    if (!Channel::sendMessage(marker)) {
      ADD_FAILURE() << "the bus refused the settle marker";
      return false;
    }
    // Compares pointers, not types, because markers from earlier settle calls may still be in
    // messages_.
    if (!waitUntil([&] { return std::find(messages_.begin(), messages_.end(), marker) != messages_.end(); })) {
      ADD_FAILURE() << "the bus did not settle";
      return false;
    }
  }
  return true;
}

int BusCollector::count(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                        [&](const auto& message) { return message->getType() == type; }));
}

std::shared_ptr<Message> BusCollector::waitFor(const std::string& type) {
  std::shared_ptr<Message> found;
  waitUntil([&] {
    // No early exit, so the latest match wins: with a1, b, a2 queued, type a yields a2. The
    // message stays in the list.
    for (const auto& message : messages_)
      if (message->getType() == type) found = message;
    return found != nullptr;
  });
  if (!found) ADD_FAILURE() << "no " << type << " message arrived";
  return found;
}

std::vector<std::shared_ptr<Message>> BusCollector::takeThrough(const std::string& type) {
  // Returns one past the first match, or 0 for none: for x, a, y, a and type a it gives 2, so x
  // and a are taken and y, a remain.
  auto endOfFirst = [&] {
    for (std::size_t i = 0; i < messages_.size(); ++i)
      if (messages_[i]->getType() == type) return i + 1;
    return std::size_t{0};
  };
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, kHangGuard, [&] { return endOfFirst() > 0; })) {
    ADD_FAILURE() << "no " << type << " message arrived";
    return {};
  }
  const std::size_t end = endOfFirst();
  std::vector<std::shared_ptr<Message>> taken(messages_.begin(), messages_.begin() + end);
  messages_.erase(messages_.begin(), messages_.begin() + end);
  return taken;
}

std::vector<std::shared_ptr<Message>> BusCollector::takeIf(const std::function<bool(const Message&)>& match) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Message>> found;
  std::vector<std::shared_ptr<Message>> rest;
  // Both lists keep arrival order.
  for (auto& message : messages_) (match(*message) ? found : rest).push_back(message);
  messages_ = std::move(rest);
  return found;
}

}  // namespace scw::testing
