/*
 * Answers requests for a scenario's stored counting history as JSON. Configurations from the bus,
 * or the stored one early after start-up, fill the scenarios and class names under the mutex. A
 * request then checks its parameters against them, picks the crossline or the occupancy path by
 * the scenario's type and has a reader fetch the entries of the wanted range from the history
 * file. The entries become one metadata object and a list of intervals, with internal class names
 * turned into those of the API. Refusals on the way are thrown as CGI_Exception and become error
 * replies at the end of the request.
 */
#include "api/counting/CountingHistoryHandler.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <iomanip>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "api/time/IsoTime.h"
#include "app/constants/ClassSets.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigurationMessages.h"
#include "counting/history/HistoryReader.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Handed to the readers together: 3360 buckets of 900 seconds are 3,024,000 seconds, or 35 days at
// 96 buckets a day.
constexpr unsigned int historyBuckets = 3360;
constexpr unsigned int historyBucketSeconds = 900;
const char* const isoPattern = "%Y-%m-%dT%H:%M:%SZ";

std::string isoTime(unsigned long seconds) {
  return scw::toIsoTimeString(seconds);
}

// The text of one history member: a count, or an average rounded to whole.
nlohmann::json valueJson(std::uint32_t value) {
  // Stays an integer in the JSON: a count of 3 is written as 3.
  return value;
}
// Stays a floating-point number even when it is whole: an average of 3 is written as 3.0.
nlohmann::json valueJson(float value) {
  return static_cast<double>(value);
}

// The entries of the scenario's history file over the range that
// range(latest bucket, earliest time held) gives; nothing when the file
// cannot be used, is not the scenario's setup's or holds no data.
template <typename Reader, typename Range>
auto readEntries(int scenarioId, const std::set<std::string>& classes, const std::string& kind,
                 const std::string& prefix, scw::ObjectCountingHistory::Resolution resolution, Range range)
    -> std::optional<decltype(std::declval<const Reader&>().getFromInterval(0, 0, resolution))> {
  // Construction is inside the try as well, so a file that cannot be opened and one that fails
  // while being read end the same way.
  try {
    // The setup known for this kind and id goes to the reader, which can so tell a file written
    // for another setup from the scenario's own.
    const Reader reader(scenarioId, classes, prefix, historyBuckets, historyBucketSeconds,
                        scw::ScenarioSetups::instance().of(kind, scenarioId));
    const auto held = reader.getDataInterval();
    if (!held) return std::nullopt;
    // The order turns round here: `held` has the latest time first, while the range comes back as
    // from, then to.
    const auto [from, to] = range(held->first, held->second);
    return reader.getFromInterval(from, to, resolution);
  } catch (const scw::ResourceNotAccessibleException& e) {
    // Logged here because the caller sees just an empty result, the same as for a file without
    // data. Exceptions of other types pass through to the caller.
    ovk::log::write(LOG_WARNING, "Could not get historic data for scenario %d: %s - %s\n", scenarioId,
                    e.reason(), e.what());
    return std::nullopt;
  }
}

}  // namespace

namespace api {

unsigned long fromIsoTimeString(const std::string& text) {
  // Zeroed first, so that fields the text does not reach stay 0: "2024-05-01" leaves hour, minute
  // and second at 0.
  std::tm broken{};
  std::istringstream in(text);
  in >> std::get_time(&broken, isoPattern);
  // timegm takes the fields as UTC; mktime would shift them by the device's time zone.
  return static_cast<unsigned long>(timegm(&broken));
}

// Looks at the year alone and ignores what follows, so "2024-05-01" passes and "yesterday" fails.
// An empty text fails too, which is why the caller tests for that first.
bool isReadableIsoTime(const std::string& text) {
  std::tm broken{};
  std::istringstream in(text);
  in >> std::get_time(&broken, "%Y");
  return !in.fail();
}

}  // namespace api

CGI_MethodHandlerGetCountingHistory::CGI_MethodHandlerGetCountingHistory(
    const Snapshot& snapshot, const std::set<std::string>& versions, api::CountingStartup startup)
    : CGI_MethodHandler("getCountingHistory", versions),
      MessageReceiver("CGI_MethodHandlerGetCountingHistory"),
      snapshot_(snapshot),
      startup_(std::move(startup)) {}

