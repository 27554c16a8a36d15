/*
 * Applies each new configuration to a set of per-device scenario engines and passes bus messages
 * on to them, all under one mutex. Fused scenes go to the engine of their own device, while alarm,
 * count, PTZ and reset messages are offered to every engine. A new configuration takes the
 * counting states out of the old scenarios, empties the engines, builds the new scenarios around
 * the states that go on, prunes files, posts ended alarms and drops engines left empty. The names
 * of files to keep gather while building, so each prune has to wait until its set is complete.
 */
#include "scenarios/handler/ScenarioHandler.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/bus/Channel.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/state/CountSaver.h"
#include "counting/state/CrosslineCountingState.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/DirectoryPruning.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "scenarios/handler/CarriedStates.h"
#include "scenarios/handler/ScenarioBuilders.h"

namespace scw {
namespace {

// The message as the class its type string names; a mismatch is a
// programming error the engine cannot go on from.
template <typename T>
std::shared_ptr<T> as(const std::shared_ptr<Message>& message) {
  // The cast shares ownership with the message, so a typed pointer keeps it alive. Some handlers
  // discard the result and call this purely for the check.
  auto typed = std::dynamic_pointer_cast<T>(message);
  if (!typed) {
    ovk::log::write(LOG_ERR, "An unexpected message type was received\n");
    std::terminate();
  }
  return typed;
}

// Scenario id to the device it runs on (the first of its list).
template <typename ConfigScenario>
void addDevicesOf(const std::vector<ConfigScenario>& scenarios, std::map<int, int>& out) {
  // A scenario without devices gets no entry, so no device matches it when states are carried
  // over. If an id occurs twice, the later one wins: {7 on 1} then {7 on 2} leaves 7 -> 2.
  for (const auto& scenario : scenarios)
    if (!scenario.devices.empty()) out[scenario.id] = scenario.devices.front();
}

}  // namespace

ScenarioHandler::ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params)
    : ScenarioHandler(std::move(params), CountingBuilders{}) {}

ScenarioHandler::ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params,
                                 CountingBuilders builders, std::chrono::microseconds trackerAwayHold)
    : MessageReceiver("ScenarioHandler"),
      paramSnapshot_(std::move(params)),
      builders_(std::move(builders)),
      trackerAwayHold_(trackerAwayHold) {
  // The stored configuration comes next, with the setups its files were written under.
  ScenarioSetups::instance().load();
}

// The stop: counts that states which ended could not write get a last try,
// then each running state writes its own as it is destroyed.
ScenarioHandler::~ScenarioHandler() {
  // Runs while devices_ still exists, since members are destroyed after the destructor's body; the
  // running states write after both of these calls.
  ScenarioSetups::instance().saveAtStop();
  CrosslineCounting::saveLeftCountsAtStop();
}

// The lock is held for the whole dispatch, so the handlers take no lock of their own and no scene
// is analysed halfway through a configuration change. A handler must not call back into receive on
// the same thread, as the mutex is not recursive. Types not listed here are ignored.
void ScenarioHandler::receive(std::shared_ptr<Message> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& type = message->getType();
  if (type == FusedSceneMessage::type)
    handleFusedSceneMessage(message);
  else if (type == NewConfigurationMessage::type)
    handleNewConfigMessage(message);
  else if (type == SendAlarmMessage::type)
    handleSendAlarmMessage(message);
  else if (type == SendCountMessage::type)
    handleSendCountMessage(message);
  else if (type == PtzMovementEventMessage::type)
    handlePtzMovementEventMessage(message);
  else if (type == PtzPresetEventMessage::type)
    handlePtzPresetEventMessage(message);
  else if (type == ResetAccumulatedCountsMessage::type)
    handleResetAccumulatedCountsMessage(message);
  else if (type == ResetPassthroughMessage::type)
    handleResetPassthroughMessage(message);
}

