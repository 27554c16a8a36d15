// The visual-log calls of the scenarios: what a scenario draws for one scene
// (names, colours, velocities, lines, polygons, anchored texts) and whether
// anyone wants the "scenario" drawings at all.
//
// Until the overlay subsystem's visual log is wired in, this class is the
// whole implementation and does nothing: nobody consumes the tag, so the
// scenarios skip their drawings. Tests derive from it to see the drawings.
//
//   if (log.isScenarioTagConsumed()) { log.beginScene(1, "scenario.motion.03", now); ...; log.postScene(); }
#pragma once

#include <string>

#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

// Where a text entry sits on its box.
enum class VisualLogAnchor { TopRight, BottomLeft };

class ScenarioVisualLog {
 public:
  virtual ~ScenarioVisualLog() = default;

  // Some visual-log consumer's tag filter matches "scenario".
  virtual bool isScenarioTagConsumed() { return false; }
  // Starts a scene for the source under the tag; following entries carry the time.
  virtual void beginScene(int /*sourceId*/, const std::string& /*sceneTag*/, long long /*time*/) {}
  // Entry names are the scene tag, ".", and this name.
  virtual void setActiveName(const std::string& /*name*/) {}
  virtual void setActiveColor(const ovk::Color& /*color*/) {}
  virtual void setActiveVelocity(float /*vx*/, float /*vy*/) {}
  // One line per edge, closing edge included.
  virtual void addPolygon(const ovk::Geometry::Polygon& /*polygon*/) {}
  virtual void addLine(float /*x0*/, float /*y0*/, float /*x1*/, float /*y1*/) {}
  virtual void addText(const std::string& /*text*/, VisualLogAnchor /*anchor*/, const ovk::Geometry::Box& /*box*/) {}
  // Posts the scene begun last.
  virtual void postScene() {}
};

}  // namespace scw
