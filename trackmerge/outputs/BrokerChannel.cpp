/*
 * Wraps the broker client's C handles and callbacks. The client gets the address of a
 * BrokerConnection or BrokerChannel as user data, and the extern "C" functions cast it back and
 * call the std::function stored there. Those objects must therefore stay at one address while
 * their handle exists. Failed client calls fill an error record, which throwBrokerError turns into
 * an exception.
 */
#include "trackmerge/outputs/BrokerChannel.h"

namespace trackmerge {

void throwBrokerError(mdb_error_t* error) {
  // Code and text are copied out before the record is destroyed; a missing message becomes an
  // empty string.
  const int code = error->code;
  std::string message = error->message != nullptr ? error->message : "";
  mdb_error_destroy(&error);
  throw mdb::Error(code, std::move(message));
}

BrokerConnection::~BrokerConnection() { mdb_connection_destroy(&connection); }

void BrokerConnection::connect() {
  mdb_error_t* error = nullptr;
  mdb_connection_t* created = mdb_connection_create(onBrokerError, this, &error);
  if (created == nullptr) throwBrokerError(error);
  // The old handle is given up only after the new one exists, so a failed connect leaves the
  // member as it was.
  mdb_connection_destroy(&connection);
  connection = created;
}

namespace {

// Frees what create made so far.
struct ChannelParts {
  // Runs on success too, as create keeps only the channel handle. The config goes before the info,
  // the reverse of their creation.
  ~ChannelParts() {
    mdb_channel_config_destroy(&config);
    mdb_channel_info_destroy(&info);
  }
  mdb_channel_info_t* info = nullptr;
  mdb_channel_config_t* config = nullptr;
};

}  // namespace

std::unique_ptr<BrokerChannel> BrokerChannel::create(BrokerConnection& connection, BrokerChannelSpec& spec) {
  // Made first because its address becomes the callbacks' user data. The functions are copied in
  // before the channel exists, so even an early callback finds them.
  auto channel = std::make_unique<BrokerChannel>();
  channel->onStart = spec.onStart;
  channel->onStop = spec.onStop;
  ChannelParts parts;
  mdb_error_t* error = nullptr;
  parts.info = mdb_channel_info_copy(spec.info, &error);
  if (parts.info == nullptr) throwBrokerError(error);
  parts.config = mdb_channel_config_create(spec.topic.c_str(), spec.source.c_str(), &error);
  if (parts.config == nullptr) throwBrokerError(error);
  if (!mdb_channel_config_set_info(parts.config, parts.info, &error)) throwBrokerError(error);
  // An empty function is not registered, so the trampoline never calls an empty std::function,
  // which would throw.
  if (channel->onStart &&
      !mdb_channel_config_set_on_start_callback(parts.config, onChannelStart, channel.get(), &error)) {
    throwBrokerError(error);
  }
  if (channel->onStop && !mdb_channel_config_set_on_stop_callback(parts.config, onChannelStop, channel.get(), &error)) {
    throwBrokerError(error);
  }
  channel->channel = mdb_channel_create_async(connection.connection, parts.config, nullptr, nullptr, &error);
  if (channel->channel == nullptr) throwBrokerError(error);
  return channel;
}

BrokerChannel::~BrokerChannel() { mdb_channel_destroy(&channel); }

extern "C" void onBrokerError(const mdb_error_t* error, void* userData) {
  // The record stays the client's and is not destroyed here; the exception holds its own copy of
  // the text.
  const auto failure = std::make_exception_ptr(mdb::Error(error->code, error->message != nullptr ? error->message : ""));
  const auto onError = static_cast<BrokerConnection*>(userData)->onError;
  onError(failure);
}

extern "C" void onChannelStart(void* userData) {
  // Called through a copy, so the running function does not depend on the member during the call.
  const auto onStart = static_cast<BrokerChannel*>(userData)->onStart;
  onStart();
}

extern "C" void onChannelStop(void* userData) {
  const auto onStop = static_cast<BrokerChannel*>(userData)->onStop;
  onStop();
}

}  // namespace trackmerge
