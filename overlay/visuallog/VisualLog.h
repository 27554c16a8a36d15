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
// thread. Until the overlay subsystem's visual log is wired in, the log is
// this class, which wants no tag and draws nothing; tests derive from it to
// see the drawings.
#pragma once

#include <memory>
#include <string>

#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

// Where a text entry sits: on a corner of a box, centred in it, or at a point.
struct VisualLogAnchorPoint {
  enum Type { TopLeftOf = 0, TopRightOf = 1, BottomLeftOf = 2, BottomRightOf = 3, CenteredIn = 4, AtPoint = 5 };

  explicit VisualLogAnchorPoint(const ovk::Geometry::PointType<float>& point)
      : type(AtPoint), box{point.x, point.y, point.x, point.y}, point(point) {}

  static VisualLogAnchorPoint topLeftOf(const ovk::Geometry::Box& box) { return {TopLeftOf, box}; }
  static VisualLogAnchorPoint topRightOf(const ovk::Geometry::Box& box) { return {TopRightOf, box}; }
  static VisualLogAnchorPoint bottomLeftOf(const ovk::Geometry::Box& box) { return {BottomLeftOf, box}; }
  static VisualLogAnchorPoint bottomRightOf(const ovk::Geometry::Box& box) { return {BottomRightOf, box}; }
  static VisualLogAnchorPoint centeredIn(const ovk::Geometry::Box& box) { return {CenteredIn, box}; }

  Type type;
  ovk::Geometry::Box box;                 // the box anchored to (the point itself for AtPoint)
  ovk::Geometry::PointType<float> point;  // AtPoint only

 private:
  VisualLogAnchorPoint(Type type, const ovk::Geometry::Box& box) : type(type), box(box), point{0.0f, 0.0f} {}
};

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
inline std::shared_ptr<VisualLog> makeVisualLog() { return std::make_shared<VisualLog>(); }

}  // namespace scw