// Throws when the capability is unset, which the request answers as an internal error. configure
// asks isSet() itself instead, so that a configuration is still taken then.
bool CGI_MethodHandlerGetCountingHistory::subclassesAvailable() const {
  return snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable.get();
}

void CGI_MethodHandlerGetCountingHistory::receive(std::shared_ptr<Message> message) {
  // This test makes the cast below valid. It comes before the lock, so that other messages do not
  // wait for a running history request.
  if (message->getType() != scw::NewConfigurationMessage::type) return;
  std::lock_guard<std::mutex> lock(mutex_);
  configure(static_cast<const scw::NewConfigurationMessage&>(*message).getConfiguration());
  // Comes after configure, so that a waiting request finds configured_ true when it looks again.
  if (startup_.window) startup_.window->notify();
}

void CGI_MethodHandlerGetCountingHistory::configure(const scw::Configuration& configuration) {
  scenarios_.clear();
  // The mapping has to cover the classes requested in general and those of the single scenarios,
  // so both are gathered before it is built.
  std::set<std::string> classes = configuration.getRequestedClasses();
  auto add = [&](const scw::Config::Scenario& scenario, const std::string& type) {
    // A scenario without classifications is kept with an empty set, so its id is still known to
    // requests.
    const std::set<std::string> own =
        scenario.objectClassifications ? scenario.objectClassifications->classes : std::set<std::string>();
    classes.insert(own.begin(), own.end());
    // emplace keeps the first entry of an id. The running scenarios are visited first, so one of
    // them wins over an inactive one with the same id.
    scenarios_.emplace(scenario.id, CountingHistoryScenario{scenario.name, type, own});
  };
  // A scenario stored on an inactive camera keeps its history, which answers as stored.
  for (const scw::Config::Scenarios* scenarios :
       {&configuration.getScenarios(), &configuration.getInactiveScenarios()}) {
    // Just these two kinds are taken; the id of a scenario of another kind is refused as one that
    // matches nothing.
    for (const auto& scenario : scenarios->crosslineCountingScenarios) add(scenario, scw::Keys::crosslinecounting);
    for (const auto& scenario : scenarios->occupancyInAreaScenarios) add(scenario, scw::Keys::occupancyInArea);
  }
  const scw::ParamValue<bool>& subclasses = snapshot_.get<scw::AnalyticsCapabilities>().subclassesAvailable;
  // Unset, the requests answer an internal error; the names do not matter.
  classNames_ = scw::ClassificationConfigurationPolicy(classes).getInternalToCgiMapping(subclasses.isSet() &&
                                                                                        subclasses.get());
  // Set last, once scenarios and names are both in place, and not taken back afterwards: later
  // configurations replace the content but a request no longer has to wait.
  configured_ = true;
}