void ScenarioHandler::handleFusedSceneMessage(const std::shared_ptr<Message>& message) {
  const auto fused = as<FusedSceneMessage>(message);
  // Holds references into the message's own scenes, which stay valid because the shared pointer
  // above outlives the map. The order within a device is kept: scenes a, b, c of devices 1, 2, 1
  // become 1 -> {a, c} and 2 -> {b}.
  std::map<int, std::vector<std::reference_wrapper<const FusedScene>>> byDevice;
  for (const FusedScene& scene : fused->getScenes()) byDevice[scene.deviceNbr].push_back(std::cref(scene));
  for (const auto& [deviceNbr, scenes] : byDevice) {
    // A device without scenarios has no container and nothing to analyse.
    const auto device = devices_.find(deviceNbr);
    if (device == devices_.end()) continue;
    // Starts at 0 for a device's first scene and never goes back: a batch stamped 500 then 480
    // leaves 500. postAlarmEnds builds its time stamps on this.
    long long& last = lastSceneTimes_[deviceNbr];
    for (const FusedScene& scene : scenes) last = std::max(last, scene.timestamp);
    device->second->handleFusedScenes(scenes, stamps_);
  }
}

// Null means the reason is already logged and the caller just goes on to the next scenario. The
// engine comes from devices_ and may have been made for this very scenario; if the scenario then
// fails to build, the engine can be left empty, and handleNewConfigMessage erases it at the end. A
// scenario listing several devices runs on the first.
ScenarioDevice* ScenarioHandler::deviceFor(const Config::Scenario& scenario) {
  if (scenario.devices.empty()) {
    ovk::log::write(LOG_WARNING, "Scenario %d left out: it has no device\n", scenario.id);
    return nullptr;
  }
  // Caught here because callers ask for the device before they enter building(), whose own catch
  // would not cover it.
  try {
    return &ensureScenarioDevice(scenario.devices.front(), devices_,
                                 paramSnapshot_.get<VideoCapabilities>().sources, trackerAwayHold_);
  } catch (const ScenarioBuildError& error) {
    ovk::log::write(LOG_WARNING, "Scenario %d left out: %s\n", scenario.id, error.what());
    return nullptr;
  }
}

namespace {

// Geometry on a vertex that is not finite or far outside the frame overflows.
void checkVertices(const Config::VertexList& vertices, const char* shape) {
  // Every number of the flat list is tested alike and the first bad one throws: 0.5 passes, while
  // 2000 or NaN rejects the shape. An empty list passes this check.
  for (double value : vertices) {
    if (!ScenarioDevice::isUsableCoordinate(value)) {
      throw ScenarioBuildError(std::string("a vertex of its ") + shape + " is not finite or out of range");
    }
  }
}

// One bad exclude area rejects the whole scenario. Dropping just that area would have the scenario
// analyse a region that was meant to be left out.
template <typename WithAreas>
void checkAreas(const WithAreas& scenario) {
  checkVertices(scenario.includeArea.vertices, "include area");
  for (const Config::ExcludeArea& area : scenario.excludeAreas) checkVertices(area.vertices, "exclude area");
}

// A scenario that cannot be built is logged and left out; the rest run.
template <typename Build>
void building(const Config::Scenario& scenario, Build&& build) {
  // Callers insert the scenario and note it as applied in the last steps of build, so a check or
  // builder that throws leaves the device without it and the final log line does not list it.
  // Exceptions of other types pass through.
  try {
    build();
  } catch (const ScenarioBuildError& error) {
    ovk::log::write(LOG_WARNING, "Scenario %d left out: %s\n", scenario.id, error.what());
  }
}

}  // namespace

