// The fusion configuration: every section of a full document, what a wrong
// or missing key does, and the three packaged files, also as the crowd
// filter reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "fusion/FusionConfig.h"
#include "fusion/TrackAnalyzers.h"
#include "fusion/fusion_scene_testing.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

using namespace std::chrono_literals;

// Checks the parser against one sample document, then the effect of the packaged settings on the
// crowd filter. Tests that need a variant load the sample into an nlohmann document, edit that
// copy and dump it back to text for parseText, so the shared sample stays as it is. The packaged
// files are read from the source tree, and the last test feeds their trackOverlapFilter section to
// a TrackOverlapFilter. The sample leaves out the optional keys and carries one unknown key, which
// makes it the baseline for both.
const char* const kDocument = R"({
  "classificationAnalyzer": {"classScorePrecisionThresholds": [
      {"className": "human", "precision": 0.8}, {"className": "car", "precision": 0.7},
      {"className": "human", "precision": 0.9}]},
  "trackOverlapFilter": {"minimumNumberOfOverlaps": 5, "ioa": 0.8, "largeObjectSizeThreshold": 0.3,
      "largeObjectSizeScoreThreshold": 42.0, "timeoutInMs": 2000, "filteredClasses": ["human", "car"]},
  "trackKinetOverlapAnalyzer": {"requireTrackConfidence": true, "iou": {"human": 0.3}, "minNbrOverlaps": 3,
      "overlapMemoryInMs": 1000, "syncPolicy": "latest", "longLivedTrackThreshold": 30, "longLivedTrackHistory": 10,
      "memoryInMs": 3000, "minUniqueTrackBoxes": 3, "minUniqueTrackBoxIou": 0.9},
  "trackTravelDistanceAnalyzer": {"requireTrackConfidence": false, "trailSize": 20, "minDistance": {"human": 0.05},
      "minDistanceScale": {"human": 1.5}, "aspectRatioTolerance": 0.5, "memoryInMs": 4000},
  "trackVelocityEstimator": {"requireTrackConfidence": true, "trailSize": {"human": 10, "car": 12},
      "intervalScaleInStandardDeviations": 2.1, "memoryInMs": 5000},
  "tracker": {"classScorePrecisionThresholds": [{"className": "human", "precision": 0.5}]},
  "unlisted": 1
})";

// Makes the same two calls as the fuzz target but without a catch, so an exception from either one
// reaches the test.
FusionConfig parseText(const std::string& text) { return FusionConfig::parse(JsonNode::fromString(text)); }

TEST(FusionConfig, ReadsEverySection) {
  const FusionConfig config = parseText(kDocument);
  // The sample lists "human" twice, with 0.8 and then 0.9, and a single entry with 0.9 remains.
  // The map comparison is exact, so the expected values are float literals.
  EXPECT_EQ(config.classificationAnalyzer.classScorePrecisionThresholds,
            (std::map<std::string, float>{{"car", 0.7f}, {"human", 0.9f}}));
  EXPECT_EQ(config.trackOverlapFilter.minimumNumberOfOverlaps, 5);
  EXPECT_FLOAT_EQ(config.trackOverlapFilter.ioa, 0.8f);
  EXPECT_FLOAT_EQ(config.trackOverlapFilter.largeObjectSizeThreshold, 0.3f);
  EXPECT_FLOAT_EQ(config.trackOverlapFilter.largeObjectSizeScoreThreshold, 42.0f);
  EXPECT_EQ(config.trackOverlapFilter.timeoutInMs, 2000ms);
  EXPECT_EQ(config.trackOverlapFilter.filteredClasses, (std::set<std::string>{"car", "human"}));

  const auto& overlap = config.trackKinetOverlapAnalyzer;
  EXPECT_TRUE(overlap.requireTrackConfidence);
  EXPECT_EQ(overlap.iou, (std::map<std::string, float>{{"human", 0.3f}}));
  EXPECT_EQ(overlap.minNbrOverlaps, 3);
  EXPECT_EQ(overlap.overlapMemoryInMs, 1000);
  EXPECT_EQ(overlap.syncPolicy, "latest");
  EXPECT_EQ(overlap.longLivedTrackThreshold, 30);
  EXPECT_EQ(overlap.longLivedTrackHistory, 10);
  EXPECT_EQ(overlap.memoryInMs, 3000ms);
  EXPECT_EQ(overlap.minUniqueTrackBoxes, 3);
  EXPECT_FLOAT_EQ(overlap.minUniqueTrackBoxIou, 0.9f);
  // The second overlap section is looked up inside trackTravelDistanceAnalyzer. The sample has
  // none there, so the optional stays unset.
  EXPECT_FALSE(config.secondaryTrackKinetOverlapAnalyzer.has_value());

  const auto& travel = config.trackTravelDistanceAnalyzer;
  EXPECT_FALSE(travel.requireTrackConfidence);
  EXPECT_EQ(travel.trailSize, 20);
  EXPECT_EQ(travel.minDistance, (std::map<std::string, float>{{"human", 0.05f}}));
  // The sample leaves out minDistanceMotion and, checked below, blockedClasses. A missing optional
  // key gives an empty container instead of an exception.
  EXPECT_TRUE(travel.minDistanceMotion.empty());
  EXPECT_EQ(travel.minDistanceScale, (std::map<std::string, float>{{"human", 1.5f}}));
  EXPECT_FLOAT_EQ(travel.aspectRatioTolerance, 0.5f);
  EXPECT_EQ(travel.memoryInMs, 4000ms);
  EXPECT_TRUE(travel.blockedClasses.empty());

  const auto& velocity = config.trackVelocityEstimator;
  EXPECT_TRUE(velocity.requireTrackConfidence);
  EXPECT_EQ(velocity.trailSize, (std::map<std::string, int>{{"car", 12}, {"human", 10}}));
  // Read in single precision.
  EXPECT_EQ(velocity.intervalScaleInStandardDeviations, static_cast<double>(2.1f));
  EXPECT_EQ(velocity.memoryInMs, 5000ms);

  EXPECT_EQ(config.tracker.classScorePrecisionThresholds, (std::map<std::string, float>{{"human", 0.5f}}));
}

