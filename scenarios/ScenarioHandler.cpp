/*
 * Takes in the engine's messages one at a time and passes them to the scenario devices, which are
 * kept by device number. A new configuration takes the counting states out of the devices, clears
 * them, builds the scenarios anew with the states that still fit, deletes stored count files that
 * belong to no configured scenario, and drops devices left empty. Fused scenes go to the device
 * they came from; alarms, counts, PTZ events and resets go to all devices. The handlers share the
 * device map and rely on the lock that receive holds.
 */
#include "scenarios/ScenarioHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "ovk/FileSys.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "scenarios/CarriedStates.h"
#include "scenarios/CountingScenarioBuilders.h"
#include "scenarios/ScenarioBuilders.h"

namespace scw {
namespace {

// The message as the class its type string names; a mismatch is a
// programming error the engine cannot go on from.
template <typename T>
std::shared_ptr<T> as(const std::shared_ptr<Message>& message) {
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
  // A scenario without a device gets no entry. Should an id come twice, the later scenario's
  // device replaces the earlier one.
  for (const auto& scenario : scenarios)
    if (!scenario.devices.empty()) out[scenario.id] = scenario.devices.front();
}

void removeFilesIn(int directoryFd, const std::string& directory, const std::set<std::string>& keep) {
  // On success the directory stream takes over the descriptor and closedir closes it; on failure
  // it is still ours and must be closed here. Either way the caller must not use it again.
  DIR* dir = fdopendir(directoryFd);
  if (!dir) {
    close(directoryFd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    // The names to keep are full paths, so they must begin with exactly the directory text passed
    // in. That text serves for comparing and logging; the file calls go through the open
    // directory.
    if (keep.count(path)) continue;
    struct stat status;
    // Subdirectories stay. A symbolic link is judged as itself, so a link to a directory is
    // removed and its target left alone. If the status cannot be read, the removal is still tried
    // and logs its own failure.
    if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
      continue;
    ovk::log::write(LOG_INFO, "Remove file %s\n", path.c_str());
    if (unlinkat(dirfd(dir), name.c_str(), 0) != 0)
      ovk::log::write(LOG_WARNING, "Could not remove file %s: %s\n", path.c_str(), std::strerror(errno));
  }
  closedir(dir);
}

}  // namespace

ScenarioHandler::ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params)
    : ScenarioHandler(std::move(params),
                      CountingBuilders{buildCrosslineCountingScenario, buildOccupancyInAreaScenario}) {}

ScenarioHandler::ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params,
                                 CountingBuilders builders)
    : MessageReceiver("ScenarioHandler"), paramSnapshot_(std::move(params)), builders_(std::move(builders)) {}

ScenarioHandler::~ScenarioHandler() = default;

void ScenarioHandler::receive(std::shared_ptr<Message> message) {
  // Held until the handler returns, so the handlers need no lock of their own. They must not lead
  // back into receive on the same thread, as this mutex cannot be locked twice.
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
  // Scenes are grouped by reference, not copied, and the message is held until the devices are
  // done. Scenes of devices 1, 2, 1 give two calls: device 1 with its two scenes in message order,
  // then device 2.
  std::map<int, std::vector<std::reference_wrapper<const FusedScene>>> byDevice;
  for (const FusedScene& scene : fused->getScenes()) byDevice[scene.deviceNbr].push_back(std::cref(scene));
  for (const auto& [deviceNbr, scenes] : byDevice) {
    // A device without scenarios has no container and nothing to analyse.
    const auto device = devices_.find(deviceNbr);
    if (device != devices_.end()) device->second->handleFusedScenes(scenes);
  }
}

// Gives null, after a warning, when the scenario has no device or its device cannot be set up;
// callers then skip the scenario. The pointer does not own the device, which stays in devices_ at
// least until the sweep that ends handleNewConfigMessage.
ScenarioDevice* ScenarioHandler::deviceFor(const Config::Scenario& scenario) {
  if (scenario.devices.empty()) {
    ovk::log::write(LOG_WARNING, "Scenario %d left out: it has no device\n", scenario.id);
    return nullptr;
  }
  try {
    return &ensureScenarioDevice(scenario.devices.front(), devices_,
                                 paramSnapshot_.get<VideoCapabilities>().sources);
  } catch (const ScenarioBuildError& error) {
    ovk::log::write(LOG_WARNING, "Scenario %d left out: %s\n", scenario.id, error.what());
    return nullptr;
  }
}

