// Replays a scene script's tracked objects through the scenario engine, as
// fused scenes of the "video" profile, under a configuration document, and
// prints when each scenario's alarms start and end and what the overlays
// were sent. The demo runs it beside scenewatch.
//
//   scenario_replay --scene sim/scenes/crossing.jsonl --config sim/configs/demo_scenarios.json
//
// Scenes are played in real time (the alarm hold times run on the clock);
// with --instant they follow each other at once. With --broker the alarm
// states also go to the metadata broker (the broker channel adapter), and
// the scenes start once a line arrives on standard input, so that the
// consumers can subscribe first.
// An object's class is that of the nearest detection of the same moment.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "app/messages/CoreMessages.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigParser.h"
#include "config/ConfigurationMessages.h"
#include "counting/CountingScenarioBuilders.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "events/broker/MessageBrokerChannelAdapter.h"
#include "sim/replay/ReplayDeviceTree.h"
#include "overlay/render/RenderMessage.h"
#include "scenarios/handler/ScenarioDevice.h"
#include "scenarios/handler/ScenarioHandler.h"
#include "sim/scene/Scene.h"

namespace {

using namespace scw;



// Channels 1 to 4 are described both to the configuration parser and to the engine, so the two
// descriptions cover the same cameras.
constexpr int kChannels = 4;

// Has to read the steady clock: run turns values based on it back into steady_clock time points to
// sleep until.
long long monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Prints alarm starts and ends per scenario and counts what the overlays get.
class Reporter : public MessageReceiver {
 public:
  // No other part of this program uses this type; settle sends it to learn how far delivery has
  // come.
  static inline const std::string markerType = "replayMarker";
  explicit Reporter(long long startUs) : MessageReceiver("Reporter"), startUs_(startUs) {}

  void receive(std::shared_ptr<Message> message) override {
    // The lock covers the marker count and the maps, which settle and summary read from the
    // replay's own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // The type string is compared before each static_cast, so a message is only cast to the class
    // its type names; other types are ignored.
    if (message->getType() == markerType) {
      ++markers_;
      arrived_.notify_all();
    } else if (message->getType() == scw::AnalyzedSceneMessage::type)
      report(static_cast<const scw::AnalyzedSceneMessage&>(*message));
    else if (message->getType() == scw::CrosslineCountingSceneMessage::type)
      reportCounts(static_cast<const scw::CrosslineCountingSceneMessage&>(*message));
    else if (message->getType() == scw::OccupancyInAreaSceneMessage::type)
      reportOccupancy(static_cast<const scw::OccupancyInAreaSceneMessage&>(*message));
    else if (message->getType() == scw::RenderMessage::type)
      count(static_cast<const scw::RenderMessage&>(*message));
  }

  // Returns once everything posted so far, and what handling it posted in
  // turn, has been delivered.
  void settle() {
    // The first marker queues behind the scenes already sent. Handling those scenes may post
    // results behind that marker, and the second marker queues behind the results. Two rounds
    // therefore cover one level of follow-up messages; a longer chain would need more.
    for (int round = 0; round < 2; ++round) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The target is fixed before the marker is sent. If markers_ is 0 the target is 1, and a
      // marker delivered before the wait begins already meets the condition, so no wake-up can be
      // missed.
      const int expected = markers_ + 1;
      // Receive takes the same mutex, so it must be free while the marker is sent and delivered.
      lock.unlock();
      // A refused send is tried again after a short pause, since without its marker the wait below
      // would not end.
      while (!Channel::sendMessage(std::make_shared<Message>(markerType)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
      arrived_.wait(lock, [&] { return markers_ >= expected; });
    }
  }

  void summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Devices come out in number order, and one that got no render message has no line.
    for (const auto& [device, renders] : renders_)
      std::printf("device %d: %d render messages to the overlays, at most %d objects in one\n", device, renders,
                  mostObjects_[device]);
  }

