/*
 * Answers requests for live crossline counts and area occupancy, and requests to reset them, from
 * state fed by the message bus. On arrival of a scene, configuration or reset message, receive()
 * updates the cached values under the handler's mutex. A request takes the same mutex, falls back
 * to the stored configuration if none has arrived, may wait in the start-up window, then reads the
 * cache. Stamps keep scenes from before a reset or configuration change out of it. The reset
 * handlers keep only scenario ids and post a message; the cached counts become zero when that
 * message comes back through receive().
 */
#include "api/counting/CountingHandlers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "api/time/IsoTime.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "app/messages/CoreMessages.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/CountingScene.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const unsupportedVersion = "The requested version of the application is not supported.";
const char* const noCrosslineScenario = "Scenario id does not match any Crossline counting scenarios";
const char* const noOccupancyScenario =
    "Scenario id does not match any Occupancy in area scenarios for this device";
// A scenario that exists but has nothing to answer yet: "1000", as a history
// that never ran, so that a client tries again rather than drop it.
const char* const noConfigurationYet = "The stored configuration has not been applied yet";
const char* const noSceneYet = "No scene has been analysed yet for this scenario";

// Checks 1 to 3 of every scenario method: version, "params", an integer "scenario".
int requestedScenario(const CGI_ParsedRequest& parsed) {
  // The order of the checks decides the answer when several things are wrong: an unsupported
  // version without params is refused for its version.
  throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
  throwCgiExceptionIf(!parsed.hasParams(),
                      CGI_Exception("A mandatory parameter is missing", CGI_Status::MissingParameter));
  // Failure is an empty optional, not a special number, so 0 and negative ids pass here and are
  // left to the scenario lookup.
  const std::optional<int> scenario = Json::getInt(parsed.params(), "scenario");
  throwCgiExceptionIf(!scenario,
                      CGI_Exception("Could not unpack the scenario id", CGI_Status::MissingParameter));
  return *scenario;
}

// The cast checks nothing, so the caller must have compared the message type first. The result is
// a reference and should be used only while the message is held.
const scw::Configuration& configurationOf(const Message& message) {
  return static_cast<const scw::NewConfigurationMessage&>(message).getConfiguration();
}

// Has the same precondition on the type. The number is handed to the stamps together with the
// configuration.
std::uint64_t numberOf(const Message& message) {
  return static_cast<const scw::NewConfigurationMessage&>(message).getNumber();
}

std::set<int> inactiveIds(const scw::Configuration& configuration, scw::ConfigScenarioUtility::Type kind) {
  // Kept in a local so that begin() and end() below come from one and the same vector.
  const std::vector<int> ids = configuration.getInactiveScenarioIds(kind);
  return std::set<int>(ids.begin(), ids.end());
}

// Scenario id to the device that runs it (its first).
std::map<int, int> scenarioDevices(const scw::Configuration& configuration, scw::ConfigScenarioUtility::Type kind) {
  const std::vector<int> ids = configuration.getScenarioIds(kind);
  std::map<int, int> devices;
  for (const scw::Config::Scenario* scenario : configuration.getAllScenarios()) {
    // A scenario without devices is left out, which also keeps front() below from being called on
    // an empty list.
    if (scenario->devices.empty() || std::find(ids.begin(), ids.end(), scenario->id) == ids.end()) continue;
    // With the devices 2 and 1, in that order, the scenario belongs to device 2, and takeScene()
    // then ignores what device 1 reports for it.
    devices[scenario->id] = scenario->devices.front();
  }
  return devices;
}

// Before the first configuration on the bus the stored one, which start-up
// posts first, stands for it. It is read with the handler's mutex let go:
// reading waits until start-up is through with the file, and the dispatcher
// must not wait for this request meanwhile.
template <typename Configured, typename Take>
void assumeStored(std::unique_lock<std::mutex>& lock, const api::StoredConfigurationSource& stored,
                  Configured configured, Take take) {
  // The caller must hold the lock, and holds it again on return. Without a source, or once a
  // configuration is known, nothing is read and the lock is not let go.
  if (configured() || !stored) return;
  lock.unlock();
  const std::optional<scw::Configuration> configuration = stored();
  lock.lock();
  // Asked a second time because a configuration may have come over the bus while the lock was
  // free; that one is newer and must not be overwritten by the stored one.
  if (configuration && !configured()) take(*configuration);
}