TEST(FusionConfig, OptionalKeysAndTheSecondOverlapSection) {
  nlohmann::json document = nlohmann::json::parse(kDocument);
  auto& travel = document["trackTravelDistanceAnalyzer"];
  // The double braces build an object with the key "car"; the single braces on the next line build
  // an array with one string.
  travel["minDistanceMotion"] = {{"car", 0.25}};
  travel["blockedClasses"] = {"animal"};
  // The assignment copies the whole section, so the two edits that follow change only the nested
  // copy and leave the top-level section at "latest" and 3000.
  travel["trackKinetOverlapAnalyzer"] = document["trackKinetOverlapAnalyzer"];
  travel["trackKinetOverlapAnalyzer"]["syncPolicy"] = "Latest";
  travel["trackKinetOverlapAnalyzer"]["memoryInMs"] = 8000;
  // 2^32 + 7 milliseconds keep their low 32 bits.
  document["trackOverlapFilter"]["timeoutInMs"] = 4294967303LL;

  const FusionConfig config = parseText(document.dump());
  EXPECT_EQ(config.trackTravelDistanceAnalyzer.minDistanceMotion, (std::map<std::string, float>{{"car", 0.25f}}));
  EXPECT_EQ(config.trackTravelDistanceAnalyzer.blockedClasses, (std::set<std::string>{"animal"}));
  ASSERT_TRUE(config.secondaryTrackKinetOverlapAnalyzer.has_value());
  // The policy is kept as written, with its capital letter; parsing does not normalise it.
  EXPECT_EQ(config.secondaryTrackKinetOverlapAnalyzer->syncPolicy, "Latest");
  EXPECT_EQ(config.secondaryTrackKinetOverlapAnalyzer->memoryInMs, 8000ms);
  // Still the sample's value, which shows that the nested section neither overwrites nor shares
  // the top-level one.
  EXPECT_EQ(config.trackKinetOverlapAnalyzer.memoryInMs, 3000ms);
  EXPECT_EQ(config.trackOverlapFilter.timeoutInMs, 7ms);
}

TEST(FusionConfig, LenientValues) {
  nlohmann::json document = nlohmann::json::parse(kDocument);
  document["trackKinetOverlapAnalyzer"]["iou"] = {0.3, 0.4};    // not an object: empty
  document["trackVelocityEstimator"]["trailSize"] = "ten";      // likewise
  // The first of the two "human" entries now holds the larger value, 1.0 against 0.9. The result
  // is still 0.9, so the last entry wins, not the highest. The value is written as 1.0 because an
  // integer 1 is refused here.
  document["classificationAnalyzer"]["classScorePrecisionThresholds"][0]["precision"] = 1.0;
  document["trackOverlapFilter"]["unlisted"] = {{"anything", true}};
  const FusionConfig config = parseText(document.dump());
  EXPECT_TRUE(config.trackKinetOverlapAnalyzer.iou.empty());
  EXPECT_TRUE(config.trackVelocityEstimator.trailSize.empty());
  EXPECT_FLOAT_EQ(config.classificationAnalyzer.classScorePrecisionThresholds.at("human"), 0.9f);

  // Null counts as an empty list here, while an object in the same place is refused, as the table
  // in the next test shows.
  document["classificationAnalyzer"]["classScorePrecisionThresholds"] = nullptr;  // no thresholds
  EXPECT_TRUE(parseText(document.dump()).classificationAnalyzer.classScorePrecisionThresholds.empty());
}

