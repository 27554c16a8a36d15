// The bus receiver that streams one scenario's view as SVG frames. A start
// message picks the scenario and the frame transform; every analysed,
// crossline-counting and occupancy scene of a configured camera then becomes
// frames, each sent as the "svgframe" value of one "xinternal_data" event,
// for 900 s after the start. A watchdog thread sends one empty frame when no
// frame went out for more than watchDogTimeMs, so that a viewer clears its
// picture once the scenes stop. A stop message ends it all.
//
//   auto handler = std::make_shared<VisualConfirmationHandler>(params, 3000, std::move(serializer));
//   handler->receive(std::make_shared<StartVisualConfirmationMessage>(1, transform));
//
// receive runs on the bus dispatcher thread; the watchdog is the only other
// thread. Both send under dataMutex_; the dispatcher never holds it while it
// joins the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "overlay/svg/VisualConfirmationSvgSerializer.h"
#include "ovk/sys/Clock.h"

namespace scw {

class VisualConfirmationHandler : public MessageReceiver {
 public:
  struct DeviceConfiguration {
    int deviceNbr;
    int rotation;  // degrees
    float sensorAspectRatio;
  };

  VisualConfirmationHandler(ParamSnapshot<VideoCapabilities, ApplicationCapabilities> params, int watchDogTimeMs,
                            std::unique_ptr<VisualConfirmationSvgSerializer> serializer);
  ~VisualConfirmationHandler() override;

  // Never throws: a failure is logged and the message dropped.
  void receive(std::shared_ptr<Message> message) override;

  bool isWatchDogRunning() const { return watchDog_.joinable(); }
  int activeScenarioId() const { return activeScenarioId_; }
  VisualConfirmationState visualConfirmationState() const { return visualConfirmationState_; }
  std::optional<DeviceConfiguration> lookupDevice(int deviceNbr) const;

  // Wakes the watchdog for one pass over its check and waits until it is
  // done; returns at once when no watchdog runs.
  void runWatchDogPassForTest();

 private:
  void startVisualConfirmation(const std::shared_ptr<Message>& message);
  void stopVisualConfirmation();
  void handleNewConfigurationMessage(const std::shared_ptr<Message>& message);
  void handleAnalyzedScene(const std::shared_ptr<Message>& message);
  void handleCountScene(const std::shared_ptr<Message>& message);
  void handleOccupancyInAreaScene(const std::shared_ptr<Message>& message);

  // The device of the scene while a start is less than 900 s old, else none.
  std::optional<DeviceConfiguration> frameDevice(int deviceNbr) const;
  const std::set<std::string>& requestedClasses() const;
  void sendChunks(const std::vector<std::string>& chunks, long long timestamp);
  void updateVisualConfirmationState();
  bool trailsSupported();

  void declareEvent();
  void sendDataEvent(const std::string& svg, const std::int64_t& timestamp);
  void sendEmptyEvent();                                     // takes dataMutex_
  void sendEmptyEventLocked();                               // dataMutex_ held
  void sendFrame(const std::string& text, long long timestamp);  // dataMutex_ held
  void startWatchDog();
  void stopWatchDog();
  void watchDogRun();

  const VideoCapabilities video_;
  const ApplicationCapabilities application_;
  const int watchDogTimeMs_;
  const std::unique_ptr<VisualConfirmationSvgSerializer> serializer_;
  int activeScenarioId_ = -1;
  int eventDeclarationId_ = -1;
  std::string svgTransform_;
  std::thread watchDog_;
  std::atomic<bool> watchDogKeepRunning_{false};
  std::atomic<std::int64_t> lastFrameSentTime_{0};  // steady clock, nanoseconds since its epoch
  ovk::clock::SteadyTime startTime_{};
  std::atomic<bool> emptyFrameSent_{true};
  std::condition_variable_any watchDogWakeUp_;
  std::mutex dataMutex_;
  std::uint64_t wakeUpsForTest_ = 0;    // guarded by dataMutex_
  std::uint64_t passesForTest_ = 0;     // guarded by dataMutex_
  std::condition_variable passDoneForTest_;
  VisualConfirmationState visualConfirmationState_ = VisualConfirmationState::classes;
  std::vector<DeviceConfiguration> devices_;
  std::map<int, std::set<std::string>> requestedScenarioClasses_;
  bool trailsUnsetLogged_ = false;
};

}  // namespace scw