void ScenarioHandler::handleNewConfigMessage(const std::shared_ptr<Message>& message) {
  // The reference outlives the temporary pointer from the cast because message keeps the same
  // object alive for the whole call.
  const Configuration& configuration = as<NewConfigurationMessage>(message)->getConfiguration();
  const Config::Scenarios& scenarios = configuration.getScenarios();
  const auto& perspectives = configuration.getPerspectives();
  const ParamSnapshot<AnalyticsCapabilities> analytics(paramSnapshot_);

  // States go on only to the same id on the same device; the others are
  // destroyed (and persist) while they are taken, before anything is built.
  std::map<int, int> crosslineDevices;
  std::map<int, int> occupancyDevices;
  addDevicesOf(scenarios.crosslineCountingScenarios, crosslineDevices);
  addDevicesOf(scenarios.occupancyInAreaScenarios, occupancyDevices);
  CarriedStates<CrosslineCountingScenarioStateObject> carriedCrossline(crosslineDevices);
  CarriedStates<OccupancyInAreaScenarioStateObject> carriedOccupancy(occupancyDevices);
  for (auto& [deviceNbr, device] : devices_) {
    carriedCrossline.take(deviceNbr, device->takeCrosslineCountingStates());
    carriedOccupancy.take(deviceNbr, device->takeOccupancyInAreaStates());
    // Clearing has to follow both takes, which get the counting states out of the device. Fence
    // and motion scenarios hand nothing over and are built without earlier state.
    device->clear();
  }

  // A scenario that cannot be built is logged and left out; the rest run.
  auto building = [](const Config::Scenario& scenario, auto&& build) {
    try {
      build();
    } catch (const ScenarioBuildError& error) {
      ovk::log::write(LOG_WARNING, "Scenario %d left out: %s\n", scenario.id, error.what());
    }
  };

  for (const auto& fence : scenarios.fenceScenarios) {
    ScenarioDevice* device = deviceFor(fence);
    if (!device) continue;
    building(fence,
             [&] { device->insertScenario(buildFenceScenario(fence, perspectives, *device, analytics)); });
  }

  // Accumulated counts belong to crossline scenarios alone and are pruned right after their loop.
  // The history and interval sets are also filled by the occupancy loop, so pruning with them
  // before it would delete the files of configured occupancy scenarios.
  std::set<std::string> keepAccumulated;
  std::set<std::string> keepHistory;
  std::set<std::string> keepInterval;
  for (const auto& crossline : scenarios.crosslineCountingScenarios) {
    // The files of a configured scenario stay even when it cannot be built
    // now: its counts are still wanted.
    const std::string id = std::to_string(crossline.id);
    // The accumulated counts are kept under a name ending in ".json", the other two under the bare
    // id: for id 7 the endings are "7.json", "7" and "7".
    keepAccumulated.insert(crosslineCountingAccumulationPrefix + id + ".json");
    keepHistory.insert(crosslineCountingHistoryPrefix + id);
    keepInterval.insert(crosslineCountingIntervalPrefix + id);
    ScenarioDevice* device = deviceFor(crossline);
    if (!device) continue;
    building(crossline, [&] {
      std::unique_ptr<CrosslineCountingScenario> built;
      builders_.crossline(built, crossline, perspectives, *device,
                          carriedCrossline.claim(device->getDeviceNbr(), crossline.id), analytics);
      // A builder can return without an error and still leave the pointer empty; then nothing is
      // inserted.
      if (built) device->insertCountingScenario(std::move(built));
    });
  }
  // With no crossline scenario configured the set is empty, and all files in the directory go
  // except subdirectories.
  removeFilesNotIn(accumulatedCountsPath, keepAccumulated);

  for (const auto& motion : scenarios.motionScenarios) {
    ScenarioDevice* device = deviceFor(motion);
    if (!device) continue;
    building(motion, [&] {
      // The set must match exactly: the head class alone selects the hard hat scenario, while the
      // head class together with another one, or no classifications at all, gives a plain motion
      // scenario.
      const bool missingHardHat =
          motion.objectClassifications &&
          motion.objectClassifications->classes == std::set<std::string>{ClassNames::humanHead};
      if (missingHardHat) {
        std::unique_ptr<MissingHardHatScenario> built;
        buildMissingHardHatScenario(built, motion, perspectives, *device);
        device->insertScenario(std::move(built));
      } else {
        std::unique_ptr<MotionScenario> built;
        buildMotionScenario(built, motion, perspectives, *device, analytics);
        device->insertScenario(std::move(built));
      }
    });
  }

  for (const auto& occupancy : scenarios.occupancyInAreaScenarios) {
    const std::string id = std::to_string(occupancy.id);
    // Entered before the device is looked up, so the files outlast a failed build here as well.
    keepHistory.insert(occupancyInAreaHistoryPrefix + id);
    keepInterval.insert(occupancyInAreaIntervalPrefix + id);
    ScenarioDevice* device = deviceFor(occupancy);
    if (!device) continue;
    building(occupancy, [&] {
      std::unique_ptr<OccupancyInAreaScenario> built;
      builders_.occupancy(built, occupancy, perspectives, *device,
                          carriedOccupancy.claim(device->getDeviceNbr(), occupancy.id), analytics);
      if (built) device->insertOccupancyInAreaScenario(std::move(built));
    });
  }
  removeFilesNotIn(objectCountingHistoryPath, keepHistory);
  pruneIntervalFiles(keepInterval);

  // A device can be empty because the new configuration no longer names it or because all its
  // builds failed. erase gives the next position, so the iterator moves on by itself only past a
  // device that stays.
  for (auto device = devices_.begin(); device != devices_.end();) {
    if (device->second->hasScenarios())
      ++device;
    else
      device = devices_.erase(device);
  }
  carriedCrossline.clear();
  carriedOccupancy.clear();
}