void ScenarioHandler::handleNewConfigMessage(const std::shared_ptr<Message>& message) {
  const auto newConfiguration = as<NewConfigurationMessage>(message);
  const Configuration& configuration = newConfiguration->getConfiguration();
  // The stamps change before any new scenario exists, and the lock keeps scenes out until the end,
  // so the first scene the new scenarios see already carries the new stamps.
  stamps_.configure(configuration, newConfiguration->getNumber());
  const Config::Scenarios& scenarios = configuration.getScenarios();
  const BuildContext context{configuration.getPerspectives(),
                             ParamSnapshot<AnalyticsCapabilities>(paramSnapshot_)};

  const bool keepOthers =
      newConfiguration->othersCountingFiles() == NewConfigurationMessage::OthersCountingFiles::Keep;
  // Before anything is built: a scenario added back is a new setup, and
  // reads nothing its earlier one left.
  ScenarioSetups::instance().apply(configuration, keepOthers);
  // From here on the engines are empty and the states that do not go on have written their files,
  // so the listing of files on disk below includes what they wrote.
  CarriedCountingStates carried = takeCountingStates(scenarios);
  KeptFiles kept;
  if (keepOthers) {
    // With every counting file found on disk in the kept sets, the prunes below spare files of
    // scenarios this configuration does not mention. Whatever holds neither counts nor history is
    // filed under interval.
    for (CountingFileOnDisk& file : countingFilesOnDisk()) {
      using Holds = CountingFileOnDisk::Holds;
      (file.holds == Holds::counts    ? kept.accumulated
       : file.holds == Holds::history ? kept.history
                                      : kept.interval)
          .insert(std::move(file.path));
    }
  }
  // A scenario whose camera is inactive is still stored: its counts and
  // histories go on from its files when it runs again.
  const Config::Scenarios& inactive = configuration.getInactiveScenarios();
  for (const auto& crossline : inactive.crosslineCountingScenarios) keepCrosslineFiles(crossline.id, kept);
  for (const auto& occupancy : inactive.occupancyInAreaScenarios) keepOccupancyFiles(occupancy.id, kept);
  applied_.clear();
  buildFenceScenarios(scenarios.fenceScenarios, context);
  buildCrosslineCountingScenarios(scenarios.crosslineCountingScenarios, context, carried.crossline, kept);
  // Accumulated counts belong to crossline scenarios alone, so their set is complete as soon as
  // those are built. The history and interval sets still lack the occupancy names, and pruning
  // them here would delete files of configured occupancy scenarios.
  CrosslineCounting::pruneAccumulationFiles(accumulatedCountsPath, kept.accumulated);
  buildMotionScenarios(scenarios.motionScenarios, context);
  buildOccupancyInAreaScenarios(scenarios.occupancyInAreaScenarios, context, carried.occupancy, kept);
  pruneHistoryFiles(kept.history);
  pruneIntervalFiles(kept.interval);
  // Must follow pruneHistoryFiles, which still reads the previous configuration's names from
  // lastKept_. The move also empties kept, so nothing may use it afterwards.
  lastKept_ = std::move(kept);
  // Comes before the erasing below: a device that has just lost its last scenario must still
  // report the alarms that ended with it.
  postAlarmEnds();

  // Erasing an engine also drops its PTZ state and what its alarm scenarios held; a device that
  // gets scenarios again later starts with a new engine. An engine that keeps at least one
  // scenario keeps both.
  for (auto device = devices_.begin(); device != devices_.end();) {
    if (device->second->hasScenarios())
      ++device;
    else
      device = devices_.erase(device);
  }
  // States may be left unclaimed, for instance when a scenario's vertices were rejected before its
  // claim. They are destroyed here, after pruning, and their files were kept because the names are
  // noted before anything can fail.
  carried.crossline.clear();
  carried.occupancy.clear();
  logApplied(configuration);
}

// Sends one message per engine, even when its list of ended alarms is empty. Must run once the new
// scenarios are inserted, since takeAlarmEnds compares what was held with what is there now.
void ScenarioHandler::postAlarmEnds() {
  // A device without scenes has alarmed nothing: its ends keep to the scenes'
  // clock all the same, and to the steady clock before any scene.
  long long latest = -1;
  // The sentinel -1 tells "no scene yet" from a real time stamp of 0. Times of devices whose
  // engine is gone still count here, as their entries are not removed with the engine.
  for (const auto& [deviceNbr, time] : lastSceneTimes_) latest = std::max(latest, time);
  if (latest < 0) {
    latest = std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
                 .count();
  }
  for (auto& [deviceNbr, device] : devices_) {
    // Scenes carry their capture time, which trails the clock: the ends are
    // stamped just after the device's last scene, so that every state the
    // old scenarios sent is before them and every scene of the new ones
    // after them, on every output.
    const auto last = lastSceneTimes_.find(deviceNbr);
    // In microseconds. If device 1 had its last scene at 700 and device 2 has had none, both ends
    // are stamped 701; a device whose own last scene was at 650 gets 651.
    const long long at = (last != lastSceneTimes_.end() ? last->second : latest) + 1;
    Channel::sendMessage(std::make_shared<AlarmsEndedMessage>(deviceNbr, at, device->takeAlarmEnds()));
  }
}

