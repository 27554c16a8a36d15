// Test-only helpers of the counting tests: a device tree with the counting
// directories' parents, a manual clock, a time zone, and tracked objects that
// walk through scenes.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/constants/Constants.h"
#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "counting/state/CountSaver.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "scenarios/Filter.h"
#include "scenarios/ParsedScene.h"
#include "scenarios/scenarios_testing.h"

namespace scw::testing {

namespace pt = boost::posix_time;

inline ParamSnapshot<AnalyticsCapabilities> analytics(bool subclasses) {
  ParamSnapshot<AnalyticsCapabilities> params;
  params.get<AnalyticsCapabilities>().subclassesAvailable = subclasses;
  return params;
}

inline ovk::clock::SystemTime systemTimeOf(pt::ptime utc) {
  const pt::time_duration since = utc - pt::ptime(boost::gregorian::date(1970, 1, 1));
  return ovk::clock::SystemTime(std::chrono::microseconds(since.total_microseconds()));
}

// The counts a scenario's file holds, as the text of their JSON object
// without what else the file names (its setup); the file's text when it
// holds no counts; nothing without a file.
inline std::optional<std::string> countsOnFile(const ovk::testing::TempDeviceRoot& root, int id) {
  std::optional<std::string> text = root.readFile(crosslineCountingAccumulationPrefix + std::to_string(id) + ".json");
  std::string problem;
  const auto file = text ? CrosslineCounting::parseAccumulatedCounts(*text, problem) : std::nullopt;
  if (!file) return text;
  std::string counts;
  for (const auto& [name, count] : file->counts)
    counts += (counts.empty() ? "\"" : ",\"") + name + "\":" + std::to_string(count);
  return "{" + counts + "}";
}

// A filter the test switches.
class SwitchFilter : public Filter {
 public:
  explicit SwitchFilter(const bool& stopping, std::string name = "switch")
      : stopping_(stopping), name_(std::move(name)) {}
  bool isStoppingAlarm(const TrackingObject&) const override { return stopping_; }
  std::string name() const override { return name_; }

 private:
  const bool& stopping_;
  std::string name_;
};

// A device tree with the parents of the counting directories, a manual
// clock and a chosen time zone; on a memory file system where there is one,
// as the counts and histories sync each write.
class CountingTree : private ovk::testing::TempFilesInMemory, public ::testing::Test {
 protected:
  explicit CountingTree(const char* zone = "UTC") : zone_("TZ", zone) {
    ::tzset();
    std::filesystem::create_directories(root.at(localDataPath));
    std::filesystem::create_directories(root.at("/tmp"));
  }
  ~CountingTree() override { ::tzset(); }

  std::filesystem::path real(const std::string& systemPath) const { return root.at(systemPath); }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;

 private:
  ovk::testing::ScopedEnv zone_;
};

// Tracked objects of one device walking through scenes 100 ms apart.
class Walk {
 public:
  // One scene with the objects at these centres (created on first use).
  ParsedScene frame(const std::vector<std::tuple<int, float, float>>& places,
                    std::map<std::string, float> classes = {{"human", 0.9f}}, bool confident = true) {
    time_ += 100'000;
    ParsedScene scene(time_, 1);
    for (const auto& [id, x, y] : places) {
      const Observation o = obs(boxAt(x, y), classes, time_, confident);
      auto found = objects_.find(id);
      if (found == objects_.end())
        found = objects_.emplace(id, makeObject(id, o)).first;
      else
        updateObject(*found->second, o);
      scene.objects.push_back(found->second.get());
    }
    return scene;
  }
  long long now() const { return time_; }
  void skip(long long micros) { time_ += micros; }

 private:
  long long time_ = 10'000'000;
  std::map<int, std::unique_ptr<TrackingObject>> objects_;
};

}  // namespace scw::testing
