// Batches of 1 KB, 100 KB and 800 KB through the selected-metadata socket
// server, from enqueue to a client that reads the frames, beside send() of
// the same frame bytes over a Unix stream socket pair to the same reader, in
// the same run. After the runs it prints the ratio server/socket pair per size.
//
// The server gives its socket the group "sdk": the bench runs over its own
// /etc/group that has it (needs root).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bench/BareQueue.h"
#include "bench/RateKeeper.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "sim/tmsocket/SocketFrameDecoder.h"
#include "sim/tmsocket/UnixSocket.h"
#include "tests/support/ProcessGroupFile.h"
#include "trackmerge/outputs/SelectedMetadataSocketServer.h"

namespace {

using namespace trackmerge;

constexpr int kSizes[] = {1000, 100000, 800000};

// Reads frames until the peer closes; each frame with a payload arrives at
// the latch.
class Reader {
 public:
  Reader(int fd, BatchLatch& latch) : fd_(fd), thread_([this, &latch] { run(latch); }) {}
  ~Reader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run(BatchLatch& latch) {
    SocketFrameDecoder decoder;
    std::string bytes(1 << 20, '\0');
    for (;;) {
      const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), 0);
      if (got <= 0) return;
      decoder.feed(bytes.data(), static_cast<std::size_t>(got));
      while (auto frame = decoder.next()) {
        if (!frame->isKeepAlive()) latch.arrived();
      }
    }
  }
  int fd_;
  std::thread thread_;
};

// Set once: the server listens, or it keeps the client.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

void BM_SocketServer(benchmark::State& state) {
  ovk::testing::TempDeviceRoot root;
  std::filesystem::create_directories(root.at("/run/trackmerge"));
  Event listening;
  Event started;  // the start request is posted as the client is kept
  SocketServerHooks hooks;
  hooks.post = [&started](const std::shared_ptr<Message>& message) {
    if (dynamic_cast<const StartMessage*>(message.get()) != nullptr) started.set();
  };
  hooks.listening = [&listening] { listening.set(); };
  SelectedMetadataSocketServer server(1, hooks);
  listening.wait();
  const int client = connectUnixSocket(ovk::devicePath(SelectedMetadataSocketServer::socketPath(1)));
  if (client < 0) {
    state.SkipWithError("cannot connect to the server");
    return;
  }
  // Lists queued before the client is kept are dropped.
  started.wait();
  BatchLatch latch;
  {
    Reader reader(client, latch);
    const std::string batch(static_cast<std::size_t>(state.range(0)), 'x');
    std::int64_t time = 1;
    for (auto _ : state) {
      latch.expect(1);
      server.enqueue({batch}, time++);
      latch.wait();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SocketPair(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  BatchLatch latch;
  {
    Reader reader(pair[1], latch);
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    const std::string frame = SelectedMetadataSocketServer::frameHeader(1, static_cast<std::uint32_t>(payload.size())) +
                              payload;
    for (auto _ : state) {
      latch.expect(1);
      for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(pair[0], frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          state.SkipWithError("send failed");
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      latch.wait();
    }
    ::shutdown(pair[0], SHUT_RDWR);
  }
  ::close(pair[0]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SocketServer)->ArgName("size")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseRealTime();
BENCHMARK(BM_SocketPair)->ArgName("size")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Before any thread: the server's threads must see the group.
  auto& groups = testsupport::ProcessGroupFile::instance();
  if (!groups.error().empty()) {
    std::fprintf(stderr, "socket_bench: no /etc/group of its own (%s); run as root\n", groups.error().c_str());
    return 1;
  }
  groups.setExtraGroups({{"sdk", 4500}});
  ovk::log::CaptureForTest quiet;
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (int size : kSizes) {
    const std::string args = "size:" + std::to_string(size);
    const auto server = reporter.rate("BM_SocketServer", args);
    const auto pair = reporter.rate("BM_SocketPair", args);
    if (server && pair) {
      std::printf("Server/socket pair, batches of %d bytes: %.2f (%.0f vs %.0f batches/s)\n", size, *server / *pair,
                  *server, *pair);
    }
  }
  benchmark::Shutdown();
  return 0;
}