// Makes one change to the sample per case and expects two things from parse: exactly one error
// line naming the reason, and an exception that is not a std::runtime_error. The type matters
// because a file that cannot be loaded does surface as a std::runtime_error, so a caller can tell
// the two failures apart.
TEST(FusionConfig, ABadDocumentIsLoggedAndRefused) {
  struct Case {
    const char* pointer;  // the value to replace, or to remove with a null value
    nlohmann::json value;
    const char* reason;
  };
  // Number types are strict both ways: 1 is refused where a real number is expected, and 2000.0
  // where an integer is. The nested overlap section is optional as a whole, but once present it
  // needs its keys, so one holding only requireTrackConfidence fails on iou.
  const Case cases[] = {
      {"/classificationAnalyzer/classScorePrecisionThresholds/0/precision", 1, "JsonNode is not a real number."},
      {"/classificationAnalyzer/classScorePrecisionThresholds/0", 0.5, "No such key: className"},
      {"/classificationAnalyzer/classScorePrecisionThresholds", {{"human", 0.5}}, "JsonNode is not an array"},
      {"/trackOverlapFilter", nullptr, "No such key: trackOverlapFilter"},
      {"/trackOverlapFilter/timeoutInMs", 2000.0, "JsonNode is not an integer."},
      {"/trackOverlapFilter/filteredClasses", {"human", 3}, "JsonNode is not a string"},
      {"/trackKinetOverlapAnalyzer/requireTrackConfidence", 1, "JsonNode is not a boolean."},
      {"/trackKinetOverlapAnalyzer/iou/human", 1, "JsonNode is not a real number."},
      {"/trackKinetOverlapAnalyzer/syncPolicy", nullptr, "No such key: syncPolicy"},
      {"/trackTravelDistanceAnalyzer/trackKinetOverlapAnalyzer", {{"requireTrackConfidence", true}},
       "No such key: iou"},
      {"/trackTravelDistanceAnalyzer/blockedClasses", "animal", "JsonNode is not an array"},
      {"/trackVelocityEstimator/trailSize/human", 10.5, "JsonNode is not an integer."},
      {"/tracker", nullptr, "No such key: tracker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // Parsed afresh for each case, so that one case's damage cannot hide the reason expected from
    // the next.
    nlohmann::json document = nlohmann::json::parse(kDocument);
    const nlohmann::json::json_pointer pointer(c.pointer);
    if (c.value.is_null()) {
      // Erasing goes through the parent: for "/tracker" that is the document root, from which the
      // key "tracker" is removed. Since null stands for removal, the table cannot express a
      // literal null value.
      document[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // The pointer may name a key the sample lacks, such as blockedClasses; assigning through it
      // creates the key.
      document[pointer] = c.value;
    }
    ovk::log::CaptureForTest log;
    // The std::runtime_error handler has to come first. It is derived from std::exception, so in
    // the other order the general handler would take it and the check would never fail.
    try {
      parseText(document.dump());
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "the reason reached the caller";
    } catch (const std::exception&) {
    }
    // Comparing the whole list also rejects a second line or a different level, not just a wrong
    // text.
    EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                               {LOG_ERR, std::string("Failed to parse fusion config: ") + c.reason + "\n"}}));
  }
}

// The counterpart to the refused documents: here the std::runtime_error does reach the caller with
// its message, and nothing is logged.
TEST(FusionConfig, AFileThatCannotBeLoadedIsNotAParseFailure) {
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  try {
    FusionConfig::parse("/usr/local/packages/scenewatch/resources/fusion/missing.json");
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 can match only at the start, so this is a prefix check. What follows
    // "error=" is left open.
    EXPECT_EQ(std::string(error.what()).rfind(
                  "Failed to load json from file: /usr/local/packages/scenewatch/resources/fusion/missing.json, error=", 0),
              0u)
        << error.what();
  }
  EXPECT_TRUE(log.lines().empty());
}

const char* const kPackagedFiles[] = {"default", "cnnlite", "fisheye"};

// Reads the file itself and parses its text, so it does not use the overload of parse that takes a
// path. A file that does not open gives an empty text, which is still handed to fromString.
FusionConfig packaged(const std::string& name) {
  std::ifstream file(std::string(SW_SOURCE_DIR) + "/package/resources/fusion/" + name + "_config.json");
  std::ostringstream text;
  text << file.rdbuf();
  return FusionConfig::parse(JsonNode::fromString(text.str()));
}

