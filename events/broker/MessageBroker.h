// scenewatch's side of the metadata broker: one connection (MessageBroker)
// and producer channels on it (MessageProducer). Every broker failure is
// logged; none reaches the caller. A failure of the connection itself clears
// the connected flag for good; a lost redis does not (the connection logs in
// again, with the credentials read again when redis refused the kept login,
// and counts it in reconnections()), and neither does a redis not reachable
// when the connection is made (its first login counts as a reconnection).
//
//   MessageBroker broker;
//   MessageProducer producer(broker, "com.orvane.scw.motion_in_area", "orvane/scw",
//                            [](bool started) { ... });   // broker loop thread
//   producer.publish(bytes.data(), bytes.size());
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mdb/mdb.h"

namespace scw {

class MessageBroker {
 public:
  using ConsumerCallback =
      std::function<void(const std::string& topic, const std::string& source, const void* data, unsigned size)>;

  // reconnected (may be empty) hears each login to redis again, on the
  // broker's loop thread.
  explicit MessageBroker(std::function<void()> reconnected = {});
  ~MessageBroker();
  MessageBroker(const MessageBroker&) = delete;
  MessageBroker& operator=(const MessageBroker&) = delete;

  // False once the connection could not be made or has failed for good.
  bool isConnected() const;
  mdb_connection_t* getConnection() const;
  // How often the connection logged in to redis again after losing it.
  unsigned reconnections() const;
  // Waits until reconnections() reached count; false when the time ran out.
  bool waitForReconnections(unsigned count, std::chrono::milliseconds timeout) const;

  struct State;  // also the user data of the connection's callbacks

  bool registerConsumer(const std::string& topic, const std::string& source, ConsumerCallback callback);
  // Throws std::out_of_range for a topic and source without consumer.
  void unregisterConsumer(const std::string& topic, const std::string& source);

 private:
  struct Consumer;
  std::unique_ptr<State> state_;
};

class MessageProducer {
 public:
  // onStartStop (may be empty) hears true at the broker's Start and false at
  // its Stop, on the broker's loop thread.
  MessageProducer(const MessageBroker& broker, const std::string& topic, const std::string& source,
                  std::function<void(bool)> onStartStop);
  ~MessageProducer();
  MessageProducer(const MessageProducer&) = delete;
  MessageProducer& operator=(const MessageProducer&) = delete;

  // True once the broker accepted the channel.
  bool isRegistered() const;
  // What became of one message, on the broker's loop thread (or, when the
  // publish is refused at once, on the caller's): null once redis took it
  // (or nobody had the channel started), else why not. Not heard when the
  // producer goes before.
  using Done = std::function<void(const char* error)>;
  // Queues the bytes stamped with the monotonic clock; false when not
  // registered or refused.
  bool publish(const void* data, unsigned size, Done done = nullptr);
  // Waits until redis has answered every publish queued so far (or it
  // failed); false when the time ran out. Before the producer goes, so that
  // its last message is not dropped with the channel.
  bool waitForPublished(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  struct Tracked;
  static void onPublished(const mdb_error_t* error, void* data);
  static void onTrackedPublished(const mdb_error_t* error, void* data);
  std::unique_ptr<State> state_;
};

}  // namespace scw
