/*
 * Sends SVG pictures of one chosen scenario as events, and an empty picture once they stop coming.
 * Messages arrive in receive(): a start picks the scenario and opens a time window, a
 * configuration supplies classes and camera data, and scene messages pass frameDevice() before
 * being serialised and sent. A watchdog thread runs between start and stop and clears a picture
 * that has gone stale. It shares the event and the record of the last frame with the message
 * handling, so sending is done under dataMutex_.
 */
#include "overlay/vconf/VisualConfirmationHandler.h"

#include <exception>
#include <utility>

#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

using namespace std::chrono_literals;

// Frames go out only this long after a start.
constexpr auto kFrameWindow = 900s;
// The watchdog checks at least this often.
constexpr auto kWatchDogPeriod = 1s;

// The watchdog measures silence in this unit; empty frames are stamped from the same clock in
// microseconds.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

long long monotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

// Lives as long as the program, so requestedClasses() can return a reference to it.
const std::set<std::string> kNoClasses;

}  // namespace

// The event is declared here and kept until destruction, so its id is ready before the first
// frame, whether or not a confirmation is running.
VisualConfirmationHandler::VisualConfirmationHandler(ParamSnapshot<VideoCapabilities, ApplicationCapabilities> params,
                                                     int watchDogTimeMs,
                                                     std::unique_ptr<VisualConfirmationSvgSerializer> serializer)
    : MessageReceiver("VisualConfirmationHandler"),
      video_(params.get<VideoCapabilities>()),
      application_(params.get<ApplicationCapabilities>()),
      watchDogTimeMs_(watchDogTimeMs),
      serializer_(std::move(serializer)) {
  declareEvent();
}

// Stopping comes first: it may still send an empty frame, and it joins the thread that sends
// through the same event. Only then can the event be unregistered.
VisualConfirmationHandler::~VisualConfirmationHandler() {
  stopVisualConfirmation();
  ovk::Event::Handler::unregisterEvent(eventDeclarationId_);
}

// The type string decides the handler, and each handler casts the message statically on the
// strength of it, so a branch must match its handler's cast. Other types are ignored. An exception
// costs the one message, not the receiver.
void VisualConfirmationHandler::receive(std::shared_ptr<Message> message) {
  try {
    const std::string type = message->getType();
    if (type == StartVisualConfirmationMessage::type) {
      startVisualConfirmation(message);
    } else if (type == StopVisualConfirmationMessage::type) {
      stopVisualConfirmation();
    } else if (type == AnalyzedSceneMessage::type) {
      handleAnalyzedScene(message);
    } else if (type == CrosslineCountingSceneMessage::type) {
      handleCountScene(message);
    } else if (type == OccupancyInAreaSceneMessage::type) {
      handleOccupancyInAreaScene(message);
    } else if (type == NewConfigurationMessage::type) {
      handleNewConfigurationMessage(message);
    }
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Visual confirmation dropped a %s message: %s\n", message->getType().c_str(),
                    error.what());
  }
}

// An unset capability counts as no. The flag limits the warning to once per handler, although each
// start asks again.
bool VisualConfirmationHandler::trailsSupported() {
  const auto& trails = application_.supportVisualConfirmationTrails;
  if (trails.isSet()) return trails.get();
  if (!trailsUnsetLogged_) {
    ovk::log::write(LOG_WARNING, "Visual confirmation draws no trails: supportVisualConfirmationTrails is unset\n");
    trailsUnsetLogged_ = true;
  }
  return false;
}

void VisualConfirmationHandler::startVisualConfirmation(const std::shared_ptr<Message>& message) {
  const auto& start = static_cast<const StartVisualConfirmationMessage&>(*message);
  serializer_->trailsEnabled = trailsSupported();
  serializer_->trailDuration = std::chrono::seconds(10);
  // A start during a running confirmation keeps the thread and just switches the scenario and
  // renews the window. The joinable() check also covers a start with id -1, which leaves the id
  // looking idle: assigning over a running thread would end the program.
  if (activeScenarioId_ == -1 && !watchDog_.joinable()) startWatchDog();
  activeScenarioId_ = start.getScenarioId();
  svgTransform_ = start.getTransformationMatrix();
  startTime_ = ovk::clock::steadyNow();
  updateVisualConfirmationState();
}

