/*
 * Works out the trigger box of an outline and fits the line that turns image sizes into real-world
 * sizes. The footbox strategy picks a point from the object's class and shape and puts a tiny
 * rectangle around it; without such a point the outline itself is the box. A tracking object calls
 * getTriggerBox once at construction and writeTriggerBox on each update, so the two have to agree.
 */
#include "scenarios/TriggerStrategy.h"

#include <cmath>
#include <set>

#include "ovk/geometry/Operations.h"

namespace scw {

namespace {

const std::set<std::string> kVehicleClasses = {"car", "truck", "bus", "motorcycle_bicycle", "vehicle_other"};

// One matching label is enough, whatever its score.
bool hasVehicleClass(const std::map<std::string, float>& classScores) {
  for (const auto& entry : classScores) {
    if (kVehicleClasses.count(entry.first) != 0) return true;
  }
  return false;
}

}  // namespace

ovk::Geometry::Polygon DefaultTriggerStrategy::getTriggerBox(const ovk::Geometry::Polygon& polygon,
                                                             const std::map<std::string, float>&) {
  return polygon;
}

void DefaultTriggerStrategy::writeTriggerBox(const ovk::Geometry::Polygon& polygon,
                                             const std::map<std::string, float>&, ovk::Geometry::Polygon& box) {
  box = polygon;
}

std::optional<ovk::Geometry::PointType<float>> FootboxTriggerStrategy::footPoint(
    const ovk::Geometry::Polygon& polygon, const std::map<std::string, float>& classScores) const {
  // Human wins when an object carries both human and vehicle labels.
  const bool isHuman = classScores.count("human") != 0;
  if (!isHuman && !hasVehicleClass(classScores)) return std::nullopt;

  const float w = polygon.getWidth();
  const float h = polygon.getHeight();
  const ovk::Geometry::PointType<float> c = ovk::Geometry::getCentroid(polygon);
  ovk::Geometry::PointType<float> point = c;
  if (isHuman) {
    // The centroid less half the height is the foot line. A height of 0.4 centred at y 0.5 gives
    // 0.5 - 0.2 + 0.02 = 0.32.
    point = {c.x, c.y - 0.5f * h + h / 20.0f};
  } else if (h < w * aspectRatio_) {
    // Only boxes flatter than the aspect ratio get here; taller ones keep the centroid. With ratio
    // 1, a box 0.6 wide and 0.3 high centred at y 0.5 gives 0.5 - 0.15 + 0.1 = 0.45.
    point = {c.x, c.y - 0.5f * h + h / 3.0f};
  }
  return point;
}

ovk::Geometry::Polygon FootboxTriggerStrategy::getTriggerBox(const ovk::Geometry::Polygon& polygon,
                                                             const std::map<std::string, float>& classScores) {
  const auto point = footPoint(polygon, classScores);
  if (!point) return polygon;
  // A thousandth of the outline's size, so the box keeps its proportions.
  return ovk::Geometry::Polygon(*point, polygon.getWidth() * 0.001f, polygon.getHeight() * 0.001f);
}

void FootboxTriggerStrategy::writeTriggerBox(const ovk::Geometry::Polygon& polygon,
                                             const std::map<std::string, float>& classScores,
                                             ovk::Geometry::Polygon& box) {
  const auto point = footPoint(polygon, classScores);
  if (!point) {
    box = polygon;
    return;
  }
  // The corners as the centred rectangle's constructor computes them.
  const float width = polygon.getWidth() * 0.001f;
  const float height = polygon.getHeight() * 0.001f;
  const float left = point->x - width * 0.5f;
  const float bottom = point->y - height * 0.5f;
  const float right = left + width;
  const float top = bottom + height;
  const float corners[] = {left, bottom, left, top, right, top, right, bottom};
  box.initialize(corners, 4);
}

std::unique_ptr<TriggerStrategy> DefaultTriggerStrategyFactory::create() {
  return std::make_unique<DefaultTriggerStrategy>();
}

std::unique_ptr<TriggerStrategy> FootboxTriggerStrategyFactory::create() {
  return std::make_unique<FootboxTriggerStrategy>(aspectRatio_);
}

// Inside the parentheses the names mean the parameters, not the fields. The height must not be 0,
// since it divides.
PerspectiveBar::PerspectiveBar(float bottom, float top, int height)
    : bottom(bottom), top(top), height(height), ratio(std::fabs(top - bottom) / static_cast<float>(height)) {}

Perspective::Perspective(const std::vector<PerspectiveBar>& bars) {
  // Slope and offset stay 0, so every size then comes out as 0.
  if (bars.empty()) return;
  const float n = static_cast<float>(bars.size());
  float sumX = 0.0f;
  float sumR = 0.0f;
  for (const auto& bar : bars) {
    sumX += bar.bottom;
    sumR += bar.ratio;
  }
  const float meanX = sumX / n;
  const float meanR = sumR / n;
  float covariance = 0.0f;
  float variance = 0.0f;
  for (const auto& bar : bars) {
    covariance += (bar.bottom - meanX) * (bar.ratio - meanR);
    variance += (bar.bottom - meanX) * (bar.bottom - meanX);
  }
  // Bars that all stand on one height give no slope to fit; a flat model at
  // their mean ratio keeps a NaN away from the size filter.
  slope_ = variance == 0.0f ? 0.0f : covariance / variance;
  // Puts the line through the mean point. Bars {0, 0.5, 180} and {0.5, 0.8, 180} have ratios of
  // about 0.00278 and 0.00167, which gives slope -0.00222 and offset 0.00278.
  offset_ = meanR - meanX * slope_;
}

float Perspective::calculateRealWorldSize(float position, float size) const {
  const float d = offset_ + position * slope_;
  if (d == 0.0f) return 0.0f;
  return size / d;
}

}  // namespace scw