// Removes the entries that keep() turns down. The loop header does not advance the iterator:
// erase() already returns the next one, and a further step would skip an entry.
template <typename Map, typename Keep>
void eraseUnless(Map& cache, Keep keep) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (keep(*it)) {
      ++it;
    } else {
      it = cache.erase(it);
    }
  }
}

// Per-class members and "total" of one scenario. A class that the mapping
// does not name counts in the total; its member is the empty name, or none
// where the name gets the "total" prefix.
std::map<std::string, int> cgiMembers(const std::map<std::string, int>& values, bool subclassNames,
                                      bool totalPrefix) {
  // The mapping is built from just the classes that this scenario has values for.
  std::set<std::string> classes;
  for (const auto& entry : values) classes.insert(entry.first);
  const std::map<std::string, std::string> mapping =
      scw::ClassificationConfigurationPolicy(classes).getInternalToCgiMapping(subclassNames);
  std::map<std::string, int> members;
  int sum = 0;
  for (const auto& [internal, value] : values) {
    // Added before the name is looked at, so that a class skipped below still counts in the total.
    sum += value;
    const auto found = mapping.find(internal);
    std::string name = found == mapping.end() ? std::string() : found->second;
    if (totalPrefix) {
      if (name.empty()) continue;
      // A name "car" becomes "totalCar". The cast to unsigned char is needed because toupper() is
      // undefined for negative char values.
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      name = "total" + name;
    }
    // Values are visited in the order of their internal names. If two classes with 2 and 3 share
    // one name, the member shows 2 while the total is 5, so the members need not add up to it.
    members.emplace(name, value);  // the first class of a name keeps it
  }
  // Set last and by assignment, so it wins over a class that happens to be named "total". Without
  // any values the result is just a total of 0.
  members["total"] = sum;
  return members;
}

}  // namespace

