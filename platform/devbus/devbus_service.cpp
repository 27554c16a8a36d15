// The service thread: confirmations, state requests and deliveries, in the
// order they were queued.
#include "platform/devbus/devbus_internal.h"

#include <algorithm>
#include <memory>

namespace devbus::internal {

// An empty term list matches every event. Otherwise each term needs an entry with the same key and
// name space that has a value; a term without a value asks for no more than that.
bool matches(const std::vector<Entry>& terms, const std::vector<Entry>& values) {
  for (const Entry& term : terms) {
    auto found = std::find_if(values.begin(), values.end(), [&](const Entry& value) {
      return value.key == term.key && value.nameSpace == term.nameSpace && value.hasValue;
    });
    if (found == values.end()) return false;
    // Values are compared as text, so a term "1" can match a boolean entry.
    if (term.hasValue && textForm(*found) != term.text) return false;
  }
  return true;
}

Service::~Service() {
  {
    // Set under the lock so run() cannot miss the wake-up between testing its condition and going
    // to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock itself, so the caller must hold mutex_, under which run() reads jobs_. The first
// job starts the thread.
void Service::post(std::function<void()> job) {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  jobs_.push_back(std::move(job));
  wake_.notify_all();
}

void Service::confirm(std::uint64_t owner, std::function<void(GError*)> deliver) {
  // The count falls when a confirmation job starts, so a value above 0 means an earlier one for
  // this owner is still waiting.
  if (unstartedConfirmations[owner] > 0) ++overtaken;
  ++unstartedConfirmations[owner];
  const Confirmation how = confirmation;
  if (how == Confirmation::never) return;
  auto job = [this, owner, how, deliver] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = unstartedConfirmations.find(owner);
      if (it != unstartedConfirmations.end() && it->second > 0) --it->second;
    }
    GError* error = nullptr;
    if (how == Confirmation::withError) {
      error = g_error_new(EVENT_ERROR, EVENT_ERROR_CANCELLED, "Confirmed with an error");
    }
    deliver(error);
  };
  if (how == Confirmation::held) {
    held.push_back(std::move(job));
  } else {
    post(std::move(job));
  }
}

void Service::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A running job has already left jobs_, so an empty queue alone does not mean idle.
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void Service::deliver(const std::vector<Entry>& values, GDateTime* timestamp) {
  auto shared = std::make_shared<const std::vector<Entry>>(values);
  GDateTime* time = timestamp != nullptr ? g_date_time_ref(timestamp) : nullptr;
  auto sharedTime = std::shared_ptr<GDateTime>(time, [](GDateTime* t) {
    if (t != nullptr) g_date_time_unref(t);
  });
  for (const auto& [id, subscription] : subscriptions) {
    if (!matches(subscription.terms, values)) continue;
    const guint subscriptionId = id;
    post([this, subscriptionId, shared, sharedTime] {
      EventSubscriptionCallback callback = nullptr;
      gpointer userData = nullptr;
      {
        // A subscription cancelled since the event was sent gets nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = subscriptions.find(subscriptionId);
        if (it == subscriptions.end()) return;
        callback = it->second.callback;
        userData = it->second.userData;
      }
      // Every callback gets an event of its own, which it must free.
      auto* event = new DevbusEvent;
      event->entries = *shared;
      if (sharedTime) event->timestamp = g_date_time_ref(sharedTime.get());
      callback(event, userData);
    });
  }
}

void Service::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Jobs still queued at this point are dropped.
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    // Frees what the job captured while the lock is off and before flush() can return.
    job = nullptr;
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

Service& service() {
  static Service instance;
  return instance;
}

}  // namespace devbus::internal