void VisualConfirmationHandler::stopVisualConfirmation() {
  // Clears the receiver's picture, unless the last frame sent was already empty.
  if (activeScenarioId_ != -1 && !emptyFrameSent_) sendEmptyEvent();
  // Whatever the id it was started for (-1 looks like none): a thread left
  // joinable ends the program when the handler goes.
  if (watchDog_.joinable()) stopWatchDog();
  serializer_->clearTrail();
  activeScenarioId_ = -1;
  startTime_ = ovk::clock::SteadyTime{};
}

// Depends on both the active scenario and the requested classes, so it is called after either
// changes. A scenario with an empty class set counts the same as one not listed.
void VisualConfirmationHandler::updateVisualConfirmationState() {
  const auto found = requestedScenarioClasses_.find(activeScenarioId_);
  const bool classes = found != requestedScenarioClasses_.end() && !found->second.empty();
  visualConfirmationState_ = classes ? VisualConfirmationState::classes : VisualConfirmationState::noClasses;
}

void VisualConfirmationHandler::handleNewConfigurationMessage(const std::shared_ptr<Message>& message) {
  const Configuration& configuration = static_cast<const NewConfigurationMessage&>(*message).getConfiguration();
  // The classes are replaced as a whole, while the devices below are merged by number: a camera
  // absent from the new configuration keeps its entry.
  requestedScenarioClasses_ = configuration.getRequestedScenarioClasses();
  updateVisualConfirmationState();
  for (const Config::Device& device : configuration.getDevices()) {
    if (device.getType() != "camera") continue;
    const auto source = video_.sources.find(device.getId());
    if (source == video_.sources.end()) {
      ovk::log::write(LOG_WARNING, "Visual confirmation skips device %d: it has no video source\n", device.getId());
      continue;
    }
    DeviceConfiguration entry{device.getId(), 0, 0.0f};
    // Both values go into a local entry first. If a get() throws, the camera is skipped and an
    // entry known from before stays unchanged.
    try {
      entry.rotation = source->second.rotation.get();
      entry.sensorAspectRatio = source->second.sensorAspectRatio.get();
    } catch (const std::exception& error) {
      ovk::log::write(LOG_WARNING, "Visual confirmation skips device %d: %s\n", device.getId(), error.what());
      continue;
    }
    bool updated = false;
    for (DeviceConfiguration& known : devices_) {
      if (known.deviceNbr != entry.deviceNbr) continue;
      known = entry;
      updated = true;
      break;
    }
    if (!updated) devices_.push_back(entry);
  }
}

std::optional<VisualConfirmationHandler::DeviceConfiguration> VisualConfirmationHandler::lookupDevice(
    int deviceNbr) const {
  for (const DeviceConfiguration& device : devices_)
    if (device.deviceNbr == deviceNbr) return device;
  return std::nullopt;
}

// The common gate for the scene handlers: it gives the device only while a scenario is active and
// its window is open. 899 seconds after the start a frame passes, at 900 it does not; another
// start opens the window again.
std::optional<VisualConfirmationHandler::DeviceConfiguration> VisualConfirmationHandler::frameDevice(
    int deviceNbr) const {
  const auto device = lookupDevice(deviceNbr);
  if (!device) {
    ovk::log::write(LOG_WARNING, "Unable to lookup device configuration for scene\n");
    return std::nullopt;
  }
  if (activeScenarioId_ == -1 || ovk::clock::steadyNow() - startTime_ >= kFrameWindow) return std::nullopt;
  return device;
}

