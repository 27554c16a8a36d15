/*
 * Checks how trigger strategies reduce an object's outline and class scores to the polygon that
 * triggers, and how Perspective turns a height in the image into a real-world size. The footbox
 * strategy shrinks the outline to a tiny box around a point picked by class and shape, or returns
 * it unchanged. Perspective fits a line, image height per real-world unit against the bottom
 * position, to its reference bars and divides by that line's value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ovk/geometry/Operations.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;

// With keepsOutline set, the polygon must come back unchanged and the centre fields are not read.
struct FootboxCase {
  const char* what;
  std::map<std::string, float> classes;
  ovk::Geometry::Polygon polygon;
  bool keepsOutline;
  float centerX;
  float centerY;
};

TEST(FootboxTriggerStrategy, PicksThePointByClassAndShape) {
  const FootboxCase cases[] = {
      // A person wins over a vehicle label: feet one twentieth above the lower edge.
      {"human and car", {{"human", 0.2f}, {"car", 0.8f}}, box(0.0f, 0.0f, 0.1f, 0.4f), false, 0.05f, 0.02f},
      {"wide truck", {{"truck", 0.9f}}, box(0.0f, 0.0f, 0.4f, 0.2f), false, 0.2f, 0.2f / 3.0f},
      {"tall truck", {{"truck", 0.9f}}, box(0.0f, 0.0f, 0.2f, 0.4f), false, 0.1f, 0.2f},
      {"bike", {{"bike", 0.9f}}, box(0.0f, 0.0f, 0.2f, 0.4f), true, 0, 0},
      {"animal", {{"animal", 0.9f}}, box(0.0f, 0.0f, 0.2f, 0.4f), true, 0, 0},
      {"no class", {}, box(0.0f, 0.0f, 0.2f, 0.4f), true, 0, 0},
  };
  // The argument is the width-to-height ratio above which a vehicle counts as wide. The 0.4 x 0.2
  // truck has ratio 2 and triggers a third of the way up, 0.2 / 3; the 0.2 x 0.4 truck has ratio
  // 0.5 and triggers at its centre.
  FootboxTriggerStrategy strategy(1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ovk::Geometry::Polygon trigger = strategy.getTriggerBox(c.polygon, c.classes);
    if (c.keepsOutline) {
      EXPECT_EQ(trigger, c.polygon);
      continue;
    }
    // Both sides shrink to a thousandth, so the 0.1 x 0.4 human becomes 0.0001 x 0.0004.
    EXPECT_NEAR(trigger.getWidth(), c.polygon.getWidth() * 0.001f, 1e-7f);
    EXPECT_NEAR(trigger.getHeight(), c.polygon.getHeight() * 0.001f, 1e-7f);
    const auto center = ovk::Geometry::getCentroid(trigger);
    EXPECT_NEAR(center.x, c.centerX, 1e-5f);
    EXPECT_NEAR(center.y, c.centerY, 1e-5f);
  }
}

TEST(TriggerStrategyFactory, CreatesAFreshStrategyOfItsKind) {
  const auto polygon = box(0.0f, 0.0f, 0.1f, 0.4f);
  const std::map<std::string, float> human{{"human", 1.0f}};
  DefaultTriggerStrategyFactory defaults;
  EXPECT_EQ(defaults.create()->getTriggerBox(polygon, human), polygon);
  FootboxTriggerStrategyFactory footbox(1.0f);
  auto first = footbox.create();
  // The first strategy is still alive while the second is made, so a fresh one must have another
  // address.
  EXPECT_NE(first, footbox.create());
  EXPECT_NEAR(first->getTriggerBox(polygon, human).getHeight(), 0.0004f, 1e-7f);
}

TEST(Perspective, FitsTheBarsByLeastSquares) {
  // A bar is bottom, top and real height. The ratios are 0.5 / 180 at bottom 0 and 0.3 / 180 at
  // bottom 0.5, so the slope is (-0.2 / 180) / 0.5 = -0.4 / 180.
  const Perspective perspective({{0.0f, 0.5f, 180}, {0.5f, 0.8f, 180}});
  EXPECT_NEAR(perspective.getSlope(), -0.4f / 180.0f, 1e-7f);
  EXPECT_NEAR(perspective.getOffset(), 0.5f / 180.0f, 1e-7f);
  EXPECT_NEAR(perspective.calculateRealWorldSize(0.0f, 0.5f), 180.0f, 1e-3f);
  // Where the model reaches zero there is no size.
  EXPECT_EQ(perspective.calculateRealWorldSize(1.25f, 0.5f), 0.0f);
}

TEST(Perspective, WithoutBarsOrWithBarsOnOneHeightStaysFinite) {
  const Perspective none({});
  EXPECT_EQ(none.getSlope(), 0.0f);
  EXPECT_EQ(none.calculateRealWorldSize(0.3f, 0.5f), 0.0f);

  // Two bars on one bottom: the mean ratio everywhere, not NaN.
  const Perspective flat({{0.2f, 0.6f, 200}, {0.2f, 0.4f, 200}});
  EXPECT_EQ(flat.getSlope(), 0.0f);
  // The ratios 0.4 / 200 and 0.2 / 200 average 0.3 / 200. With slope 0, a height of 0.3 then
  // measures 200 at whatever bottom is asked.
  EXPECT_NEAR(flat.getOffset(), 0.3f / 200.0f, 1e-7f);
  const float size = flat.calculateRealWorldSize(-0.5f, 0.3f);
  EXPECT_FALSE(std::isnan(size));
  EXPECT_NEAR(size, 200.0f, 1e-2f);
}

}  // namespace
}  // namespace scw
