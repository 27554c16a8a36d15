// The detector's region of interest derived from a camera's scenarios.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "fusion/VodRoi.h"
#include "fusion/fusion_testing.h"

namespace scw {
namespace {

using namespace fusion_testing;
using ovk::Geometry::Box;

// Vertices are flat x, y pairs: this is the triangle (-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), which
// spans -0.5 to 0.5 on both axes.
const Config::VertexList kArea{-0.5, -0.5, 0.5, -0.5, 0.5, 0.5};
const Config::VertexList kLine{-0.5, 0, 0.5, 0};

TEST(VodRoi, RegionsOfACamera) {
  struct Case {
    const char* name;
    Triggers triggers;
    float aspectRatio;
    Box region;
  };
  // Boxes run left, top, right, bottom with y pointing up. Areas are expected to grow by 0.1
  // sideways and 0.1 times the aspect ratio vertically, lines by 0.3 and 0.6 times the ratio: at
  // 1.5 the triangle's top is 0.5 + 0.15 = 0.65 and the fence's is 0 + 0.9. A right edge of 0.95 +
  // 0.1 is cut to 1.
  const Case cases[] = {
      {"no scenario: the whole image", {}, 1.0f, {-1, 1, 1, -1}},
      {"an include area", {{motion(1, {1}, kArea)}}, 1.5f, {-0.6f, 0.65f, 0.6f, -0.65f}},
      {"an area reaching the edge is clamped",
       {{motion(1, {1}, {-0.5, -0.5, 0.95, -0.5, 0.5, 0.5})}}, 1.5f, {-0.6f, 0.65f, 1, -0.65f}},
      {"an occupancy area", {{}, {occupancy(1, {1}, kArea)}}, 1.0f, {-0.6f, 0.6f, 0.6f, -0.6f}},
      {"a counting line", {{}, {}, {}, {counting(1, {1}, kLine)}}, 1.0f, {-0.8f, 0.6f, 0.8f, -0.6f}},
      {"a fence with a taller band", {{}, {}, {fence(1, {1}, kLine)}}, 1.5f, {-0.8f, 0.9f, 0.8f, -0.9f}},
      {"an area and a line", {{motion(1, {1}, kArea)}, {}, {}, {counting(2, {1}, kLine)}}, 1.0f,
       {-0.8f, 0.6f, 0.8f, -0.6f}},
      {"a line of a single point", {{}, {}, {fence(1, {1}, {0.2, 0.2})}}, 1.0f, {-1, 1, 1, -1}},
      {"a zero-length segment adds its point only", {{}, {}, {fence(1, {1}, {0.2, 0.3, 0.2, 0.3})}}, 1.0f,
       {0.2f, 0.3f, 0.2f, 0.3f}},
      {"another camera's scenarios", {{motion(1, {2}, kArea)}, {}, {fence(2, {2}, kLine)}}, 1.0f, {-1, 1, 1, -1}},
      {"a scenario on both cameras", {{motion(1, {2, 1}, kArea)}}, 1.0f, {-0.6f, 0.6f, 0.6f, -0.6f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Configuration config = configuration({camera(1), camera(2)}, c.triggers);
    // Camera 2 stays at 1.0, so in the 1.5 cases a ratio taken from the wrong camera changes the
    // result.
    const std::optional<Box> region = getVodRoi(config, video({{1, c.aspectRatio}, {2, 1.0f}}), camera(1));
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(*region, c.region);
    for (float value : {region->left, region->top, region->right, region->bottom}) EXPECT_FALSE(std::isnan(value));
  }
}

TEST(VodRoi, RadarsHaveNoRegion) {
  const Configuration config = configuration({camera(1), radar(2)}, {{motion(1, {2}, kArea)}});
  // The radar has a scenario but no aspect ratio, so the empty result must come without the ratio
  // lookup that throws for a camera.
  EXPECT_FALSE(getVodRoi(config, video({}), radar(2)).has_value());
}

TEST(VodRoi, ACameraWithoutAspectRatioThrowsAndLeavesTheSnapshotAlone) {
  const Configuration config = configuration({camera(1)});
  const ParamSnapshot<VideoCapabilities> snapshot = video({{2, 1.0f}});
  try {
    getVodRoi(config, snapshot, camera(1));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Parameter value is unset: sensorAspectRatio");
  }
  // A lookup that inserts a default entry, as operator[] on a map does, would leave a source 1
  // behind.
  EXPECT_EQ(snapshot.get<VideoCapabilities>().sources.count(1), 0u);
}

// Each trigger of camera 1 has a coordinate that identifies it, so the indexes below prove the
// order: motion before occupancy, fence before counting line. Occupancy 3 is on camera 2 and must
// be left out.
TEST(VodRoi, GathersTriggersOfTheDeviceInKindOrder) {
  Triggers triggers{{motion(1, {1}, {0, 0, 1, 0, 1, 1})},
                    {occupancy(2, {1}, {0, 0, -1, 0, -1, -1}), occupancy(3, {2}, kArea)},
                    {fence(4, {1}, {0, 0, 0.5, 0.5})},
                    {counting(5, {1}, kLine)}};
  const Configuration config = configuration({camera(1), camera(2)}, triggers);
  const auto areas = gatherIncludeAreas(config.getScenarios(), camera(1));
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_FLOAT_EQ(areas[0].getMaxX(), 1.0f);
  EXPECT_FLOAT_EQ(areas[1].getMinX(), -1.0f);
  const auto lines = gatherLines(config.getScenarios(), camera(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FLOAT_EQ(lines[0][1].x, 0.5f);
  EXPECT_FLOAT_EQ(lines[1][0].x, -0.5f);
}

}  // namespace
}  // namespace scw
