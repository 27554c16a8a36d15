#include "app/bus/Channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

using ReceiverList = std::vector<std::weak_ptr<MessageReceiver>>;

// Touched only by start and stop, which run on one thread.
std::thread dispatcherThread;

// Written by start before the dispatcher exists, read by the dispatcher.
bool sendEmptyQueueMessages = false;

std::atomic<bool> runningFlag{false};

std::mutex queueMutex;
std::condition_variable queueCondition;
// guarded by queueMutex
std::deque<std::shared_ptr<Message>> messageQueue;
ChannelState state = ChannelState::NotStarted;
int maxQueueSize = 0;
std::int64_t blockedTimeout = 0;  // whole seconds
// The dispatch record, written by the dispatcher and read by a send that finds
// the bus Full. Also guarded by queueMutex.
ovk::clock::SteadyTime dispatchStart{};
std::string currentMessageType = "no msg";
std::string currentReceiverName = "no receiver";

// A write on its way: waiting in the lane, then taken by the dispatcher and
// handed on, or refused (its deadline, its store step, a stop).
struct Write {
  enum class Stage { waiting, taken, delivered, refused };
  std::shared_ptr<Message> message;
  std::function<bool()> onTaken;
  Stage stage = Stage::waiting;  // guarded by queueMutex
};
// The writes, served before messageQueue; guarded by queueMutex, as are the
// flag and the write in hand.
std::deque<std::shared_ptr<Write>> writeLane;
bool writesOpen = false;
bool writeInHand = false;
// Told when a write changes stage or leaves the lane.
std::condition_variable writeSettled;

// Whether a dispatch runs, and how many began; both guarded by queueMutex.
bool dispatching = false;
std::uint64_t dispatchesBegun = 0;
std::condition_variable dispatchEnded;

// Only the dispatcher touches it, and stop once the dispatcher has ended.
ReceiverList receivers;

std::mutex pendingRegistrationsMutex;
ReceiverList pendingRegistrations;  // guarded by pendingRegistrationsMutex
std::mutex pendingRemovalsMutex;
ReceiverList pendingRemovals;  // guarded by pendingRemovalsMutex

// "a:2 b:1 " for the queued messages, types in byte order. Caller holds
// queueMutex.
std::string contentHistogram() {
  std::map<std::string, long> counts;
  for (const auto& message : messageQueue) ++counts[message->getType()];
  std::string text;
  for (const auto& [type, count] : counts) text += type + ":" + std::to_string(count) + " ";
  return text;
}

// The write's own store step; false when it fails or throws.
bool storeWrite(const Write& write) noexcept {
  if (!write.onTaken) return true;
  try {
    return write.onTaken();
  } catch (...) {
    return false;
  }
}

// Whole seconds since the current dispatch began. Caller holds queueMutex.
std::int64_t secondsInDispatch() {
  const auto elapsed = ovk::clock::steadyNow() - dispatchStart;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000;
}

}  // namespace

void Channel::start(int limit, bool idleMessages) {
  if (dispatcherThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    maxQueueSize = limit;
    blockedTimeout = 10;
    runningFlag = true;
    state = ChannelState::Running;
    writesOpen = true;
  }
  sendEmptyQueueMessages = idleMessages;
  dispatcherThread = std::thread(&Channel::run);
}

void Channel::stop() {
  if (!dispatcherThread.joinable()) return;
  {
    // Under the lock so that the wake-up cannot fall between the dispatcher's
    // check of the flag and its wait.
    std::lock_guard<std::mutex> lock(queueMutex);
    runningFlag = false;
    state = ChannelState::NotStarted;
    writesOpen = false;
  }
  queueCondition.notify_all();
  dispatcherThread.join();

  std::deque<std::shared_ptr<Message>> discarded;
  std::deque<std::shared_ptr<Write>> refused;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    discarded.swap(messageQueue);
    refused.swap(writeLane);
    for (const auto& write : refused) write->stage = Write::Stage::refused;
  }
  writeSettled.notify_all();
  receivers.clear();
  // The discarded messages are destroyed here, outside the lock.
}

void Channel::registerReceiver(const std::shared_ptr<MessageReceiver>& receiver) {
  std::lock_guard<std::mutex> lock(pendingRegistrationsMutex);
  pendingRegistrations.emplace_back(receiver);
}

void Channel::unregisterReceiver(const std::shared_ptr<MessageReceiver>& receiver) {
  std::lock_guard<std::mutex> lock(pendingRemovalsMutex);
  pendingRemovals.emplace_back(receiver);
}

void Channel::waitForRemovals() {
  std::unique_lock<std::mutex> lock(queueMutex);
  const std::uint64_t begun = dispatchesBegun;
  dispatchEnded.wait(lock, [begun] { return !dispatching || dispatchesBegun != begun; });
}