 private:
  // Compares each scenario's alarming objects with those of its previous message and prints only
  // the differences, so an alarm that goes on stays silent.
  void report(const scw::AnalyzedSceneMessage& message) {
    // Run stamps scenes with the start plus the script time, so the subtraction leads back to
    // script seconds: a stamp 2500000 after the start prints as 2.5.
    const double seconds = static_cast<double>(message.getTimestamp() - startUs_) / 1e6;
    for (int scenario : message.getAnalyzerIds()) {
      std::set<int> now;
      bool areaAlarm = false;
      for (const auto& object : message.getAnalysis(scenario)) {
        if (!object.alarmDetectionState.isAlarming()) continue;
        // An object of class "fence" or "includeArea" stands for the scenario's area, not for
        // something tracked, so it sets the area state instead of adding an id.
        if (object.classScores.count("fence") || object.classScores.count("includeArea"))
          areaAlarm = true;
        else
          now.insert(object.id >> 2);  // the tracker's id
      }
      // The first message of a device and scenario finds an empty set here, so each object
      // alarming in it is reported as a start.
      auto& before = alarming_[{message.getDeviceNbr(), scenario}];
      for (int id : now)
        if (!before.count(id))
          std::printf("t=%4.1f s  device %d  scenario %d: object %d alarms\n", seconds, message.getDeviceNbr(),
                      scenario, id);
      // With 3 and 5 before and 5 and 8 now, the loop above reports 8 as new and this one reports
      // 3 as ended. An object that has left the analysis ends its alarm in the same way.
      for (int id : before)
        if (!now.count(id))
          std::printf("t=%4.1f s  device %d  scenario %d: object %d no longer alarms\n", seconds,
                      message.getDeviceNbr(), scenario, id);
      // Starts as false, so a scenario whose area has not alarmed yet prints no "off" line.
      bool& wasArea = areaAlarm_[{message.getDeviceNbr(), scenario}];
      if (areaAlarm != wasArea)
        std::printf("t=%4.1f s  device %d  scenario %d: alarm state %s\n", seconds, message.getDeviceNbr(), scenario,
                    areaAlarm ? "on" : "off");
      wasArea = areaAlarm;
      // Comes last because both loops above still need the old and the new set. As a reference
      // into the map, before carries the state to the next message.
      before = std::move(now);
    }
  }

  // Each entry begins with a space, so the callers' formats have none before the text: "counted"
  // becomes "counted car=2 human=1", in the map's name order.
  static std::string countsText(const std::map<std::string, int>& counts) {
    std::string text;
    for (const auto& [name, count] : counts) text += " " + name + "=" + std::to_string(count);
    return text;
  }

  // Prints a counting scenario's accumulated counts when they change.
  void reportCounts(const scw::CrosslineCountingSceneMessage& message) {
    const double seconds = static_cast<double>(message.getTimestamp() - startUs_) / 1e6;
    for (const auto& [scenario, counts] : message.getAccumulatedCounts()) {
      auto& before = counts_[{message.getDeviceNbr(), scenario}];
      // The remembered counts start as an empty map, so a first message without entries prints
      // nothing, while one with an explicit zero does print.
      if (counts == before) continue;
      std::printf("t=%4.1f s  device %d  scenario %d: counted%s\n", seconds, message.getDeviceNbr(), scenario,
                  countsText(counts).c_str());
      before = counts;
    }
  }

  // Prints an occupancy scenario's occupancies and threshold when they change.
  void reportOccupancy(const scw::OccupancyInAreaSceneMessage& message) {
    // The status value is used as the index, so the names must stand in the order of the enum, and
    // a status added there needs a name here as well.
    static const char* const statusNames[] = {"disabled", "alarm", "pending", "notReached"};
    const double seconds = static_cast<double>(message.getTimestamp() - startUs_) / 1e6;
    for (const auto& [scenario, occupancies] : message.getOccupancies()) {
      // The threshold status is part of the compared text, so a change of status prints a line
      // even when the occupancies stay the same. The text is never empty, so a scenario's first
      // message is printed.
      const std::string text = countsText(occupancies) + ", threshold " +
                               statusNames[static_cast<int>(message.getAlarmStatus(scenario))];
      auto& before = occupancy_[{message.getDeviceNbr(), scenario}];
      if (text == before) continue;
      std::printf("t=%4.1f s  device %d  scenario %d: occupancy%s\n", seconds, message.getDeviceNbr(), scenario,
                  text.c_str());
      before = text;
    }
  }

