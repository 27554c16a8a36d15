// mdb-roundtrip: one message through the broker, for the demo. It registers
// a producer channel, subscribes to it as a consumer on the same connection,
// publishes once the broker says Start, and prints what arrives over redis.
//
//   mdb-roundtrip [TEXT]     exits 0 once the message came back
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "mdb/connection.h"

namespace {

const char* const topic = "com.orvane.demo.roundtrip";
const char* const source = "demo";

// State shared by main and the callbacks. The steps hand over to one another: begin,
// onProducerReady, onRegistered, onDataChannelId, onRedisSubscribed, onStart, onMessage. main
// waits for finished and afterwards posts end, which releases the handles.
struct RoundTrip {
  mdb_connection_t* connection = nullptr;
  std::string text;
  mdb_slot_t* registration = nullptr;
  mdb_control_channel_t* producer = nullptr;
  mdb_data_channel_t* producerData = nullptr;
  mdb_control_subscriber_t* consumer = nullptr;
  mdb_data_subscriber_t* consumerData = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // guarded by mutex
  bool received = false;  // guarded by mutex

  // Sets both fields under one lock, so main cannot see finished without its result.
  void finish(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    received = ok;
    changed.notify_all();
  }
};

// Takes a null error for failures noticed here rather than reported by a callback; they print code
// 0 and an empty text.
void fail(RoundTrip* trip, const char* what, const mdb_error_t* error) {
  std::printf("mdb-roundtrip: %s: %d %s\n", what, error != nullptr ? error->code : 0,
              error != nullptr ? error->message : "");
  trip->finish(false);
}

void onConnectionError(const mdb_error_t* error, void* data) {
  fail(static_cast<RoundTrip*>(data), "connection failed", error);
}

// Success is not the end of the trip: that comes when onMessage gets the text back.
void onPublished(void* data, const mdb_error_t* error) {
  if (error != nullptr) fail(static_cast<RoundTrip*>(data), "publish failed", error);
}

void onStart(const char* id, void* data) {
  auto* trip = static_cast<RoundTrip*>(data);
  std::printf("mdb-roundtrip: producer got Start %s, publishing \"%s\"\n", id, trip->text.c_str());
  // A further Start publishes again on the data channel made at the first one.
  if (trip->producerData == nullptr) {
    trip->producerData = mdb_data_channel_create(trip->connection->data_connection, topic, source, id);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const mdb_timestamp_t stamp{static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec)};
  // pack_message writes the stamp and the text into this buffer, so its size is worked out from
  // the text's length beforehand.
  std::vector<uint8_t> packed(get_packed_message_size(trip->text.size()));
  pack_message(packed.data(), &stamp, reinterpret_cast<const uint8_t*>(trip->text.data()), trip->text.size());
  // Also catches a data channel that could not be created just above.
  if (trip->producerData == nullptr ||
      !mdb_data_channel_publish(trip->producerData, packed.data(), packed.size(), onPublished, trip, nullptr)) {
    fail(trip, "cannot publish", nullptr);
  }
}

void onStop(void*) { std::printf("mdb-roundtrip: producer got Stop\n"); }

void onMessage(const mdb_message_t* message, void* data) {
  // The payload comes with a length, so it is copied into a string, which ends it for the %s
  // below.
  const std::string payload(reinterpret_cast<const char*>(message->payload.data), message->payload.size);
  // The nanoseconds are padded to nine digits: 5000000 prints as .005000000, where an unpadded
  // number would read as a different fraction.
  std::printf("mdb-roundtrip: consumer received %zu bytes stamped %ld.%09ld: \"%s\"\n", message->payload.size,
              static_cast<long>(message->timestamp->tv_sec), static_cast<long>(message->timestamp->tv_nsec),
              payload.c_str());
  static_cast<RoundTrip*>(data)->finish(true);
}

// Silent on success, as the next visible step is the producer's Start.
void onSubscribeReply(void* data, const mdb_error_t* error) {
  if (error != nullptr) fail(static_cast<RoundTrip*>(data), "Subscribe failed", error);
}

// Asking the broker just now keeps the producer from publishing before redis delivers to this
// consumer.
void onRedisSubscribed(void* data) {
  auto* trip = static_cast<RoundTrip*>(data);
  std::printf("mdb-roundtrip: consumer subscribed on redis; asking the broker to start the producer\n");
  mdb_control_subscriber_subscribe(trip->consumer, onSubscribeReply, trip);
}

void onDataChannelId(const char* id, void* data, const mdb_error_t* error) {
  auto* trip = static_cast<RoundTrip*>(data);
  if (error != nullptr) return fail(trip, "GetDataChannelId failed", error);
  std::printf("mdb-roundtrip: data channel id %s\n", id);
  trip->consumerData = mdb_data_subscriber_create(trip->connection->data_connection, topic, source, id, onMessage,
                                                  onRedisSubscribed, trip);
  if (trip->consumerData == nullptr) fail(trip, "cannot subscribe on redis", nullptr);
}

void onRegistered(void* data, const mdb_error_t* error) {
  auto* trip = static_cast<RoundTrip*>(data);
  if (error != nullptr) return fail(trip, "registration failed", error);
  std::printf("mdb-roundtrip: channel %s %s registered\n", topic, source);
  // Made after the registration succeeded, so that the broker knows the channel whose data channel
  // id is asked for.
  trip->consumer = mdb_control_subscriber_create(trip->connection->control_connection, topic, source);
  mdb_control_subscriber_get_data_channel_id(trip->consumer, onDataChannelId, trip);
}

void onProducerReady(void* data, const mdb_error_t*) {
  auto* trip = static_cast<RoundTrip*>(data);
  // Kept until end, because releasing the slot earlier would cancel the reply that onRegistered
  // waits for.
  trip->registration =
      mdb_control_metadata_broker_register_channel(trip->connection->broker, topic, source, "", onRegistered, trip);
  if (trip->registration == nullptr) fail(trip, "cannot register", nullptr);
}

void begin(void* data) {
  auto* trip = static_cast<RoundTrip*>(data);
  // Start and Stop are heard before the channel exists for anyone else.
  trip->producer = mdb_control_channel_create(trip->connection->control_connection, topic, source, onStart, onStop,
                                              onProducerReady, trip);
  if (trip->producer == nullptr) fail(trip, "cannot watch Start and Stop", nullptr);
}

void end(void* data) {
  auto* trip = static_cast<RoundTrip*>(data);
  // The consumer side goes before the producer side, and the unsubscribe comes before the control
  // subscriber it needs is destroyed.
  mdb_data_subscriber_destroy(&trip->consumerData);
  mdb_control_subscriber_unsubscribe_to_terminate(trip->consumer);
  mdb_control_subscriber_destroy(&trip->consumer);
  mdb_data_channel_destroy(&trip->producerData);
  mdb_slot_destroy(&trip->registration);
  mdb_slot_t* unregistration =
      mdb_control_metadata_broker_unregister_channel(trip->connection->broker, topic, source, nullptr, nullptr);
  mdb_slot_destroy(&unregistration);  // the call goes out; its reply is not awaited
  mdb_control_channel_destroy(&trip->producer);
}

}  // namespace

