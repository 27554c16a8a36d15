// The next-generation architecture's scenario plug-in host: each fused scene
// becomes a view model for every scenario plug-in, and one ViewModelMessage
// is posted per scene. The program loads no scenario plug-ins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bus/Message.h"
#include "app/bus/MessageReceiver.h"
#include "fusion/scene/FusionScenes.h"

namespace scw {

// What a scenario plug-in sees of one fused scene.
struct ViewModel {
  struct Object {
    int id = 0;
    long long timestamp = 0;
    ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
    ovk::Geometry::Polygon polygon{std::vector<ovk::Geometry::PointType<float>>{}};
    std::optional<double> speed;
    std::optional<double> distance;
    std::optional<std::set<std::string>> tags;
    bool confident = false;
    std::map<std::string, float> classScores;
    bool confirmedMotion = false;
    std::optional<float> realWorldHeight;
  };

  explicit ViewModel(const FusedScene& scene);
  void update(const ViewModel& other);

  int deviceNbr;
  long long timestamp;
  std::vector<Object> objects;
  std::vector<int> deletedObjectIds;
};

using ScenarioPluginEvent = std::int64_t;

class ScenarioPlugin {
 public:
  class EventDispatcher {
   public:
    virtual ~EventDispatcher() = default;
    virtual void dispatchEvent(const ScenarioPluginEvent& event) = 0;
  };

  virtual ~ScenarioPlugin() = default;
  virtual void processViewModel(const ViewModel& view, EventDispatcher& dispatcher) = 0;
  virtual void commit() = 0;
};

// Posts every event on the bus as an EventMessage.
class EventDispatcherImpl : public ScenarioPlugin::EventDispatcher {
 public:
  void dispatchEvent(const ScenarioPluginEvent& event) override;
};

class ViewModelMessage : public Message {
 public:
  static const std::string type;  // "ViewModelMessage"
  ViewModelMessage() : Message(type) {}
};

class EventMessage : public Message {
 public:
  static const std::string type;  // "EventMessage"
  explicit EventMessage(const ScenarioPluginEvent& event) : Message(type), event_(event) {}
  const ScenarioPluginEvent& getEvent() const { return event_; }

 private:
  const ScenarioPluginEvent event_;
};

class PluginAdapter : public MessageReceiver {
 public:
  PluginAdapter();
  void receive(std::shared_ptr<Message> message) override;
  void onFusedScene(const FusedScene& scene);

 private:
  std::vector<std::unique_ptr<ScenarioPlugin>> plugins_;
};

}  // namespace scw