std::string CGI_MethodHandlerGetCountingHistory::handle(const std::string& request) {
  // Parsed outside the try because both catch blocks need the result to build their reply.
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    // A unique_lock, since the mutex is let go while the stored configuration is read and the lock
    // is handed to the start-up window.
    std::unique_lock<std::mutex> lock(mutex_);
    throwCgiExceptionIf(!parsed.supported,
                        CGI_Exception("The requested version of the application is not supported.",
                                      CGI_Status::UnsupportedVersion));
    throwCgiExceptionIf(!parsed.hasParams(),
                        CGI_Exception("A mandatory parameter is missing", CGI_Status::MissingParameter));
    const std::optional<int> scenario = Json::getInt(parsed.params(), "scenario");
    throwCgiExceptionIf(!scenario,
                        CGI_Exception("Could not unpack the scenario id", CGI_Status::MissingParameter));
    // Before the first configuration on the bus the stored one, which
    // start-up posts first, stands for it; read with the mutex let go, as
    // reading waits until start-up is through with the file.
    if (!configured_ && startup_.stored) {
      // Nothing guarded has been read so far apart from configured_, which is tested again below,
      // so letting go here leaves no stale iterator or reference.
      lock.unlock();
      const std::optional<scw::Configuration> stored = startup_.stored();
      lock.lock();
      // A configuration may have come over the bus while the mutex was free. It is the newer one
      // and must not be overwritten by the stored one.
      if (stored && !configured_) configure(*stored);
    }
    // Returns at once when the stored configuration was taken. The wait can also end without a
    // configuration, hence the test that follows.
    if (startup_.window) startup_.window->wait(lock, [this] { return configured_; });
    throwCgiExceptionIf(!configured_, CGI_Exception("The stored configuration has not been applied yet",
                                                    api::internalErrorStatus));
    // The iterator is used until the data is built, so the mutex must stay held from here on: a
    // configuration from the bus clears the map.
    const auto found = scenarios_.find(*scenario);
    throwCgiExceptionIf(
        found == scenarios_.end(),
        CGI_Exception("Scenario id does not match any Crossline Counting or Occupancy in Area scenarios",
                      CGI_Status::InvalidParameter));
    const std::string resolutionText = Json::getString(parsed.params(), "resolution");
    const std::string start = Json::getString(parsed.params(), "start");
    const std::string end = Json::getString(parsed.params(), "end");
    // Stays in force for an empty text and also for one that getEnum does not know.
    Resolution resolution = Resolution::fifteenMinutes;
    if (resolutionText.empty()) {
      ovk::log::write(LOG_INFO, "No resolution in cgi call, using 15m\n");
    } else if (const auto known = scw::ObjectCountingHistory::getEnum(
                   // The refusal of "1m" offers "24h": it answers days, as "1d" does.
                   resolutionText == "24h" ? std::string("1d") : resolutionText)) {
      // One minute is a resolution the history code knows, so it has to be refused here
      // explicitly.
      throwCgiExceptionIf(
          *known == Resolution::oneMinute,
          CGI_Exception("Invalid resolution parameter of 1m.  Only use resolutions of 15m, 1h or 24h. ",
                        CGI_Status::InvalidParameter));
      resolution = *known;
    }
    // A time of which nothing can be read has no value that means the same
    // on every architecture.
    for (const auto& [member, text] :
         {std::pair<const char*, const std::string&>{"start", start}, {"end", end}}) {
      // An empty time passes: it leaves that end of the range open, to be filled from the data
      // held.
      throwCgiExceptionIf(!text.empty() && !api::isReadableIsoTime(text),
                          CGI_Exception(std::string("Could not read the time in \"") + member + "\"",
                                        CGI_Status::InvalidParameter));
    }
    // Empty when the file cannot be used, belongs to another setup or holds no data; the reply
    // does not tell these apart.
    const std::optional<nlohmann::json> data =
        getCountingHistory(*scenario, found->second.type, resolution, start, end);
    throwCgiExceptionIf(
        !data, CGI_Exception("Could not read historic data for scenario", CGI_Status::FileUnreadable));
    return dataReply(parsed, data->dump());
  } catch (const CGI_Exception& e) {
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  } catch (const std::exception&) {
    // An unset capability or serial number.
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
}

std::optional<nlohmann::json> CGI_MethodHandlerGetCountingHistory::getCountingHistory(
    int scenarioId, std::string type, Resolution resolution, const std::string& start,
    const std::string& end) const {
  // at() finds the id, as the caller has just looked it up under the same lock.
  const std::set<std::string>& classes = scenarios_.at(scenarioId).classes;
  // Worked out once per request and passed down, as metadata and counts both need it where
  // vehicles are reported as one class.
  const bool vehicles = scw::countsVehicles(classes);
  if (type == scw::Keys::crosslinecounting)
    return getCrosslineCountingHistory(scenarioId, classes, vehicles, resolution, start, end);
  if (type == scw::Keys::occupancyInArea)
    return getOccupancyInAreaHistory(scenarioId, classes, vehicles, resolution, start, end);
  return std::nullopt;
}