namespace api {

// Turns a scene time on the monotonic clock into wall clock seconds by taking the scene's age off
// the present time. With the monotonic clock at 10000000 and a scene at 7500000 the age is 2.5 s;
// at wall time 100.0 s that gives 97.5, cut to 97. As both clocks are read anew, setting the wall
// clock shifts the answer for an unchanged scene.
std::int64_t sceneWallSeconds(std::int64_t sceneMicros) {
  using namespace std::chrono;
  const std::int64_t systemNanos =
      duration_cast<nanoseconds>(ovk::clock::systemNow().time_since_epoch()).count();
  const std::int64_t monotonicMicros =
      duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  // Signed, so a scene time ahead of the clock gives a negative age and a result later than now.
  const auto elapsedNanos =
      static_cast<std::int64_t>(static_cast<double>(monotonicMicros - sceneMicros) * 1e-6 * 1e9);
  return (systemNanos - elapsedNanos) / 1000000000;
}

void LiveValues::takeConfiguration(const scw::Configuration& configuration, std::uint64_t number,
                                   const std::map<int, int>& devices, const std::set<int>& inactive) {
  // Must come before configure(), which asks current() about each entry and so needs the new
  // stamps.
  stamps_.configure(configuration, number);
  configure(devices, inactive);
}

// Also called by itself with the stored configuration, which brings no stamps. The entries are
// then judged by device, and by stamp only if the stamps are already configured.
void LiveValues::configure(const std::map<int, int>& devices, const std::set<int>& inactive) {
  configured_ = devices;
  inactive_ = inactive;
  // An entry survives only if its scenario still runs on the same device and its stamp is current,
  // so moving a scenario to another device discards its values.
  eraseUnless(entries_, [this](const auto& entry) {
    const auto found = configured_->find(entry.first);
    return found != configured_->end() && found->second == entry.second.device &&
           current(entry.first, entry.second);
  });
}

// Before the stamps know a configuration there is nothing to compare with, and every entry passes.
// Afterwards an entry without a stamp is refused outright, so it cannot match a scenario that has
// none either.
bool LiveValues::current(int scenarioId, const LiveEntry& entry) const {
  return !stamps_.configured() || (entry.stamp && entry.stamp == stamps_.of(scenarioId));
}

// A scene speaks for its whole device: entries of that device which it does not mention are
// dropped, those of other devices stay. If device 1 had scenarios 3 and 4 and now sends only 3,
// then 4 goes.
void LiveValues::takeScene(int device, std::map<int, LiveEntry> scene) {
  eraseUnless(entries_,
              [&](const auto& entry) { return entry.second.device != device || scene.count(entry.first) > 0; });
  for (auto& [id, entry] : scene) {
    // Until a configuration is known, each scenario in the scene is accepted; after that only
    // those assigned to this device.
    if (configured_) {
      const auto found = configured_->find(id);
      if (found == configured_->end() || found->second != device) continue;
    }
    // A scene counted before a reset can arrive after it. Its old stamp makes it skip the entry
    // here, so the zeros are not overwritten by the former counts.
    if (!current(id, entry)) continue;
    // Set from the parameter so that it agrees with the device test at the top, which decides
    // later what to drop.
    entry.device = device;
    entries_[id] = std::move(entry);
  }
}

void LiveValues::resetValues(int scenarioId, long when, std::uint64_t number) {
  // Done even when there is no entry yet, so that a scene still on its way with the old stamp is
  // refused.
  stamps_.reset(scenarioId, number);
  const auto found = entries_.find(scenarioId);
  if (found == entries_.end()) return;
  // Only the values are cleared and the class names stay, so a reply after the reset still lists
  // each class, with 0.
  for (auto& [name, value] : found->second.values) value = 0;
  found->second.lastReset = when;
  // The zeros are what the scenario counts under now.
  found->second.stamp = stamps_.of(scenarioId);
}

// The pointer is good only until the entry is erased, so it must not be used after the lock is
// released. Null means no entry.
const LiveEntry* LiveValues::find(int scenarioId) const {
  const auto found = entries_.find(scenarioId);
  return found == entries_.end() ? nullptr : &found->second;
}

// Tells a waiting request whether waiting longer could help. It is true with values at hand, and
// also when a known configuration does not run the scenario, as no scene will come for it then.
bool LiveValues::ready(int scenarioId) const {
  return entries_.count(scenarioId) > 0 || (configured_ && configured_->count(scenarioId) == 0);
}

// Sorts out why there is no entry: no configuration yet, a known scenario without a scene, or an
// id that the configuration lacks. Only the last uses the caller's text and blames the parameter.
// The reference is valid only under the handler's lock.
const LiveEntry& LiveValues::at(int scenarioId, const std::string& unknown) const {
  const auto found = entries_.find(scenarioId);
  if (found != entries_.end()) return found->second;
  if (!configured_) throw CGI_Exception(noConfigurationYet, internalErrorStatus);
  if (configured_->count(scenarioId) > 0 || inactive_.count(scenarioId) > 0)
    throw CGI_Exception(noSceneYet, internalErrorStatus);
  throw CGI_Exception(unknown, CGI_Status::InvalidParameter);
}

}  // namespace api

CGI_MethodHandlerGetAccumulatedCounts::CGI_MethodHandlerGetAccumulatedCounts(
    api::CountingSnapshot snapshot, const std::set<std::string>& versions, api::CountingStartup startup)
    : CGI_MethodHandler("getAccumulatedCounts", versions),
      MessageReceiver("CGI_MethodHandlerGetAccumulatedCounts"),
      snapshot_(std::move(snapshot)),
      startup_(std::move(startup)) {}

