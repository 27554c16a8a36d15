/*
 * Connects the C event library to std::function callbacks. A filter fills a key-value set,
 * subscribe hands that set to the library and files the callback under the id it gets back, and
 * onEventCallback later finds the callback by that id. One mutex guards these lookups and changes
 * for every adapter.
 */
#include "ovk/event/SubscriptionAdapter.h"

#include <mutex>

namespace ovk::Event {
namespace {

std::mutex adapterMutex;  // guards the callbacks of every adapter

}  // namespace

SubscriptionFilter::SubscriptionFilter() : set_(ov_event_key_value_set_new()) {}

SubscriptionFilter::~SubscriptionFilter() {
  ov_event_key_value_set_free(set_);
}

void SubscriptionFilter::addString(const std::string& nameSpace, const std::string& key,
                                   const std::string& value) {
  // The library takes the key before the namespace, the reverse of this method's order; both are
  // strings, so a swap would still compile.
  ov_event_key_value_set_add_key_value(set_, key.c_str(), nameSpace.c_str(), value.c_str(),
                                       OV_VALUE_TYPE_STRING, nullptr);
}

void SubscriptionFilter::addKey(const std::string& nameSpace, const std::string& key) {
  ov_event_key_value_set_add_key_value(set_, key.c_str(), nameSpace.c_str(), nullptr, OV_VALUE_TYPE_STRING,
                                       nullptr);
}

SubscriptionAdapter::SubscriptionAdapter() : handler_(ov_event_handler_new()) {}

// The mutex is not taken here, so a delivery under way can still take it and finish while the free
// waits.
SubscriptionAdapter::~SubscriptionAdapter() {
  // The handler goes first: freeing it cancels the subscriptions and waits
  // for their confirmations, so a delivery still under way finds the
  // callbacks intact.
  ov_event_handler_free(handler_);
}

unsigned int SubscriptionAdapter::subscribe(const SubscriptionFilter& filter, Callback callback) {
  // Held until the callback is stored, so an event arriving right after the library call waits in
  // onEventCallback instead of finding no entry.
  std::lock_guard<std::mutex> lock(adapterMutex);
  guint id = 0;
  ov_event_handler_subscribe(handler_, filter.keyValueSet(), &id, &SubscriptionAdapter::onEventCallback, this,
                             nullptr);
  callbacks_[id] = std::move(callback);
  return id;
}

void SubscriptionAdapter::unsubscribe(unsigned int id) {
  std::lock_guard<std::mutex> lock(adapterMutex);
  auto found = callbacks_.find(id);
  if (found == callbacks_.end()) return;
  ov_event_handler_unsubscribe(handler_, id, nullptr);
  // A delivery that was waiting for the lock now finds no entry and frees its event.
  callbacks_.erase(found);
}

// Static because the library takes a plain function pointer; the adapter travels as userData, so
// its address must not change while subscribed.
void SubscriptionAdapter::onEventCallback(unsigned int id, OVEvent* event, void* userData) {
  auto* adapter = static_cast<SubscriptionAdapter*>(userData);
  std::lock_guard<std::mutex> lock(adapterMutex);
  auto found = adapter->callbacks_.find(id);
  if (found == adapter->callbacks_.end()) {
    // Not delivered, but still ours to free.
    ov_event_free(event);
    return;
  }
  found->second(event);
}

}  // namespace ovk::Event