// Lists the device the scenario runs on first, then its other devices once each in configured
// order: {1, 2, 1} on device 1 becomes {1, 2}. devicesText relies on the running device being
// first.
void ScenarioHandler::noteApplied(const Config::Scenario& scenario, const ScenarioDevice& device) {
  std::vector<int> devices{device.getDeviceNbr()};
  for (int id : scenario.devices) {
    if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
  }
  applied_.push_back({scenario.id, scenario.type, std::move(devices)});
}

namespace {

// "camera 1", "camera 1 and radar 2", "camera 1, camera 2 and radar 3":
// each device by the kind the configuration gives it; the first one, whose
// video the scenario runs on, is a camera when it gives none.
std::string devicesText(const std::vector<int>& ids, const Configuration& configuration) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<Config::Device> known = configuration.getDevice(ids[i]);
    const std::string kind = known ? known->getType() : i == 0 ? "camera" : "device";
    // The first test wins, so a single device gets no separator even though it is also the last.
    text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + kind + " " + std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

void ScenarioHandler::logApplied(const Configuration& configuration) {
  // Scenarios were noted kind by kind (fence, crossline, motion, occupancy), so sorting puts the
  // log line in id order; entries with equal ids stay in the order they were built.
  std::stable_sort(applied_.begin(), applied_.end(),
                   [](const Applied& a, const Applied& b) { return a.id < b.id; });
  std::string text;
  for (const Applied& scenario : applied_) {
    text += (text.empty() ? "" : ", ") + std::string("scenario ") + std::to_string(scenario.id) + " " +
            scenario.type + " on " + devicesText(scenario.devices, configuration);
  }
  ovk::log::write(LOG_INFO, "Configuration applied: %s\n", text.empty() ? "no scenarios" : text.c_str());
  applied_.clear();
}

// The maps say where each counting scenario runs next, and a state is matched on both id and
// device. If scenario 7 ran on device 1 and is now configured on device 2, its old state is not
// carried over.
ScenarioHandler::CarriedCountingStates ScenarioHandler::takeCountingStates(const Config::Scenarios& scenarios) {
  // States go on only to the same id on the same device; the others are
  // destroyed (and persist) while they are taken, before anything is built.
  std::map<int, int> crosslineDevices;
  std::map<int, int> occupancyDevices;
  addDevicesOf(scenarios.crosslineCountingScenarios, crosslineDevices);
  addDevicesOf(scenarios.occupancyInAreaScenarios, occupancyDevices);
  CarriedCountingStates carried{CarriedStates<CrosslineCountingScenarioStateObject>(crosslineDevices),
                                CarriedStates<OccupancyInAreaScenarioStateObject>(occupancyDevices)};
  for (auto& [deviceNbr, device] : devices_) {
    carried.crossline.take(deviceNbr, device->takeCrosslineCountingStates());
    carried.occupancy.take(deviceNbr, device->takeOccupancyInAreaStates());
    // Has to come after both takes: clearing first would destroy the scenarios together with the
    // states that should go on.
    device->clear();
  }
  return carried;
}

void ScenarioHandler::buildFenceScenarios(const std::vector<Config::FenceScenario>& fences,
                                          const BuildContext& context) {
  for (const auto& fence : fences) {
    ScenarioDevice* device = deviceFor(fence);
    if (!device) continue;
    building(fence, [&] {
      // Checked before the builder does any geometry on the vertices; a throw here ends just this
      // fence.
      checkVertices(fence.fence.vertices, "fence");
      device->insertScenario(buildFenceScenario(fence, context.perspectives, *device, context.analytics),
                             alarmDecisionTermsOf(fence, context.perspectives));
      noteApplied(fence, *device);
    });
  }
}

void ScenarioHandler::buildCrosslineCountingScenarios(
    const std::vector<Config::CrosslineCountingScenario>& crosslines, const BuildContext& context,
    CarriedStates<CrosslineCountingScenarioStateObject>& carried, KeptFiles& kept) {
  for (const auto& crossline : crosslines) {
    // The files of a configured scenario stay even when it cannot be built
    // now: its counts are still wanted.
    keepCrosslineFiles(crossline.id, kept);
    // Tested for each scenario rather than once, so that every one left out is named in the log.
    // It comes after the files are noted, so a handler without counting builders does not prune
    // stored counts.
    if (!builders_.crossline) {
      ovk::log::write(LOG_WARNING, "Scenario %d left out: counting is not available\n", crossline.id);
      continue;
    }
    ScenarioDevice* device = deviceFor(crossline);
    if (!device) continue;
    building(crossline, [&] {
      // Precedes the claim, so a rejected line leaves the carried state where it is instead of
      // handing it to a builder that will not finish.
      checkVertices(crossline.countingLine.vertices, "counting line");
      std::unique_ptr<CrosslineCountingScenario> built;
      builders_.crossline(built, crossline, context.perspectives, *device,
                          carried.claim(device->getDeviceNbr(), crossline.id), context.analytics);
      // A builder may report failure by leaving the pointer null; throwing sends that case through
      // the same log line as its exceptions and keeps a null scenario out of the device.
      if (!built) throw ScenarioBuildError("it could not be built");
      device->insertCountingScenario(std::move(built));
      noteApplied(crossline, *device);
    });
  }
}

// Missing-hard-hat scenarios arrive in the motion list and are told apart by isMissingHardHat.
// Both kinds pass the same area checks and get their alarm terms from the same function; they
// differ in the builder, and only plain motion is given the analytics capabilities.
void ScenarioHandler::buildMotionScenarios(const std::vector<Config::MotionScenario>& motions,
                                           const BuildContext& context) {
  for (const auto& motion : motions) {
    ScenarioDevice* device = deviceFor(motion);
    if (!device) continue;
    building(motion, [&] {
      checkAreas(motion);
      if (Config::isMissingHardHat(motion)) {
        std::unique_ptr<MissingHardHatScenario> built;
        buildMissingHardHatScenario(built, motion, context.perspectives, *device);
        device->insertScenario(std::move(built), alarmDecisionTermsOf(motion, context.perspectives));
        noteApplied(motion, *device);
      } else {
        std::unique_ptr<MotionScenario> built;
        buildMotionScenario(built, motion, context.perspectives, *device, context.analytics);
        device->insertScenario(std::move(built), alarmDecisionTermsOf(motion, context.perspectives));
        noteApplied(motion, *device);
      }
    });
  }
}

// Follows the same steps as the crossline builder, with areas in place of a line and no
// accumulated-counts file to keep.
void ScenarioHandler::buildOccupancyInAreaScenarios(
    const std::vector<Config::OccupancyInAreaScenario>& occupancies, const BuildContext& context,
    CarriedStates<OccupancyInAreaScenarioStateObject>& carried, KeptFiles& kept) {
  for (const auto& occupancy : occupancies) {
    keepOccupancyFiles(occupancy.id, kept);
    if (!builders_.occupancy) {
      ovk::log::write(LOG_WARNING, "Scenario %d left out: counting is not available\n", occupancy.id);
      continue;
    }
    ScenarioDevice* device = deviceFor(occupancy);
    if (!device) continue;
    building(occupancy, [&] {
      checkAreas(occupancy);
      std::unique_ptr<OccupancyInAreaScenario> built;
      builders_.occupancy(built, occupancy, context.perspectives, *device,
                          carried.claim(device->getDeviceNbr(), occupancy.id), context.analytics);
      // As with crosslines, a null result becomes a logged omission.
      if (!built) throw ScenarioBuildError("it could not be built");
      device->insertOccupancyInAreaScenario(std::move(built));
      noteApplied(occupancy, *device);
    });
  }
}

// Names are whole entries, not prefixes to match, so keeping scenario 1 does not keep scenario 12.
// Accumulated counts end in ".json"; history and interval names stop at the id. A name that
// differs from what the writer of the file uses would let the prune delete live data.
void ScenarioHandler::keepCrosslineFiles(int scenarioId, KeptFiles& kept) {
  const std::string id = std::to_string(scenarioId);
  kept.accumulated.insert(crosslineCountingAccumulationPrefix + id + ".json");
  kept.history.insert(crosslineCountingHistoryPrefix + id);
  kept.interval.insert(crosslineCountingIntervalPrefix + id);
}

void ScenarioHandler::keepOccupancyFiles(int scenarioId, KeptFiles& kept) {
  const std::string id = std::to_string(scenarioId);
  kept.history.insert(occupancyInAreaHistoryPrefix + id);
  kept.interval.insert(occupancyInAreaIntervalPrefix + id);
}

void ScenarioHandler::handleSendAlarmMessage(const std::shared_ptr<Message>& message) {
  const int id = as<SendAlarmMessage>(message)->getScenarioId();
  // The message names a scenario but no device, so it is offered to each engine.
  for (auto& [deviceNbr, device] : devices_) device->handleSendAlarm(id);
}

void ScenarioHandler::handleSendCountMessage(const std::shared_ptr<Message>& message) {
  const int id = as<SendCountMessage>(message)->getScenarioId();
  for (auto& [deviceNbr, device] : devices_) device->handleSendCount(id);
}

void ScenarioHandler::handlePtzMovementEventMessage(const std::shared_ptr<Message>& message) {
  // Called for its check alone: a wrong class stops the program here, before any engine sees the
  // message.
  as<PtzMovementEventMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handlePtzMovementEventMessage(message);
}

void ScenarioHandler::handlePtzPresetEventMessage(const std::shared_ptr<Message>& message) {
  as<PtzPresetEventMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handlePtzPresetEventMessage(message);
}

void ScenarioHandler::handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message) {
  const auto reset = as<ResetAccumulatedCountsMessage>(message);
  // The stamp is renewed even if no device runs the scenario. Both steps happen under one lock, so
  // no scene is counted between the new stamp and the reset of the counts.
  stamps_.reset(reset->getScenarioId(), reset->getNumber());
  for (auto& [deviceNbr, device] : devices_) device->handleResetAccumulatedCountsMessage(message);
}