std::optional<nlohmann::json> CGI_MethodHandlerGetCountingHistory::getCrosslineCountingHistory(
    int scenarioId, const std::set<std::string>& classes, bool vehicles, Resolution resolution,
    const std::string& start, const std::string& end) const {
  const auto entries = readEntries<scw::CrosslineHistoryReader>(
      scenarioId, classes, scw::Keys::crosslinecounting, scw::crosslineCountingHistoryPrefix, resolution,
      [&](unsigned long latest, unsigned long earliest) {
        // Times that were given go to the reader as they are, even outside the data held. With
        // data from 10:00 and a start of 09:00 the range begins at 09:00; the occupancy path would
        // begin at 10:00.
        return std::make_pair(start.empty() ? earliest : api::fromIsoTimeString(start),
                              end.empty() ? latest : api::fromIsoTimeString(end));
      });
  if (!entries) return std::nullopt;
  return historyData(classes, scenarioId, *entries, vehicles,
                     &CGI_MethodHandlerGetCountingHistory::convertCrosslineCountingEntryToJson);
}

std::optional<nlohmann::json> CGI_MethodHandlerGetCountingHistory::getOccupancyInAreaHistory(
    int scenarioId, const std::set<std::string>& classes, bool vehicles, Resolution resolution,
    const std::string& start, const std::string& end) const {
  const auto entries = readEntries<scw::OccupancyHistoryReader>(
      scenarioId, classes, scw::Keys::occupancyInArea, scw::occupancyInAreaHistoryPrefix, resolution,
      [&](unsigned long latest, unsigned long earliest) {
        // Given times can narrow the range held but not widen it: with data from 10:00 to 12:00, a
        // request for 09:00 to 11:00 reads 10:00 to 11:00.
        return std::make_pair(start.empty() ? earliest : std::max(earliest, api::fromIsoTimeString(start)),
                              end.empty() ? latest : std::min(latest, api::fromIsoTimeString(end)));
      });
  if (!entries) return std::nullopt;
  return historyData(classes, scenarioId, *entries, vehicles,
                     &CGI_MethodHandlerGetCountingHistory::convertOccupancyInAreaEntryToJson);
}

// Defined here and not in the header because its uses are both in this source file. `convert` is
// the member function that fits the entry type, so the two kinds share the frame around their
// intervals.
template <typename Entry>
nlohmann::json CGI_MethodHandlerGetCountingHistory::historyData(
    const std::set<std::string>& classes, int scenarioId, const std::vector<Entry>& entries, bool vehicles,
    nlohmann::json (CGI_MethodHandlerGetCountingHistory::*convert)(const std::set<std::string>&, const Entry&,
                                                                   bool) const) const {
  nlohmann::json data = nlohmann::json::object();
  // The metadata gives the span of the entries returned, not the one requested, and relies on the
  // entries being in time order. Without entries both times are empty texts.
  data["metadata"] = createMetadata(
      classes, scenarioId, entries.empty() ? std::nullopt : std::optional<std::time_t>(entries.front().start),
      entries.empty() ? std::nullopt : std::optional<std::time_t>(entries.back().end), vehicles);
  // Made an array up front, so that no entries gives [] and not null.
  data["intervals"] = nlohmann::json::array();
  for (const Entry& entry : entries) data["intervals"].push_back((this->*convert)(classes, entry, vehicles));
  return data;
}

nlohmann::json CGI_MethodHandlerGetCountingHistory::createMetadata(const std::set<std::string>& classes,
                                                                   int scenarioId,
                                                                   std::optional<std::time_t> start,
                                                                   std::optional<std::time_t> end,
                                                                   bool vehicles) const {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["scenarioName"] = scenarios_.at(scenarioId).name;
  // An unset serial number throws here, and the whole request is then answered as an internal
  // error.
  metadata["cameraSerial"] = snapshot_.get<scw::DeviceInfo>().serialNumber.get();
  metadata["start"] = start ? scw::toIsoTimeString(*start) : std::string();
  metadata["end"] = end ? scw::toIsoTimeString(*end) : std::string();
  nlohmann::json names = nlohmann::json::array();
  // A class the mapping does not name is left out.
  auto addName = [&](const std::string& internal) {
    const auto found = classNames_.find(internal);
    if (found != classNames_.end()) names.push_back(found->second);
  };
  // With subclasses the scenario's classes are named one by one, in the order of their internal
  // names. Without them its vehicle classes are merged into a single name, after that for humans.
  // addCountsToJson makes the same choice, so the names listed here match the members of the
  // counts.
  if (subclassesAvailable()) {
    for (const std::string& internal : classes) addName(internal);
  } else {
    if (classes.count(scw::ClassNames::human) > 0) addName(scw::ClassNames::human);
    if (vehicles) addName(scw::ClassNames::vehicle);
  }
  metadata["objectClassifications"] = names;
  return metadata;
}

