// The counting history method of the HTTP API, "getCountingHistory": the
// stored history of one crossline counting or occupancy scenario, per class
// and interval, read from the scenario's history file at each request.
//
// It is also a bus receiver: each configuration gives it the counting
// scenarios with their names and classes, and the class names of the API.
// Made with the program's start-up (CountingStartup), a request that comes
// before the first configuration on the bus is judged by the stored
// configuration, which start-up posts first; one that finds neither answers
// "1000", since the id may be a stored one.
// It holds its mutex for a whole request, and the history readers take
// their process-wide lock inside it, never the other way round.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/counting/StartupWindow.h"
#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "counting/history/HistoryFormat.h"

namespace scw {

namespace api {

// Seconds since the epoch of a UTC "%Y-%m-%dT%H:%M:%SZ" text; a text that
// stops early keeps the fields read so far ("2024-05-01" is its midnight).
unsigned long fromIsoTimeString(const std::string& text);
// False when not even the year of the pattern can be read.
bool isReadableIsoTime(const std::string& text);

}  // namespace api

struct CountingHistoryScenario {
  std::string name;
  std::string type;  // "crosslinecounting" or "occupancyInArea"
  std::set<std::string> classes;
};

class CGI_MethodHandlerGetCountingHistory : public CGI_MethodHandler, public MessageReceiver {
 public:
  using Snapshot = scw::ParamSnapshot<scw::AnalyticsCapabilities, scw::DeviceInfo>;

  CGI_MethodHandlerGetCountingHistory(const Snapshot& snapshot, const std::set<std::string>& versions,
                                      api::CountingStartup startup = {});
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  using Resolution = scw::ObjectCountingHistory::Resolution;

  std::optional<nlohmann::json> getCountingHistory(int scenarioId, std::string type, Resolution resolution,
                                                   const std::string& start, const std::string& end) const;
  std::optional<nlohmann::json> getCrosslineCountingHistory(int scenarioId,
                                                            const std::set<std::string>& classes,
                                                            bool vehicles, Resolution resolution,
                                                            const std::string& start,
                                                            const std::string& end) const;
  std::optional<nlohmann::json> getOccupancyInAreaHistory(int scenarioId,
                                                          const std::set<std::string>& classes, bool vehicles,
                                                          Resolution resolution, const std::string& start,
                                                          const std::string& end) const;
  // The reply's data: metadata and one interval object per entry.
  template <typename Entry>
  nlohmann::json historyData(const std::set<std::string>& classes, int scenarioId,
                             const std::vector<Entry>& entries, bool vehicles,
                             nlohmann::json (CGI_MethodHandlerGetCountingHistory::*convert)(
                                 const std::set<std::string>&, const Entry&, bool) const) const;
  nlohmann::json createMetadata(const std::set<std::string>& classes, int scenarioId,
                                std::optional<std::time_t> start, std::optional<std::time_t> end,
                                bool vehicles) const;
  nlohmann::json convertCrosslineCountingEntryToJson(const std::set<std::string>& classes,
                                                     const scw::PublicCrosslineCountingEntry& entry,
                                                     bool vehicles) const;
  nlohmann::json convertOccupancyInAreaEntryToJson(const std::set<std::string>& classes,
                                                   const scw::PublicOccupancyInAreaEntry& entry,
                                                   bool vehicles) const;
  static void addInvalidIntervalsToJson(const scw::InvalidIntervals& missing, nlohmann::json& interval);
  template <typename Value>
  void addCountsToJson(const std::set<std::string>& classes, bool vehicles, const std::string& member,
                       const std::map<std::string, Value>& values, nlohmann::json& interval) const;

  bool subclassesAvailable() const;
  // Replaces the scenarios and the class names by the configuration's; the
  // mutex is held.
  void configure(const scw::Configuration& configuration);

  std::map<int, CountingHistoryScenario> scenarios_;  // guarded by mutex_
  bool configured_ = false;                          // guarded by mutex_
  Snapshot snapshot_;
  std::map<std::string, std::string> classNames_;  // internal to API; guarded by mutex_
  api::CountingStartup startup_;
  mutable std::mutex mutex_;
};

}  // namespace scw
