#include "trackmerge/core/Channel.h"

#include <cxxabi.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/ErrorStop.h"

namespace trackmerge {

namespace {

using ReceiverList = std::vector<std::weak_ptr<MessageReceiver>>;

constexpr auto kTickPeriod = std::chrono::seconds(10);

std::mutex registrationMutex;
ReceiverList pendingRegistrations;  // guarded by registrationMutex
std::mutex unregistrationMutex;
ReceiverList pendingUnregistrations;  // guarded by unregistrationMutex

// Only the dispatcher touches it, and stop once the dispatcher has ended.
ReceiverList receivers;

std::mutex queueMutex;
std::condition_variable queueCondition;
std::deque<std::shared_ptr<Message>> queue;  // guarded by queueMutex
int maxMessages = -1;                        // guarded by queueMutex
OverflowPolicy overflowPolicy = OverflowPolicy::ClearQueue;  // guarded by queueMutex
std::atomic<bool> running{false};
bool held = false;  // guarded by queueMutex
std::atomic<bool> idle{false};
std::thread dispatcherThread;
// Whether a delivery pass (a message's or a tick's) runs, and how many
// began; both guarded by queueMutex.
bool dispatching = false;
std::uint64_t dispatchesBegun = 0;
std::condition_variable dispatchEnded;

// Messages that clearing the queue keeps: losing a request leaves a chain
// running without consumers or never started, losing a configuration leaves
// adapters on old settings.
bool keptOnClear(const Message& message) {
  return dynamic_cast<const StartStopMessage*>(&message) != nullptr ||
         dynamic_cast<const ConfigurationMessage*>(&message) != nullptr;
}

}  // namespace

std::string className(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  const std::string ownNamespace = "trackmerge::";
  if (name.rfind(ownNamespace, 0) == 0) name.erase(0, ownNamespace.size());
  return name;
}

void Channel::start(int limit, OverflowPolicy policy) {
  if (dispatcherThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    maxMessages = limit;
    overflowPolicy = policy;
    running = true;
    held = false;
  }
  dispatcherThread = std::thread(&Channel::run);
}

void Channel::stop() {
  if (!dispatcherThread.joinable()) return;
  {
    // Under the lock, so the wake-up cannot fall between the dispatcher's
    // test of the flag and its wait.
    std::lock_guard<std::mutex> lock(queueMutex);
    running = false;
  }
  queueCondition.notify_all();
  dispatcherThread.join();
  std::deque<std::shared_ptr<Message>> dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    dropped.swap(queue);
  }
  receivers.clear();
}

bool Channel::sendMessage(std::shared_ptr<Message> message) {
  // typeid of a reference: clang warns that `typeid(*message)` evaluates a call.
  const auto nameOfMessage = [&message] {
    const Message& sent = *message;
    return className(typeid(sent));
  };
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!running) {
      ovk::log::write(LOG_WARNING, "Cannot send the message because the channel is not started: %s\n",
                      nameOfMessage().c_str());
      return false;
    }
    const int length = static_cast<int>(queue.size());
    if (maxMessages != -1 && length >= maxMessages) {
      if (overflowPolicy == OverflowPolicy::DropNewMessage) {
        ovk::log::write(LOG_WARNING,
                        "Deleting the channel message %s, there are %i message in the channel and only %i "
                        "messages are allowed\n",
                        nameOfMessage().c_str(), length, maxMessages);
        return false;
      }
      ovk::log::write(LOG_WARNING,
                      "Deleting all channel messages, there are %i message in the channel and only %i messages "
                      "are allowed\n",
                      length, maxMessages);
      queue.erase(std::remove_if(queue.begin(), queue.end(), [](const auto& queued) { return !keptOnClear(*queued); }),
                  queue.end());
    }
    queue.push_back(std::move(message));
    idle = false;
  }
  queueCondition.notify_one();
  return true;
}

void Channel::registerReceiver(const std::shared_ptr<MessageReceiver>& receiver) {
  std::lock_guard<std::mutex> lock(registrationMutex);
  pendingRegistrations.emplace_back(receiver);
}

