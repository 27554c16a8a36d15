// Messages per second through trackmerge's bus with 15 receivers that take
// nothing, beside a bare mutex-and-deque queue whose one consumer thread
// makes the same deliveries to the same receivers. After the runs it prints
// the ratio bus/bare.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BareQueue.h"
#include "bench/RateKeeper.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace {

using namespace trackmerge;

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
  void receive(const std::shared_ptr<Message>&) override { latch.arrived(); }
  BatchLatch latch;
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
    end->latch.expect(kBatch);
    produceBatch([](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); });
    end->latch.wait();
  }
  for (const auto& receiver : receivers) Channel::unregisterReceiver(receiver);
  Channel::stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareQueue(benchmark::State& state) {
  auto end = std::make_shared<BatchEnd>();
  const auto receivers = makeReceivers(end);
  BareQueue<Message> queue([&receivers](const std::shared_ptr<Message>& message) {
    for (const auto& receiver : receivers) receiver->handleMessage(message);
  });
  for (auto _ : state) {
    end->latch.expect(kBatch);
    produceBatch([&queue](std::shared_ptr<Message> message) { queue.send(std::move(message)); });
    end->latch.wait();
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