// Everything is taken out of the message before the mutex is locked, so that requests are held up
// only for the update itself.
void CGI_MethodHandlerGetAccumulatedCounts::receive(std::shared_ptr<Message> message) {
  const std::string type = message->getType();
  if (type == scw::CrosslineCountingSceneMessage::type) {
    const auto& scene = static_cast<const scw::CrosslineCountingSceneMessage&>(*message);
    std::map<int, api::LiveEntry> entries;
    const std::map<int, long> resets = scene.getLastCountReset();
    for (const auto& [id, counts] : scene.getAccumulatedCounts()) {
      const auto reset = resets.find(id);
      // A scenario without a recorded reset gets 0, which the reply formats as a time like any
      // other value.
      entries[id] = {scene.getDeviceNbr(), scene.getTimestamp(), counts,
                     reset == resets.end() ? 0 : reset->second, scene.getStamp(id)};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.takeScene(scene.getDeviceNbr(), std::move(entries));
    // Wakes requests waiting in handle(), which then test ready() again. The window is optional.
    if (startup_.window) startup_.window->notify();
  } else if (type == scw::NewConfigurationMessage::type) {
    const scw::Configuration& configuration = configurationOf(*message);
    const auto kind = scw::ConfigScenarioUtility::Type::CrosslineCounting;
    const std::map<int, int> devices = scenarioDevices(configuration, kind);
    const std::set<int> inactive = inactiveIds(configuration, kind);
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.takeConfiguration(configuration, numberOf(*message), devices, inactive);
    // A configuration can end a wait too: an id it does not name becomes ready and is refused at
    // once.
    if (startup_.window) startup_.window->notify();
  } else if (type == scw::ResetAccumulatedCountsMessage::type) {
    const auto& reset = static_cast<const scw::ResetAccumulatedCountsMessage&>(*message);
    // The reset time is the moment this message arrives here, in wall clock seconds, and not the
    // time of the request behind it.
    const long now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(ovk::clock::systemNow().time_since_epoch()).count());
    std::lock_guard<std::mutex> lock(mutex_);
    // No notify follows, since a reset neither adds an entry nor changes the configured scenarios,
    // and so cannot make a scenario ready.
    counts_.resetValues(reset.getScenarioId(), now, reset.getNumber());
  }
}

// The caller must hold the mutex. Throws as at() does if the scenario has no entry.
std::map<std::string, int> CGI_MethodHandlerGetAccumulatedCounts::setCgiNamesAccumulatedCounts(
    int scenarioId) const {
  return cgiMembers(counts_.at(scenarioId, noCrosslineScenario).values,
                    snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable.get(), true);
}

std::string CGI_MethodHandlerGetAccumulatedCounts::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    // Held until the reply is built, apart from the reading of the stored configuration and the
    // wait, because entry below refers into the cache that receive() changes.
    std::unique_lock<std::mutex> lock(mutex_);
    const int scenario = requestedScenario(parsed);
    assumeStored(lock, startup_.stored, [this] { return counts_.configured(); }, [this](const scw::Configuration& c) {
      const auto kind = scw::ConfigScenarioUtility::Type::CrosslineCounting;
      counts_.configure(scenarioDevices(c, kind), inactiveIds(c, kind));
    });
    // However the wait ends, at() below decides: a scenario still without values gets its error
    // there. Without a window the request is answered from what is cached now.
    if (startup_.window) startup_.window->wait(lock, [&] { return counts_.ready(scenario); });
    const api::LiveEntry& entry = counts_.at(scenario, noCrosslineScenario);
    nlohmann::json data(setCgiNamesAccumulatedCounts(scenario));
    // The scene time is monotonic and needs converting; the reset time below is already in wall
    // clock seconds.
    data["timestamp"] = scw::toIsoTimeString(api::sceneWallSeconds(entry.sceneTime));
    data["resetTime"] = scw::toIsoTimeString(entry.lastReset);
    return dataReply(parsed, data.dump());
  } catch (const CGI_Exception& e) {
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  } catch (const std::exception&) {
    // An unset capability: answered as an internal error.
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
}

CGI_MethodHandlerGetOccupancy::CGI_MethodHandlerGetOccupancy(api::CountingSnapshot snapshot,
                                                             const std::set<std::string>& versions,
                                                             api::CountingStartup startup)
    : CGI_MethodHandler("getOccupancy", versions),
      MessageReceiver("CGI_MethodHandlerGetOccupancy"),
      snapshot_(std::move(snapshot)),
      startup_(std::move(startup)) {}