// The reference points into the configuration's map or to kNoClasses, so it must not be kept past
// the next configuration message.
const std::set<std::string>& VisualConfirmationHandler::requestedClasses() const {
  const auto found = requestedScenarioClasses_.find(activeScenarioId_);
  return found == requestedScenarioClasses_.end() ? kNoClasses : found->second;
}

void VisualConfirmationHandler::handleAnalyzedScene(const std::shared_ptr<Message>& message) {
  const auto& scene = static_cast<const AnalyzedSceneMessage&>(*message);
  const auto device = frameDevice(scene.getDeviceNbr());
  // The containment check comes before the getters below, which are asked for this scenario's
  // data.
  if (!device || !scene.containsAnalyzerId(activeScenarioId_)) return;
  // The scenario's alarm as its verdict decides it, as on the overlay.
  std::vector<AnalyzedSceneObject> drawn;
  // Each object handed to the callback is copied and the copy given the decided state, because the
  // scene is const here and must keep its own.
  drawAsDecided(scene.getAnalysis(activeScenarioId_), scene.getVerdict(activeScenarioId_),
                scene.getHeldArea(activeScenarioId_),
                [&drawn](const AnalyzedSceneObject& object, const AlarmDetectionState& state, bool) {
                  drawn.push_back(object);
                  drawn.back().alarmDetectionState = state;
                });
  sendChunks(serializer_->serialize(drawn, scene.getTimestamp(), visualConfirmationState_, device->rotation,
                                    device->sensorAspectRatio, requestedClasses()),
             scene.getTimestamp());
}

void VisualConfirmationHandler::handleCountScene(const std::shared_ptr<Message>& message) {
  const auto& scene = static_cast<const CrosslineCountingSceneMessage&>(*message);
  const auto device = frameDevice(scene.getDeviceNbr());
  if (!device || !scene.containsScenarioId(activeScenarioId_)) return;
  const int id = activeScenarioId_;
  const auto& allCounts = scene.getAccumulatedCounts();
  const auto counts = allCounts.find(id);
  // Stands in when the scene has no counts for this scenario, so the picture is still sent, with
  // an empty count map.
  const std::map<std::string, int> none;
  sendChunks(serializer_->serializeCountScene(scene.getAnalysis(id), scene.getTimestamp(), visualConfirmationState_,
                                              device->rotation, device->sensorAspectRatio, requestedClasses(),
                                              counts == allCounts.end() ? none : counts->second,
                                              scene.getSegments(id), scene.getAlarmDirection(id)),
             scene.getTimestamp());
}

void VisualConfirmationHandler::handleOccupancyInAreaScene(const std::shared_ptr<Message>& message) {
  const auto& scene = static_cast<const OccupancyInAreaSceneMessage&>(*message);
  const auto device = frameDevice(scene.getDeviceNbr());
  if (!device || !scene.containsScenarioId(activeScenarioId_)) return;
  const int id = activeScenarioId_;
  sendChunks(serializer_->serializeOccupancyInAreaScene(
                 scene.getAnalysis(id), scene.getTimestamp(), visualConfirmationState_, device->rotation,
                 device->sensorAspectRatio, requestedClasses(), scene.getOccupancies(id), scene.getIncludeArea(id),
                 scene.getAlarmStatus(id), scene.getAlarmProgress(id), scene.getThresholdTypeAndLevel(id)),
             scene.getTimestamp());
}

// Each chunk becomes an event of its own, all with the scene's timestamp. An empty list sends
// nothing and does not count as a frame, so the watchdog's silence goes on growing.
void VisualConfirmationHandler::sendChunks(const std::vector<std::string>& chunks, long long timestamp) {
  const std::int64_t at = timestamp;
  for (const std::string& chunk : chunks) sendDataEvent(chunk, at);
}

void VisualConfirmationHandler::declareEvent() {
  eventDeclarationId_ = ovk::Event::Handler::registerEvent(
      "xinternal_data", "xinternal_data", false, false,
      {ovk::Event::Property("svgframe", std::string(), ovk::Event::Property::Data)}, std::nullopt);
}

