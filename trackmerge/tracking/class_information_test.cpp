/*
 * Checks how detector information becomes supported class names, an attribute map and thresholds,
 * and how the reading is retried. The table test and the retry tests hand VodInfo values straight
 * to the functions, while the last two tests read through the framework, once from a simulated
 * detector file and once with the call refused. Where pauses occur, a manual clock stands in for
 * the steady clock, so elapsed time can be compared exactly. The framework tests reset the spotter
 * state before they read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/spotter/spotter_control.h"
#include "trackmerge/tracking/ClassInformation.h"

namespace trackmerge {

namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;

const Attributes kColor = {{"vehicle_color", {"white", "red"}}};
const Attributes kFace = {{"human_face_visibility", {"face_visible", "face_non_visible"}}};
// The contents differ from kFace, so a case can tell which of two source keys filled the
// human_face entry.
const Attributes kHead = {{"head_attribute", {"a"}}};

TEST(ClassInformation, SupportedClassesAndAttributeMap) {
  struct Case {
    const char* what;
    VodInfo info;
    std::set<std::string> supported;
    ClassAttributeMap attributes;
  };
  // In the first case human has no attributes, so it is supported but gets no map entry, while
  // forklift drops out of both results although both inputs list it.
  const std::vector<Case> cases = {
      {"unknown classes are left out",
       {{{"human", {}}, {"car", {}}, {"forklift", {}}}, {{"car", kColor}, {"forklift", kColor}}},
       {"car", "human"},
       {{"car", kColor}}},
      {"class names compare exactly for subscriptions, ignoring case for attributes",
       {{{"Human", {}}, {"car", {}}}, {{"Human", kFace}, {"HUMAN_HEAD", kHead}}},
       {"car"},
       {{"human", kFace}, {"human_face", kHead}}},
      {"human_head folds into human_face; the earlier key wins",
       {{{"human_face", {}}, {"human_head", {}}}, {{"human_face", kFace}, {"human_head", kHead}}},
       {"human_face", "human_head"},
       {{"human_face", kFace}}},
      {"human_head alone maps under human_face",
       {{{"human_head", {}}}, {{"human_head", kHead}}},
       {"human_head"},
       {{"human_face", kHead}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getSupportedKnownClasses(c.info), c.supported) << c.what;
    EXPECT_EQ(getClassAttributeMap(c.info), c.attributes) << c.what;
  }
}

// The whole set is pinned, so adding or removing a known class means changing this list too.
TEST(ClassInformation, KnownClassNames) {
  EXPECT_EQ(knownClassNames, (std::set<std::string>{"vehicle", "bike", "bus", "car", "motorcycle_bicycle", "human",
                                                    "truck", "vehicle_other", "human_face", "license_plate",
                                                    "human_head"}));
}

TEST(ClassInformation, RetriesUntilBothMapsAreFull) {
  ovk::clock::ManualClockForTest clock;
  const auto start = clock.steadyNow();
  int reads = 0;
  const VodInfo info = retryVodInfo([&] {
    ++reads;
    if (reads == 1) return VodInfo{};
    if (reads == 2) return VodInfo{{{"car", {}}}, {}};  // classes without attributes fail too
    return VodInfo{{{"car", {}}}, {{"car", kColor}}};
  });
  EXPECT_EQ(reads, 3);
  // Two failed reads, each followed by a 100 ms pause, make 200 ms; the successful third read adds
  // none.
  EXPECT_EQ(clock.steadyNow() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(info.attributes.at("car"), kColor);
}

TEST(ClassInformation, GivesUpAfterTenReads) {
  ovk::clock::ManualClockForTest clock;
  const auto start = clock.steadyNow();
  int reads = 0;
  try {
    retryVodInfo([&] {
      ++reads;
      return VodInfo{};
    });
    // Reached only if retryVodInfo returns. An exception of another type would pass the handler
    // below and fail the test as well.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No supported VOD classes found after retrying 10 times");
  }
  EXPECT_EQ(reads, 10);
  // Ten reads have nine gaps, 9 * 100 ms = 900 ms.
  EXPECT_EQ(clock.steadyNow() - start, std::chrono::milliseconds(900)) << "no pause after the last read";
}

TEST(ClassInformation, ReadsTheDetectorThroughTheFramework) {
  ovk::testing::TempDeviceRoot root;
  // Both classes refer to attribute type 7, and only Human has a calibration.
  root.writeFile("/sim/detector.json", R"({
    "classes": [{"id": 0, "name": "Human", "calibrations": [{"threshold": 0.2, "precision": 0.6, "recall": 0.9}],
                 "attribute_types": [7]},
                {"id": 1, "name": "car", "attribute_types": [7]}],
    "attribute_types": [{"id": 7, "name": "vehicle_color", "classes": [{"id": 1, "name": "white"}]}]
  })");
  spotter::resetForTest();
  const VodInfo info = getVodInfoUsingOvk();
  // An assertion that ends the test here, because at("human") below would throw on a missing key.
  ASSERT_EQ(info.classes.count("human"), 1u) << "class names arrive lower-cased";
  ASSERT_EQ(info.classes.at("human").size(), 1u);
  EXPECT_FLOAT_EQ(info.classes.at("human")[0].threshold, 0.2f);
  EXPECT_FLOAT_EQ(info.classes.at("human")[0].precision, 0.6f);
  EXPECT_FLOAT_EQ(info.classes.at("human")[0].recall, 0.9f);
  // Human counts as supported here because its name was lower-cased on reading; the exact
  // comparison would have left out the capitalised form.
  EXPECT_EQ(getSupportedKnownClasses(info), (std::set<std::string>{"car", "human"}));
  EXPECT_EQ(getClassAttributeMap(info), (ClassAttributeMap{{"car", {{"vehicle_color", {"white"}}}},
                                                           {"human", {{"vehicle_color", {"white"}}}}}));
  // The calibration gives the threshold of its one point for every precision.
  EXPECT_FLOAT_EQ(getClassThresholds(info).at("human"), 0.2f);
}

TEST(ClassInformation, AbsentDetectorEndsAfterTenReads) {
  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  spotter::resetForTest();
  spotter::refuseForTest(spotter::Call::getDetectorInformation);
  EXPECT_THROW(getVodInfoUsingOvk(), std::runtime_error);
  // One warning for each refused read.
  EXPECT_EQ(log.count(LOG_WARNING, "Couldn't read detector information\n"), 10);
  // Keeps the refusal set above from reaching a later test in the same process.
  spotter::resetForTest();
}

}  // namespace

}  // namespace trackmerge