void Channel::unregisterReceiver(const std::shared_ptr<MessageReceiver>& receiver) {
  std::lock_guard<std::mutex> lock(unregistrationMutex);
  pendingUnregistrations.emplace_back(receiver);
}

void Channel::waitForRemovals() {
  std::unique_lock<std::mutex> lock(queueMutex);
  const std::uint64_t begun = dispatchesBegun;
  dispatchEnded.wait(lock, [begun] { return !dispatching || dispatchesBegun != begun; });
}

void Channel::holdDelivery(bool hold) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    held = hold;
  }
  queueCondition.notify_all();
}

bool Channel::isIdle() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return idle;
}

void Channel::wakeForTest() {
  { std::lock_guard<std::mutex> lock(queueMutex); }
  queueCondition.notify_all();
}

void Channel::run() {
  std::unique_lock<std::mutex> lock(queueMutex, std::defer_lock);
  try {
    auto lastTick = ovk::clock::steadyNow();
    lock.lock();
    // One delivery pass with queueMutex released, counted for
    // waitForRemovals.
    const auto dispatchUnlocked = [&lock](std::shared_ptr<Message> message) {
      dispatching = true;
      ++dispatchesBegun;
      lock.unlock();
      dispatch(message);
      message.reset();
      lock.lock();
      dispatching = false;
      dispatchEnded.notify_all();
    };
    for (;;) {
      if (held) {
        queueCondition.wait(lock, [] { return !held || !running; });
        if (!running) return;
        continue;
      }
      if (queue.empty()) {
        idle = true;
        // The deadline follows the clock facade, so a manual clock moves it.
        const auto deadline = ovk::clock::steadyNow() + kTickPeriod;
        while (queue.empty() && running && !held) {
          const auto now = ovk::clock::steadyNow();
          if (now >= deadline) break;
          queueCondition.wait_for(lock, deadline - now);
        }
      }
      if (!running) return;
      if (held) continue;
      const auto now = ovk::clock::steadyNow();
      if (now - lastTick > kTickPeriod) {
        dispatchUnlocked(std::make_shared<TickMessage>());
        lastTick = now;
        if (queue.empty()) continue;
      }
      // The wait ended at its deadline with nothing due.
      if (queue.empty()) continue;
      std::shared_ptr<Message> message = std::move(queue.front());
      queue.pop_front();
      dispatchUnlocked(std::move(message));
    }
  } catch (const std::exception& error) {
    // The pass the receiver broke has ended: a stop waiting for it goes on.
    if (!lock.owns_lock()) lock.lock();
    dispatching = false;
    dispatchEnded.notify_all();
    lock.unlock();
    ovk::log::write(LOG_ERR, "Unexpected error from run. Terminating program. Error info: %s\n", error.what());
    raiseErrorStop();
  }
}

void Channel::dispatch(const std::shared_ptr<Message>& message) {
  {
    std::lock_guard<std::mutex> registrationLock(registrationMutex);
    std::lock_guard<std::mutex> unregistrationLock(unregistrationMutex);
    // Matched by owner, without taking a reference: a receiver whose owner
    // lets it go once it is unregistered must not end on this thread, under
    // these locks.
    for (const auto& pending : pendingUnregistrations) {
      if (pending.expired()) continue;
      const auto found = std::find_if(receivers.begin(), receivers.end(), [&](const auto& entry) {
        return !entry.owner_before(pending) && !pending.owner_before(entry);
      });
      if (found != receivers.end()) receivers.erase(found);
    }
    pendingUnregistrations.clear();
    receivers.insert(receivers.end(), pendingRegistrations.begin(), pendingRegistrations.end());
    pendingRegistrations.clear();
  }

  bool sawExpired = false;
  for (const auto& entry : receivers) {
    // Held for the whole delivery; a stop waits for the pass to end
    // (waitForRemovals) before it releases the receivers.
    const auto receiver = entry.lock();
    if (!receiver) {
      sawExpired = true;
      continue;
    }
    receiver->handleMessage(message);
  }
  if (sawExpired) {
    receivers.erase(
        std::remove_if(receivers.begin(), receivers.end(), [](const auto& entry) { return entry.expired(); }),
        receivers.end());
  }
}

}  // namespace trackmerge
