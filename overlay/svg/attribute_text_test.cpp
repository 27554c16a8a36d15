// The distance and speed text beside an object, in the device's unit system
// (the regional-settings service on a private bus, come up after the first
// frame, as on a camera that starts it late).
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "app/regional/RegionalSettings.h"
#include "overlay/svg/VisualConfirmationSvgSerializer.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

TEST(VisualConfirmationSvgSerializer, WritesDistanceAndSpeedInTheDevicesUnits) {
  regionalsettings::PrivateBus bus;
  const scw::DefaultVisualConfirmationStylingFactory factory(false);
  scw::VisualConfirmationSvgSerializer serializer(*factory.createVisualConfirmationStyling(),
                                                  *factory.createVisualConfirmationIconFactory(),
                                                  *factory.createVisualConfirmationAllIconsFactory());
  scw::AnalyzedSceneObject walker(ovk::Geometry::Polygon(-0.5f, 0.0f, -0.5f, 0.0f));
  walker.classScores = {{"human", 0.9f}};
  walker.alarmDetectionState = {true, false};
  walker.distance = 12.4;
  walker.speed = 1.5;
  const std::string prefix = "<text font-size=\"0.04\" x=\"-0.500\" y=\"0.000\" transform=\"translate(0, 0.000) "
                             "scale(1, -1)\" style=\"fill:#000000;fill-opacity:1;stroke-opacity:1;stroke:#000000;"
                             "stroke-width:1px;vector-effect:non-scaling-stroke\">";
  struct Case {
    const char* unit;
    std::optional<double> distance;
    std::optional<double> speed;
    std::string text;
  } cases[] = {
      {"metric", 12.4, 1.5, "12m  5km/h"},  // before the service is up
      {"us_customary", 12.4, 1.5, "41ft  3mph"},
      {"metric", std::nullopt, 1.5, "5km/h"},
      {"us_customary", 12.4, std::nullopt, "41ft  "},
  };
  std::unique_ptr<regionalsettings::ChildProcess> service;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The first frame is drawn before the service is up; it comes up next.
    if (i == 1) {
      service = bus.startRegionalSettings(c.unit);
    } else if (i > 1) {
      bus.setLengthUnit(c.unit);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Wakes the iteration now and then, so that the deadline is seen.
    const guint tick = g_timeout_add(100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    while (scw::RegionalSettings::getLengthUnit() != c.unit && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    ASSERT_EQ(scw::RegionalSettings::getLengthUnit(), c.unit);
    walker.distance = c.distance;
    walker.speed = c.speed;
    const auto chunks =
        serializer.serialize({walker}, 0, scw::VisualConfirmationState::classes, 0, 1.0f, {"human"});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_NE(chunks[0].find(prefix + c.text + "</text>\n"), std::string::npos) << c.unit << "\n" << chunks[0];
  }
}

}  // namespace
