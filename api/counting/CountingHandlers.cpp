#include "api/counting/CountingHandlers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/time/IsoTime.h"
#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "app/constants/Constants.h"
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

// Checks 1 to 3 of every scenario method: version, "params", an integer "scenario".
int requestedScenario(const CGI_ParsedRequest& parsed) {
  throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
  throwCgiExceptionIf(!parsed.hasParams(),
                      CGI_Exception("A mandatory parameter is missing", CGI_Status::MissingParameter));
  const std::optional<int> scenario = Json::getInt(parsed.params(), "scenario");
  throwCgiExceptionIf(!scenario,
                      CGI_Exception("Could not unpack the scenario id", CGI_Status::MissingParameter));
  return *scenario;
}

std::vector<int> configuredIds(const Message& message, scw::ConfigScenarioUtility::Type kind) {
  return static_cast<const scw::NewConfigurationMessage&>(message).getConfiguration().getScenarioIds(kind);
}

template <typename Map>
void keepOnly(Map& cache, const std::vector<int>& ids) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

// Per-class members and "total" of one scenario. A class that the mapping
// does not name counts in the total; its member is the empty name, or none
// where the name gets the "total" prefix.
std::map<std::string, int> cgiMembers(const std::map<std::string, int>& values, bool subclassNames,
                                      bool totalPrefix) {
  std::set<std::string> classes;
  for (const auto& entry : values) classes.insert(entry.first);
  const std::map<std::string, std::string> mapping =
      scw::ClassificationConfigurationPolicy(classes).getInternalToCgiMapping(subclassNames);
  std::map<std::string, int> members;
  int sum = 0;
  for (const auto& [internal, value] : values) {
    sum += value;
    const auto found = mapping.find(internal);
    std::string name = found == mapping.end() ? std::string() : found->second;
    if (totalPrefix) {
      if (name.empty()) continue;
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      name = "total" + name;
    }
    members.emplace(name, value);  // the first class of a name keeps it
  }
  members["total"] = sum;
  return members;
}

}  // namespace

namespace api {

std::int64_t sceneWallSeconds(std::int64_t sceneMicros) {
  using namespace std::chrono;
  const std::int64_t systemNanos =
      duration_cast<nanoseconds>(ovk::clock::systemNow().time_since_epoch()).count();
  const std::int64_t monotonicMicros =
      duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  const auto elapsedNanos =
      static_cast<std::int64_t>(static_cast<double>(monotonicMicros - sceneMicros) * 1e-6 * 1e9);
  return (systemNanos - elapsedNanos) / 1000000000;
}

}  // namespace api

CGI_MethodHandlerGetAccumulatedCounts::CGI_MethodHandlerGetAccumulatedCounts(
    api::CountingSnapshot snapshot, const std::set<std::string>& versions)
    : CGI_MethodHandler("getAccumulatedCounts", versions),
      MessageReceiver("CGI_MethodHandlerGetAccumulatedCounts"),
      snapshot_(std::move(snapshot)) {}

void CGI_MethodHandlerGetAccumulatedCounts::receive(std::shared_ptr<Message> message) {
  const std::string type = message->getType();
  if (type == scw::CrosslineCountingSceneMessage::type) {
    const auto& scene = static_cast<const scw::CrosslineCountingSceneMessage&>(*message);
    std::lock_guard<std::mutex> lock(mutex_);
    accumulatedCounts_ = scene.getAccumulatedCounts();
    lastCountResets_ = scene.getLastCountReset();
    sceneTime_ = scene.getTimestamp();
    startup_.release();
  } else if (type == scw::NewConfigurationMessage::type) {
    const std::vector<int> ids = configuredIds(*message, scw::ConfigScenarioUtility::Type::CrosslineCounting);
    std::lock_guard<std::mutex> lock(mutex_);
    keepOnly(accumulatedCounts_, ids);
    // With counting scenarios their first scene brings the counts.
    if (ids.empty()) startup_.release();
  }
}

std::map<std::string, int> CGI_MethodHandlerGetAccumulatedCounts::setCgiNamesAccumulatedCounts(
    int scenarioId) const {
  return cgiMembers(accumulatedCounts_.at(scenarioId),
                    snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable.get(), true);
}

std::string CGI_MethodHandlerGetAccumulatedCounts::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    const int scenario = requestedScenario(parsed);
    startup_.wait(lock);
    throwCgiExceptionIf(accumulatedCounts_.count(scenario) == 0,
                        CGI_Exception(noCrosslineScenario, CGI_Status::InvalidParameter));
    nlohmann::json data(setCgiNamesAccumulatedCounts(scenario));
    data["timestamp"] = scw::toIsoTimeString(api::sceneWallSeconds(sceneTime_));
    const auto reset = lastCountResets_.find(scenario);
    data["resetTime"] =
        scw::toIsoTimeString(reset == lastCountResets_.end() ? 0 : reset->second);
    return dataReply(parsed, data.dump());
  } catch (const CGI_Exception& e) {
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  } catch (const std::exception&) {
    // An unset capability: answered as an internal error.
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
}

