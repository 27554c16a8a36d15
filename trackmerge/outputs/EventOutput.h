// Device events of the consolidated tracks: "TrackUpdated" for every active
// track, "TrackEnded" for every completed one, their values as JSON texts.
// Also holds a plate event for VehicleInfoMessage, which nothing posts.
//
//   auto events = std::make_shared<EventOutputAdapter>(channels);
//   events->declareEvents();                                // throws when refused
//   Channel::registerReceiver(events);
//   events->startSelectedMetadata(typeid(SelectedMetadataAdapter));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/devbus/devbus.h"
#include "trackmerge/core/MessageReceiver.h"

namespace trackmerge {

// What a track's events carry of a consolidated track.
struct TrackEventData {
  std::string id;
  std::string startTime;
  std::optional<std::string> endTime;
  std::optional<nlohmann::json> classes;                   // an array
  std::optional<nlohmann::json> image;                     // an object
  std::optional<std::vector<nlohmann::json>> observations;  // oldest first
  double duration = 0;
};

// The event fields of a consolidated track in its JSON form ("id",
// "start_time", "duration" always; "end_time", "classes", "image",
// "observations" when set). Throws nlohmann::json's errors on other shapes.
TrackEventData trackEventData(const nlohmann::json& track);

// A plate reading of a vehicle, every value optional.
class VehicleInfoMessage : public Message {
 public:
  std::optional<std::string> plateCaptureTime;
  std::optional<std::string> objectCaptureTime;
  std::optional<std::string> plateText;
  std::optional<std::string> plateId;
  std::optional<std::string> objectId;
  std::optional<std::string> objectSpeed;
  std::optional<std::string> objectDirection;
};

class EventOutputAdapter : public MessageReceiver {
 public:
  // Observations per event; more go out first in events of their own.
  static constexpr std::size_t kMaxObservationsPerEvent = 250;
  // Longest value text; a longer one drops its whole event.
  static constexpr std::size_t kMaxValueSize = 64000;
  // How long the plate declaration may take to complete.
  static constexpr int kPlateDeclarationWaitMs = 2000;

  explicit EventOutputAdapter(std::vector<int> channels);
  ~EventOutputAdapter() override;
  EventOutputAdapter(const EventOutputAdapter&) = delete;
  EventOutputAdapter& operator=(const EventOutputAdapter&) = delete;

  // Throws std::runtime_error when a declaration is refused.
  void declareEvents();
  // Keeps the track consolidation of channel 1 running for the daemon's life.
  void startSelectedMetadata(ReceiverType consolidation);
  void receive(const std::shared_ptr<Message>& message) override;

  // One consolidation round: the completed tracks first, then the active ones.
  void publishTracks(const std::vector<TrackEventData>& completed, const std::vector<TrackEventData>& active);

 private:
  void publishTrack(unsigned declaration, const TrackEventData& track);
  void sendTrackEvent(unsigned declaration, const std::string& id, const std::string& startTime,
                      const std::string& endTime, const std::string& classes, const std::string& image,
                      const std::string& duration, const std::string& observations);
  void sendObservationsEvent(unsigned declaration, const std::string& id, const std::string& observations);
  unsigned declareTrackEvent(const std::string& name);
  unsigned declareLpEvent(const std::string& name);
  bool setEventValue(DevbusEvent* event, const char* key, const std::string& text);
  void sendPlateEvent(const VehicleInfoMessage& message);
  // Prepares an event of the declaration and remembers its name for the logs.
  DevbusEvent* prepare(unsigned declaration);
  const char* eventName(DevbusEvent* event) const;

  EventProducer* producer;
  unsigned trackEndedDeclaration = 0;
  unsigned trackUpdatedDeclaration = 0;
  unsigned plateDeclaration = 0;
  std::vector<int> channels;
  DevbusEvent* preparedEvent = nullptr;
  const char* preparedName = "";
};

}  // namespace trackmerge
