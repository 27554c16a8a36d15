// What the detector's score decides on the simulated camera: people walk
// along lanes of camera 1, one score per lane, past a motion area and a
// counting line of their own; a bus and a truck drive along two more lanes,
// each with a vehicle area. A person alarms and is counted only when the
// score reaches the minimum that the camera's precision-recall curve gives
// for the wanted precision ("human": 30 at 0.72, 50 at 0.86, 70 at 0.94; the
// package asks 0.8, about 41), and a precision set over HTTP moves that
// minimum at the next start. A group of people under one tall box that the
// detector is unsure of still alarms: the crowd filter leaves that box out.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ovhttp/testing/HttpClient.h"
#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

const int kTimeoutMs = 90000;

// One lane: its object, the detector's score for it, and its scenarios
// (motion area; counting line for people).
struct Lane {
  const char* name;
  const char* className;
  int score;
  double y;  // centre of the lane
  int area;  // scenario ids
  int line;  // 0: none
};

const Lane kLanes[] = {
    {"person 1", "human", 1, 0.75, 1, 2},   {"person 40", "human", 40, 0.45, 3, 4},
    {"person 50", "human", 50, 0.15, 5, 6}, {"person 95", "human", 95, -0.15, 7, 8},
    {"bus 90", "bus", 90, -0.45, 9, 0},     {"truck 90", "truck", 90, -0.75, 10, 0},
};

const double kHalf = 0.14;  // half the height of a lane's area and line

std::string boxText(double left, double top, double right, double bottom) {
  std::ostringstream out;
  out << "[" << left << ", " << top << ", " << right << ", " << bottom << "]";
  return out.str();
}

// Four seconds at five frames a second: every lane's object crosses from
// left to right; in the last frame all have left and their tracks end.
std::string laneScene() {
  std::ostringstream scene;
  scene << R"({"scene": "lanes", "duration": 4.0})"
        << "\n";
  const int frames = 20;
  for (int frame = 0; frame < frames; ++frame) {
    const double t = frame / 5.0;
    std::ostringstream detections, objects, ended, deleted;
    bool first = true;
    for (int i = 0; i < static_cast<int>(std::size(kLanes)); ++i) {
      const Lane& lane = kLanes[i];
      if (frame == frames - 1) {
        ended << (i ? ", " : "") << R"({"delete": )" << i + 1 << "}";
        deleted << (i ? ", " : "") << 101 + i;
        continue;
      }
      const double width = std::string(lane.className) == "human" ? 0.08 : 0.3;
      const double x = -0.9 + 0.5 * t;
      const std::string box = boxText(x - width / 2, lane.y + 0.1, x + width / 2, lane.y - 0.1);
      detections << (first ? "" : ", ") << R"({"id": )" << i + 1 << R"(, "class": ")" << lane.className
                 << R"(", "box": )" << box << R"(, "score": )" << lane.score
                 << R"(, "status": 2, "attributes": [], "classifications": [{"class": ")" << lane.className
                 << R"(", "score": )" << lane.score << "}]}";
      objects << (first ? "" : ", ") << R"({"id": )" << 101 + i << R"(, "box": )" << box
              << R"(, "polygon": [[)" << x - width / 2 << ", " << lane.y - 0.1 << "], [" << x - width / 2
              << ", " << lane.y + 0.1 << "], [" << x + width / 2 << ", " << lane.y + 0.1 << "], ["
              << x + width / 2 << ", " << lane.y - 0.1 << R"(]], "velocity": [0.5, 0.0], "confidence": 1.5})";
      first = false;
    }
    scene << R"({"t": )" << t << R"(, "channel": 1, "detector": {"detections": [)" << detections.str()
          << R"(], "events": [)" << ended.str() << "]}}\n";
    scene << R"({"t": )" << t << R"(, "channel": 1, "tracker": {"objects": [)" << objects.str()
          << R"(], "deleted": [)" << deleted.str() << "]}}\n";
  }
  return scene.str();
}