void ScenarioHandler::handleResetPassthroughMessage(const std::shared_ptr<Message>& message) {
  as<ResetPassthroughMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handleResetPassthroughMessage(message);
}

// Files that could not be removed are not forgotten but handed to deleteLater, whichever way they
// were tried.
void ScenarioHandler::pruneHistoryFiles(const std::set<std::string>& keep) {
  std::vector<std::string> notRemoved;
  if (ovk::pruneDirectory(objectCountingHistoryPath, keep, ovk::PruneCheck::None, &notRemoved).outcome ==
      ovk::PruneResult::NotADirectory) {
    // A folder that cannot be opened hides what it holds: the files of the
    // scenarios gone since the last configuration are tried one by one.
    for (const std::string& path : lastKept_.history)
      if (keep.count(path) == 0 && !ovk::removePrunedFile(path)) notRemoved.push_back(path);
  }
  CrosslineCounting::deleteLater(notRemoved);
}

// Prunes only a real directory owned by this user and otherwise leaves the contents alone. Unlike
// the history prune, it does not fall back to trying files one by one.
void ScenarioHandler::pruneIntervalFiles(const std::set<std::string>& keep) {
  const ovk::PruneResult result =
      ovk::pruneDirectory(objectCountingIntervalPath, keep, ovk::PruneCheck::OwnedRealDirectory);
  if (result.outcome != ovk::PruneResult::NotADirectory && result.outcome != ovk::PruneResult::NotOwned) return;
  // The refusal is logged once per handler: the flag is set below and not cleared here, so later
  // configurations do not repeat the warning.
  if (!intervalDirectoryRefused_) {
    if (result.outcome == ovk::PruneResult::NotADirectory)
      ovk::log::write(LOG_WARNING, "Not pruning %s: %s (%s)\n", objectCountingIntervalPath.c_str(),
                      result.error == ENOTDIR || result.error == ELOOP ? "it is not a directory" : "it cannot be opened",
                      std::strerror(result.error));
    else
      ovk::log::write(LOG_WARNING, "Not pruning %s: it is not owned by this user\n",
                      objectCountingIntervalPath.c_str());
  }
  intervalDirectoryRefused_ = true;
}

}  // namespace scw