void ScenarioHandler::handleSendAlarmMessage(const std::shared_ptr<Message>& message) {
  const int id = as<SendAlarmMessage>(message)->getScenarioId();
  // The id goes to all devices, not just the one running the scenario, because
  // Scenario::handleSendAlarm also acts on a foreign id: it leaves the alarm state.
  for (auto& [deviceNbr, device] : devices_) device->handleSendAlarm(id);
}

void ScenarioHandler::handleSendCountMessage(const std::shared_ptr<Message>& message) {
  const int id = as<SendCountMessage>(message)->getScenarioId();
  for (auto& [deviceNbr, device] : devices_) device->handleSendCount(id);
}

void ScenarioHandler::handlePtzMovementEventMessage(const std::shared_ptr<Message>& message) {
  // The result is dropped on purpose: the cast only checks that the class fits the type string,
  // and ends the program if not. The devices get the message as it came.
  as<PtzMovementEventMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handlePtzMovementEventMessage(message);
}

void ScenarioHandler::handlePtzPresetEventMessage(const std::shared_ptr<Message>& message) {
  as<PtzPresetEventMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handlePtzPresetEventMessage(message);
}

void ScenarioHandler::handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message) {
  as<ResetAccumulatedCountsMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handleResetAccumulatedCountsMessage(message);
}

void ScenarioHandler::handleResetPassthroughMessage(const std::shared_ptr<Message>& message) {
  as<ResetPassthroughMessage>(message);
  for (auto& [deviceNbr, device] : devices_) device->handleResetPassthroughMessage(message);
}

void ScenarioHandler::removeFilesNotIn(const std::string& directory, const std::set<std::string>& keep) {
  // O_DIRECTORY makes the open fail on anything but a directory. The mapped path is used for
  // opening only; removeFilesIn gets the unmapped one, which the names to keep are built on.
  const int fd = open(ovk::devicePath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // not there yet: nothing to prune
  removeFilesIn(fd, directory, keep);
}

void ScenarioHandler::pruneIntervalFiles(const std::set<std::string>& keep) {
  // The directory pruned is the one checked: only a real directory of ours.
  const int fd = ovk::FileSys::openOwnDirectory(objectCountingIntervalPath);
  if (fd < 0) {
    // A missing directory is normal and stays silent. errno still comes from the failed open, so
    // no other call may be put between the two.
    if (errno == ENOENT) return;
    if (!intervalDirectoryRefused_) {
      if (errno == EPERM)
        ovk::log::write(LOG_WARNING, "Not pruning %s: it is not owned by this user\n",
                        objectCountingIntervalPath.c_str());
      else
        ovk::log::write(LOG_WARNING, "Not pruning %s: it is not a directory (%s)\n",
                        objectCountingIntervalPath.c_str(), std::strerror(errno));
    }
    // Limits the warning to the first refusal, since pruning runs again with each new
    // configuration.
    intervalDirectoryRefused_ = true;
    return;
  }
  removeFilesIn(fd, objectCountingIntervalPath, keep);
}

}  // namespace scw