CGI_MethodHandlerGetOccupancy::CGI_MethodHandlerGetOccupancy(api::CountingSnapshot snapshot,
                                                             const std::set<std::string>& versions)
    : CGI_MethodHandler("getOccupancy", versions),
      MessageReceiver("CGI_MethodHandlerGetOccupancy"),
      snapshot_(std::move(snapshot)) {}

void CGI_MethodHandlerGetOccupancy::receive(std::shared_ptr<Message> message) {
  const std::string type = message->getType();
  if (type == scw::OccupancyInAreaSceneMessage::type) {
    const auto& scene = static_cast<const scw::OccupancyInAreaSceneMessage&>(*message);
    std::lock_guard<std::mutex> lock(mutex_);
    occupancy_ = scene.getOccupancies();
    sceneTime_ = scene.getTimestamp();
    startup_.release();
  } else if (type == scw::NewConfigurationMessage::type) {
    const std::vector<int> ids = configuredIds(*message, scw::ConfigScenarioUtility::Type::OccupancyInArea);
    std::lock_guard<std::mutex> lock(mutex_);
    keepOnly(occupancy_, ids);
    if (ids.empty()) startup_.release();
  }
}

std::map<std::string, int> CGI_MethodHandlerGetOccupancy::setCgiNamesOccupancy(int scenarioId) const {
  return cgiMembers(occupancy_.at(scenarioId),
                    snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable.get(), false);
}

std::string CGI_MethodHandlerGetOccupancy::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    const int scenario = requestedScenario(parsed);
    startup_.wait(lock);
    throwCgiExceptionIf(
        occupancy_.count(scenario) == 0,
        CGI_Exception("Scenario id does not match any Occupancy in area scenarios for this device",
                      CGI_Status::InvalidParameter));
    nlohmann::json data(setCgiNamesOccupancy(scenario));
    data["timestamp"] = scw::toIsoTimeString(api::sceneWallSeconds(sceneTime_));
    return dataReply(parsed, data.dump());
  } catch (const CGI_Exception& e) {
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  } catch (const std::exception&) {
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
}

CGI_MethodHandlerScenarioReset::CGI_MethodHandlerScenarioReset(std::string methodName,
                                                               const std::set<std::string>& versions,
                                                               std::string unknownScenario, bool logsRefusals,
                                                               MessagePoster post)
    : CGI_MethodHandler(methodName, versions),
      MessageReceiver("CGI_MethodHandler" + std::string(1, static_cast<char>(std::toupper(methodName[0]))) +
                      methodName.substr(1)),
      unknownScenario_(std::move(unknownScenario)),
      logsRefusals_(logsRefusals),
      post_(std::move(post)) {}

void CGI_MethodHandlerScenarioReset::receive(std::shared_ptr<Message> message) {
  if (message->getType() != scw::NewConfigurationMessage::type) return;
  std::vector<int> ids = configuredIds(*message, scw::ConfigScenarioUtility::Type::CrosslineCounting);
  std::lock_guard<std::mutex> lock(mutex_);
  scenarioIds_ = std::move(ids);
  startup_.release();
}

std::string CGI_MethodHandlerScenarioReset::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    const int scenario = requestedScenario(parsed);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      startup_.wait(lock);
      throwCgiExceptionIf(std::find(scenarioIds_.begin(), scenarioIds_.end(), scenario) == scenarioIds_.end(),
                          CGI_Exception(unknownScenario_, CGI_Status::InvalidParameter));
    }
    if (!store(scenario)) return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
    // A refused post is lost; the client hears success all the same.
    post_(createMessage(scenario));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    if (logsRefusals_) ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerResetAccumulatedCounts::CGI_MethodHandlerResetAccumulatedCounts(
    const std::set<std::string>& versions, MessagePoster post)
    : CGI_MethodHandlerScenarioReset("resetAccumulatedCounts", versions, noCrosslineScenario, true,
                                     std::move(post)) {}

std::shared_ptr<Message> CGI_MethodHandlerResetAccumulatedCounts::createMessage(int scenarioId) const {
  return std::make_shared<scw::ResetAccumulatedCountsMessage>(scenarioId);
}

bool CGI_MethodHandlerResetAccumulatedCounts::store(int scenarioId) const {
  // The file the scenario's counts are kept in (its state removes it again
  // when the reset reaches it, after any save in between).
  const std::string path = scw::crosslineCountingAccumulationPrefix + std::to_string(scenarioId) + ".json";
  std::error_code error;
  std::filesystem::remove(ovk::devicePath(path), error);
  if (!error) return true;
  ovk::log::write(LOG_WARNING, "Failed to remove persisted accumulated counts for %d\n", scenarioId);
  return false;
}

CGI_MethodHandlerResetPassthrough::CGI_MethodHandlerResetPassthrough(const std::set<std::string>& versions,
                                                                     MessagePoster post)
    : CGI_MethodHandlerScenarioReset(
          "resetPassthrough", versions,
          "Scenario id does not match any Crossline counting scenarios for this device", false,
          std::move(post)) {}

std::shared_ptr<Message> CGI_MethodHandlerResetPassthrough::createMessage(int scenarioId) const {
  return std::make_shared<scw::ResetPassthroughMessage>(scenarioId);
}

}  // namespace scw
