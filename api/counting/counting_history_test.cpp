/*
 * Sends getCountingHistory requests as JSON text to the handler and compares the replies with
 * expected intervals, counts, averages and errors. The fixture parses a configuration, puts its
 * scenarios on record through ScenarioSetups and gives the same message to the handler. A test
 * then writes history with the crossline and occupancy writers and asks for it back. Times are
 * seconds counted from one fixed UTC midnight, passed through utc for the writers and through at
 * for requests and expected replies. What a test writes, and when the last write falls, decides
 * which intervals come back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/counting/CountingHistoryHandler.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/ConfigParser.h"
#include "config/ConfigurationMessages.h"
#include "counting/history/testing/HistoryTesting.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

using nlohmann::json;
using scw::testing::utc;

// The product is computed as int before it is converted: 1,728,000,000 still fits below
// 2,147,483,647, but a day count above 24855 would overflow.
constexpr std::uint32_t day = 20000 * 86400;  // a UTC midnight, 2024-10-04
constexpr std::uint32_t hour = 3600;
constexpr std::uint32_t quarter = 900;

// Formats seconds since 1970 as the UTC text used in requests and replies, so at(day + 8 * hour)
// gives "2024-10-04T08:00:00Z". That is 20 characters and a terminator, well inside the buffer.
// gmtime_r keeps the result independent of the time zone of the machine running the tests.
std::string at(std::uint32_t seconds) {
  char text[32];
  const std::time_t t = seconds;
  std::tm broken{};
  gmtime_r(&t, &broken);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
  return text;
}

// The params text is pasted in unescaped, so it must be a complete JSON value with its own closing
// brace; the brace added here closes only the outer object.
std::string request(const std::string& params, const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version +
         R"(", "context": "c", "method": "getCountingHistory", "params": )" + params + "}";
}

// Sets both values the handler needs before it can answer; leaving either one unset turns the
// reply into an internal error, as a test below checks.
CGI_MethodHandlerGetCountingHistory::Snapshot snapshot(bool subclasses) {
  CGI_MethodHandlerGetCountingHistory::Snapshot values;
  values.get<scw::AnalyticsCapabilities>().subclassesAvailable = subclasses;
  values.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  return values;
}

// Crossline counting 1 ("Entrance") and occupancy 2 ("Lobby") for humans and
// vehicles, a motion scenario 3, as the configuration parser makes them of a
// document: on a camera whose detector has no vehicle subclasses the classes
// are {"human", "vehicle"}; with subclasses, where the document names the
// "unknown" vehicle subtype, {"human", "vehicle_other"}.
std::string configurationText(const char* vehicles) {
  // The vehicles argument is one JSON object without a trailing comma, pasted in after the human
  // entry. Scenarios 1 and 2 share the resulting list, while the motion scenario carries no
  // classes.
  const std::string classes = R"("objectClassifications": [{"type": "human"}, )" + std::string(vehicles) + "]";
  return R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [
  {"id": 1, "name": "Entrance", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [], )" +
         classes + R"(,
   "triggers": [{"type": "countingLine", "vertices": [[0.0, -1.0], [0.0, 1.0]], "countingDirection": "leftToRight"}]},
  {"id": 2, "name": "Lobby", "type": "occupancyInArea", "devices": [{"id": 1}], "filters": [], )" +
         classes + R"(,
   "triggers": [{"type": "includeArea", "vertices": [[-1.0, -1.0], [1.0, -1.0], [0.0, 1.0]]}]},
  {"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [],
   "triggers": [{"type": "includeArea", "vertices": [[-1.0, -1.0], [1.0, -1.0], [0.0, 1.0]]}]}]})";
}

// Builds the message by running the JSON through the real parser, with capabilities and a
// classification policy that agree with the subclasses flag. The expectations inside check the
// parsed classes, so a change in the parser shows up here and not as a puzzling reply later.
std::shared_ptr<Message> configuration(bool subclasses = false) {
  scw::ParamSnapshot<scw::ApplicationCapabilities, scw::VideoCapabilities, scw::RadarCapabilities,
                     scw::AnalyticsCapabilities>
      capabilities;
  // Key 1 is the same number as the device id in the configuration text.
  capabilities.get<scw::VideoCapabilities>().sources[1].resolutions = {{1920, 1080}};
  capabilities.get<scw::VideoCapabilities>().sources[1].isFisheye = false;
  capabilities.get<scw::VideoCapabilities>().sources[1].isPtz = false;
  capabilities.get<scw::AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  capabilities.get<scw::ApplicationCapabilities>().supportTimeInArea = true;
  capabilities.get<scw::ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
  const scw::ClassificationConfigurationPolicy policy =
      subclasses ? scw::ClassificationConfigurationPolicy(
                       {"human", "car", "bus", "truck", "motorcycle_bicycle", "vehicle_other"}, true, false)
                 : scw::ClassificationConfigurationPolicy({"human", "vehicle"}, false, false);
  const std::string text = configurationText(subclasses ? R"({"type": "vehicle", "subTypes": [{"type": "unknown"}]})"
                                                        : R"({"type": "vehicle"})");
  const Json::Ptr document = Json::decode(text.c_str());
  scw::ConfigParseResult parsed = scw::ConfigParser(capabilities, policy).parse(document.get());
  // These are EXPECT and not ASSERT because ASSERT returns without a value and so cannot be used
  // in a function that returns one. A failed check therefore runs on, which is why lines is tested
  // for emptiness before its first element is read.
  EXPECT_TRUE(parsed.validation.isOk());
  const auto& lines = parsed.configuration.getScenarios().crosslineCountingScenarios;
  EXPECT_EQ(lines.size(), 1u);
  if (!lines.empty() && lines[0].objectClassifications) {
    EXPECT_EQ(lines[0].objectClassifications->classes,
              (std::set<std::string>{"human", subclasses ? "vehicle_other" : "vehicle"}));
  }
  // The move empties the object that lines refers to, so nothing may read lines after this.
  return std::make_shared<scw::NewConfigurationMessage>(std::move(parsed.configuration));
}

// The constructor runs for each test, so each starts with its own handler and the plain human and
// vehicle configuration, but with no counts written by the fixture itself.
class CountingHistory : public scw::testing::HistoryTree {
 protected:
  CountingHistory() {
    // As a start runs the stored configuration: its scenarios on record,
    // set up before setups were recorded, so the files below naming none are theirs.
    const std::shared_ptr<Message> stored = configuration();
    scw::ScenarioSetups::instance().load();
    // The unchecked cast is valid because configuration() creates exactly this message type.
    scw::ScenarioSetups::instance().apply(
        std::static_pointer_cast<scw::NewConfigurationMessage>(stored)->getConfiguration(), false);
    handler_->receive(stored);
  }

  // Each quarter from 08:00 to 10:15 holds a count of one human and two
  // vehicles, and occupancy of 2 humans; the last write is at 10:20.
  void writeMorning() {
    // As the scenarios open them, with their classes.
    scw::CrosslineHistoryWriter line(1, {"human", "vehicle"}, scw::crosslineCountingHistoryPrefix, 3360, 900);
    scw::OccupancyHistoryWriter area(2, {"human", "vehicle"}, scw::occupancyInAreaHistoryPrefix, 3360, 900);
    // The upper bound is inclusive, which gives ten writes: four in the 08:00 hour, four in the
    // 09:00 hour, and those at 10:00 and 10:15.
    for (std::uint32_t t = day + 8 * hour; t <= day + 10 * hour + quarter; t += quarter) {
      line.append(utc(t), {{"human", 1}, {"vehicle", 2}});
      area.append(utc(t), {{"human", 2}});
    }
    // An empty map adds no counts but moves the last write to 10:20. The 10:00 hour thus still
    // totals 1 + 1 humans and 2 + 2 vehicles, with its second half missing.
    line.append(utc(day + 10 * hour + 1200), {});
    area.append(utc(day + 10 * hour + 1200), {{"human", 2}});
  }

  // Returns the data part of a reply. An error reply fails the expectation, which prints it, and
  // gives an empty object; a later at() on that throws, which ends the test as a failure.
  json data(const std::string& params) {
    const json reply = json::parse(handler_->handle(request(params)));
    EXPECT_TRUE(reply.contains("data")) << reply.dump();
    return reply.value("data", json::object());
  }

  // Keeps the order of the reply, so comparing the result also checks that intervals come in the
  // expected sequence.
  static std::vector<std::string> starts(const json& data) {
    std::vector<std::string> found;
    for (const json& interval : data.at("intervals")) found.push_back(interval.at("start"));
    return found;
  }

  // Initialized before the constructor body runs, so the configuration can be delivered there. A
  // test that needs other capabilities replaces the pointer and must deliver a configuration
  // again.
  std::shared_ptr<CGI_MethodHandlerGetCountingHistory> handler_ =
      std::make_shared<CGI_MethodHandlerGetCountingHistory>(snapshot(false), scw::supportedApiVersions);
};

// With an end past the data, the hour from 10:00, written only up to 10:20, is part of the
// crossline answer with its gaps listed but is left out of the occupancy answer.
TEST_F(CountingHistory, TheLastIntervalOfAnHourDependsOnTheKind) {
  writeMorning();
  // A fragment without its opening brace: each request below puts the brace and its scenario id in
  // front.
  const std::string params = R"("resolution": "1h", "end": ")" + at(day + 86400) + "\"}";
  const json line = data(R"({"scenario": 1, )" + params);
  // The request ends at the next midnight, yet the metadata ends at 11:00, the end of the last
  // interval returned.
  EXPECT_EQ(line.at("metadata"),
            json::parse(R"({"scenarioName": "Entrance", "cameraSerial": "ACCC8E000001", "start": ")" +
                        at(day + 8 * hour) + R"(", "end": ")" + at(day + 11 * hour) +
                        R"(", "objectClassifications": ["human", "vehicle"]})"));
  ASSERT_EQ(line.at("intervals").size(), 3u);
  EXPECT_EQ(line.at("intervals")[0],
            json::parse(R"({"start": ")" + at(day + 8 * hour) + R"(", "end": ")" + at(day + 9 * hour) +
                        R"(", "missingIntervals": [], "counts": {"human": 4, "vehicle": 8}})"));
  // Adjacent missing quarters are listed one by one, not merged into a single gap from 10:30 to
  // 11:00.
  EXPECT_EQ(line.at("intervals")[2].at("missingIntervals"),
            json({at(day + 10 * hour + 2 * quarter) + "-" + at(day + 10 * hour + 3 * quarter),
                  at(day + 10 * hour + 3 * quarter) + "-" + at(day + 11 * hour)}));
  EXPECT_EQ(line.at("intervals")[2].at("counts"), json::parse(R"({"human": 2, "vehicle": 4})"));

  const json area = data(R"({"scenario": 2, )" + params);
  EXPECT_EQ(starts(area), (std::vector<std::string>{at(day + 8 * hour), at(day + 9 * hour)}));
  EXPECT_EQ(area.at("metadata").at("end"), at(day + 10 * hour));
  // The writer knew the class vehicle but was given no value for it, and the reply shows it as 0.
  // This comparison treats 2 and 2.0 as equal; the dump() checks in the rounding test are what pin
  // the number format.
  EXPECT_EQ(area.at("intervals")[1],
            json::parse(R"({"start": ")" + at(day + 9 * hour) + R"(", "end": ")" + at(day + 10 * hour) +
                        R"(", "missingIntervals": [], "minOccupancy": {"human": 2, "vehicle": 0}, )"
                        R"("maxOccupancy": {"human": 2, "vehicle": 0}, )"
                        R"("avgOccupancy": {"human": 2.0, "vehicle": 0.0}})"));
}

TEST_F(CountingHistory, ResolutionsAndRanges) {
  writeMorning();
  ovk::log::CaptureForTest log;
  struct Case {
    const char* name;
    std::string params;
    std::vector<std::string> starts;
    bool logsDefault;
  };
  // Nine quarters, 08:00 to 10:00: the one from 10:15 is not expected, because the last write at
  // 10:20 falls inside it.
  std::vector<std::string> quarters;
  for (std::uint32_t t = day + 8 * hour; t < day + 10 * hour + quarter; t += quarter)
    quarters.push_back(at(t));
  // None of these cases gives an end except the reversed range. Without one the hourly crossline
  // answer stops after the 09:00 hour, unlike the test above, which names an end. The day case is
  // empty because the history starts at 08:00, so its first whole day would begin after the last
  // write. The start in 2040 is 2,208,988,800 seconds, more than a signed 32-bit value holds.
  const std::vector<Case> cases = {
      {"no resolution", R"({"scenario": 1})", quarters, true},
      {"2h is not a key", R"({"scenario": 1, "resolution": "2h"})", quarters, false},
      {"days start at midnight",
       R"({"scenario": 1, "resolution": "1d", "start": ")" + at(day - 86400) + "\"}",
       {},
       false},
      {"start after end",
       R"({"scenario": 1, "resolution": "1h", "start": ")" + at(day + 10 * hour) + R"(", "end": ")" +
           at(day + 9 * hour) + "\"}",
       {},
       false},
      {"start inside an interval",
       R"({"scenario": 1, "resolution": "1h", "start": ")" + at(day + 8 * hour + 1200) + "\"}",
       {at(day + 9 * hour)},
       false},
      {"a date alone is its midnight",
       R"({"scenario": 2, "resolution": "1h", "start": "2024-10-04"})",
       {at(day + 8 * hour), at(day + 9 * hour)},
       false},
      {"a start in 2040",
       R"({"scenario": 1, "resolution": "15m", "start": "2040-01-01T00:00:00Z"})",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the message logged by the first case would still be found in the later ones.
    log.clear();
    const json found = data(c.params);
    EXPECT_EQ(starts(found), c.starts);
    if (c.starts.empty()) {
      EXPECT_EQ(found.at("metadata").at("start"), "");
      EXPECT_EQ(found.at("metadata").at("end"), "");
    }
    // Only a request with no resolution logs the default; "2h" also gets quarters, but without
    // this message.
    EXPECT_EQ(log.contains(LOG_INFO, "No resolution in cgi call, using 15m\n"), c.logsDefault);
  }
}

TEST_F(CountingHistory, DaysBeginAtMidnightUtc) {
  {
    // The inner scope destroys the writer before the handler reads. The writes fall at 21:00 on
    // the 3rd, 02:00 on the 4th and 01:00 on the 5th, so only the 4th is covered from midnight to
    // midnight.
    scw::CrosslineHistoryWriter line(1, {"human"}, scw::crosslineCountingHistoryPrefix, 3360, 900);
    line.append(utc(day - 3 * hour), {{"human", 1}});
    line.append(utc(day + 2 * hour), {{"human", 2}});
    line.append(utc(day + 86400 + hour), {});
  }
  // "24h" is what the refusal of "1m" offers.
  for (const char* resolution : {"1d", "24h"}) {
    SCOPED_TRACE(resolution);
    const json found = data(R"({"scenario": 1, "resolution": ")" + std::string(resolution) + "\"}");
    // The history starts at 21:00: its first whole day is the next one.
    EXPECT_EQ(starts(found), (std::vector<std::string>{at(day)}));
    EXPECT_EQ(found.at("intervals")[0].at("counts"), json::parse(R"({"human": 2})"));
  }
}

TEST_F(CountingHistory, AveragesRoundHalfAwayFromZero) {
  {
    // Only human is given to the writer, and the replies below name only human although the
    // configuration also has vehicle.
    scw::OccupancyHistoryWriter area(2, {"human"}, scw::occupancyInAreaHistoryPrefix, 3360, 900);
    // The first hour averages 2.5, the day 2.4.
    const unsigned short humans[] = {2, 2, 3, 3, 2};
    for (std::uint32_t q = 0; q < 5; ++q) area.append(utc(day + q * quarter), {{"human", humans[q]}});
    // This write exactly at the next midnight completes the day, giving 24 hourly intervals and
    // one daily one.
    area.append(utc(day + 86400), {});
  }
  const json hours = data(R"({"scenario": 2, "resolution": "1h"})");
  ASSERT_EQ(hours.at("intervals").size(), 24u);
  // (2 + 2 + 3 + 3) / 4 is 2.5, which rounding half to even would turn into 2.0. Comparing the
  // dumped text also checks that the value is written with its decimal.
  EXPECT_EQ(hours.at("intervals")[0].at("avgOccupancy").dump(), R"({"human":3.0})");
  EXPECT_EQ(hours.at("intervals")[1].at("avgOccupancy").dump(), R"({"human":2.0})");
  EXPECT_EQ(hours.at("intervals")[1].at("missingIntervals").size(), 3u);
  // The day is 12 / 5 = 2.4 over the five quarters and rounds to 2.0. Averaging the rounded hours
  // instead, (3 + 2) / 2 = 2.5, would give 3.0.
  const json days = data(R"({"scenario": 2, "resolution": "1d"})");
  ASSERT_EQ(days.at("intervals").size(), 1u);
  EXPECT_EQ(days.at("intervals")[0].at("avgOccupancy").dump(), R"({"human":2.0})");
  // An hour without data has no values, only its gaps.
  EXPECT_EQ(hours.at("intervals")[2].at("avgOccupancy"), json::object());
  EXPECT_EQ(hours.at("intervals")[2].at("missingIntervals").size(), 4u);
}

// Nothing is written first, since one case needs the history file to be absent. The bad resolution
// and bad times are still refused with their own messages, so those checks come before the file is
// read.
TEST_F(CountingHistory, Refusals) {
  ovk::log::CaptureForTest log;
  const std::string unknown =
      "Scenario id does not match any Crossline Counting or Occupancy in Area scenarios";
  struct Case {
    const char* name;
    std::string params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a motion scenario", R"({"scenario": 3})", "2004", unknown},
      {"no such scenario", R"({"scenario": 9})", "2004", unknown},
      {"one minute", R"({"scenario": 1, "resolution": "1m"})", "2004",
       "Invalid resolution parameter of 1m.  Only use resolutions of 15m, 1h or 24h. "},
      {"no history file yet", R"({"scenario": 1})", "1000", "Could not read historic data for scenario"},
      {"an unreadable start", R"({"scenario": 1, "start": "yesterday"})", "2004",
       "Could not read the time in \"start\""},
      {"an unreadable end", R"({"scenario": 2, "end": "-"})", "2004", "Could not read the time in \"end\""},
      {"a string id", R"({"scenario": "1"})", "2003", "Could not unpack the scenario id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(handler_->handle(request(c.params)));
    // A list of pairs that each start with a string becomes a JSON object here. A reply without an
    // error yields null and fails the comparison.
    EXPECT_EQ(reply.value("error", json()), json({{"code", c.code}, {"message", c.message}}));
  }
  // The log is not cleared between cases, so the warning from the missing file can be looked for
  // once at the end.
  EXPECT_TRUE(log.contains(
      LOG_WARNING,
      "Could not get historic data for scenario 1: Failed to open history file. - Object counting "
      "history file is not accessible. Failed to open history file.\n"));
}

// History is written first so that a missing file cannot be the cause: that failure has the same
// code 1000, and only the message tells the two apart.
TEST_F(CountingHistory, AnUnsetCapabilityOrSerialNumberIsAnInternalError) {
  writeMorning();
  CGI_MethodHandlerGetCountingHistory::Snapshot noSubclasses;
  noSubclasses.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  CGI_MethodHandlerGetCountingHistory::Snapshot noSerial;
  noSerial.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
  // Each round uses a handler of its own, which needs the configuration delivered before it can be
  // asked about scenario 1.
  for (const auto& values : {noSubclasses, noSerial}) {
    CGI_MethodHandlerGetCountingHistory handler(values, scw::supportedApiVersions);
    handler.receive(configuration());
    EXPECT_EQ(json::parse(handler.handle(request(R"({"scenario": 1})"))).value("error", json()),
              json({{"code", "1000"}, {"message", "An error occurred inside the application."}}));
  }
}

// The new handler has received nothing yet, so the configuration with subclasses must be delivered
// before the request. The history is still written under the class vehicle, and the reply gives it
// as otherVehicle: four quarters of 2 make 8.
TEST_F(CountingHistory, SubclassesAnswerUnderTheirOwnNames) {
  handler_ = std::make_shared<CGI_MethodHandlerGetCountingHistory>(snapshot(true), scw::supportedApiVersions);
  handler_->receive(configuration(true));
  writeMorning();
  const json found = data(R"({"scenario": 1, "resolution": "1h"})");
  EXPECT_EQ(found.at("metadata").at("objectClassifications"), json({"human", "otherVehicle"}));
  EXPECT_EQ(found.at("intervals")[0].at("counts"), json::parse(R"({"human": 4, "otherVehicle": 8})"));
}

}  // namespace
