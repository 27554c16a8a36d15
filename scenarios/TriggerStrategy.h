// Trigger strategies and the perspective model.
//
// A trigger strategy turns an object's outline and class scores into the
// trigger box that protection areas and fences test: the full outline, or a
// tiny box at a person's feet or low on a vehicle. A perspective, fitted from
// calibration bars, says how many image units one real-world unit spans at
// each image height; the real-world size filter reads it.
//
//   FootboxTriggerStrategy footbox(1.0f);
//   footbox.getTriggerBox(personBox, {{"human", 0.9f}}) is a point-sized box one twentieth above its feet
//   Perspective({{0.0f, 0.5f, 180}, {0.5f, 0.8f, 180}}).calculateRealWorldSize(0.0f, 0.5f) gives 180
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"

namespace scw {

class TriggerStrategy {
 public:
  virtual ~TriggerStrategy() = default;
  virtual ovk::Geometry::Polygon getTriggerBox(const ovk::Geometry::Polygon& polygon,
                                               const std::map<std::string, float>& classScores) = 0;
  // The same box written over box, whose memory a strategy may reuse.
  virtual void writeTriggerBox(const ovk::Geometry::Polygon& polygon, const std::map<std::string, float>& classScores,
                               ovk::Geometry::Polygon& box) {
    box = getTriggerBox(polygon, classScores);
  }
};

// The whole outline.
class DefaultTriggerStrategy : public TriggerStrategy {
 public:
  ovk::Geometry::Polygon getTriggerBox(const ovk::Geometry::Polygon& polygon,
                                       const std::map<std::string, float>& classScores) override;
  void writeTriggerBox(const ovk::Geometry::Polygon& polygon, const std::map<std::string, float>& classScores,
                       ovk::Geometry::Polygon& box) override;
};

// A point-sized box: at a person's feet, low on a wide vehicle box, at the
// centre of a tall one; objects of other classes keep their outline.
class FootboxTriggerStrategy : public TriggerStrategy {
 public:
  explicit FootboxTriggerStrategy(float aspectRatio) : aspectRatio_(aspectRatio) {}
  ovk::Geometry::Polygon getTriggerBox(const ovk::Geometry::Polygon& polygon,
                                       const std::map<std::string, float>& classScores) override;
  void writeTriggerBox(const ovk::Geometry::Polygon& polygon, const std::map<std::string, float>& classScores,
                       ovk::Geometry::Polygon& box) override;

 private:
  // The centre of the point-sized box, none when the outline is the box.
  std::optional<ovk::Geometry::PointType<float>> footPoint(const ovk::Geometry::Polygon& polygon,
                                                           const std::map<std::string, float>& classScores) const;

  float aspectRatio_;
};

// Hands every new tracking object its own strategy.
class TriggerStrategyFactory {
 public:
  virtual ~TriggerStrategyFactory() = default;
  virtual std::unique_ptr<TriggerStrategy> create() = 0;
};

class DefaultTriggerStrategyFactory : public TriggerStrategyFactory {
 public:
  std::unique_ptr<TriggerStrategy> create() override;
};

class FootboxTriggerStrategyFactory : public TriggerStrategyFactory {
 public:
  explicit FootboxTriggerStrategyFactory(float aspectRatio) : aspectRatio_(aspectRatio) {}
  std::unique_ptr<TriggerStrategy> create() override;

 private:
  float aspectRatio_;
};

// One calibration bar: the image y of its lower and upper ends and the
// real-world height it stands for.
struct PerspectiveBar {
  PerspectiveBar(float bottom, float top, int height);

  float bottom;
  float top;
  int height;
  float ratio;  // |top - bottom| / height: image units per real-world unit
};

// Image units per real-world unit at image height y: offset + y * slope,
// fitted by least squares over the bars.
class Perspective {
 public:
  explicit Perspective(const std::vector<PerspectiveBar>& bars);

  // size / (offset + position * slope); 0 where the model gives exactly 0.
  float calculateRealWorldSize(float position, float size) const;

  float getSlope() const { return slope_; }
  float getOffset() const { return offset_; }

 private:
  float slope_ = 0.0f;
  float offset_ = 0.0f;
};

}  // namespace scw