void CGI_MethodHandlerGetOccupancy::receive(std::shared_ptr<Message> message) {
  const std::string type = message->getType();
  if (type == scw::OccupancyInAreaSceneMessage::type) {
    const auto& scene = static_cast<const scw::OccupancyInAreaSceneMessage&>(*message);
    std::map<int, api::LiveEntry> entries;
    for (const auto& [id, occupancy] : scene.getOccupancies()) {
      // Occupancy has no reset, so the reset time is a plain 0 that the reply leaves out.
      entries[id] = {scene.getDeviceNbr(), scene.getTimestamp(), occupancy, 0, scene.getStamp(id)};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The same cache rules as for the counts apply, kept in a separate instance under this
    // handler's own mutex.
    occupancy_.takeScene(scene.getDeviceNbr(), std::move(entries));
    if (startup_.window) startup_.window->notify();
  } else if (type == scw::NewConfigurationMessage::type) {
    const scw::Configuration& configuration = configurationOf(*message);
    const auto kind = scw::ConfigScenarioUtility::Type::OccupancyInArea;
    const std::map<int, int> devices = scenarioDevices(configuration, kind);
    const std::set<int> inactive = inactiveIds(configuration, kind);
    std::lock_guard<std::mutex> lock(mutex_);
    occupancy_.takeConfiguration(configuration, numberOf(*message), devices, inactive);
    if (startup_.window) startup_.window->notify();
  }
}

std::map<std::string, int> CGI_MethodHandlerGetOccupancy::setCgiNamesOccupancy(int scenarioId) const {
  // The names go out without the "total" prefix, so a class missing from the mapping shows up
  // under the empty name instead of being skipped.
  return cgiMembers(occupancy_.at(scenarioId, noOccupancyScenario).values,
                    snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable.get(), false);
}

std::string CGI_MethodHandlerGetOccupancy::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    const int scenario = requestedScenario(parsed);
    assumeStored(lock, startup_.stored, [this] { return occupancy_.configured(); }, [this](const scw::Configuration& c) {
      const auto kind = scw::ConfigScenarioUtility::Type::OccupancyInArea;
      occupancy_.configure(scenarioDevices(c, kind), inactiveIds(c, kind));
    });
    // Waits for this scenario only; a scene that brings other scenarios wakes the request but does
    // not end its wait.
    if (startup_.window) startup_.window->wait(lock, [&] { return occupancy_.ready(scenario); });
    const api::LiveEntry& entry = occupancy_.at(scenario, noOccupancyScenario);
    nlohmann::json data(setCgiNamesOccupancy(scenario));
    data["timestamp"] = scw::toIsoTimeString(api::sceneWallSeconds(entry.sceneTime));
    return dataReply(parsed, data.dump());
  } catch (const CGI_Exception& e) {
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  } catch (const std::exception&) {
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
}

// Shared by both resets. The receiver name is derived from the method: "resetPassthrough" gives
// "CGI_MethodHandlerResetPassthrough". The method name is read by two base classes, so it must not
// be moved into the first.
CGI_MethodHandlerScenarioReset::CGI_MethodHandlerScenarioReset(std::string methodName,
                                                               const std::set<std::string>& versions,
                                                               std::string unknownScenario, bool logsRefusals,
                                                               MessagePoster post,
                                                               api::CountingStartup startup)
    : CGI_MethodHandler(methodName, versions),
      MessageReceiver("CGI_MethodHandler" + std::string(1, static_cast<char>(std::toupper(methodName[0]))) +
                      methodName.substr(1)),
      unknownScenario_(std::move(unknownScenario)),
      logsRefusals_(logsRefusals),
      post_(std::move(post)),
      startup_(std::move(startup)) {}

// Only the ids are needed, to tell configured, inactive and unknown scenarios apart. Both resets
// work on crossline counting scenarios.
void CGI_MethodHandlerScenarioReset::receive(std::shared_ptr<Message> message) {
  if (message->getType() != scw::NewConfigurationMessage::type) return;
  const scw::Configuration& configuration = configurationOf(*message);
  std::vector<int> ids = configuration.getScenarioIds(scw::ConfigScenarioUtility::Type::CrosslineCounting);
  std::vector<int> inactive =
      configuration.getInactiveScenarioIds(scw::ConfigScenarioUtility::Type::CrosslineCounting);
  // Both lists are replaced under one lock, so that a request does not see ids of one
  // configuration beside inactive ids of another.
  std::lock_guard<std::mutex> lock(mutex_);
  scenarioIds_ = std::move(ids);
  inactiveIds_ = std::move(inactive);
  if (startup_.window) startup_.window->notify();
}