nlohmann::json laneConfiguration() {
  nlohmann::json scenarios = nlohmann::json::array();
  for (const Lane& lane : kLanes) {
    const bool person = std::string(lane.className) == "human";
    const nlohmann::json classes = {{{"type", person ? "human" : "vehicle"}}};
    const double low = lane.y - kHalf, high = lane.y + kHalf;
    scenarios.push_back({{"id", lane.area},
                         {"name", std::string(lane.name) + " area"},
                         {"type", "motion"},
                         {"devices", {{{"id", 1}}}},
                         {"filters", nlohmann::json::array()},
                         {"objectClassifications", classes},
                         {"triggers",
                          {{{"type", "includeArea"},
                            {"vertices", {{-0.95, low}, {-0.95, high}, {0.95, high}, {0.95, low}}}}}}});
    if (lane.line) {
      scenarios.push_back({{"id", lane.line},
                           {"name", std::string(lane.name) + " line"},
                           {"type", "crosslinecounting"},
                           {"devices", {{{"id", 1}}}},
                           {"filters", nlohmann::json::array()},
                           {"objectClassifications", classes},
                           {"triggers",
                            {{{"type", "countingLine"},
                              {"vertices", {{0.0, low}, {0.0, high}}},
                              {"countingDirection", "leftToRight"}}}}});
    }
  }
  return {{"devices", {{{"id", 1}, {"type", "camera"}, {"rotation", 0}, {"isActive", true}}}},
          {"scenarios", scenarios}};
}

std::string scenarioEvent(int id) {
  return "Device1Scenario" + std::to_string(id);
}

// What the lanes' scenarios sent: the areas that alarmed, the lines that
// counted, and how often each line counted.
struct Seen {
  std::set<std::string> alarmed;
  std::set<std::string> counted;
  int controlCounts = 0;  // the line of the person every precision passes
};

Seen seen(const std::vector<e2e::SentEvent>& sent) {
  Seen result;
  for (const Lane& lane : kLanes) {
    for (const e2e::SentEvent& event : sent) {
      if (event.event == scenarioEvent(lane.area) && event.value("active") == "true")
        result.alarmed.insert(lane.name);
      if (lane.line && event.event == scenarioEvent(lane.line) && event.value("reason") == "human") {
        result.counted.insert(lane.name);
        if (lane.score == 95) ++result.controlCounts;
      }
    }
  }
  return result;
}

std::string call(const e2e::SimulatedDevice& device, const std::string& method,
                 const nlohmann::json& params) {
  std::string url = device.readFile("/sim/http.url").value_or("");
  while (!url.empty() && url.back() == '\n') url.pop_back();
  nlohmann::json request = {{"apiVersion", "1.6"}, {"context", "lanes"}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return ovhttp::testing::post(url, request.dump()).body;
}

class ScenewatchConfidence : public ::testing::Test {};

TEST_F(ScenewatchConfidence, AScoreBelowTheCurvesMinimumForThePrecisionNeverAlarmsNorCounts) {
  // Each row runs the program once on the same camera; the precision that
  // the previous row set over HTTP (the list read back, "human" changed)
  // holds from this row's start.
  struct Row {
    const char* precisions;
    std::set<std::string> passing;  // lanes that alarm (and people that count)
    double setNext;                 // "human" precision set at the end; 0: none
  };
  const std::set<std::string> vehicles = {"bus 90", "truck 90"};
  const auto with = [&](std::set<std::string> people) {
    people.insert(vehicles.begin(), vehicles.end());
    return people;
  };
  const Row rows[] = {
      {"the package's: human 0.8, minimum about 41", with({"person 50", "person 95"}), 0.94},
      {"human 0.94 set, minimum 70", with({"person 95"}), 0.72},
      {"human 0.72 set, minimum 30", with({"person 40", "person 50", "person 95"}), 0},
  };

  e2e::SimulatedDevice device("plain");
  device.writeFile("/sim/scene.jsonl", laneScene());
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json", laneConfiguration().dump());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.precisions);
    device.removeFile("/sim/events.jsonl");
    const auto events = [&] { return e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or("")); };
    // Done once every passing lane alarmed (and counted) and the control
    // person crossed twice, so that every lane crossed in full at least once.
    const auto done = [&](const Seen& s) {
      for (const std::string& name : row.passing) {
        if (!s.alarmed.count(name)) return false;
        if (name.rfind("person", 0) == 0 && !s.counted.count(name)) return false;
      }
      return s.controlCounts >= 2;
    };
    std::string setReply;
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string& ready) {
          if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
          while (!done(seen(events())) && std::chrono::steady_clock::now() < deadline &&
                 !child.waitForFileWhileRunning(ready + ".never", 200)) {
          }
          if (row.setNext == 0) return;
          nlohmann::json list =
              nlohmann::json::parse(call(device, "getClassificationThresholds", nullptr), nullptr,
                                    false)["data"]["classScorePrecisionThresholds"];
          for (nlohmann::json& entry : list) {
            if (entry["className"] == "human") entry["precision"] = row.setNext;
          }
          setReply = call(device, "setClassificationThresholds", {{"classScorePrecisionThresholds", list}});
        },
        {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR},
         {"LSAN_OPTIONS", std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const Seen s = seen(events());
    ASSERT_GE(s.controlCounts, 2) << "the scene did not play in full\n"
                                  << device.readFile("/sim/events.jsonl").value_or("").substr(0, 4000);
    std::set<std::string> people;
    for (const std::string& name : row.passing) {
      if (name.rfind("person", 0) == 0) people.insert(name);
    }
    EXPECT_EQ(s.alarmed, row.passing);
    EXPECT_EQ(s.counted, people);
    if (row.setNext != 0) {
      ASSERT_EQ(setReply,
                R"({"apiVersion": "1.6", "context": "lanes", "method": "setClassificationThresholds", )"
                R"("data": {}})");
    }
  }
}

