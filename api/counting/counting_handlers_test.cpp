#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/counting/CountingHandlers.h"
#include "api/time/IsoTime.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/CountingScene.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using scw::supportedApiVersions;

std::string request(const std::string& method, const char* params, const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

std::string error(const std::string& method, const std::string& code, const std::string& message,
                  const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The data as the envelope writes it: ", " and ": " between members.
std::string success(const std::string& method, std::string data) {
  for (const auto& [compact, spaced] :
       {std::pair<std::string, std::string>{"\":", "\": "}, {",\"", ", \""}}) {
    for (std::size_t at = data.find(compact); at != std::string::npos;
         at = data.find(compact, at + spaced.size())) {
      data.replace(at, compact.size(), spaced);
    }
  }
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": )" + data + "}";
}

api::CountingSnapshot snapshotWithSubclasses(std::optional<bool> subclasses) {
  api::CountingSnapshot snapshot;
  if (subclasses) snapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = *subclasses;
  return snapshot;
}

// A configuration with crossline counting and occupancy scenarios of those ids.
std::shared_ptr<Message> configuration(const std::vector<int>& crossline, const std::vector<int>& occupancy) {
  scw::Config::Scenarios scenarios;
  for (int id : crossline) {
    scenarios.crosslineCountingScenarios.emplace_back(
        id, "Line", "crosslinecounting", std::vector<int>{1},
        scw::Config::CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
        scw::Config::PassthroughThresholdConfiguration(false, 3), scw::Config::AccumulatedCounts{},
        scw::Config::EventInterval(false));
  }
  for (int id : occupancy) {
    scenarios.occupancyInAreaScenarios.emplace_back(
        id, "Area", "occupancyInArea", std::vector<int>{1},
        scw::Config::IncludeArea({-1.0, -1.0, 1.0, -1.0, 0.0, 1.0}),
        scw::Config::OccupancyThreshold(false, 1, scw::Config::OccupancyThresholdOperator::MoreThan, 0),
        scw::Config::EventInterval(false));
  }
  return std::make_shared<scw::NewConfigurationMessage>(scw::Configuration({}, scenarios, {}, {}));
}

long long monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
      .count();
}

std::shared_ptr<Message> crosslineScene(const std::map<int, std::map<std::string, int>>& counts,
                                        long reset = 0, long long timestamp = monotonicMicros()) {
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, timestamp);
  for (const auto& [id, perClass] : counts) {
    scene->setCountObjects(id, {});
    scene->setAccumulatedCounts(id, perClass);
    scene->setLastCountReset(id, reset);
  }
  return scene;
}

std::shared_ptr<Message> occupancyScene(const std::map<int, std::map<std::string, int>>& counts,
                                        long long timestamp = monotonicMicros()) {
  auto scene = std::make_shared<scw::OccupancyInAreaSceneMessage>(2, timestamp);
  for (const auto& [id, perClass] : counts) {
    scene->setCountObjects(id, {});
    scene->setOccupancies(id, perClass);
  }
  return scene;
}

// The handlers on a running bus, registered after a collector that tells
// when a message has passed them all.
class OnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    Channel::start(-1, false);
    for (const std::shared_ptr<MessageReceiver>& receiver : std::vector<std::shared_ptr<MessageReceiver>>{
             counts_, occupancy_, resetCounts_, resetPassthrough_, collector_}) {
      Channel::registerReceiver(receiver);
    }
  }
  void TearDown() override { Channel::stop(); }

  void deliver(const std::vector<std::shared_ptr<Message>>& messages) {
    for (const auto& message : messages) ASSERT_TRUE(Channel::sendMessage(message));
    ASSERT_TRUE(collector_->settle());
  }

  ovk::testing::TempDeviceRoot root_;  // the accumulation files a reset removes
  ovk::clock::ManualClockForTest clock_;
  std::vector<std::shared_ptr<Message>> posted_;
  MessagePoster poster_ = [this](std::shared_ptr<Message> m) {
    posted_.push_back(std::move(m));
    return false;  // refused: the reply must not change
  };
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

const char* const noCrossline = "Scenario id does not match any Crossline counting scenarios";
const char* const noOccupancy = "Scenario id does not match any Occupancy in area scenarios for this device";

