// The developer visual log's drawings: a producer records points, lines,
// circles and anchored texts in a builder under dot-separated names; at
// drawing time the builder makes a scene of entries, filtered by name and
// moved on with their velocities to the drawing time.
//
//   VisualLogSceneBuilder builder(1, "scenario");
//   builder.setActiveTime(sceneTimeUs);
//   builder.setActiveName("motion");          // "scenario.motion"
//   builder.addBox(box);
//   VisualLogScene scene = builder.build(nowUs, 0, false, filter, 1.0f);
//   scene.accept(visitor);
#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

class VisualLogEntryVisitor;

class VisualLogEntry {
 public:
  virtual ~VisualLogEntry() = default;
  virtual void accept(VisualLogEntryVisitor& visitor) const = 0;

  void setColor(const ovk::Color& color) { color_ = color; }
  void setName(const std::string& name) { name_ = name; }
  const ovk::Color& getColor() const { return color_; }
  const std::string& getName() const { return name_; }

 private:
  ovk::Color color_ = ovk::Color::Black;
  std::string name_;
};

class VisualLogLineEntry : public VisualLogEntry {
 public:
  VisualLogLineEntry(const ovk::Geometry::PointType<float>& p0, const ovk::Geometry::PointType<float>& p1)
      : p0_(p0), p1_(p1) {}
  void accept(VisualLogEntryVisitor& visitor) const override;
  const ovk::Geometry::PointType<float>& getP0() const { return p0_; }
  const ovk::Geometry::PointType<float>& getP1() const { return p1_; }

 private:
  ovk::Geometry::PointType<float> p0_;
  ovk::Geometry::PointType<float> p1_;
};

class VisualLogPointEntry : public VisualLogEntry {
 public:
  explicit VisualLogPointEntry(const ovk::Geometry::PointType<float>& point) : point_(point) {}
  void accept(VisualLogEntryVisitor& visitor) const override;
  const ovk::Geometry::PointType<float>& getPoint() const { return point_; }

 private:
  ovk::Geometry::PointType<float> point_;
};

class VisualLogCircleEntry : public VisualLogEntry {
 public:
  VisualLogCircleEntry(const ovk::Geometry::PointType<float>& center, float radius)
      : center_(center), radius_(radius) {}
  void accept(VisualLogEntryVisitor& visitor) const override;
  const ovk::Geometry::PointType<float>& getCenter() const { return center_; }
  float getRadius() const { return radius_; }

 private:
  ovk::Geometry::PointType<float> center_;
  float radius_;
};

class VisualLogTextEntry : public VisualLogEntry {
 public:
  VisualLogTextEntry(const ovk::Geometry::PointType<float>& position, const std::string& text)
      : position_(position), text_(text) {}
  void accept(VisualLogEntryVisitor& visitor) const override;
  const ovk::Geometry::PointType<float>& getPosition() const { return position_; }
  const std::string& getText() const { return text_; }

 private:
  ovk::Geometry::PointType<float> position_;
  std::string text_;
};

class VisualLogEntryVisitor {
 public:
  virtual ~VisualLogEntryVisitor() = default;
  virtual void visitCircle(const VisualLogCircleEntry& entry) = 0;
  virtual void visitLine(const VisualLogLineEntry& entry) = 0;
  virtual void visitPoint(const VisualLogPointEntry& entry) = 0;
  virtual void visitText(const VisualLogTextEntry& entry) = 0;
};

// Where a text sits: a corner of a box, its centre, or a point. A box's
// corners are (left, top) and (right, bottom).
struct VisualLogAnchorPoint {
  enum AnchorType : int {
    TopLeftOf = 0,
    TopRightOf = 1,
    BottomLeftOf = 2,
    BottomRightOf = 3,
    CenteredIn = 4,
    AtPoint = 5
  };

  explicit VisualLogAnchorPoint(const ovk::Geometry::PointType<float>& point)
      : target(point), type(AtPoint) {}
  VisualLogAnchorPoint(const ovk::Geometry::Box& box, AnchorType type) : target(box), type(type) {}

  static VisualLogAnchorPoint topLeftOf(const ovk::Geometry::Box& box) { return {box, TopLeftOf}; }
  static VisualLogAnchorPoint topRightOf(const ovk::Geometry::Box& box) { return {box, TopRightOf}; }
  static VisualLogAnchorPoint bottomLeftOf(const ovk::Geometry::Box& box) { return {box, BottomLeftOf}; }
  static VisualLogAnchorPoint bottomRightOf(const ovk::Geometry::Box& box) { return {box, BottomRightOf}; }
  static VisualLogAnchorPoint centeredIn(const ovk::Geometry::Box& box) { return {box, CenteredIn}; }

  // The anchored point for the stream's rotation (0, 90, 180, 270) and
  // mirroring. Throws boost::bad_get when the target does not fit the type.
  ovk::Geometry::PointType<float> resolveAnchorPoint(int rotation, bool mirrored) const;

  boost::variant<ovk::Geometry::PointType<float>, ovk::Geometry::Box> target;
  AnchorType type;
};

// Names wanted: any of the patterns (ECMAScript) matching the whole name.
class VisualLogTagFilter {
 public:
  // Throws std::regex_error for an invalid pattern and keeps the filter.
  void addMatcher(const std::string& pattern);
  bool isTagNameMatched(const std::string& name) const;

 private:
  std::vector<std::regex> matchers_;
};

struct VisualLogScene {
  int sourceId = 0;
  std::string sceneTag;
  std::int64_t time = 0;  // microseconds
  std::vector<std::shared_ptr<VisualLogEntry>> entries;

  void accept(VisualLogEntryVisitor& visitor) const;
};

class VisualLogSceneBuilderImpl;

class VisualLogSceneBuilder {
 public:
  VisualLogSceneBuilder(int sourceId, const std::string& sceneTag);
  VisualLogSceneBuilder(const VisualLogSceneBuilder& other);
  VisualLogSceneBuilder(VisualLogSceneBuilder&& other) noexcept;
  VisualLogSceneBuilder& operator=(const VisualLogSceneBuilder& other);
  VisualLogSceneBuilder& operator=(VisualLogSceneBuilder&& other) noexcept;
  ~VisualLogSceneBuilder();

  // Later records are named the scene tag, ".", and the name (the tag alone
  // for an empty name).
  void setActiveName(const std::string& name);
  void setActiveColor(const ovk::Color& color);
  void setActiveTime(std::int64_t time);       // microseconds
  void setActiveVelocity(float vx, float vy);  // units per second

  void addText(const std::string& text, const VisualLogAnchorPoint& anchor);
  void addText(const std::string& text, float x, float y);
  void addPoint(float x, float y);
  void addLine(float x0, float y0, float x1, float y1);
  void addBox(const ovk::Geometry::Box& box);
  // One line per edge, the closing one included.
  void addPolygon(const ovk::Geometry::Polygon& polygon);
  void addCircle(float x, float y, float radius);

  int getSourceId() const;
  const std::string& getSceneTag() const;
  std::int64_t getLatestKnownTime() const;

  // The records whose names the filter matches, moved on to the time and
  // stretched by the scale (x above 1, y below 1).
  VisualLogScene build(std::int64_t time, int rotation, bool mirrored, const VisualLogTagFilter& filter,
                       float scale) const;
  VisualLogScene build(std::int64_t time, int rotation, bool mirrored, float scale) const;

 private:
  std::unique_ptr<VisualLogSceneBuilderImpl> impl_;
};

}  // namespace scw