// Call with dataMutex_ held. The text is stored in the event first and sent second; another thread
// stepping in between could replace it before it goes out.
void VisualConfirmationHandler::sendFrame(const std::string& text, long long timestamp) {
  ovk::Event::Handler::updateEventPropertyValue(eventDeclarationId_,
                                                ovk::Event::Property("svgframe", text, ovk::Event::Property::Data));
  ovk::Event::Handler::send(eventDeclarationId_, timestamp);
}

void VisualConfirmationHandler::sendDataEvent(const std::string& svg, const std::int64_t& timestamp) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  sendFrame(SvgDoc(svgTransform_, svg).toString(), timestamp);
  // Restarts the silence the watchdog measures, and clearing the flag below lets it send one empty
  // frame again.
  lastFrameSentTime_ = steadyNanoseconds();
  emptyFrameSent_ = false;
}

void VisualConfirmationHandler::sendEmptyEvent() {
  std::lock_guard<std::mutex> lock(dataMutex_);
  sendEmptyEventLocked();
}

// For callers that already hold dataMutex_, such as the watchdog: std::mutex is not recursive, so
// locking again through sendEmptyEvent() would hang. The time of the last frame is left alone, and
// the flag prevents repeats.
void VisualConfirmationHandler::sendEmptyEventLocked() {
  sendFrame(SvgDoc().toString(), monotonicMicroseconds());
  emptyFrameSent_ = true;
}

void VisualConfirmationHandler::startWatchDog() {
  // Set before the thread exists, or its loop could find the flag false and end at once.
  watchDogKeepRunning_ = true;
  watchDog_ = std::thread(&VisualConfirmationHandler::watchDogRun, this);
}

// The caller must not hold dataMutex_: it is taken here, and the thread needs it to leave its wait
// before join() can return. The second notification frees a test waiting for a pass that will not
// come.
void VisualConfirmationHandler::stopWatchDog() {
  watchDogKeepRunning_ = false;
  // Taking the mutex once orders the flag before a wait that is about to
  // start, so the notification cannot fall between its check and its wait.
  { std::lock_guard<std::mutex> lock(dataMutex_); }
  watchDogWakeUp_.notify_all();
  passDoneForTest_.notify_all();
  watchDog_.join();
}

// Holds the mutex except while waiting, so a check and the empty frame it sends are one step to
// other threads.
void VisualConfirmationHandler::watchDogRun() {
  std::unique_lock<std::mutex> lock(dataMutex_);
  while (watchDogKeepRunning_) {
    const auto silentMs = (steadyNanoseconds() - lastFrameSentTime_.load()) / 1'000'000;
    // The limit itself is not enough: with 2000 ms, a silence of 2000 sends nothing and 2001 does.
    // As checks may lie a second apart, the picture can stay about that much longer.
    if (!emptyFrameSent_ && silentMs > watchDogTimeMs_) sendEmptyEventLocked();
    ++passesForTest_;
    passDoneForTest_.notify_all();
    // Remembered under the lock, so a request made during the wait shows as a changed number, and
    // a spurious wake-up does not start a pass.
    const std::uint64_t wakeUps = wakeUpsForTest_;
    watchDogWakeUp_.wait_for(lock, kWatchDogPeriod,
                             [&] { return !watchDogKeepRunning_ || wakeUpsForTest_ != wakeUps; });
  }
}

void VisualConfirmationHandler::runWatchDogPassForTest() {
  std::unique_lock<std::mutex> lock(dataMutex_);
  if (!watchDogKeepRunning_) return;
  // If 4 passes are done, this waits for the fifth. The thread gives up the mutex only in its
  // wait, so that pass begins after this call took the lock. Without a running watchdog the call
  // returns at once, and a stop ends the wait too.
  const std::uint64_t target = passesForTest_ + 1;
  ++wakeUpsForTest_;
  watchDogWakeUp_.notify_all();
  passDoneForTest_.wait(lock, [&] { return passesForTest_ >= target || !watchDogKeepRunning_; });
}

}  // namespace scw