std::string CGI_MethodHandlerScenarioReset::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    const int scenario = requestedScenario(parsed);
    {
      // The lock ends with this block, before the message is posted, so posting does not hold the
      // mutex that receive() needs.
      std::unique_lock<std::mutex> lock(mutex_);
      assumeStored(lock, startup_.stored, [this] { return scenarioIds_.has_value(); },
                   [this](const scw::Configuration& c) {
                     scenarioIds_ = c.getScenarioIds(scw::ConfigScenarioUtility::Type::CrosslineCounting);
                     inactiveIds_ = c.getInactiveScenarioIds(scw::ConfigScenarioUtility::Type::CrosslineCounting);
                   });
      // Waits for a configuration but not for a scene, as a reset is possible before anything has
      // been counted.
      if (startup_.window) startup_.window->wait(lock, [this] { return scenarioIds_.has_value(); });
      throwCgiExceptionIf(!scenarioIds_, CGI_Exception(noConfigurationYet, api::internalErrorStatus));
      const auto holds = [scenario](const std::vector<int>& ids) {
        return std::find(ids.begin(), ids.end(), scenario) != ids.end();
      };
      if (!holds(*scenarioIds_)) {
        // An inactive scenario exists but does not run, so it gets the internal error status; only
        // an id in neither list is called an invalid parameter.
        throwCgiExceptionIf(holds(inactiveIds_), CGI_Exception(api::scenarioNotRun, api::internalErrorStatus));
        throwCgiException(CGI_Exception(unknownScenario_, CGI_Status::InvalidParameter));
      }
    }
    // A reset that the bus does not take is no reset: answered "1000", and
    // its counts file, which goes only as the bus takes it, stays.
    if (!post_(createMessage(scenario), storeStep(scenario))) {
      return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
    }
    // Says that the bus took the reset. The cached counts turn to zero only when
    // getAccumulatedCounts receives the message.
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    // Covers refusals thrown above; a message that the bus did not take returns earlier and is not
    // logged here.
    if (logsRefusals_) ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerResetAccumulatedCounts::CGI_MethodHandlerResetAccumulatedCounts(
    const std::set<std::string>& versions, MessagePoster post, api::CountingStartup startup)
    : CGI_MethodHandlerScenarioReset("resetAccumulatedCounts", versions, noCrosslineScenario, true,
                                     std::move(post), std::move(startup)) {}

std::shared_ptr<Message> CGI_MethodHandlerResetAccumulatedCounts::createMessage(int scenarioId) const {
  return std::make_shared<scw::ResetAccumulatedCountsMessage>(scenarioId);
}

StoreStep CGI_MethodHandlerResetAccumulatedCounts::storeStep(int scenarioId) const {
  // The scenario's counts file; its state removes it again as it resets,
  // after any save in between.
  return [scenarioId] {
    // The id is captured by value, since this runs after storeStep() has returned. Scenario 3 ends
    // up as the prefix followed by "3.json".
    const std::string file = scw::crosslineCountingAccumulationPrefix + std::to_string(scenarioId) + ".json";
    std::error_code error;
    // With an error code, remove() reports trouble without throwing. A missing file is not an
    // error, so a scenario whose counts were not saved yet passes as well.
    std::filesystem::remove(ovk::devicePath(file), error);
    if (!error) return true;
    ovk::log::write(LOG_WARNING, "Failed to remove persisted accumulated counts for %d\n", scenarioId);
    return false;
  };
}

// Unlike the counts reset, its refusals are not logged, and its text for an unknown scenario adds
// "for this device".
CGI_MethodHandlerResetPassthrough::CGI_MethodHandlerResetPassthrough(const std::set<std::string>& versions,
                                                                     MessagePoster post,
                                                                     api::CountingStartup startup)
    : CGI_MethodHandlerScenarioReset(
          "resetPassthrough", versions,
          "Scenario id does not match any Crossline counting scenarios for this device", false,
          std::move(post), std::move(startup)) {}

std::shared_ptr<Message> CGI_MethodHandlerResetPassthrough::createMessage(int scenarioId) const {
  return std::make_shared<scw::ResetPassthroughMessage>(scenarioId);
}

}  // namespace scw