  void count(const scw::RenderMessage& message) {
    ++renders_[message.getDeviceNbr()];
    // The lookup creates the entry at 0, so each device counted in renders_ also has a maximum for
    // summary to print. Messages with 3, 5 and 2 objects leave 5.
    int& most = mostObjects_[message.getDeviceNbr()];
    most = std::max(most, static_cast<int>(message.getObjects().size()));
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  int markers_ = 0;
  const long long startUs_;
  std::map<std::pair<int, int>, std::set<int>> alarming_;
  std::map<std::pair<int, int>, bool> areaAlarm_;
  std::map<std::pair<int, int>, std::map<std::string, int>> counts_;
  std::map<std::pair<int, int>, std::string> occupancy_;
  std::map<int, int> renders_;
  std::map<int, int> mostObjects_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A camera on every channel, 16:9, fixed, with the detector's usual classes.
scw::ConfigParseResult parseConfiguration(const std::string& text) {
  // These values stand in for what a real device would report about itself, and the parser gets
  // the configuration's limits from them. Fields not set below keep their defaults.
  scw::ParamSnapshot<scw::ApplicationCapabilities, scw::VideoCapabilities, scw::RadarCapabilities,
                     scw::AnalyticsCapabilities>
      params;
  auto& application = params.get<scw::ApplicationCapabilities>();
  // The loop goes over the flags' addresses so that it changes the snapshot itself and not copies
  // of the values.
  for (auto* flag : {&application.canDrawInSpecifiedResolutions, &application.supportPerspective,
                     &application.supportSubclasses, &application.supportVisualConfirmationTrails,
                     &application.isHealthMonitoringSupported, &application.supportObjectInArea,
                     &application.supportTimeInArea, &application.supportLineCrossing,
                     &application.supportCrosslineCounting, &application.supportOccupancyInArea})
    *flag = true;
  for (int channel = 1; channel <= kChannels; ++channel) {
    auto& source = params.get<scw::VideoCapabilities>().sources[channel];
    source.resolutions = {{1920, 1080}};
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isFisheye = false;
    source.isPtz = false;
    source.isCeilingMounted = false;
  }
  params.get<scw::AnalyticsCapabilities>().maxConcurrentDetectorChannels = kChannels;
  const Json::Ptr document = Json::decode(text.c_str());
  // A null document is stopped here, before its raw pointer is handed to the parser. The document
  // keeps ownership and stays alive during the parse.
  if (!document) throw std::runtime_error("the configuration is not JSON");
  const scw::ClassificationConfigurationPolicy policy(
      {"human", "car", "truck", "bus", "motorcycle_bicycle", "vehicle_other"}, true, false);
  return scw::ConfigParser(params, policy).parse(document.get());
}

// The engine gets a snapshot separate from the parser's. Aspect ratio, fisheye and PTZ settings
// appear in both and have to be changed together.
scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities> engineParams() {
  scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities> params;
  for (int channel = 1; channel <= kChannels; ++channel) {
    auto& source = params.get<scw::VideoCapabilities>().sources[channel];
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isFisheye = false;
    source.isPtz = false;
  }
  params.get<scw::AnalyticsCapabilities>().hasReId = false;
  // Has to contain the profile name that run writes into its fused scenes.
  params.get<scw::AnalyticsCapabilities>().availableProfiles.value = {"video"};
  params.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
  return params;
}

// Averages opposite edges, so it does not matter which of them is the larger. Boxes [0,0,2,2] and
// [3,4,5,6] have centres (1,1) and (4,5), which are 5 apart.
double centreDistance(const nlohmann::json& a, const nlohmann::json& b) {
  const double ax = (a[0].get<double>() + a[2].get<double>()) / 2, ay = (a[1].get<double>() + a[3].get<double>()) / 2;
  const double bx = (b[0].get<double>() + b[2].get<double>()) / 2, by = (b[1].get<double>() + b[3].get<double>()) / 2;
  return std::hypot(ax - bx, ay - by);
}

// The classes of the detection nearest to the box, at the same moment.
std::map<std::string, float> classesNear(const std::vector<sim::Entry>& detections, const nlohmann::json& box) {
  std::map<std::string, float> classes;
  // Larger than distances between boxes on a picture, so the first detection is accepted however
  // far away it lies. There is no closer limit, and without detections the result is empty.
  double best = 1e9;
  for (const sim::Entry& entry : detections) {
    for (const auto& detection : entry.body.value("detections", nlohmann::json::array())) {
      const double distance = centreDistance(detection.at("box"), box);
      // On equal distance the earlier detection stays.
      if (distance >= best) continue;
      best = distance;
      // Drops the classes of the detection that was nearest until now, so those of two detections
      // do not mix. If the new nearest has no classifications, the result stays empty.
      classes.clear();
      for (const auto& c : detection.value("classifications", nlohmann::json::array()))
        classes[c.at("class").get<std::string>()] = c.at("score").get<float>() / 100.0f;
    }
  }
  return classes;
}

// The shape comes from the tracker's polygon, while its box serves only to find the matching
// detection. A missing required field throws and ends the replay.
scw::FusedObject fusedObject(const nlohmann::json& tracked, const std::vector<sim::Entry>& detections, long long us) {
  scw::FusedObject object;
  object.id = tracked.at("id").get<int>();
  object.timestamp = us;
  std::vector<ovk::Geometry::PointType<float>> points;
  for (const auto& point : tracked.at("polygon")) points.push_back({point[0].get<float>(), point[1].get<float>()});
  object.polygon = ovk::Geometry::Polygon(std::move(points));
  const auto& velocity = tracked.at("velocity");
  object.velocity = {velocity[0].get<float>(), velocity[1].get<float>()};
  // Only a confidence of at least 1.0 counts as confident; a missing one is read as 0.
  object.confident = tracked.value("confidence", 0.0) >= 1.0;
  object.confirmedMotion = true;
  object.classScores = classesNear(detections, tracked.at("box"));
  return object;
}

int run(const std::string& scenePath, const std::string& configPath, bool instant, bool broker) {
  // The counting scenarios keep files: a private device tree, unless the
  // caller gives one in DEVICE_ROOT.
  const ReplayDeviceTree tree(ReplayDeviceTree::UseGiven);
  // The directories are made before the scenario handler exists, so they are there when its
  // counting scenarios keep their files.
  tree.makeDirectory(scw::localDataPath);
  tree.makeDirectory("/tmp");
  std::ifstream sceneFile(scenePath);
  if (!sceneFile) throw std::runtime_error("cannot read " + scenePath);
  const sim::Scene scene = sim::parseScene(sceneFile);
  const scw::ConfigParseResult parsed = parseConfiguration(readFile(configPath));
  // A refused configuration ends the run before the bus is started, so nothing has to be stopped
  // on this path.
  if (parsed.validation.hasErrors()) throw std::runtime_error("configuration refused: " + parsed.validation.message);

  const long long startUs = monotonicMicros();
  auto handler = std::make_shared<scw::ScenarioHandler>(engineParams(), scw::countingBuilders());
  auto reporter = std::make_shared<Reporter>(startUs);
  // The handler, the optional adapter and the reporter are registered before the configuration is
  // sent, so that none of them misses it or a later message.
  Channel::registerReceiver(handler);
  std::shared_ptr<scw::MessageBrokerChannelAdapter> adapter;
  if (broker) {
    adapter = std::make_shared<scw::MessageBrokerChannelAdapter>();
    Channel::registerReceiver(adapter);
  }
  Channel::registerReceiver(reporter);
  Channel::start(500, false);
  Channel::sendMessage(std::make_shared<scw::NewConfigurationMessage>(parsed.configuration));
  if (broker) {
    std::printf("replay: broker channels requested; waiting for the consumers\n");
    // Output to a pipe is buffered, and the program now blocks on input. Without the flush,
    // whoever waits for this line before answering might not see it.
    std::fflush(stdout);
    std::string go;
    // The line's content is not used; the end of the input also lets the replay go on.
    std::getline(std::cin, go);
  }

  // One fusion step per moment of the script: every channel's tracker scene.
  std::map<double, std::vector<sim::Entry>> trackerAt;
  // A detection is matched to a tracker scene by exactly equal time and channel, which holds when
  // both script lines give the same number for t.
  std::map<std::pair<double, int>, std::vector<sim::Entry>> detectorAt;
  for (const sim::Entry& entry : scene.select(sim::Kind::tracker, 0)) trackerAt[entry.t].push_back(entry);
  for (const sim::Entry& entry : scene.select(sim::Kind::detector, 0))
    detectorAt[{entry.t, entry.channel}].push_back(entry);

  // The map is sorted by time, so steps run in order even if the script's lines do not. A moment
  // with detections but no tracker entry makes no step.
  for (const auto& [t, entries] : trackerAt) {
    const long long us = startUs + static_cast<long long>(t * 1e6);
    // Sleeps until a fixed moment rather than for a span, so the time spent on earlier steps does
    // not add up: t = 3.2 is due 3.2 s after the start.
    if (!instant) std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(us)));
    std::vector<scw::FusedScene> scenes;
    for (const sim::Entry& entry : entries) {
      scw::FusedScene fused;
      fused.deviceNbr = entry.channel;
      fused.timestamp = us;
      fused.fusionProfile = "video";
      // A missing key yields an empty list, and the objects of that scene then carry no classes.
      const auto& detections = detectorAt[{t, entry.channel}];
      for (const auto& tracked : entry.body.value("objects", nlohmann::json::array()))
        fused.objects.push_back(fusedObject(tracked, detections, us));
      for (const auto& id : entry.body.value("deleted", nlohmann::json::array()))
        if (id.is_number_integer()) fused.deletedObjectIds.push_back(id.get<int>());
      scenes.push_back(std::move(fused));
    }
    // The scenes are moved into the message once; a refused send repeats the same message, since
    // the local list no longer holds them.
    auto message = std::make_shared<scw::FusedSceneMessage>(std::move(scenes));
    // At instant pace the queue can fill up: wait for room rather than drop a scene.
    while (!Channel::sendMessage(message)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to run while the bus still delivers, so the alarms of the last scenes are printed before
  // it stops. The summary then reads final counts.
  reporter->settle();
  Channel::stop();
  reporter->summary();
  // The channels unregister before the connection ends.
  adapter.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene;
  std::string config;
  bool instant = false;
  bool broker = false;
  // A flag that takes a value steps over it with ++i. As the last argument it has no value and
  // falls to the final branch, which empties the scene path and so leads to the usage text.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--instant")
      instant = true;
    else if (flag == "--broker")
      broker = true;
    else if (flag == "--scene" && i + 1 < argc)
      scene = argv[++i];
    else if (flag == "--config" && i + 1 < argc)
      config = argv[++i];
    else
      scene.clear();
  }
  if (scene.empty() || config.empty()) {
    std::fprintf(stderr, "usage: %s --scene FILE --config FILE [--instant] [--broker]\n", argv[0]);
    return 2;
  }
  try {
    // Exceptions from reading, parsing or replaying end up below as status 1, apart from the 2 for
    // wrong arguments.
    return run(scene, config, instant, broker);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scenario_replay: %s\n", error.what());
    return 1;
  }
}