TEST_F(OnTheBus, AccumulatedCountsAnswerTheLatestSceneOfTheScenario) {
  const std::string now = scw::toIsoTimeString(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
  struct Case {
    const char* name;
    std::map<std::string, int> counts;
    std::string members;  // before "resetTime"
  };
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
    deliver({crosslineScene({{7, c.counts}}, 86400)});
    EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 7})")),
              success("getAccumulatedCounts", c.members));
  }
}

TEST_F(OnTheBus, OccupancyAnswersTheLatestSceneWithUnknownClassesUnderTheEmptyName) {
  deliver({occupancyScene({{3, {{"human", 2}, {"car", 1}, {"zeppelin", 4}}}})});
  const std::string now = scw::toIsoTimeString(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
  EXPECT_EQ(
      occupancy_->handle(request("getOccupancy", R"({"scenario": 3})")),
      success("getOccupancy", R"({"":4,"human":2,"timestamp":")" + now + R"(","total":7,"vehicle":1})"));
}

TEST_F(OnTheBus, TheSceneTimeIsTheWallClockSecondOfTheScene) {
  clock_.setSystemTime(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(300));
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
    CGI_MethodHandler* handler;
    std::string method;
    const char* params;
    std::string version;
    std::string reply;
  };
  const std::string unsupported = "The requested version of the application is not supported.";
  auto cases = [&](const std::string& method, CGI_MethodHandler* handler, const std::string& unknown) {
    return std::vector<Case>{
        {"no scene yet", handler, method, R"({"scenario": 1})", "1.6", error(method, "2004", unknown)},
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
  deliver({crosslineScene({{1, {{"human", 1}}}, {2, {{"human", 2}}}}), occupancyScene({{3, {}}, {4, {}}})});
  deliver({configuration({2}, {4})});
  EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 1})")),
            error("getAccumulatedCounts", "2004", noCrossline));
  EXPECT_NE(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 2})")).find(R"("totalHuman": 2)"),
            std::string::npos);
  EXPECT_EQ(occupancy_->handle(request("getOccupancy", R"({"scenario": 3})")),
            error("getOccupancy", "2004", noOccupancy));
  EXPECT_NE(occupancy_->handle(request("getOccupancy", R"({"scenario": 4})")).find(R"("total": 0)"),
            std::string::npos);
}

TEST_F(OnTheBus, TheCacheHoldsTheDeviceWhoseSceneCameLast) {
  deliver({crosslineScene({{1, {}}}), crosslineScene({{2, {}}})});
  EXPECT_EQ(counts_->handle(request("getAccumulatedCounts", R"({"scenario": 1})")),
            error("getAccumulatedCounts", "2004", noCrossline));
}

TEST(CountingCapabilities, AnUnsetSubclassCapabilityAnswersAnInternalError) {
  CGI_MethodHandlerGetAccumulatedCounts counts(snapshotWithSubclasses(std::nullopt), supportedApiVersions);
  CGI_MethodHandlerGetOccupancy occupancy(snapshotWithSubclasses(std::nullopt), supportedApiVersions);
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
  // No configuration yet.
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            error("resetAccumulatedCounts", "2004", noCrossline));
  deliver({configuration({1}, {5})});
  struct Case {
    const char* params;
    std::string countsReply;
    std::string passthroughReply;
  };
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
  ASSERT_EQ(posted_.size(), 3u);
  EXPECT_EQ(posted_[0]->getType(), scw::ResetAccumulatedCountsMessage::type);
  EXPECT_EQ(posted_[1]->getType(), scw::ResetPassthroughMessage::type);
  EXPECT_EQ(std::static_pointer_cast<scw::ResetPassthroughMessage>(posted_[1])->getScenarioId(), 1);
  EXPECT_EQ(posted_[2]->getType(), scw::ResetAccumulatedCountsMessage::type);
  // Only the accumulated-counts reset logs its refusals.
  EXPECT_EQ(log.count(LOG_INFO, std::string(noCrossline) + "\n"), 2);
  EXPECT_EQ(log.count(LOG_INFO, "Could not unpack the scenario id\n"), 1);
  EXPECT_EQ(log.lines().size(), 3u);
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

  std::filesystem::remove_all(root_.at(file));
  root_.writeFile(file, R"({"human":4})");
  EXPECT_EQ(resetCounts_->handle(request("resetAccumulatedCounts", R"({"scenario": 1})")),
            success("resetAccumulatedCounts", "{}"));
  EXPECT_FALSE(std::filesystem::exists(root_.at(file)));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]->getType(), scw::ResetAccumulatedCountsMessage::type);
}

}  // namespace
