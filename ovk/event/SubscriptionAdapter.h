// Subscriptions to the device's events, delivered to std::function callbacks
// on the event service's thread.
//
//   ovk::Event::SubscriptionFilter filter;
//   filter.addString("tns1", "topic0", "Device");
//   unsigned id = adapter.subscribe(filter, [](OVEvent* event) { ...; ov_event_free(event); });
//
// Every adapter shares one lock, held while a callback runs and while an
// unsubscription waits (up to 2 s) for its confirmation: a callback must not
// subscribe or unsubscribe.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "ovevent/library/ov_event_handler.h"

namespace ovk::Event {

// The events to subscribe to: keys with a value match that value, keys
// without one match any value.
class SubscriptionFilter {
 public:
  SubscriptionFilter();
  ~SubscriptionFilter();
  SubscriptionFilter(const SubscriptionFilter&) = delete;
  SubscriptionFilter& operator=(const SubscriptionFilter&) = delete;

  void addString(const std::string& nameSpace, const std::string& key, const std::string& value);
  void addKey(const std::string& nameSpace, const std::string& key);
  const OVEventKeyValueSet* keyValueSet() const { return set_; }

 private:
  OVEventKeyValueSet* set_;
};

class SubscriptionAdapter {
 public:
  // Takes the event over; free it with ov_event_free.
  using Callback = std::function<void(OVEvent*)>;

  SubscriptionAdapter();
  // Cancels every remaining subscription.
  ~SubscriptionAdapter();
  SubscriptionAdapter(const SubscriptionAdapter&) = delete;
  SubscriptionAdapter& operator=(const SubscriptionAdapter&) = delete;

  // The subscription's id, 0 on failure.
  unsigned int subscribe(const SubscriptionFilter& filter, Callback callback);
  // An id this adapter did not return changes nothing.
  void unsubscribe(unsigned int id);

  static void onEventCallback(unsigned int id, OVEvent* event, void* userData);

 private:
  OVEventHandler* handler_;
  std::map<unsigned int, Callback> callbacks_;  // guarded by the shared adapter mutex
};

}  // namespace ovk::Event