void CGI_MethodHandlerGetCountingHistory::addInvalidIntervalsToJson(const scw::InvalidIntervals& missing,
                                                                    nlohmann::json& interval) {
  // An interval without gaps still gets the member, as an empty array.
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& [from, to] : missing) texts.push_back(isoTime(from) + "-" + isoTime(to));
  interval["missingIntervals"] = texts;
}

template <typename Value>
void CGI_MethodHandlerGetCountingHistory::addCountsToJson(const std::set<std::string>& classes, bool vehicles,
                                                          const std::string& member,
                                                          const std::map<std::string, Value>& values,
                                                          nlohmann::json& interval) const {
  nlohmann::json counts = nlohmann::json::object();
  // `internal` decides the name in the reply and `valueClass` the counter that is read; they
  // differ for the undivided vehicle class alone. A class that lacks a name or a counter is left
  // out, not reported as 0.
  auto set = [&](const std::string& internal, const std::string& valueClass) {
    const auto name = classNames_.find(internal);
    const auto value = values.find(valueClass);
    if (name != classNames_.end() && value != values.end()) counts[name->second] = valueJson(value->second);
  };
  if (subclassesAvailable()) {
    for (const std::string& internal : classes) set(internal, internal);
  } else {
    // For a scenario with humans and vehicles, counters of 4 for human and 7 for vehicleOther give
    // 4 under the API's name for human and 7 under its name for vehicle.
    if (classes.count(scw::ClassNames::human) > 0) set(scw::ClassNames::human, scw::ClassNames::human);
    // The undivided vehicle class is kept in the "vehicle_other" counter.
    if (vehicles) set(scw::ClassNames::vehicle, scw::ClassNames::vehicleOther);
  }
  interval[member] = counts;
}

nlohmann::json CGI_MethodHandlerGetCountingHistory::convertCrosslineCountingEntryToJson(
    const std::set<std::string>& classes, const scw::PublicCrosslineCountingEntry& entry,
    bool vehicles) const {
  nlohmann::json interval = nlohmann::json::object();
  interval["start"] = isoTime(entry.start);
  interval["end"] = isoTime(entry.end);
  addInvalidIntervalsToJson(entry.missingIntervals, interval);
  addCountsToJson(classes, vehicles, "counts", entry.counts, interval);
  return interval;
}

nlohmann::json CGI_MethodHandlerGetCountingHistory::convertOccupancyInAreaEntryToJson(
    const std::set<std::string>& classes, const scw::PublicOccupancyInAreaEntry& entry, bool vehicles) const {
  nlohmann::json interval = nlohmann::json::object();
  interval["start"] = isoTime(entry.start);
  interval["end"] = isoTime(entry.end);
  addInvalidIntervalsToJson(entry.missingIntervals, interval);
  addCountsToJson(classes, vehicles, "minOccupancy", entry.minCounts, interval);
  addCountsToJson(classes, vehicles, "maxOccupancy", entry.maxCounts, interval);
  // Keyed by internal class name like the minimum and maximum counts, so that addCountsToJson can
  // treat the three alike.
  std::map<std::string, float> averages;
  for (const auto& [name, sum] : entry.averageSums) {
    // The entry holds sums over its averaged buckets, so the division comes first and the rounding
    // last: a sum of 11 over 4 buckets is 2.75 and is reported as 3. Halves go away from zero, so
    // 2.5 gives 3 too.
    averages[name] = std::roundf(sum / static_cast<float>(entry.averagedBuckets));
  }
  addCountsToJson(classes, vehicles, "avgOccupancy", averages, interval);
  return interval;
}

}  // namespace scw
