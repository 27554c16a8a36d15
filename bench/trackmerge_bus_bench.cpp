// Messages per second through trackmerge's bus with 15 receivers that take
// nothing, beside a bare mutex-and-deque queue whose one consumer thread
// makes the same deliveries to the same receivers. After the runs it prints
// the ratio bus/bare.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/RateKeeper.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace {

constexpr int kReceivers = 15;
constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;
constexpr int kBatch = kProducers * kPerProducer;

struct SceneMessage : Message {};

// Takes nothing from the message.
class IdleReceiver : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override { benchmark::DoNotOptimize(message.get()); }
};

// The last receiver: tells the benchmark when the whole batch has arrived.
class BatchEnd : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>&) override {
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

std::vector<std::shared_ptr<MessageReceiver>> makeReceivers(const std::shared_ptr<BatchEnd>& end) {
  std::vector<std::shared_ptr<MessageReceiver>> receivers;
  for (int i = 0; i + 1 < kReceivers; ++i) receivers.push_back(std::make_shared<IdleReceiver>());
  receivers.push_back(end);
  return receivers;
}

template <typename Send>
void produceBatch(Send send) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&send] {
      for (int i = 0; i < kPerProducer; ++i) send(std::make_shared<SceneMessage>());
    });
  }
  for (auto& producer : producers) producer.join();
}

void BM_TrackmergeChannel(benchmark::State& state) {
  auto end = std::make_shared<BatchEnd>();
  const auto receivers = makeReceivers(end);
  for (const auto& receiver : receivers) Channel::registerReceiver(receiver);
  // Unlimited: nothing is dropped and nothing is logged.
  Channel::start(-1, OverflowPolicy::ClearQueue);
  for (auto _ : state) {
    end->expect(kBatch);
    produceBatch([](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); });
    end->wait();
  }
  for (const auto& receiver : receivers) Channel::unregisterReceiver(receiver);
  Channel::stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The least a bus of this shape must do: one locked deque, one consumer.
class BareQueue {
 public:
  explicit BareQueue(std::vector<std::shared_ptr<MessageReceiver>> receivers)
      : receivers_(std::move(receivers)), consumer_([this] { consume(); }) {}
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    ready_.notify_all();
    consumer_.join();
  }
  void send(std::shared_ptr<Message> message) {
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
      for (const auto& receiver : receivers_) receiver->handleMessage(message);
      message.reset();
      lock.lock();
    }
  }

  const std::vector<std::shared_ptr<MessageReceiver>> receivers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Message>> queue_;  // guarded by mutex_
  bool running_ = true;                         // guarded by mutex_
  std::thread consumer_;
};

void BM_BareQueue(benchmark::State& state) {
  auto end = std::make_shared<BatchEnd>();
  BareQueue queue(makeReceivers(end));
  for (auto _ : state) {
    end->expect(kBatch);
    produceBatch([&queue](std::shared_ptr<Message> message) { queue.send(std::move(message)); });
    end->wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_TrackmergeChannel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The bus logs nothing with an unlimited queue; the capture is a guard.
  ovk::log::CaptureForTest quiet;
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const auto channel = reporter.rate("BM_TrackmergeChannel");
  const auto bare = reporter.rate("BM_BareQueue");
  if (channel && bare) {
    std::printf("Channel/bare with %d receivers: %.2f (%.0f vs %.0f messages/s)\n", kReceivers, *channel / *bare,
                *channel, *bare);
  }
  benchmark::Shutdown();
  return 0;
}