TEST(FusionConfig, ThePackagedFilesParse) {
  for (const char* name : kPackagedFiles) {
    SCOPED_TRACE(name);
    const FusionConfig config = packaged(name);
    EXPECT_FALSE(config.tracker.classScorePrecisionThresholds.empty());
    EXPECT_FALSE(config.trackTravelDistanceAnalyzer.minDistanceMotion.empty());
    // Of the three files, only "fisheye" carries the nested overlap section.
    EXPECT_EQ(config.secondaryTrackKinetOverlapAnalyzer.has_value(), std::string(name) == "fisheye");
  }
}

// The crowd filter as each packaged file sets it up. Five people walk as a
// group (0.25 tall, score 90, each overlapping the other four), with or
// without one tall "human" box over all of them; or six people close to the
// camera (0.4 tall, score 85) overlap each other. A tall box scoring below
// what a confident person gets (41.4 at the packaged human precision 0.8 on
// the camera's curve; detectors score whole numbers) is large and uncertain:
// it neither covers nor is covered, so it cannot bury the group. A tall box a
// person is confident at counts as every member's fifth overlap.
TEST(FusionConfig, ThePackagedCrowdFilterSparesAGroupUnderATallUncertainBox) {
  using fusion_testing::detection;
  using ovk::Geometry::Box;
  std::vector<TrackedObjectDetection> group;
  for (int i = 0; i < 5; ++i) {
    // Each box is 0.1 wide and shifted by 0.015, so neighbours share 0.085 of 0.1, or 85 percent.
    // The first and the fifth are 0.06 apart and share only 40 percent, yet each member is
    // expected to count four overlaps, so a pair counts even below 0.8.
    const float left = -0.2f + 0.015f * static_cast<float>(i);
    group.push_back(detection(i + 1, "human", Box{left, -0.25f, left + 0.1f, -0.5f}, 90.0f));
  }
  const auto withTallBox = [&](float score) {
    std::vector<TrackedObjectDetection> objects = group;
    // Spans -0.22 to 0.0 across and 0.1 down to -0.55, which encloses the whole group. Track 9
    // stays clear of the group's ids 1 to 5.
    objects.push_back(detection(9, "human", Box{-0.22f, 0.1f, 0.0f, -0.55f}, score));
    return objects;
  };
  std::vector<TrackedObjectDetection> closeUp;
  for (int i = 0; i < 6; ++i) {
    // The same layout at a larger size: a width of 0.15 and a shift of 0.02 leave neighbours
    // sharing 0.13 of 0.15, about 87 percent. With six people, each has five others to overlap.
    const float left = 0.2f + 0.02f * static_cast<float>(i);
    closeUp.push_back(detection(i + 1, "human", Box{left, -0.2f, left + 0.15f, -0.6f}, 85.0f));
  }
  struct Case {
    const char* name;
    std::vector<TrackedObjectDetection> objects;
    int people;     // tracks 1 to people
    int overlaps;   // each person's overlap count
    bool filtered;  // every person filtered, or none
  };
  // The scores 41 and 42 sit on either side of the 41.4 limit, so the two middle cases differ by
  // one point and flip the result.
  const Case cases[] = {
      {"the group under a tall box scoring 35", withTallBox(35.0f), 5, 4, false},
      {"the group under a tall box scoring 41", withTallBox(41.0f), 5, 4, false},
      {"the group under a tall box scoring 42", withTallBox(42.0f), 5, 5, true},
      {"the group under a tall box scoring 90", withTallBox(90.0f), 5, 5, true},
      {"the group alone", group, 5, 4, false},
      {"six people close to the camera", closeUp, 6, 5, true},
  };
  for (const char* name : kPackagedFiles) {
    const FusionConfig config = packaged(name);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      // A new filter for each case, so no overlap counts carry over from the scene before. A
      // single update is enough to reach the decision.
      TrackOverlapFilter filter(config.trackOverlapFilter);
      filter.update(fusion_testing::trackedScene(1'000'000'000, c.objects));
      for (int id = 1; id <= c.people; ++id) {
        EXPECT_EQ(filter.getOverlapCount(id), c.overlaps) << "person " << id;
        // Holds in the unfiltered cases too, so coverage alone does not filter a person. What
        // separates the cases is the count: four overlaps spare the group, five filter it.
        EXPECT_GE(filter.getIntersectionOverArea(id), 0.8f) << "person " << id;
        EXPECT_EQ(filter.isFiltered(id), c.filtered) << "person " << id;
      }
      // The group fills about 0.16 by 0.25 of the tall box's 0.22 by 0.65, roughly 28 percent. In
      // the cases without a tall box, track 9 is not in the scene and must also read as not
      // filtered.
      EXPECT_FALSE(filter.isFiltered(9)) << "the tall box is covered only in part";
    }
  }
}

}  // namespace
}  // namespace scw
