// The licence-plate reader's device events as messages of the bus. The
// daemon carries the adapter but does not create it.
//
//   auto message = parseTarvoEvent([&](const char* key) { return valueOf(key); }, systemToSteadyTime);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/devbus/devbus.h"
#include "trackmerge/core/MessageReceiver.h"

namespace trackmerge {

class TarvoEventMessage : public Message {
 public:
  int format = 0;     // 0: "capture_timestamp", 1: only "timestamp"
  int64_t time = 0;   // steady microseconds
  int64_t carId = 0;
  double top = 0, left = 0, right = 0, bottom = 0;  // centred space; 0 in format 0
  std::string plateText;
  std::string carState;  // "new", "update" or "lost"; empty in format 1
  std::string country;   // alpha-2; empty when unknown and in format 1
};

// The alpha-2 code of an ISO 3166-1 alpha-3 code; empty when unknown.
std::string countryAlpha2(const std::string& alpha3);
// Every alpha-3 code with its alpha-2 code.
const std::map<std::string, std::string>& countryTable();

// The text form of a key's value, nothing when the key is absent.
using EventValueLookup = std::function<std::optional<std::string>(const char* key)>;
// The message of one plate event; nothing when the event is incomplete.
// toSteady turns system microseconds into steady microseconds.
std::optional<TarvoEventMessage> parseTarvoEvent(const EventValueLookup& value,
                                                 const std::function<int64_t(int64_t)>& toSteady);

class TarvoEventChannelAdapter : public MessageReceiver {
 public:
  TarvoEventChannelAdapter();
  ~TarvoEventChannelAdapter() override;
  TarvoEventChannelAdapter(const TarvoEventChannelAdapter&) = delete;
  TarvoEventChannelAdapter& operator=(const TarvoEventChannelAdapter&) = delete;

  void receive(const std::shared_ptr<Message>&) override {}

 private:
  static void onEvent(DevbusEvent* event, gpointer self);

  EventConsumer* consumer;
};

}  // namespace trackmerge
