// The developer visual log as its producers see it: whether anyone wants
// the drawings of a tag, and one scene of lines, polygons and anchored texts
// at a time, posted when complete.
//
//   if (log.isTagConsumed("tracker")) {
//     log.beginScene(1, "tracker", timeUs);
//     log.addLine(-0.5f, 0.5f, 0.5f, 0.5f);
//     log.addText("7", VisualLogAnchorPoint::centeredIn(box));
//     log.postScene();
//   }
//
// Each producer holds its own log (from makeVisualLog) and uses it from one
// thread. The log from makeVisualLog asks the consumer list, fills a scene
// builder and posts it on the bus; this base class wants no tag and draws
// nothing, and tests derive from it to see the drawings.
#pragma once

#include <memory>
#include <string>

#include "overlay/visuallog/VisualLogScene.h"
#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

class VisualLog {
 public:
  virtual ~VisualLog() = default;

  // Some visual-log consumer's tag filter matches the tag ("tracker",
  // "scene", "kinet", "fusion", "scenario").
  virtual bool isTagConsumed(const std::string& /*tag*/) { return false; }
  // Starts a scene for the source under the tag; following entries carry the
  // time (microseconds).
  virtual void beginScene(int /*sourceId*/, const std::string& /*sceneTag*/, long long /*time*/) {}
  // Entry names are the scene tag, ".", and this name.
  virtual void setActiveName(const std::string& /*name*/) {}
  virtual void setActiveColor(const ovk::Color& /*color*/) {}
  virtual void setActiveVelocity(float /*vx*/, float /*vy*/) {}
  // One line per edge, closing edge included.
  virtual void addPolygon(const ovk::Geometry::Polygon& /*polygon*/) {}
  virtual void addLine(float /*x0*/, float /*y0*/, float /*x1*/, float /*y1*/) {}
  virtual void addText(const std::string& /*text*/, const VisualLogAnchorPoint& /*anchor*/) {}
  // Posts the scene begun last.
  virtual void postScene() {}
};

// The log a producer draws into.
std::shared_ptr<VisualLog> makeVisualLog();

}  // namespace scw