int main(int argc, char** argv) {
  RoundTrip trip;
  trip.text = argc > 1 ? argv[1] : "hello through the metadata broker";
  mdb_error_t* error = nullptr;
  // The connection keeps a pointer to trip for its errors, so trip has to outlive it; main
  // destroys the connection before returning.
  trip.connection = mdb_connection_create(onConnectionError, &trip, &error);
  if (trip.connection == nullptr) {
    std::printf("mdb-roundtrip: no connection: %d %s\n", error->code, error->message);
    mdb_error_destroy(&error);
    return 1;
  }
  bool received = false;
  // When the job is refused nothing will ever call finish, so the wait is skipped and received
  // stays false.
  if (mdb_job_runner_post(trip.connection->job_runner, begin, &trip)) {
    std::unique_lock<std::mutex> lock(trip.mutex);
    // The condition covers a finish that came before the wait as well as spurious wake-ups. After
    // 10 seconds the wait ends anyway, with received still false.
    trip.changed.wait_for(lock, std::chrono::seconds(10), [&] { return trip.finished; });
    // Copied while the lock is held, since callbacks may still call finish afterwards.
    received = trip.received;
  }
  if (!received) std::printf("mdb-roundtrip: nothing came back\n");
  // Posted rather than called, so that the handles are released on the loop's thread, where begin
  // made the first of them.
  mdb_job_runner_post(trip.connection->job_runner, end, &trip);
  mdb_connection_destroy(&trip.connection);
  return received ? 0 : 1;
}
