// Publishing through the broker client beside redis itself, in the same run:
// after the broker stand-in's Start, alarm-state-sized messages go through
// mdb_channel_publish_async (counted by their completed done callbacks, at
// most `window` in flight, far under the 1000-job and 1000-in-flight caps).
// The baseline is a pipelined PUBLISH on the same socket: redis-benchmark,
// one client, `window` requests pipelined, each a PUBLISH of the same packed
// size (named explicitly: `redis-benchmark -t publish` runs nothing in redis
// 7). Prints both rates and their ratio. Starts its own private bus,
// redis-server and broker stand-in.
//
//   broker_bench [--messages N] [--window W]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mdb/mdb.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"
#include "schemas/object_in_area_alarm.pb.h"

namespace {

const char* const topic = "com.orvane.scw.object_in_area";
const char* const source = "orvane/scw";

// An object-in-area state with two people: what the adapter sends in a busy
// scene.
std::string alarmState() {
  scw::api::ObjectInArea::AlarmState state;
  state.set_device(0);
  state.set_scenario(3);
  state.set_timestamp(1700000000000000ull);
  for (uint32_t id : {801u, 804u}) {
    auto* object = state.add_objects();
    object->set_id(id);
    object->set_left(0.25f);
    object->set_top(0.75f);
    object->set_right(0.5f);
    object->set_bottom(-0.25f);
    object->set_object_class("human");
  }
  return state.SerializeAsString();
}

struct Publisher {
  std::mutex mutex;
  std::condition_variable changed;
  bool registered = false;  // guarded by mutex
  bool started = false;     // guarded by mutex
  int inFlight = 0;      // guarded by mutex
  long completed = 0;    // guarded by mutex
  long failed = 0;       // guarded by mutex
};

void onStart(void* data) {
  auto* p = static_cast<Publisher*>(data);
  std::lock_guard<std::mutex> lock(p->mutex);
  p->started = true;
  p->changed.notify_all();
}

void onRegistered(const mdb_error_t* error, void* data) {
  auto* p = static_cast<Publisher*>(data);
  std::lock_guard<std::mutex> lock(p->mutex);
  if (error == nullptr) p->registered = true;
  p->changed.notify_all();
}

void onPublished(const mdb_error_t* error, void* data) {
  auto* p = static_cast<Publisher*>(data);
  std::lock_guard<std::mutex> lock(p->mutex);
  --p->inFlight;
  ++p->completed;
  if (error != nullptr) ++p->failed;
  p->changed.notify_all();
}

double publishThroughClient(mdb_channel_t* channel, Publisher& p, const std::string& payload, long messages,
                            int window) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < messages; ++i) {
    {
      std::unique_lock<std::mutex> lock(p.mutex);
      p.changed.wait(lock, [&] { return p.inFlight < window; });
      ++p.inFlight;
    }
    mdb_error_t* error = nullptr;
    if (!mdb_channel_publish_async(channel, 1, 2, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                   onPublished, &p, &error)) {
      std::fprintf(stderr, "broker_bench: publish refused: %s\n", error != nullptr ? error->message : "");
      mdb_error_destroy(&error);
      std::lock_guard<std::mutex> lock(p.mutex);
      --p.inFlight;
      ++p.failed;
    }
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  p.changed.wait(lock, [&] { return p.inFlight == 0; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(p.completed) / seconds;
}

// redis-benchmark's requests per second for PUBLISH of that many bytes.
double publishThroughRedisBenchmark(const std::string& socket, size_t bytes, long messages, int window) {
  const std::string command = "redis-benchmark -s '" + socket + "' --user root -a root-password -c 1 -P " +
                              std::to_string(window) + " -n " + std::to_string(messages) +
                              " --csv PUBLISH orvane_metadata:v1:bench:1 " + std::string(bytes, 'x') + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[1024];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("\"PUBLISH", 0) != 0) continue;
    const size_t start = text.find("\",\"");
    if (start != std::string::npos) rate = std::strtod(text.c_str() + start + 3, nullptr);
  }
  pclose(pipe);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 200000;
  int window = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::atol(argv[i + 1]);
    if (flag == "--window") window = std::atoi(argv[i + 1]);
  }
  if (messages <= 0 || window <= 0 || window > 900) {
    std::fprintf(stderr, "usage: %s [--messages N] [--window 1..900]\n", argv[0]);
    return 2;
  }

  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis(root.path(), {{"root", "root-password"}});
  mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
  privatebus::PrivateBus bus;
  mdbroker::LocalBroker broker;

  mdb_error_t* error = nullptr;
  mdb_connection_t* connection = mdb_connection_create(nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "broker_bench: no connection: %s\n", error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    return 1;
  }
  Publisher publisher;
  mdb_channel_config_t* config = mdb_channel_config_create(topic, source, &error);
  mdb_channel_config_set_on_start_callback(config, onStart, &publisher, &error);
  mdb_channel_t* channel = mdb_channel_create_async(connection, config, onRegistered, &publisher, &error);
  mdb_channel_config_destroy(&config);
  {
    std::unique_lock<std::mutex> lock(publisher.mutex);
    publisher.changed.wait(lock, [&] { return publisher.registered; });
  }
  broker.startChannel(topic, source, "1");
  {
    std::unique_lock<std::mutex> lock(publisher.mutex);
    publisher.changed.wait(lock, [&] { return publisher.started; });
  }

  const std::string payload = alarmState();
  const size_t packed = get_packed_message_size(payload.size());
  const double client = publishThroughClient(channel, publisher, payload, messages, window);
  const double plain = publishThroughRedisBenchmark(redis.socketPath(), packed, messages, window);
  std::printf("alarm state: %zu bytes (%zu packed), %ld messages, window %d\n", payload.size(), packed, messages,
              window);
  std::printf("mdb_channel_publish_async: %.0f messages/s (%ld completed, %ld failed)\n", client,
              publisher.completed, publisher.failed);
  std::printf("baseline, pipelined PUBLISH on the same socket (redis-benchmark -c 1 -P %d): %.0f messages/s\n",
              window, plain);
  if (plain > 0) std::printf("ratio (client / baseline): %.3f\n", client / plain);

  mdb_channel_destroy(&channel);
  mdb_connection_destroy(&connection);
  return publisher.failed == 0 && plain > 0 ? 0 : 1;
}
