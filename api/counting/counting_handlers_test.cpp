/*
 * Exercises the counting request handlers by feeding them messages and comparing their JSON
 * replies with expected text. Helpers build requests, replies, configurations and scenes. The
 * first group of tests runs the handlers on a real bus: a message first passes a receiver that
 * stamps scenes, then the handlers, then a collector, so a test may ask once the collector has
 * settled. The start-up group makes a fresh handler per case, calls receive directly in that same
 * order, and asks from a second thread while a manual clock stands still. Time comes from the ovk
 * clock throughout, so timestamps and window ends are exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "api/time/IsoTime.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/CountingScene.h"
#include "counting/scene/CountingStamps.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using scw::supportedApiVersions;

// The params text is spliced in as it is, so it must already be valid JSON, and a null pointer
// leaves the member out altogether. With getOccupancy and {"scenario": 3} the body ends in
// "method": "getOccupancy", "params": {"scenario": 3}}.
std::string request(const std::string& method, const char* params, const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

// Many tests compare the whole reply with this text, so member order and spacing matter. The
// version is the one the reply carries, which need not be the one asked for: a request with 2.0 is
// answered under 1.6.
std::string error(const std::string& method, const std::string& code, const std::string& message,
                  const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The data as the envelope writes it: ", " and ": " between members.
std::string success(const std::string& method, std::string data) {
  // Both patterns include a quote, so only separators beside a member name are widened and the
  // colons inside a time such as 00:00:00Z stay as they are. {"total":5,"totalHuman":3} becomes
  // {"total": 5, "totalHuman": 3}.
  for (const auto& [compact, spaced] :
       {std::pair<std::string, std::string>{"\":", "\": "}, {",\"", ", \""}}) {
    // The search goes on behind the inserted text. The widened colon still begins with the compact
    // pattern, so searching again from the same position would find it without end.
    for (std::size_t at = data.find(compact); at != std::string::npos;
         at = data.find(compact, at + spaced.size())) {
      data.replace(at, compact.size(), spaced);
    }
  }
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": )" + data + "}";
}

// Without a value the capability is left as the snapshot was constructed, that is unset, which the
// handlers answer with an internal error. Tests that want counts must therefore pass true or
// false.
api::CountingSnapshot snapshotWithSubclasses(std::optional<bool> subclasses) {
  api::CountingSnapshot snapshot;
  if (subclasses) snapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = *subclasses;
  return snapshot;
}

// A configuration with crossline counting and occupancy scenarios of those
// ids, on camera 1 unless `cameras` names another.
std::shared_ptr<Message> configuration(const std::vector<int>& crossline, const std::vector<int>& occupancy,
                                       const std::map<int, int>& cameras = {}) {
  // An id missing from the map falls back to camera 1. With cameras {{4, 2}}, scenario 3 runs on
  // camera 1 and scenario 4 on camera 2.
  const auto cameraOf = [&cameras](int id) {
    const auto found = cameras.find(id);
    return std::vector<int>{found == cameras.end() ? 1 : found->second};
  };
  scw::Config::Scenarios scenarios;
  for (int id : crossline) {
    scenarios.crosslineCountingScenarios.emplace_back(
        id, "Line", "crosslinecounting", cameraOf(id),
        scw::Config::CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
        scw::Config::PassthroughThresholdConfiguration(false, 3), scw::Config::AccumulatedCounts{},
        scw::Config::EventInterval(false));
  }
  for (int id : occupancy) {
    scenarios.occupancyInAreaScenarios.emplace_back(
        id, "Area", "occupancyInArea", cameraOf(id),
        scw::Config::IncludeArea({-1.0, -1.0, 1.0, -1.0, 0.0, 1.0}),
        scw::Config::OccupancyThreshold(false, 1, scw::Config::OccupancyThresholdOperator::MoreThan, 0),
        scw::Config::EventInterval(false));
  }
  return std::make_shared<scw::NewConfigurationMessage>(scw::Configuration({}, scenarios, {}, {}));
}

// The configuration of the message on camera 1 and camera `off`, which is
// switched off, pruned as the parser prunes it.
std::shared_ptr<Message> withCameraOff(const std::shared_ptr<Message>& message, int off) {
  // The message must be a NewConfigurationMessage, since the cast is unchecked. Only its scenarios
  // are taken over; the device list is built anew with camera 1 on and the other one off, which
  // gives the pruning something to act on.
  scw::Configuration pruned(
      {scw::Config::Device(1, 0, "camera", true), scw::Config::Device(off, 0, "camera", false)},
      static_cast<const scw::NewConfigurationMessage&>(*message).getConfiguration().getScenarios(), {}, {});
  pruned.pruneInactiveDevices();
  return std::make_shared<scw::NewConfigurationMessage>(pruned);
}

// Scenes carry monotonic microseconds, not wall clock time. Reading through the ovk clock keeps
// them in step with a manual clock, so one second later is a timestamp larger by 1000000.
long long monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
      .count();
}

// The default timestamp is evaluated at each call, so a scene is as old as the moment it was
// built. The reset time is in seconds since 1970: 86400 is answered as 1970-01-02T00:00:00Z. An id
// with an empty class map still enters the scene and is answered with a total of 0, unlike an id
// that is left out.
std::shared_ptr<Message> crosslineScene(const std::map<int, std::map<std::string, int>>& counts,
                                        long reset = 0, long long timestamp = monotonicMicros(), int device = 1) {
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(device, timestamp);
  for (const auto& [id, perClass] : counts) {
    scene->setCountObjects(id, {});
    scene->setAccumulatedCounts(id, perClass);
    scene->setLastCountReset(id, reset);
  }
  return scene;
}

// The default camera is 2 here but 1 for crossline scenes. A test that configures an occupancy
// scenario and relies on this default must also place the scenario on camera 2, or the scene would
// come from a camera that does not own it.
std::shared_ptr<Message> occupancyScene(const std::map<int, std::map<std::string, int>>& counts,
                                        long long timestamp = monotonicMicros(), int device = 2) {
  auto scene = std::make_shared<scw::OccupancyInAreaSceneMessage>(device, timestamp);
  for (const auto& [id, perClass] : counts) {
    scene->setCountObjects(id, {});
    scene->setOccupancies(id, perClass);
  }
  return scene;
}

// The scenario engine as far as what scenes are counted under goes: each
// counting scene is counted as it passes, ahead of the handlers, under what
// its scenarios are then; one that already says what it was counted under
// keeps it.
class CountedAsItPasses : public MessageReceiver {
 public:
  CountedAsItPasses() : MessageReceiver("CountedAsItPasses") {}
  // Configurations and resets change what later scenes are stamped with, so the order of arrival
  // matters. The scenes are cast to non-const and altered in place: the receivers behind this one
  // share the same message object and see the stamps.
  void receive(std::shared_ptr<Message> message) override {
    const std::string type = message->getType();
    if (type == scw::NewConfigurationMessage::type) {
      const auto& configuration = static_cast<const scw::NewConfigurationMessage&>(*message);
      stamps_.configure(configuration.getConfiguration(), configuration.getNumber());
    } else if (type == scw::ResetAccumulatedCountsMessage::type) {
      const auto& reset = static_cast<const scw::ResetAccumulatedCountsMessage&>(*message);
      stamps_.reset(reset.getScenarioId(), reset.getNumber());
    } else if (type == scw::CrosslineCountingSceneMessage::type) {
      stamp(static_cast<scw::CrosslineCountingSceneMessage&>(*message));
    } else if (type == scw::OccupancyInAreaSceneMessage::type) {
      stamp(static_cast<scw::OccupancyInAreaSceneMessage&>(*message));
    }
  }

 private:
  template <typename Scene>
  void stamp(Scene& scene) {
    for (int id : scene.getScenarioIds()) {
      const std::optional<scw::CountingStamp> now = stamps_.of(id);
      // An id for which there is no stamp is left alone, and a stamp already present wins. A
      // message object delivered a second time therefore keeps what it was first counted under,
      // even if a configuration or reset came in between.
      if (now && !scene.getStamp(id)) scene.setStamp(id, *now);
    }
  }

  scw::CountingStamps stamps_;
};

// The handlers on a running bus, after the engine's stand-in, registered
// after a collector that tells when a message has passed them all.
class OnTheBus : public ::testing::Test {
 protected:
  // The list order is the order the fixture depends on. With the engine behind a handler, that
  // handler would see scenes without stamps; with the collector ahead of one, settling would not
  // mean that this handler had taken the message.
  void SetUp() override {
    Channel::start(-1, false);
    for (const std::shared_ptr<MessageReceiver>& receiver : std::vector<std::shared_ptr<MessageReceiver>>{
             engine_, counts_, occupancy_, resetCounts_, resetPassthrough_, collector_}) {
      Channel::registerReceiver(receiver);
    }
  }
  // gtest calls this before it destroys the fixture, so the bus has stopped by the time the
  // receivers and the poster's captured pointer go away.
  void TearDown() override { Channel::stop(); }

  // Returns once the messages have passed the receivers, so a request made next is answered from
  // them. A failed assertion here only leaves this helper; the test is marked as failed but its
  // remaining lines still run.
  void deliver(const std::vector<std::shared_ptr<Message>>& messages) {
    for (const auto& message : messages) ASSERT_TRUE(Channel::sendMessage(message));
    ASSERT_TRUE(collector_->settle());
  }

  ovk::testing::TempDeviceRoot root_;  // the accumulation files a reset removes
  // Declared ahead of the handlers and therefore constructed before them and destroyed after them.
  // Time moves only when a test sets or advances it, which lets a test compute an expected
  // timestamp before or after the scene.
  ovk::clock::ManualClockForTest clock_;
  std::vector<std::shared_ptr<Message>> posted_;
  // Hands every message on whose store step succeeds, as the bus does.
  MessagePoster poster_ = [this](std::shared_ptr<Message> m, const StoreStep& store) {
    // An empty step counts as success. A step that returns false makes the poster report failure
    // and record nothing, which is how a refused reset is told from a posted one.
    if (store && !store()) return false;
    // The message is only recorded, not sent on the bus. A reset through the fixture's own
    // handlers therefore never reaches the engine or the counts handler; the test that needs this
    // registers a handler with the default poster instead.
    posted_.push_back(std::move(m));
    return true;
  };
  std::shared_ptr<CountedAsItPasses> engine_ = std::make_shared<CountedAsItPasses>();
  // No start-up argument is given to this handler or the other fixture handlers, so their requests
  // are answered straight from what the bus has delivered.
  std::shared_ptr<CGI_MethodHandlerGetAccumulatedCounts> counts_ =
      std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshotWithSubclasses(false),
                                                              supportedApiVersions);
  std::shared_ptr<CGI_MethodHandlerGetOccupancy> occupancy_ =
      std::make_shared<CGI_MethodHandlerGetOccupancy>(snapshotWithSubclasses(false), supportedApiVersions);
  std::shared_ptr<CGI_MethodHandlerResetAccumulatedCounts> resetCounts_ =
      std::make_shared<CGI_MethodHandlerResetAccumulatedCounts>(supportedApiVersions, poster_);
  std::shared_ptr<CGI_MethodHandlerResetPassthrough> resetPassthrough_ =
      std::make_shared<CGI_MethodHandlerResetPassthrough>(supportedApiVersions, poster_);
  std::shared_ptr<scw::testing::BusCollector> collector_ = std::make_shared<scw::testing::BusCollector>();
};

// Expected texts shared by the tests. The passthrough reset answers the crossline text with " for
// this device" added, while the occupancy text already ends that way.
const char* const noCrossline = "Scenario id does not match any Crossline counting scenarios";
const char* const noOccupancy = "Scenario id does not match any Occupancy in area scenarios for this device";

TEST_F(OnTheBus, AccumulatedCountsAnswerTheLatestSceneOfTheScenario) {
  // Computed once for all cases: the clock stands still, so the scenes built later in the loop
  // carry this same second.
  const std::string now = scw::toIsoTimeString(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
  struct Case {
    const char* name;
    std::map<std::string, int> counts;
    std::string members;  // before "resetTime"
  };
  // Each total sums the class counts, including those that get no member of their own. In the
  // first case 3 humans and 2 cars give 5; in the last, 1 human and 2 of an unknown class give 3,
  // with only totalHuman shown.
  const std::vector<Case> cases = {
      {"a class each",
       {{"human", 3}, {"car", 2}},
       R"({"resetTime":"1970-01-02T00:00:00Z","timestamp":")" + now +
           R"(","total":5,"totalHuman":3,"totalVehicle":2})"},
      // bus and car both answer as vehicle: the member keeps bus, the total both.
      {"two classes, one name",
       {{"car", 6}, {"bus", 4}},
       R"({"resetTime":"1970-01-02T00:00:00Z","timestamp":")" + now + R"(","total":10,"totalVehicle":4})"},
      {"no classes", {}, R"({"resetTime":"1970-01-02T00:00:00Z","timestamp":")" + now + R"(","total":0})"},
      // Not a class of the mapping: counted, never named.
      {"unknown class",
       {{"human", 1}, {"zeppelin", 2}},
       R"({"resetTime":"1970-01-02T00:00:00Z","timestamp":")" + now + R"(","total":3,"totalHuman":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share scenario 7 and the same handler, so each scene must replace the one before
    // it entirely. If classes were merged, the case without classes would still show the cars and
    // buses of the previous one.
    deliver({crosslineScene({{7, c.counts}}, 86400)});
    EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 7})")),
              success("getAccumulatedCounts", c.members));
  }
}

TEST_F(OnTheBus, OccupancyAnswersTheLatestSceneWithUnknownClassesUnderTheEmptyName) {
  // The total is 2 + 1 + 4 = 7, and car is answered as vehicle. Unlike the accumulated counts,
  // occupancy gives the unknown class a member of its own.
  deliver({occupancyScene({{3, {{"human", 2}, {"car", 1}, {"zeppelin", 4}}}})});
  const std::string now = scw::toIsoTimeString(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
  EXPECT_EQ(
      occupancy_->handle(request("getOccupancy", R"({"scenario": 3})")),
      success("getOccupancy", R"({"":4,"human":2,"timestamp":")" + now + R"(","total":7,"vehicle":1})"));
}

TEST_F(OnTheBus, TheSceneTimeIsTheWallClockSecondOfTheScene) {
  clock_.setSystemTime(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(300));
  // Taken before the clock moves on, so the scene is 2.5 seconds old when it is delivered. A
  // handler that used the time of arrival would answer 22:13:22 instead of 22:13:20, and the
  // fraction of 0.3 seconds is cut off.
  const long long sceneAt = monotonicMicros();
  clock_.advance(std::chrono::milliseconds(2500));
  deliver({crosslineScene({{1, {}}}, 0, sceneAt), occupancyScene({{2, {}}}, sceneAt)});
  // 1700000002.8 now, the scene 2.5 s ago: 1700000000.3.
  EXPECT_NE(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 1})"))
                .find(R"("timestamp": "2023-11-14T22:13:20Z")"),
            std::string::npos);
  EXPECT_NE(occupancy_->handle(request("getOccupancy", R"({"scenario": 2})"))
                .find(R"("timestamp": "2023-11-14T22:13:20Z")"),
            std::string::npos);
}

TEST_F(OnTheBus, RequestsThatNameNoCachedScenarioAreRefused) {
  struct Case {
    const char* name;
    // Not owned: it points at a handler that the fixture keeps alive for the whole test.
    CGI_MethodHandler* handler;
    std::string method;
    const char* params;
    std::string version;
    std::string reply;
  };
  const std::string unsupported = "The requested version of the application is not supported.";
  // Nothing of either kind is configured: no request waits for a scene.
  deliver({configuration({}, {})});
  // Both handlers must refuse the same five requests, differing only in the text for an unknown
  // id. An id of the wrong JSON type gives 2003 and an absent params member gives 2003 with
  // another text, while a well-formed id that is not configured gives 2004.
  auto cases = [&](const std::string& method, CGI_MethodHandler* handler, const std::string& unknown) {
    return std::vector<Case>{
        {"not configured", handler, method, R"({"scenario": 1})", "1.6", error(method, "2004", unknown)},
        {"id as text", handler, method, R"({"scenario": "1"})", "1.6",
         error(method, "2003", "Could not unpack the scenario id")},
        {"id as real", handler, method, R"({"scenario": 1.5})", "1.6",
         error(method, "2003", "Could not unpack the scenario id")},
        {"no params", handler, method, nullptr, "1.6",
         error(method, "2003", "A mandatory parameter is missing")},
        {"unsupported version", handler, method, R"({"scenario": 1})", "2.0",
         error(method, "2000", unsupported, "1.6")},
    };
  };
  for (const auto& list : {cases("getAccumulatedCounts", counts_.get(), noCrossline),
                           cases("getOccupancy", occupancy_.get(), noOccupancy)}) {
    for (const Case& c : list) {
      SCOPED_TRACE(c.method + ": " + c.name);
      EXPECT_EQ(c.handler->handle(request(c.method, c.params, c.version)), c.reply);
    }
  }
}

TEST_F(OnTheBus, ANewConfigurationPrunesTheCachesAtOnce) {
  // Scenarios 3 and 4 are placed on camera 2 because the occupancy scene comes from there by
  // default; the crossline scenarios stay on camera 1, matching the default of their scene.
  deliver({configuration({1, 2}, {3, 4}, {{3, 2}, {4, 2}}),
           crosslineScene({{1, {{"human", 1}}}, {2, {{"human", 2}}}}), occupancyScene({{3, {}}, {4, {}}})});
  // No scene follows this configuration. Scenarios 1 and 3 must be gone by the configuration
  // alone, and 2 and 4, whose cameras did not change, must still answer the values cached before
  // it. Scenario 4 had no classes, so its kept value is a total of 0, not an error.
  deliver({configuration({2}, {4}, {{4, 2}})});
  EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 1})")),
            error("getAccumulatedCounts", "2004", noCrossline));
  EXPECT_NE(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 2})")).find(R"("totalHuman": 2)"),
            std::string::npos);
  EXPECT_EQ(occupancy_->handle(request("getOccupancy", R"({"scenario": 3})")),
            error("getOccupancy", "2004", noOccupancy));
  EXPECT_NE(occupancy_->handle(request("getOccupancy", R"({"scenario": 4})")).find(R"("total": 0)"),
            std::string::npos);
}

// Both texts go with code 1000 and mean that the answer may still come: the first before any
// configuration is known, the second for a configured scenario without a value. An id known to be
// absent gets 2004 instead.
const char* const noConfigurationYet = "The stored configuration has not been applied yet";
const char* const noSceneYet = "No scene has been analysed yet for this scenario";

// Each camera posts its own scenarios' values after each of its scenes: the
// live values hold every camera's latest, each with its own scene's time.
TEST_F(OnTheBus, EveryCameraKeepsItsOwnScenariosValues) {
  clock_.setSystemTime(std::chrono::system_clock::from_time_t(1700000000));
  const long long first = monotonicMicros();
  struct Scenario {
    // An id may appear several times in one list, each entry checking another fragment of the
    // reply, for instance first the totals and then the timestamp.
    int id;
    std::string reply;  // what the counts or occupancy handler answers
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Message>> arriving;  // after configuration({1, 2, 3}, {4, 5})
    std::vector<Scenario> counts;
    std::vector<Scenario> occupancy;
  };
  const std::string at0 = R"("timestamp": "2023-11-14T22:13:20Z")";
  const std::string at1 = R"("timestamp": "2023-11-14T22:13:21Z")";
  // Scenarios 2 and 5 run on camera 2, while 1, 3 and 4 fall back to camera 1. The scenes below
  // name their camera explicitly to match, or in the last case deliberately come from the camera
  // that no longer owns them.
  const std::map<int, int> cameras = {{2, 2}, {5, 2}};
  // A scene speaks for its own camera only. In the first case the scene of camera 2 must not
  // remove scenario 1; in the second, the newer scene of camera 1 leaves out scenario 3, whose
  // earlier value of 7 must then disappear. The other two cases send scenes that list ids their
  // camera does not have in the current configuration.
  const std::vector<Case> cases = {
      {"two cameras, the first one's scene before the second one's",
       {crosslineScene({{1, {{"human", 3}}}}, 0, first, 1), crosslineScene({{2, {{"human", 5}}}}, 0, first + 1000000, 2),
        occupancyScene({{4, {{"car", 1}}}}, first, 1), occupancyScene({{5, {{"car", 2}}}}, first + 1000000, 2)},
       {{1, R"("total": 3, "totalHuman": 3)"}, {1, at0}, {2, R"("total": 5, "totalHuman": 5)"}, {2, at1},
        {3, error("getAccumulatedCounts", "1000", noSceneYet)}},
       {{4, R"("total": 1, "vehicle": 1)"}, {4, at0}, {5, R"("total": 2, "vehicle": 2)"}, {5, at1}}},
      {"a scenario its camera no longer reports",
       {crosslineScene({{1, {{"human", 3}}}, {3, {{"human", 7}}}}, 0, first, 1),
        crosslineScene({{1, {{"human", 4}}}}, 0, first, 1)},
       {{1, R"("totalHuman": 4)"}, {3, error("getAccumulatedCounts", "1000", noSceneYet)}},
       {{4, error("getOccupancy", "1000", noSceneYet)}}},
      {"a scene on its way when the configuration removed the scenario",
       {crosslineScene({{1, {{"human", 3}}}, {9, {{"human", 7}}}}, 0, first, 1)},
       {{1, R"("totalHuman": 3)"}, {9, error("getAccumulatedCounts", "2004", noCrossline)}},
       {{9, error("getOccupancy", "2004", noOccupancy)}}},
      // Read right after the configuration, and after a scene of the old
      // camera that was on its way: never the old camera's values.
      {"scenarios moved to the other camera",
       {crosslineScene({{1, {{"human", 3}}}}, 0, first, 1), occupancyScene({{4, {{"car", 1}}}}, first, 1),
        configuration({1, 2, 3}, {4, 5}, {{1, 2}, {2, 2}, {4, 2}, {5, 2}}),
        crosslineScene({{1, {{"human", 6}}}}, 0, first, 1), occupancyScene({{4, {{"car", 2}}}}, first, 1)},
       {{1, error("getAccumulatedCounts", "1000", noSceneYet)}},
       {{4, error("getOccupancy", "1000", noSceneYet)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handlers live through the whole loop. The empty configuration drops what the previous
    // case left in their caches, so the second one starts with known scenarios and no values.
    deliver({configuration({}, {}), configuration({1, 2, 3}, {4, 5}, cameras)});
    deliver(c.arriving);
    for (const Scenario& scenario : c.counts) {
      const std::string params = R"({"scenario": )" + std::to_string(scenario.id) + "}";
      const std::string reply = counts_->handle(request("getAccumulatedCounts", params.c_str()));
      // Only a fragment is searched for, since most entries give part of a reply; the whole reply
      // is printed when it is missing.
      EXPECT_NE(reply.find(scenario.reply), std::string::npos) << scenario.id << ": " << reply;
    }
    for (const Scenario& scenario : c.occupancy) {
      const std::string params = R"({"scenario": )" + std::to_string(scenario.id) + "}";
      const std::string reply = occupancy_->handle(request("getOccupancy", params.c_str()));
      EXPECT_NE(reply.find(scenario.reply), std::string::npos) << scenario.id << ": " << reply;
    }
  }
}

// Before any configuration no id can be told from a stored one.
TEST_F(OnTheBus, BeforeAnyConfigurationNoScenarioIsCalledUnknown) {
  EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 1})")),
            error("getAccumulatedCounts", "1000", noConfigurationYet));
  EXPECT_EQ(occupancy_->handle(request("getOccupancy", R"({"scenario": 1})")),
            error("getOccupancy", "1000", noConfigurationYet));
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            error("resetAccumulatedCounts", "1000", noConfigurationYet));
  EXPECT_EQ(resetPassthrough_->handle(request("resetPassthrough", R"({"scenario": 1})")),
            error("resetPassthrough", "1000", noConfigurationYet));
  // The two refused resets must not have handed anything on either.
  EXPECT_TRUE(posted_.empty());
}

TEST(CountingCapabilities, AnUnsetSubclassCapabilityAnswersAnInternalError) {
  CGI_MethodHandlerGetAccumulatedCounts counts(snapshotWithSubclasses(std::nullopt), supportedApiVersions);
  CGI_MethodHandlerGetOccupancy occupancy(snapshotWithSubclasses(std::nullopt), supportedApiVersions);
  // Delivered directly, without a bus or an engine. The scenario has a value by now, so the error
  // below comes from the unset capability and not from a missing scene.
  counts.receive(crosslineScene({{1, {{"human", 1}}}}));
  occupancy.receive(occupancyScene({{1, {{"human", 1}}}}));
  const std::string internal = "An error occurred inside the application.";
  EXPECT_EQ(counts.handle(request("getAccumulatedCounts", R"({"scenario": 1})")),
            error("getAccumulatedCounts", "1000", internal));
  EXPECT_EQ(occupancy.handle(request("getOccupancy", R"({"scenario": 1})")),
            error("getOccupancy", "1000", internal));
}

TEST_F(OnTheBus, ResetsPostForConfiguredCrosslineScenariosOnly) {
  ovk::log::CaptureForTest log;
  const std::string unknownPassthrough = std::string(noCrossline) + " for this device";
  deliver({configuration({1}, {5})});
  struct Case {
    const char* params;
    std::string countsReply;
    std::string passthroughReply;
  };
  // Scenario 5 is configured, but for occupancy, so both resets treat it as unknown. Only the
  // first case posts: one message from each handler.
  const std::vector<Case> cases = {
      {R"({"scenario": 1})", success("resetAccumulatedCounts", "{}"), success("resetPassthrough", "{}")},
      {R"({"scenario": 5})", error("resetAccumulatedCounts", "2004", noCrossline),
       error("resetPassthrough", "2004", unknownPassthrough)},
      {R"({"scenario": "1"})", error("resetAccumulatedCounts", "2003", "Could not unpack the scenario id"),
       error("resetPassthrough", "2003", "Could not unpack the scenario id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", c.params)), c.countsReply);
    EXPECT_EQ(resetPassthrough_->handle(request("resetPassthrough", c.params)), c.passthroughReply);
  }
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            success("resetAccumulatedCounts", "{}"));
  // The two messages of the first case come first, then the one of the repeated counts reset
  // above. The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(posted_.size(), 3u);
  EXPECT_EQ(posted_[0]->getType(), scw::ResetAccumulatedCountsMessage::type);
  EXPECT_EQ(posted_[1]->getType(), scw::ResetPassthroughMessage::type);
  EXPECT_EQ(std::static_pointer_cast<scw::ResetPassthroughMessage>(posted_[1])->getScenarioId(), 1);
  EXPECT_EQ(posted_[2]->getType(), scw::ResetAccumulatedCountsMessage::type);
  // Only the accumulated-counts reset logs its refusals.
  EXPECT_EQ(log.count(LOG_INFO, std::string(noCrossline) + "\n"), 1);
  EXPECT_EQ(log.count(LOG_INFO, "Could not unpack the scenario id\n"), 1);
  // Two lines in all, one each for the unknown id and the unreadable one. This also shows that
  // neither the accepted resets nor the passthrough refusals were logged.
  EXPECT_EQ(log.lines().size(), 2u);
}

// A read sent after a reset's reply answers the reset; the camera's own
// reset shows with its first scene counted after it (scenes counted before
// it: ClientWrites).
TEST_F(OnTheBus, AReadAfterAResetsReplyAnswersTheReset) {
  clock_.setSystemTime(std::chrono::system_clock::from_time_t(1700000000));
  // Uses the default poster, so that the reset message travels over the bus to the engine and the
  // counts handler. It has to be registered as well, because it learns from the configuration that
  // scenario 7 exists.
  auto reset = std::make_shared<CGI_MethodHandlerResetAccumulatedCounts>(supportedApiVersions, defaultPoster());
  Channel::registerReceiver(reset);
  deliver({configuration({7}, {}), crosslineScene({{7, {{"human", 5}, {"car", 1}}}}, 86400)});
  const std::string read = request("getAccumulatedCounts", R"({"scenario": 7})");

  EXPECT_EQ(reset->handle(request("resetAccumulatedCounts", R"({"scenario": 7})")),
            success("resetAccumulatedCounts", "{}"));
  // Nothing is delivered or waited for between the reset's reply and this read, so the reset must
  // already show. The reset time is the manual clock's 22:13:20 and no longer that of the scene,
  // and the known classes stay listed with 0.
  std::string reply = counts_->handle(read);
  EXPECT_NE(reply.find(R"("resetTime": "2023-11-14T22:13:20Z", )"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("total": 0, "totalHuman": 0, "totalVehicle": 0})"), std::string::npos) << reply;

  // Waits until the reset has come through to the collector, and so past the engine ahead of it.
  // Otherwise the next scene could be stamped as counted before the reset.
  const auto taken = collector_->waitFor(scw::ResetAccumulatedCountsMessage::type);
  ASSERT_NE(taken, nullptr);
  // This scene brings the camera's own reset time, 1700000001 or 22:13:21, which replaces the one
  // set by the request. Its only class is human, and the closing brace in the second search shows
  // that the vehicle member has gone.
  deliver({crosslineScene({{7, {{"human", 1}}}}, 1700000001)});
  EXPECT_NE(counts_->handle(read).find(R"("resetTime": "2023-11-14T22:13:21Z", "timestamp")"), std::string::npos);
  EXPECT_NE(counts_->handle(read).find(R"("total": 1, "totalHuman": 1})"), std::string::npos);
  // This handler belongs to the test and not to the fixture, so the test takes it off the bus and
  // waits for the removal before its last local reference ends.
  Channel::unregisterReceiver(reset);
  Channel::waitForRemovals();
}

// A reset is stored before it is posted: the scenario's counts file goes.
// When it cannot go, the counts would come back at the next start, so the
// reset is refused with "1000" and nothing is posted.
TEST_F(OnTheBus, AResetWhoseCountsFileCannotGoAnswers1000AndPostsNothing) {
  deliver({configuration({1}, {})});
  const std::string file = scw::crosslineCountingAccumulationPrefix + "1.json";
  // A folder with something in it stands where the file is.
  root_.writeFile(file + "/inside", "x");
  ovk::log::CaptureForTest log;
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            error("resetAccumulatedCounts", "1000", "An error occurred inside the application."));
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(log.count(LOG_WARNING, "Failed to remove persisted accumulated counts for 1\n"), 1);

  // With the folder replaced by a plain file the same request succeeds. The file must be gone
  // afterwards, and the single posted message shows that the refused attempt left nothing behind
  // to be posted later.
  std::filesystem::remove_all(root_.at(file));
  root_.writeFile(file, R"({"human":4})");
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            success("resetAccumulatedCounts", "{}"));
  EXPECT_FALSE(std::filesystem::exists(root_.at(file)));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]->getType(), scw::ResetAccumulatedCountsMessage::type);
}

// Requests that name a scenario between the opening of the endpoint and the
// first configuration (for the live values: the scenario's first scene).

constexpr auto kGuard = std::chrono::seconds(60);  // against a hang only

// Time stands still. Tells when a request, on a thread of its own, has
// begun to wait (it reads the steady clock to see whether the window is
// over) or has been answered.
class StartUpProbe : public ovk::clock::ManualClockForTest {
 public:
  // The request thread uses the members below and the overridden clock, so it has to end before
  // either is torn down. A request that still waits would block here, which is why tests fetch the
  // reply first.
  ~StartUpProbe() override { join(); }

  // The time is read before the test hears of it, so that a test that
  // advances the clock then moves it past what the request has read.
  ovk::clock::SteadyTime steadyNow() override {
    const ovk::clock::SteadyTime now = ManualClockForTest::steadyNow();
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting starts anew with each request, so any value above 0 means that the current request
    // has looked at the clock.
    ++reads_;
    changed_.notify_all();
    return now;
  }

  // One request at a time: the previous thread is joined before the state is cleared. The body is
  // copied into the thread, but the handler is held by reference and must outlive the request.
  void ask(CGI_MethodHandler& handler, const std::string& body) {
    join();
    {
      // Cleared before the thread starts, so that reads or a reply of the previous request are not
      // taken for those of the new one.
      std::lock_guard<std::mutex> lock(mutex_);
      reads_ = 0;
      reply_.reset();
    }
    thread_ = std::thread([this, &handler, body] {
      // Runs without the lock. The handler reads the clock while it waits, and steadyNow takes
      // this same mutex, so holding it here would deadlock.
      std::string reply = handler.handle(body);
      std::lock_guard<std::mutex> lock(mutex_);
      reply_ = std::move(reply);
      changed_.notify_all();
    });
  }
  bool waitingOrAnswered() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The guard runs on real time, not on the manual clock, so it expires even while the test's
    // time stands still. False means that the request did neither within it.
    return changed_.wait_for(lock, kGuard, [this] { return reads_ > 0 || reply_.has_value(); });
  }
  // The reply, once it comes; none when the request still waits after the
  // guard (it is then let go by ending the window).
  std::optional<std::string> reply(api::StartupWindow& window) {
    std::optional<std::string> answered;
    {
      // The lock is confined to this block because the request thread needs the mutex to store its
      // reply; joining with it held would never return.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kGuard, [this] { return reply_.has_value(); });
      answered = reply_;
    }
    // Without this the join below would wait for a request that nothing can wake, as the clock
    // stands still. The result stays empty even though the request then answers, so the test sees
    // that it was too late.
    if (!answered) window.end();
    join();
    return answered;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;                     // guarded by mutex_
  std::optional<std::string> reply_;  // guarded by mutex_
  std::thread thread_;
};

// One of the five handlers, fresh, as the request dispatcher and the bus see it.
struct Handler {
  // Both pointers refer to one object and share its ownership: requests go in through the first,
  // bus messages through the second.
  std::shared_ptr<CGI_MethodHandler> http;
  std::shared_ptr<MessageReceiver> receiver;
};

// The type must derive from both CGI_MethodHandler and MessageReceiver, since the same pointer is
// converted to each.
template <typename T, typename... Args>
Handler make(Args&&... args) {
  auto handler = std::make_shared<T>(std::forward<Args>(args)...);
  return {handler, handler};
}

using Startup = api::CountingStartup;

Handler countsHandler(Startup startup) {
  return make<CGI_MethodHandlerGetAccumulatedCounts>(snapshotWithSubclasses(false), supportedApiVersions, startup);
}
Handler occupancyHandler(Startup startup) {
  return make<CGI_MethodHandlerGetOccupancy>(snapshotWithSubclasses(false), supportedApiVersions, startup);
}
// The history handler takes a snapshot of its own type. Besides the subclass capability, it is
// given a serial number.
Handler historyHandler(Startup startup) {
  CGI_MethodHandlerGetCountingHistory::Snapshot values;
  values.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
  values.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  return make<CGI_MethodHandlerGetCountingHistory>(values, supportedApiVersions, startup);
}
// Runs the store step and reports its result, but passes the message to nobody. A reset through it
// still removes the counts file, so tests that use it need a temporary device root.
const MessagePoster dropped = [](std::shared_ptr<Message>, const StoreStep& store) {
  return !store || store();
};
Handler resetCountsHandler(Startup startup) {
  return make<CGI_MethodHandlerResetAccumulatedCounts>(supportedApiVersions, dropped, startup);
}
Handler resetPassthroughHandler(Startup startup) {
  return make<CGI_MethodHandlerResetPassthrough>(supportedApiVersions, dropped, startup);
}

TEST(StartUp, ARequestInTheWindowAnswersOnceItsScenarioHasWhatItAnswersFrom) {
  ovk::testing::TempDeviceRoot root;  // history and counts files
  struct Case {
    const char* name;
    std::function<Handler(Startup)> make;
    std::string method;
    const char* params;
    // A function, not a ready list, so that the scenes are built after the case's probe exists and
    // take their timestamps from its standing clock.
    std::function<std::vector<std::shared_ptr<Message>>()> arriving;
    std::string reply;
  };
  // In the first case the scene of camera 1 arrives before that of camera 2 and must not end the
  // wait for scenario 4. Most other cases deliver only a configuration: it alone must end the wait
  // where an answer does not depend on a scene, or where none can come because the id is unknown
  // or the camera is off.
  const std::vector<Case> cases = {
      {"counts come with the scenario's first scene", countsHandler, "getAccumulatedCounts", R"({"scenario": 4})",
       [] {
         return std::vector{configuration({3, 4}, {}, {{4, 2}}), crosslineScene({{3, {{"human", 1}}}}, 0, monotonicMicros(), 1),
                            crosslineScene({{4, {{"human", 2}}}}, 0, monotonicMicros(), 2)};
       },
       R"("total": 2, "totalHuman": 2)"},
      {"occupancy comes with the scenario's first scene", occupancyHandler, "getOccupancy", R"({"scenario": 5})",
       [] { return std::vector{configuration({}, {5}, {{5, 2}}), occupancyScene({{5, {{"human", 1}}}})}; },
       R"("human": 1, "timestamp")"},
      {"no counting scenario of that id: no scene is waited for", countsHandler, "getAccumulatedCounts",
       R"({"scenario": 4})", [] { return std::vector{configuration({}, {5})}; },
       error("getAccumulatedCounts", "2004", noCrossline)},
      {"no occupancy scenario of that id: no scene is waited for", occupancyHandler, "getOccupancy",
       R"({"scenario": 5})", [] { return std::vector{configuration({4}, {})}; },
       error("getOccupancy", "2004", noOccupancy)},
      {"a scenario on an inactive camera: no scene is waited for", countsHandler, "getAccumulatedCounts",
       R"({"scenario": 4})", [] { return std::vector{withCameraOff(configuration({4}, {}, {{4, 2}}), 2)}; },
       error("getAccumulatedCounts", "1000", noSceneYet)},
      {"a history that never ran", historyHandler, "getCountingHistory", R"({"scenario": 4})",
       [] { return std::vector{configuration({4}, {})}; },
       error("getCountingHistory", "1000", "Could not read historic data for scenario")},
      {"a reset of the counts", resetCountsHandler, "resetAccumulatedCounts", R"({"scenario": 4})",
       [] { return std::vector{configuration({4}, {})}; }, success("resetAccumulatedCounts", "{}")},
      {"a reset of the passthrough", resetPassthroughHandler, "resetPassthrough", R"({"scenario": 4})",
       [] { return std::vector{configuration({4}, {})}; }, success("resetPassthrough", "{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpProbe probe;
    auto window = std::make_shared<api::StartupWindow>();
    window->begin();
    // Only the window is given and no way to read a stored configuration, so the request depends
    // on what arrives below.
    const Handler handler = c.make({window, nullptr});
    probe.ask(*handler.http, request(c.method, c.params));
    // Messages are delivered only after the request has been seen to wait, so the cases test
    // waking a waiting request and not just answering from a filled cache.
    ASSERT_TRUE(probe.waitingOrAnswered());
    CountedAsItPasses engine;
    for (const auto& message : c.arriving()) {
      // Plays the part of the bus: the engine comes first, so the handler gets scenes that are
      // already stamped.
      engine.receive(message);
      handler.receiver->receive(message);
    }
    const std::optional<std::string> reply = probe.reply(*window);
    ASSERT_TRUE(reply.has_value()) << "still waiting";
    EXPECT_NE(reply->find(c.reply), std::string::npos) << *reply;
  }
}

const char* const noCountingScenario =
    "Scenario id does not match any Crossline Counting or Occupancy in Area scenarios";

// The static message owns the configuration, which keeps the returned reference valid for every
// caller. It holds crossline scenario 4 and occupancy scenario 5, both on camera 1.
const scw::Configuration& storedConfiguration() {
  static const std::shared_ptr<Message> stored = configuration({4}, {5});
  return static_cast<const scw::NewConfigurationMessage&>(*stored).getConfiguration();
}

// A request to a fresh handler and its reply.
struct MethodCase {
  const char* name;
  std::function<Handler(Startup)> make;
  std::string method;
  const char* params;
  std::string reply;
};

// Before the first configuration reaches a method on the bus, the stored one
// (which start-up posts first) answers for it: a stored scenario is known as
// such at once, an id it does not hold is unknown.
TEST(StartUp, BeforeTheFirstConfigurationOnTheBusTheStoredOneAnswers) {
  ovk::testing::TempDeviceRoot root;
  // The id alone does not decide, the kind does too: 5 is stored as occupancy, so the counts and
  // the passthrough reset call it unknown. The history serves both kinds and knows 5; only 6,
  // stored as neither, gets 2004 there.
  const std::vector<MethodCase> cases = {
      {"counts of a stored scenario", countsHandler, "getAccumulatedCounts", R"({"scenario": 4})",
       error("getAccumulatedCounts", "1000", noSceneYet)},
      {"counts of another id", countsHandler, "getAccumulatedCounts", R"({"scenario": 5})",
       error("getAccumulatedCounts", "2004", noCrossline)},
      {"occupancy of a stored scenario", occupancyHandler, "getOccupancy", R"({"scenario": 5})",
       error("getOccupancy", "1000", noSceneYet)},
      {"the history of a stored scenario", historyHandler, "getCountingHistory", R"({"scenario": 5})",
       error("getCountingHistory", "1000", "Could not read historic data for scenario")},
      {"the history of another id", historyHandler, "getCountingHistory", R"({"scenario": 6})",
       error("getCountingHistory", "2004", noCountingScenario)},
      {"a reset of a stored scenario", resetCountsHandler, "resetAccumulatedCounts", R"({"scenario": 4})",
       success("resetAccumulatedCounts", "{}")},
      {"a reset of another id", resetPassthroughHandler, "resetPassthrough", R"({"scenario": 5})",
       error("resetPassthrough", "2004", std::string(noCrossline) + " for this device")},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No window: nothing waits for a scene.
    const Handler handler = c.make({nullptr, [] { return std::optional<scw::Configuration>(storedConfiguration()); }});
    EXPECT_EQ(handler.http->handle(request(c.method, c.params)), c.reply);
  }
}

// A camera switched off keeps its scenarios stored: they are never answered
// as unknown, whether the stored configuration or the one on the bus
// answers. They do not run, so nothing of theirs is reset: the counts file
// stays.
TEST(InactiveCamera, ItsStoredScenariosAreAnsweredAsNotRunningAndTheirCountsStay) {
  ovk::testing::TempDeviceRoot root;
  const std::string countsFile = crosslineCountingAccumulationPrefix + "4.json";
  root.writeFile(countsFile, R"({"human":7})");
  // Crossline 4 and occupancy 5 on camera 2, which is off; crossline 1 on camera 1.
  const auto message = withCameraOff(configuration({1, 4}, {5}, {{4, 2}, {5, 2}}), 2);
  // Refers into the message above, which must stay alive as long as the reader below may copy from
  // it.
  const scw::Configuration& pruned = static_cast<const scw::NewConfigurationMessage&>(*message).getConfiguration();
  const std::string notRun = "The scenario does not run: its camera is inactive";
  // An inactive camera is no excuse for a wrong kind: scenario 5 on that camera is still unknown
  // to the counts handler because it is an occupancy scenario. Resets get a text of their own, so
  // a caller can tell a scenario that is not running from one that does not exist.
  const std::vector<MethodCase> cases = {
      {"counts", countsHandler, "getAccumulatedCounts", R"({"scenario": 4})",
       error("getAccumulatedCounts", "1000", noSceneYet)},
      {"occupancy", occupancyHandler, "getOccupancy", R"({"scenario": 5})", error("getOccupancy", "1000", noSceneYet)},
      {"a history never written", historyHandler, "getCountingHistory", R"({"scenario": 5})",
       error("getCountingHistory", "1000", "Could not read historic data for scenario")},
      {"a reset of its counts", resetCountsHandler, "resetAccumulatedCounts", R"({"scenario": 4})",
       error("resetAccumulatedCounts", "1000", notRun)},
      {"a reset of its passthrough", resetPassthroughHandler, "resetPassthrough", R"({"scenario": 4})",
       error("resetPassthrough", "1000", notRun)},
      {"counts of its occupancy scenario", countsHandler, "getAccumulatedCounts", R"({"scenario": 5})",
       error("getAccumulatedCounts", "2004", noCrossline)},
      {"occupancy of an id stored nowhere", occupancyHandler, "getOccupancy", R"({"scenario": 9})",
       error("getOccupancy", "2004", noOccupancy)},
  };
  // The same replies are expected from both sources: once the pruned configuration is read as the
  // stored one, once it is received as a message by a handler that has neither a window nor a
  // reader.
  for (const bool onTheBus : {false, true}) {
    for (const MethodCase& c : cases) {
      SCOPED_TRACE(std::string(onTheBus ? "on the bus: " : "stored: ") + c.name);
      const Handler handler =
          onTheBus ? c.make({}) : c.make({nullptr, [&] { return std::optional<scw::Configuration>(pruned); }});
      if (onTheBus) handler.receiver->receive(message);
      EXPECT_EQ(handler.http->handle(request(c.method, c.params)), c.reply);
    }
  }
  // Checked after all rounds: neither the refused count resets nor the passthrough resets may have
  // touched the file.
  EXPECT_EQ(root.readFile(countsFile), R"({"human":7})");
}

// Reading the stored configuration waits for start-up; the bus delivers to
// the method meanwhile, and what it delivered wins.
TEST(StartUp, TheStoredConfigurationIsReadWithoutHoldingUpTheBus) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, delivered = false;  // guarded by mutex
  bool deliveredWhileReading = false;
  // The reader refuses to return until a delivery has been made. If the handler held a lock that
  // receive also needs, the delivery would block, the wait would run out after the guard, and the
  // flag would stay false.
  const Handler handler = countsHandler({nullptr, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    reading = true;
    changed.notify_all();
    deliveredWhileReading = changed.wait_for(lock, kGuard, [&] { return delivered; });
    return std::optional<scw::Configuration>(storedConfiguration());
  }});
  std::string reply;
  std::thread asking([&] { reply = handler.http->handle(request("getAccumulatedCounts", R"({"scenario": 4})")); });
  {
    // Makes sure that the request is inside the reader before anything is delivered; otherwise the
    // messages could arrive first and the overlap would not be tested.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kGuard, [&] { return reading; }));
  }
  CountedAsItPasses engine;
  for (const auto& message : {configuration({4}, {}), crosslineScene({{4, {{"human", 2}}}})}) {
    engine.receive(message);
    handler.receiver->receive(message);
  }
  {
    // Set only after both messages have gone through receive, so the reader returns its older
    // configuration when the handler already has newer data.
    std::lock_guard<std::mutex> lock(mutex);
    delivered = true;
    changed.notify_all();
  }
  // The reply and the flag are written on the other thread, and reading them is only sound after
  // this join.
  asking.join();
  EXPECT_TRUE(deliveredWhileReading);
  // The stored configuration has no values, so a total of 2 can only come from the scene received
  // during the read.
  EXPECT_NE(reply.find(R"("total": 2, "totalHuman": 2)"), std::string::npos) << reply;
}

// The window ends at one time for all, counted from its begin, not from
// each request; what has not come by then is answered as such, and nothing
// waits afterwards. Its end at shutdown answers a waiting request at once.
TEST(StartUp, TheWindowEndsAtOneTimeForEveryRequestAndAtShutdown) {
  ovk::testing::TempDeviceRoot root;
  struct Case {
    const char* name;
    std::function<Handler(Startup)> make;
    std::string method;
    std::vector<std::shared_ptr<Message>> arrived;  // before the request
    std::string reply;
  };
  // The request is always for scenario 1. In the case with another camera's scene only scenario 2
  // gets a value, so the wait for 1 goes on to the end of the window. The reply then names what
  // was still lacking, the configuration or the scene.
  const std::vector<Case> cases = {
      {"counts, no configuration", countsHandler, "getAccumulatedCounts", {},
       error("getAccumulatedCounts", "1000", noConfigurationYet)},
      {"counts, no scene", countsHandler, "getAccumulatedCounts", {configuration({1}, {})},
       error("getAccumulatedCounts", "1000", noSceneYet)},
      {"counts, only another camera's scene", countsHandler, "getAccumulatedCounts",
       {configuration({1, 2}, {}), crosslineScene({{2, {}}}, 0, monotonicMicros(), 2)},
       error("getAccumulatedCounts", "1000", noSceneYet)},
      {"occupancy, no configuration", occupancyHandler, "getOccupancy", {},
       error("getOccupancy", "1000", noConfigurationYet)},
      {"occupancy, no scene", occupancyHandler, "getOccupancy", {configuration({}, {1})},
       error("getOccupancy", "1000", noSceneYet)},
      {"history, no configuration", historyHandler, "getCountingHistory", {},
       error("getCountingHistory", "1000", noConfigurationYet)},
      {"counts reset, no configuration", resetCountsHandler, "resetAccumulatedCounts", {},
       error("resetAccumulatedCounts", "1000", noConfigurationYet)},
      {"passthrough reset, no configuration", resetPassthroughHandler, "resetPassthrough", {},
       error("resetPassthrough", "1000", noConfigurationYet)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = request(c.method, R"({"scenario": 1})");
    for (bool atShutdown : {false, true}) {
      SCOPED_TRACE(atShutdown ? "ended at shutdown" : "run out");
      StartUpProbe probe;
      auto window = std::make_shared<api::StartupWindow>();
      window->begin();
      const Handler handler = c.make({window, nullptr});
      CountedAsItPasses engine;
      // Both rounds use the same message objects. A scene stamped in the first round keeps its
      // stamp in the second.
      for (const auto& message : c.arrived) {
        engine.receive(message);
        handler.receiver->receive(message);
      }
      // Asked a moment before the window's end, answered at its end.
      probe.advance(api::StartupWindow::length - std::chrono::milliseconds(1));
      // At this point 1 millisecond of the window is left. If the window were counted from the
      // request, the single millisecond added below would not end the wait, and the reply would be
      // missing after the guard.
      probe.ask(*handler.http, body);
      ASSERT_TRUE(probe.waitingOrAnswered());
      if (atShutdown) {
        // The clock is not moved here, so the answer can only come from the explicit end.
        window->end();
      } else {
        probe.advance(std::chrono::milliseconds(1));
      }
      // Compares an optional with a string: a request that never answered gives an empty optional,
      // which is unequal to any reply and fails the check.
      EXPECT_EQ(probe.reply(*window), c.reply);
      // The clock stands still: a request that waited again would never end.
      probe.ask(*handler.http, body);
      EXPECT_EQ(probe.reply(*window), c.reply);
    }
  }
}

}  // namespace
