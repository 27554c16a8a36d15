// Owners for the metadata broker client's connection and producer channels,
// its errors as exceptions, and the trampolines that turn the client's plain
// callbacks into calls of std::function objects. Publishing is not wrapped:
// call mdb_channel_publish_async with BrokerChannel::channel.
//
//   auto connection = std::make_unique<BrokerConnection>(onError);  // must not move
//   connection->connect();
//   BrokerChannelSpec spec{"topic", "1", newChannelInfo(), onStart, onStop};
//   std::unique_ptr<BrokerChannel> channel = BrokerChannel::create(*connection, spec);
//
// The callbacks run on the client's loop thread; the functions must be safe
// to call there. Destroy channels before their connection.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "mdb/mdb.h"

namespace trackmerge {

namespace mdb {

class Error : public std::exception {
 public:
  Error(int code, std::string message) : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

  int code;
  std::string message;
};

}  // namespace mdb

// Copies the record, frees it and throws it as mdb::Error.
[[noreturn]] void throwBrokerError(mdb_error_t* error);

struct BrokerConnection {
  explicit BrokerConnection(std::function<void(const std::exception_ptr&)> onError) : onError(std::move(onError)) {}
  // Stops and joins the client's loop thread first, so no callback outlives it.
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  // Creates the client connection with this object as the error callback's
  // user data; throws mdb::Error.
  void connect();

  std::function<void(const std::exception_ptr&)> onError;
  mdb_connection_t* connection = nullptr;
};

struct BrokerChannelSpec {
  BrokerChannelSpec() = default;
  ~BrokerChannelSpec() { mdb_channel_info_destroy(&info); }
  BrokerChannelSpec(const BrokerChannelSpec&) = delete;
  BrokerChannelSpec& operator=(const BrokerChannelSpec&) = delete;

  std::string topic;
  std::string source;
  mdb_channel_info_t* info = nullptr;  // owned
  std::function<void()> onStart;
  std::function<void()> onStop;
};

struct BrokerChannel {
  // Registers the spec's channel on the connection; the spec stays the
  // caller's. Throws mdb::Error, having released what it made.
  static std::unique_ptr<BrokerChannel> create(BrokerConnection& connection, BrokerChannelSpec& spec);
  BrokerChannel() = default;
  // Releases the handle first: no callback of the channel runs afterwards.
  ~BrokerChannel();
  BrokerChannel(const BrokerChannel&) = delete;
  BrokerChannel& operator=(const BrokerChannel&) = delete;

  std::function<void()> onStart;
  std::function<void()> onStop;
  mdb_channel_t* channel = nullptr;
};

// The client's callbacks; user data is the BrokerConnection or BrokerChannel.
extern "C" void onBrokerError(const mdb_error_t* error, void* userData);
extern "C" void onChannelStart(void* userData);
extern "C" void onChannelStop(void* userData);

}  // namespace trackmerge
