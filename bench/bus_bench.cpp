// Messages per second through the bus, with 4 producers and 1 or 15
// receivers, beside a bare mutex-and-condition-variable queue whose one
// consumer thread hands the same messages to the same receivers. After the
// runs it prints the ratio bus/bare for each receiver count.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/Message.h"
#include "app/bus/MessageReceiver.h"
#include "bench/BareQueue.h"
#include "bench/RateKeeper.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;
constexpr int kBatch = kProducers * kPerProducer;

const std::string kType = "benchScene";

// Counts on the delivering thread; the last receiver of a run tells the
// benchmark when the whole batch has arrived.
class CountingReceiver : public MessageReceiver {
 public:
  CountingReceiver() : MessageReceiver("CountingReceiver") {}
  void receive(std::shared_ptr<Message> message) override {
    benchmark::DoNotOptimize(message.get());
    ++count_;
  }

 private:
  long count_ = 0;
};

class BatchEnd : public MessageReceiver {
 public:
  BatchEnd() : MessageReceiver("BatchEnd") {}
  void receive(std::shared_ptr<Message>) override { latch.arrived(); }
  BatchLatch latch;
};

// count receivers, the last of which is the batch end.
std::vector<std::shared_ptr<MessageReceiver>> makeReceivers(int count, const std::shared_ptr<BatchEnd>& end) {
  std::vector<std::shared_ptr<MessageReceiver>> receivers;
  for (int i = 0; i + 1 < count; ++i) receivers.push_back(std::make_shared<CountingReceiver>());
  receivers.push_back(end);
  return receivers;
}

template <typename Send>
void produceBatch(Send send) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&send] {
      for (int i = 0; i < kPerProducer; ++i) send(std::make_shared<Message>(kType));
    });
  }
  for (auto& producer : producers) producer.join();
}

void BM_Channel(benchmark::State& state) {
  auto end = std::make_shared<BatchEnd>();
  const auto receivers = makeReceivers(static_cast<int>(state.range(0)), end);
  for (const auto& receiver : receivers) Channel::registerReceiver(receiver);
  // Unlimited: nothing is refused and nothing is logged.
  Channel::start(-1, false);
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
  const auto receivers = makeReceivers(static_cast<int>(state.range(0)), end);
  BareQueue<Message> queue([&receivers](const std::shared_ptr<Message>& message) {
    for (const auto& receiver : receivers) receiver->receive(message);
  });
  for (auto _ : state) {
    end->latch.expect(kBatch);
    produceBatch([&queue](std::shared_ptr<Message> message) { queue.send(std::move(message)); });
    end->latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Channel)->ArgName("receivers")->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQueue)->ArgName("receivers")->Arg(1)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// Channel against the bare queue, per receiver count.
void printRatios(const RateKeeper& reporter) {
  for (const std::string& receivers : reporter.argsOf("BM_Channel")) {
    const auto channel = reporter.rate("BM_Channel", receivers);
    const auto bare = reporter.rate("BM_BareQueue", receivers);
    if (!channel || !bare) continue;
    std::printf("Channel/bare %s: %.2f (%.0f vs %.0f messages/s)\n", receivers.c_str(), *channel / *bare, *channel,
                *bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The bus logs nothing with an unlimited queue; the capture is a guard.
  ovk::log::CaptureForTest quiet;
  return runAndReport(argc, argv, printRatios);
}
