/*
 * Checks the capabilities document against stored texts for six kinds of product, and probes its
 * limits, its choice of resolution and its handling of unset values. Products are built from one
 * base product with everything switched on, and each variant changes just what sets it apart. A
 * Product holds the parameter snapshot and the policy's inputs separately, so a test alters it
 * first and then calls capabilities() to build the object under test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ConfigCapabilities.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

const std::set<std::string> allClasses = {
    "human", "vehicle", "bus", "car", "truck", "motorcycle_bicycle", "vehicle_other", "human_head"};

// Sets every flag explicitly, because reading an unset parameter throws. Callers that want a
// rotation, PTZ or fisheye source change the result afterwards.
VideoSourceParams camera(int id, int index, const std::string& name, std::vector<ovk::Resolution> resolutions,
                         float sensorAspectRatio) {
  VideoSourceParams source;
  source.id = id;
  source.index = index;
  source.name = name;
  source.resolutions = std::move(resolutions);
  source.rotation = 0;
  source.sensorAspectRatio = sensorAspectRatio;
  source.isPtz = false;
  source.isFisheye = false;
  source.isPanoramic = false;
  source.isCeilingMounted = false;
  return source;
}

// Clears alwaysOn together with setting the value, so that a flag given as false is not still
// marked as always on.
void setFlag(FeatureFlagSetting& flag, bool value) {
  flag.value = value;
  flag.alwaysOn = false;
}

// The three fields beside the snapshot go to the policy alone. They are not derived from the
// analytics values, so a product without subclasses has to say so in both places, as
// fisheyeProduct does.
struct Product {
  ConfigCapabilities::Snapshot snapshot;
  std::set<std::string> classes = allClasses;
  bool subclasses = true;
  bool ppe = true;

  // Builds a new object from the present state at each call; changes to the Product belong before
  // it.
  ConfigCapabilities capabilities() const {
    return ConfigCapabilities(snapshot, ClassificationConfigurationPolicy(classes, subclasses, ppe));
  }
  VideoSourceParams& source(int number) { return snapshot.get<VideoCapabilities>().sources[number]; }
  ApplicationCapabilities& application() { return snapshot.get<ApplicationCapabilities>(); }
  AnalyticsCapabilities& analytics() { return snapshot.get<AnalyticsCapabilities>(); }
  FeatureFlags& flags() { return snapshot.get<FeatureFlags>(); }
};

// One 16:9 camera with every switch and feature on, one detector channel.
Product baseProduct() {
  Product product;
  // Three of the resolutions are 16:9 like the sensor, while 1440x1440 is square. The widest
  // match, 5120x2880, stands last.
  product.source(1) =
      camera(1, 0, "Camera 1", {{1920, 1080}, {1280, 720}, {1440, 1440}, {5120, 2880}}, 16.f / 9.f);
  ApplicationCapabilities& application = product.application();
  // Goes through pointers so that the assignment sets the parameters themselves and not copies of
  // them.
  for (ParamValue<bool>* value :
       {&application.canDrawInSpecifiedResolutions, &application.supportPerspective,
        &application.supportSubclasses, &application.supportVisualConfirmationTrails,
        &application.isHealthMonitoringSupported, &application.supportObjectInArea,
        &application.supportTimeInArea, &application.supportLineCrossing,
        &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    *value = true;
  }
  product.analytics().maxConcurrentDetectorChannels = 1;
  product.analytics().subclassesAvailable = true;
  product.analytics().availableClasses.value = allClasses;
  setFlag(product.flags().isTimeInAreaEnabled, true);
  setFlag(product.flags().isObjectCountingEnabled, true);
  setFlag(product.flags().isOccupancyInAreaEnabled, true);
  setFlag(product.flags().isPPEMonitoringEnabled, true);
  return product;
}

// The base camera with a 4:3 sensor (about 1.33), against resolutions of 1.78 and 1.0, plus one
// radar.
Product radarProduct() {
  Product product = baseProduct();
  // No resolution of the camera has the sensor's shape.
  product.source(1).sensorAspectRatio = 4.f / 3.f;
  RadarSourceParams radar;
  radar.radarId = 2;
  // The name has to be set: a radar with an id alone makes get() throw, which the unset capability
  // test relies on.
  radar.name = std::string("Radar 1");
  product.snapshot.get<RadarCapabilities>().sources[2] = radar;
  return product;
}

Product fisheyeProduct() {
  Product product = baseProduct();
  VideoSourceParams& source = product.source(1);
  // Replaces the whole source, so rotation and flags must follow it; set earlier, they would go
  // back to 0 and false.
  source = camera(1, 0, "Fisheye", {{2880, 2880}, {1920, 1920}, {800, 800}}, 1.f);
  source.rotation = 180;
  source.isFisheye = true;
  source.isPanoramic = true;
  product.analytics().subclassesAvailable = false;
  product.classes = {"human", "vehicle"};
  product.subclasses = false;
  product.ppe = false;
  setFlag(product.flags().isTimeInAreaEnabled, false);
  return product;
}

// Time in area is turned off by its application switch with the feature flag left on, and counting
// and occupancy by their flags with the switches left on. Either one alone must be enough to
// withdraw a kind.
Product ptzProduct() {
  Product product = baseProduct();
  product.source(1) = camera(1, 0, "PTZ", {{1920, 1080}, {1280, 720}}, 16.f / 9.f);
  product.source(1).isPtz = true;
  product.application().canDrawInSpecifiedResolutions = false;
  product.application().supportPerspective = false;
  product.application().supportTimeInArea = false;
  setFlag(product.flags().isObjectCountingEnabled, false);
  setFlag(product.flags().isOccupancyInAreaEnabled, false);
  return product;
}

// Counting is on, but the product cannot run the crossline kind; no
// "human_head", so no hard-hat class although the feature is on.
Product twoChannelProduct() {
  Product product = baseProduct();
  product.source(1) = camera(1, 0, "Camera 1", {{1920, 1080}, {1280, 720}}, 16.f / 9.f);
  // The id counts from 1 and the index from 0, so camera 2 has index 1; its other resolutions and
  // its rotation tell it from the first.
  product.source(2) = camera(2, 1, "Camera 2", {{1280, 720}, {640, 360}}, 16.f / 9.f);
  product.source(2).rotation = 90;
  product.analytics().maxConcurrentDetectorChannels = 2;
  product.application().supportCrosslineCounting = false;
  product.classes.erase("human_head");
  return product;
}

// Four cameras share three detector channels, so the number of cameras and the number of channels
// cannot be mistaken for each other in the expected text.
Product fourChannelProduct() {
  Product product = baseProduct();
  for (int number = 1; number <= 4; ++number) {
    product.source(number) =
        camera(number, number - 1, "Camera " + std::to_string(number), {{1920, 1080}}, 16.f / 9.f);
  }
  product.analytics().maxConcurrentDetectorChannels = 3;
  setFlag(product.flags().isOccupancyInAreaEnabled, false);
  return product;
}

// A file that cannot be opened gives an empty text, which the caller must test for. Binary mode
// keeps the line ends as stored, since the comparison is exact to the byte.
std::string readExpected(const std::string& name) {
  std::ifstream file(std::string(CONFIG_TESTDATA) + "/capabilities_" + name + ".json", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ConfigCapabilities, DocumentOfEachProductKindMatchesItsExpectedText) {
  struct Case {
    const char* name;
    std::function<Product()> product;
  };
  const Case cases[] = {
      {"no_radar", baseProduct},          {"radar", radarProduct},
      {"fisheye", fisheyeProduct},        {"ptz", ptzProduct},
      {"two_channel", twoChannelProduct}, {"four_channel", fourChannelProduct},
  };
  for (const auto& c : cases) {
    const std::string expected = readExpected(c.name);
    // Without this a missing file would show up only as a long mismatch. ASSERT also ends the
    // test, so the remaining products are not tried.
    ASSERT_FALSE(expected.empty()) << c.name;
    // The Product is a temporary that is gone after this line, so ConfigCapabilities has to own
    // its snapshot and policy.
    const ConfigCapabilities capabilities = c.product().capabilities();
    EXPECT_EQ(capabilities.get(), expected) << c.name;
    // Two calls on one object must agree, so writing the document may not change what the next
    // call writes.
    EXPECT_EQ(capabilities.get(), capabilities.get()) << c.name;
  }
}

// The expected figures fit 10 scenarios divided by the channels and rounded down: 10 / 4 gives 2.
// Active devices are channels plus radars, 4 + 2 = 6, and devices are the single camera plus
// radars, 1 + 2 = 3.
TEST(ConfigCapabilities, ScenarioLimitsFollowTheDetectorChannelsAndRadars) {
  struct Case {
    int channels;
    int radars;
    const char* limits;
  };
  // No detector channel gives no scenario per camera rather than a division by zero.
  const Case cases[] = {
      {0, 0,
       R"("maxNbrScenariosPerCamera": 0, "minNbrActiveDevices": 0, "maxNbrActiveDevices": 0, )"
       R"("minNbrDevices": 1, "maxNbrDevices": 1,)"},
      {1, 0,
       R"("maxNbrScenariosPerCamera": 10, "minNbrActiveDevices": 0, "maxNbrActiveDevices": 1, )"
       R"("minNbrDevices": 1, "maxNbrDevices": 1,)"},
      {4, 2,
       R"("maxNbrScenariosPerCamera": 2, "minNbrActiveDevices": 0, "maxNbrActiveDevices": 6, )"
       R"("minNbrDevices": 1, "maxNbrDevices": 3,)"},
  };
  for (const auto& c : cases) {
    Product product = baseProduct();
    product.analytics().maxConcurrentDetectorChannels = c.channels;
    for (int radar = 0; radar < c.radars; ++radar) {
      // Only the id is set. The missing name would stop get(), but this test calls just the two
      // parts that do without it.
      product.snapshot.get<RadarCapabilities>().sources[10 + radar].radarId = 10 + radar;
    }
    const std::string scenarios = Json::dumpToString(product.capabilities().createScenarios());
    EXPECT_NE(scenarios.find(c.limits), std::string::npos) << c.channels << ": " << scenarios;
    const std::string overlay = Json::dumpToString(product.capabilities().createMetadataOverlay());
    // The comma closes the number, so that an expected 1 is not found in a 10.
    EXPECT_NE(overlay.find("\"maxNbrActiveCameras\": " + std::to_string(c.channels) + ","), std::string::npos)
        << overlay;
  }
}

TEST(ConfigCapabilities, WidestResolutionOfTheSensorShapeSkipsZeroHeights) {
  Product product = baseProduct();
  // The widest 16:9 entry stands in the middle, so taking the first or last match would fail.
  // 640x0 is left out of the choice, yet must still appear in the list of resolutions.
  product.source(1).resolutions = {{640, 0}, {1280, 720}, {1920, 1080}, {1440, 1440}, {960, 540}};
  // Has to exist before get() runs, or the warning counted at the end would be missed.
  ovk::log::CaptureForTest log;
  const std::string document = product.capabilities().get();
  EXPECT_NE(document.find(R"("maxResolutionInCaptureModeAspectRatio": "1920x1080")"), std::string::npos);
  EXPECT_NE(document.find(R"("resolutions": ["640x0", "1280x720", "1920x1080", "1440x1440", "960x540"])"),
            std::string::npos);
  EXPECT_EQ(log.count(LOG_WARNING, "Resolution height can't be 0\n"), 1);
}

// Each case unsets one value of a complete product, so the name in the message can come only from
// that value. The last case adds a radar that has an id and never got a name.
TEST(ConfigCapabilities, UnsetCapabilityEndsTheDocumentWithItsName) {
  struct Case {
    const char* parameter;
    std::function<void(Product&)> unset;
  };
  const Case cases[] = {
      {"maxConcurrentDetectorChannels",
       [](Product& p) { p.analytics().maxConcurrentDetectorChannels.value.reset(); }},
      {"isFisheye", [](Product& p) { p.source(1).isFisheye.value.reset(); }},
      {"sensorAspectRatio", [](Product& p) { p.source(1).sensorAspectRatio.value.reset(); }},
      {"subclassesAvailable", [](Product& p) { p.analytics().subclassesAvailable.value.reset(); }},
      {"name", [](Product& p) { p.snapshot.get<RadarCapabilities>().sources[2].radarId = 2; }},
  };
  for (const auto& c : cases) {
    Product product = baseProduct();
    c.unset(product);
    try {
      product.capabilities().get();
      // Reached only when get() returns normally; it reports the parameter and lets the loop go on
      // to the next case.
      ADD_FAILURE() << c.parameter << ": nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Parameter value is unset: ") + c.parameter);
    }
  }
}

TEST(ConfigCapabilities, SwitchesThatAreNotReachedNeedNoValue) {
  // A fisheye product never asks whether perspectives are supported, and
  // a product without time in area never reads the feature flag.
  Product product = fisheyeProduct();
  product.application().supportPerspective.value.reset();
  product.application().supportTimeInArea = false;
  // The first value is the flag's parameter and the second the optional inside it. Resetting the
  // inner one leaves the flag unset, which is different from false: reading it would throw.
  product.flags().isTimeInAreaEnabled.value.value.reset();
  EXPECT_NO_THROW(product.capabilities().get());
}

}  // namespace
}  // namespace scw
