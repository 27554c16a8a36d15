// What every bus benchmark compares against: the least a bus of this shape
// must do (one locked deque, one consumer thread handing each message to the
// same receivers), and a latch that tells a benchmark when a batch has
// arrived.
//
//   BareQueue<Message> queue([&](const std::shared_ptr<Message>& m) { for (auto& r : receivers) r->receive(m); });
//   batch.expect(n);  ...  queue.send(message);  ...  batch.wait();
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Counts deliveries until a batch is complete.
class BatchLatch {
 public:
  void arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++received_ == expected_) done_.notify_all();
  }
  void expect(long count) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ = 0;
    expected_ = count;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return received_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  long received_ = 0;  // guarded by mutex_
  long expected_ = 0;  // guarded by mutex_
};

template <typename MessageType>
class BareQueue {
 public:
  using Deliver = std::function<void(const std::shared_ptr<MessageType>&)>;

  explicit BareQueue(Deliver deliver) : deliver_(std::move(deliver)), consumer_([this] { consume(); }) {}
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    ready_.notify_all();
    consumer_.join();
  }
  void send(std::shared_ptr<MessageType> message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(message));
    }
    ready_.notify_all();
  }

 private:
  void consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || !running_; });
      if (!running_) return;
      auto message = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deliver_(message);
      message.reset();
      lock.lock();
    }
  }

  const Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<MessageType>> queue_;  // guarded by mutex_
  bool running_ = true;                             // guarded by mutex_
  std::thread consumer_;
};