bool Channel::sendMessage(std::shared_ptr<Message> message) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    const auto size = static_cast<std::int64_t>(messageQueue.size());
    const int half = maxQueueSize / 2;
    // Past the limit, in order, and leaving the state as it is.
    const bool pastTheLimit = state != ChannelState::NotStarted && message->whenFull() == Message::WhenFull::Queued;
    if (!pastTheLimit) switch (state) {
      case ChannelState::NotStarted:
        ovk::log::write(LOG_WARNING, "Cannot send the message because the channel is not started: %s\n",
                        message->getType().c_str());
        return false;
      case ChannelState::Running:
        if (maxQueueSize == -1 || size < maxQueueSize) break;
        state = ChannelState::Full;
        ovk::log::write(LOG_WARNING,
                        "Channel changing state, running -> full. No more messages are accepted\n");
        ovk::log::write(LOG_WARNING, "Channel content: %s\n", contentHistogram().c_str());
        return false;
      case ChannelState::Full:
        if (size < half) {
          state = ChannelState::Running;
          ovk::log::write(LOG_INFO, "Channel changing state, full -> running\n");
          break;
        }
        if (secondsInDispatch() > blockedTimeout) {
          state = ChannelState::Blocked;
          ovk::log::write(LOG_ERR, "Channel changing state, full -> blocked. Module: %s Message: %s\n",
                          currentReceiverName.c_str(), currentMessageType.c_str());
        }
        return false;
      case ChannelState::Blocked:
        if (size >= half) return false;
        state = ChannelState::Running;
        ovk::log::write(LOG_INFO, "Channel changing state, blocked -> running.\n");
        break;
    }
    messageQueue.push_back(std::move(message));
  }
  queueCondition.notify_all();
  return true;
}

bool Channel::deliver(std::shared_ptr<Message> message, ovk::clock::SteadyTime deadline,
                      const std::function<bool()>& onTaken) {
  auto write = std::make_shared<Write>();
  write->message = std::move(message);
  write->onTaken = onTaken;
  std::unique_lock<std::mutex> lock(queueMutex);
  if (state == ChannelState::NotStarted) {
    ovk::log::write(LOG_WARNING, "Cannot send the message because the channel is not started: %s\n",
                    write->message->getType().c_str());
    return false;
  }
  if (!writesOpen) return false;
  writeLane.push_back(write);
  queueCondition.notify_all();
  const auto settled = [&write] { return write->stage != Write::Stage::waiting; };
  if (!ovk::clock::waitUntil(writeSettled, lock, deadline, settled)) {
    // Not taken yet, and under the lock the dispatcher cannot take it now.
    writeLane.erase(std::find(writeLane.begin(), writeLane.end(), write));
    writeSettled.notify_all();
    return false;
  }
  // Once taken it is handed on to the end: waited for without a deadline.
  writeSettled.wait(lock, [&write] { return write->stage != Write::Stage::taken; });
  return write->stage == Write::Stage::delivered;
}

void Channel::closeWrites() {
  std::unique_lock<std::mutex> lock(queueMutex);
  writesOpen = false;
  writeSettled.wait(lock, [] { return writeLane.empty() && !writeInHand; });
}

void Channel::dispatch(const std::shared_ptr<Message>& message) {
  {
    std::lock_guard<std::mutex> registrationsLock(pendingRegistrationsMutex);
    std::lock_guard<std::mutex> removalsLock(pendingRemovalsMutex);
    // Matched by owner, without taking a reference: a receiver whose owner
    // lets it go once it is unregistered must not end on this thread.
    for (const auto& pending : pendingRemovals) {
      if (pending.expired()) continue;
      const auto found = std::find_if(receivers.begin(), receivers.end(), [&](const auto& entry) {
        return !entry.owner_before(pending) && !pending.owner_before(entry);
      });
      if (found != receivers.end()) receivers.erase(found);
    }
    pendingRemovals.clear();
    receivers.insert(receivers.end(), pendingRegistrations.begin(), pendingRegistrations.end());
    pendingRegistrations.clear();
  }

  std::string type = message->getType();
  const auto now = ovk::clock::steadyNow();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    currentMessageType = std::move(type);
    dispatchStart = now;
  }

  bool sawExpired = false;
  for (const auto& entry : receivers) {
    const auto receiver = entry.lock();
    if (!receiver) {
      sawExpired = true;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      currentReceiverName = receiver->name;
    }
    receiver->receive(message);
  }
  if (sawExpired) {
    receivers.erase(
        std::remove_if(receivers.begin(), receivers.end(), [](const auto& entry) { return entry.expired(); }),
        receivers.end());
  }
}

// noexcept: an exception escaping a receiver ends the process here, at once.
void Channel::run() noexcept {
  std::unique_lock<std::mutex> lock(queueMutex);
  // Dispatches one message with queueMutex released, then releases it there
  // too; counted for waitForRemovals. A write's store step comes first, in
  // the same dispatch: false leaves the message undelivered.
  const auto dispatchUnlocked = [&lock](std::shared_ptr<Message> message, const Write* write) {
    dispatching = true;
    ++dispatchesBegun;
    lock.unlock();
    const bool stored = write == nullptr || storeWrite(*write);
    if (stored) dispatch(message);
    message.reset();
    lock.lock();
    dispatching = false;
    dispatchEnded.notify_all();
    return stored;
  };
  for (;;) {
    if (sendEmptyQueueMessages && messageQueue.empty() && writeLane.empty()) {
      dispatchUnlocked(std::make_shared<EmptyQueueMessage>(), nullptr);
    }
    queueCondition.wait(lock, [] { return !writeLane.empty() || !messageQueue.empty() || !runningFlag; });
    if (!runningFlag) return;
    if (!writeLane.empty()) {
      const std::shared_ptr<Write> write = std::move(writeLane.front());
      writeLane.pop_front();
      write->stage = Write::Stage::taken;
      writeInHand = true;
      const bool delivered = dispatchUnlocked(write->message, write.get());
      write->stage = delivered ? Write::Stage::delivered : Write::Stage::refused;
      write->message.reset();
      writeInHand = false;
      writeSettled.notify_all();
      continue;
    }
    std::shared_ptr<Message> message = std::move(messageQueue.front());
    messageQueue.pop_front();
    dispatchUnlocked(std::move(message), nullptr);
  }
}

}  // namespace scw