// Five people walk as a group across camera 1 (boxes 0.25 tall, score 90,
// each overlapping the other four); the detector also reports one tall
// "human" of score 35 over all of them, below the human minimum, and the
// motion tracker sees the group as one object of that box's size. Four
// seconds at five frames a second; in the last frame all tracks end.
std::string groupScene() {
  std::ostringstream scene;
  scene << R"({"scene": "group", "duration": 4.0})"
        << "\n";
  const auto detection = [](int id, const std::string& box, int score) {
    std::ostringstream out;
    out << R"({"id": )" << id << R"(, "class": "human", "box": )" << box << R"(, "score": )" << score
        << R"(, "status": 2, "attributes": [], "classifications": [{"class": "human", "score": )" << score << "}]}";
    return out.str();
  };
  const int frames = 20;
  for (int frame = 0; frame < frames; ++frame) {
    const double t = frame / 5.0;
    std::ostringstream detections, objects, ended, deleted;
    if (frame == frames - 1) {
      for (int id : {1, 2, 3, 4, 5, 9}) ended << (id == 1 ? "" : ", ") << R"({"delete": )" << id << "}";
      deleted << 101;
    } else {
      const double left = -0.8 + 0.4 * t;
      for (int i = 0; i < 5; ++i) {
        const double personLeft = left + 0.02 + 0.015 * i;
        detections << detection(i + 1, boxText(personLeft, -0.25, personLeft + 0.1, -0.5), 90) << ", ";
      }
      const double right = left + 0.22, top = 0.1, bottom = -0.55;
      const std::string box = boxText(left, top, right, bottom);
      detections << detection(9, box, 35);
      objects << R"({"id": 101, "box": )" << box << R"(, "polygon": [[)" << left << ", " << bottom << "], [" << left
              << ", " << top << "], [" << right << ", " << top << "], [" << right << ", " << bottom
              << R"(]], "velocity": [0.4, 0.0], "confidence": 1.5})";
    }
    scene << R"({"t": )" << t << R"(, "channel": 1, "detector": {"detections": [)" << detections.str()
          << R"(], "events": [)" << ended.str() << "]}}\n";
    scene << R"({"t": )" << t << R"(, "channel": 1, "tracker": {"objects": [)" << objects.str()
          << R"(], "deleted": [)" << deleted.str() << "]}}\n";
  }
  return scene.str();
}

TEST_F(ScenewatchConfidence, AGroupUnderATallUncertainBoxAlarmsThePeopleScenario) {
  e2e::SimulatedDevice device("plain");
  device.writeFile("/sim/scene.jsonl", groupScene());
  const nlohmann::json configuration = {
      {"devices", {{{"id", 1}, {"type", "camera"}, {"rotation", 0}, {"isActive", true}}}},
      {"scenarios",
       {{{"id", 1},
         {"name", "people"},
         {"type", "motion"},
         {"devices", {{{"id", 1}}}},
         {"filters", nlohmann::json::array()},
         {"objectClassifications", {{{"type", "human"}}}},
         {"triggers",
          {{{"type", "includeArea"}, {"vertices", {{-0.95, -0.95}, {-0.95, 0.95}, {0.95, 0.95}, {0.95, -0.95}}}}}}}}}};
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json", configuration.dump());
  const auto alarmed = [&] {
    for (const e2e::SentEvent& event : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
      if (event.event == scenarioEvent(1) && event.value("active") == "true") return true;
    }
    return false;
  };
  const e2e::Run run = device.runScenewatchUntil(alarmed, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(alarmed()) << device.readFile("/sim/events.jsonl").value_or("").substr(0, 4000);
}

}  // namespace
