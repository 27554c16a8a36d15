// Test-only helpers of the scenario tests: tracking objects built from a box
// and a few optional fields, and a visual log that records what is drawn.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "overlay/visuallog/VisualLog.h"
#include "scenarios/TrackingObject.h"

namespace scw::testing {

// The rectangle from (x0, y0) to (x1, y1).
inline ovk::Geometry::Polygon box(float x0, float y0, float x1, float y1) {
  // The corners run round the rectangle from (x0, y0), and the first is not repeated at the end.
  // Tests compare whole polygons built here, so keep the order.
  return ovk::Geometry::Polygon(std::vector<ovk::Geometry::PointType<float>>{{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
}

// The box of that size centred on (x, y).
inline ovk::Geometry::Polygon boxAt(float x, float y, float w = 0.1f, float h = 0.1f) {
  return box(x - w / 2, y - h / 2, x + w / 2, y + h / 2);
}

// The defaults describe a confident object with confirmed motion and no classes; the optional
// fields stay absent until a test sets them.
struct Observation {
  ovk::Geometry::Polygon polygon = boxAt(0.0f, 0.0f);
  std::map<std::string, float> classes;
  long long time = 0;
  bool confident = true;
  bool confirmedMotion = true;
  std::optional<double> speed;
  std::optional<std::set<std::string>> tags;
  std::optional<float> realWorldHeight;
  std::vector<ovk::VOD::Attribute> attributes;
};

// Leaves speed, tags, height and attributes at their defaults, so a test that needs them sets them
// on the returned value.
inline Observation obs(ovk::Geometry::Polygon polygon, std::map<std::string, float> classes, long long time,
                       bool confident = true, bool confirmedMotion = true) {
  Observation o;
  o.polygon = std::move(polygon);
  o.classes = std::move(classes);
  o.time = time;
  o.confident = confident;
  o.confirmedMotion = confirmedMotion;
  return o;
}

// The object gets a clone of the polygon, so the same observation can be used again. Its time is
// the object's first one; a later updateObject with a larger time makes the object older. A null
// strategy is replaced by a DefaultTriggerStrategy.
inline std::unique_ptr<TrackingObject> makeObject(int id, const Observation& o,
                                                  std::unique_ptr<TriggerStrategy> strategy = nullptr) {
  if (!strategy) strategy = std::make_unique<DefaultTriggerStrategy>();
  return std::make_unique<TrackingObject>(id, *o.polygon.clone(), ovk::Geometry::PointType<float>{0.0f, 0.0f}, o.time,
                                          o.classes, o.attributes, std::move(strategy), o.speed, std::nullopt,
                                          o.tags, o.confident, o.confirmedMotion, o.realWorldHeight);
}

// Takes no id or strategy, as those are given once, in makeObject.
inline void updateObject(TrackingObject& object, const Observation& o) {
  object.update(*o.polygon.clone(), {0.0f, 0.0f}, o.time, o.classes, o.attributes, o.speed, std::nullopt, o.tags,
                o.confident, o.confirmedMotion, o.realWorldHeight);
}

// Records names, texts and scene boundaries of what a scenario draws.
class RecordingVisualLog : public VisualLog {
 public:
  bool isTagConsumed(const std::string& tag) override { return tag == "scenario"; }
  // The third argument is left out of the entry, so expected entries do not depend on it.
  void beginScene(int sourceId, const std::string& sceneTag, long long) override {
    entries.push_back("begin " + std::to_string(sourceId) + " " + sceneTag);
  }
  void setActiveName(const std::string& name) override { entries.push_back("name " + name); }
  // An anchor type other than TopRightOf is recorded as bottom-left.
  void addText(const std::string& text, const VisualLogAnchorPoint& anchor) override {
    entries.push_back(std::string(anchor.type == VisualLogAnchorPoint::TopRightOf ? "top-right " : "bottom-left ") + text);
  }
  void postScene() override { entries.push_back("post"); }

  // Kept in call order and not cleared by this class, so a log used for several scenes holds them
  // one after another.
  std::vector<std::string> entries;
};

}  // namespace scw::testing
