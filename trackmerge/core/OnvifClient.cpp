/*
 * Connects metadata streams opened by the streaming service to a producing receiver on the bus.
 * After registration the library reports each new stream through onNewStream, and addStream files
 * it under its channel and posts a start request. write delivers payloads to the filed streams,
 * drops those that fail and posts the stop request once a channel has none left. Registration and
 * streams have separate mutexes, so a stream arriving during registration does not wait for
 * registrationMutex.
 */
#include "trackmerge/core/OnvifClient.h"

#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace trackmerge {

namespace {

// The service's code for a stream its reader closed: expected, not logged.
constexpr int kStreamClosed = 101;

// The stream's "channel" option as a decimal number; -1 when missing or not a number.
int streamChannel(const MetaprodStream* stream) {
  const char* text = metaprod_stream_get_option(stream, "channel");
  if (text == nullptr) return -1;
  const std::string option(text);
  int channel = -1;
  const auto [end, error] = std::from_chars(option.data(), option.data() + option.size(), channel);
  // The whole text has to be the number: "12" gives 12, while "12a" stops at the 'a' and an empty
  // or out-of-range text sets an error, so all of these give -1.
  if (error != std::errc() || end != option.data() + option.size() || option.empty()) {
    ovk::log::write(LOG_ERR, "Recived channel number, %s, is not an integer.\n", text);
    return -1;
  }
  return channel;
}

}  // namespace

OnvifClient::OnvifClient(std::string name, std::string description, std::vector<int> channels,
                         bool sendTopNAlternatives, ReceiverType receiverType, const SampleFrameMaker& makeSampleFrame)
    : receiverType(receiverType),
      name(std::move(name)),
      description(std::move(description)),
      sampleFrame(makeSampleFrame(sendTopNAlternatives)),
      channels(std::move(channels)) {}

OnvifClient::~OnvifClient() {
  // Unregistering goes first because the connection was given this as its callback argument. The
  // two mutexes are taken one after the other, never nested.
  unregisterConnection();
  std::lock_guard<std::mutex> lock(streamsMutex);
  for (const auto& entry : streams) {
    for (MetaprodStream* stream : entry.second) metaprod_stream_close(stream);
  }
  streams.clear();
}

bool OnvifClient::registerConnection() {
  std::lock_guard<std::mutex> lock(registrationMutex);
  if (connection != nullptr) {
    ovk::log::write(LOG_WARNING, "The OnvifClient %s is already registered.\n", name.c_str());
    return false;
  }
  std::vector<int> offered = channels;
  // The 0 goes into the copy handed to the library, which gets no element count. channels stays as
  // configured, so addStream accepts a stream on channel 0 only if it was listed there.
  offered.push_back(0);
  MetaprodError* error = nullptr;
  if (metaprod_connection_register(name.c_str(), description.c_str(), offered.data(), sampleFrame.c_str(),
                                   onNewStream, onError, this, &connection, &error)) {
    ovk::log::write(LOG_INFO, "Registered connection %s with metadata-service\n", name.c_str());
    return true;
  }
  ovk::log::write(LOG_WARNING, "Error during registration of %s. Error from libdatapush: %s\n", name.c_str(),
                  error != nullptr && error->message != nullptr ? error->message : "");
  // A failed registration may still have filled in connection. Clearing it lets a later call try
  // again instead of being turned away as already registered.
  if (connection != nullptr) metaprod_connection_unregister(connection);
  connection = nullptr;
  metaprod_error_free(error);
  return false;
}

void OnvifClient::unregisterConnection() {
  std::lock_guard<std::mutex> lock(registrationMutex);
  // Makes repeated calls harmless, such as an explicit one followed by the destructor's.
  if (connection == nullptr) return;
  metaprod_connection_unregister(connection);
  connection = nullptr;
}

void OnvifClient::onNewStream(MetaprodStream* stream, void* client) {
  static_cast<OnvifClient*>(client)->addStream(stream);
}

void OnvifClient::addStream(MetaprodStream* stream) {
  const int channel = streamChannel(stream);
  // Checked against the configured channels, so the -1 for a missing or malformed option is turned
  // away as well, unless -1 itself was configured.
  if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
    ovk::log::write(LOG_INFO, "New ONVIF stream connection failed\n");
    metaprod_stream_close(stream);
    return;
  }
  std::lock_guard<std::mutex> lock(streamsMutex);
  streams[channel].insert(stream);
  // Posted for every stream, not just the first: requester and target are the same type each time,
  // so the receiver counts them as one and a single stop releases it. Posting under streamsMutex
  // keeps starts and stops in the order in which the streams came and went.
  Channel::sendMessage(std::make_shared<StartMessage>(channel, receiverType, receiverType));
}

void OnvifClient::onError(const MetaprodError* error, int critical, void* client) {
  if (error == nullptr || error->message == nullptr) return;
  ovk::log::write(LOG_WARNING, "Error: %s on client: %s, critical: %s\n", error->message,
                  static_cast<OnvifClient*>(client)->name.c_str(), critical == 1 ? "yes" : "no");
}

void OnvifClient::write(int channel, const std::string& payload) {
  // The library takes text followed by a zero byte it is not given the length of.
  std::vector<char> buffer(payload.begin(), payload.end());
  // For "abc" the buffer holds four bytes, but the length passed below is 3.
  buffer.push_back('\0');
  // Held over the whole loop, so no other thread can close or erase a stream while it is being
  // written to.
  std::lock_guard<std::mutex> lock(streamsMutex);
  const auto found = streams.find(channel);
  if (found == streams.end()) return;
  std::set<MetaprodStream*>& channelStreams = found->second;
  for (auto it = channelStreams.begin(); it != channelStreams.end();) {
    MetaprodError* error = nullptr;
    if (metaprod_stream_write(*it, buffer.data(), payload.size(), &error)) {
      ++it;
      continue;
    }
    if (error != nullptr && error->code != kStreamClosed) {
      ovk::log::write(LOG_INFO, "Could not write data to stream. Reason: %s, code: %d. \n",
                      error->message != nullptr ? error->message : "", error->code);
    }
    metaprod_error_free(error);
    metaprod_stream_close(*it);
    // erase returns the next stream, so the loop goes on without touching the removed entry.
    it = channelStreams.erase(it);
  }
  if (!channelStreams.empty()) return;
  // With the empty entry gone, later writes return at the lookup, so the stop is posted once and
  // not for every payload.
  streams.erase(found);
  Channel::sendMessage(std::make_shared<StopMessage>(channel, receiverType, receiverType));
}

}  // namespace trackmerge
