/*
 * Checks rules of the shared constants that the compiler cannot: well-formed paths, the order of
 * API versions, complete class mappings, the exact SVG head and case-sensitive scenario lookup.
 * The tests share no state and only read constants, so they need no files on the device. Many
 * expectations repeat a value literally, so a deliberate change to a constant has to be made here
 * as well.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/constants/Constants.h"
#include "app/constants/RenderingConstants.h"
#include "app/constants/ScenarioNames.h"

namespace {

TEST(Constants, PathsAreAbsoluteWithoutDoubledOrTrailingSlashes) {
  // Written out by hand: a new path constant is checked only once it is added to this list.
  const std::string paths[] = {
      scw::packagePath, scw::localDataPath, scw::configFilePath, scw::dataFilePath,
      scw::metadataOverlayOptionsFilePath, scw::iddDataFilePath, scw::paramsFilePath,
      scw::analyzedScenesFilePath, scw::objectCountingHistoryPath, scw::crosslineCountingHistoryPrefix,
      scw::occupancyInAreaHistoryPrefix, scw::accumulatedCountsPath, scw::crosslineCountingAccumulationPrefix,
      scw::calibrationJsonFilePath, scw::calibrationScfFilePath, scw::featureFlagsFilePath,
      scw::resourcesPath, scw::modelsPath, scw::modelJsonFilePath, scw::reIdModelFilePath,
      scw::productManifestFilePath, scw::debugSettingsFilePath, scw::defaultFusionConfigFilePath,
      scw::cnnLiteFusionConfigFilePath, scw::fisheyeFusionConfigFilePath, scw::rvfConfigFilePath,
      scw::visualLogConfigFilePath, scw::objectCountingIntervalPath, scw::occupancyInAreaIntervalPrefix,
      scw::crosslineCountingIntervalPrefix};
  for (const auto& path : paths) {
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_NE(path.back(), '/') << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
  }
  EXPECT_EQ(scw::configFilePath, "/usr/local/packages/scenewatch/localdata/config.json");
  EXPECT_EQ(scw::crosslineCountingHistoryPrefix,
            "/usr/local/packages/scenewatch/localdata/object_counting_history/crossline_counting_history_");
}

TEST(Constants, IntervalFilesLiveOutsideThePackage) {
  for (const auto& prefix : {scw::occupancyInAreaIntervalPrefix, scw::crosslineCountingIntervalPrefix}) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // path begins with this text.
    EXPECT_EQ(prefix.rfind("/tmp/object_counting_interval/", 0), 0u) << prefix;
    EXPECT_EQ(prefix.find(scw::packagePath), std::string::npos) << prefix;
  }
}

TEST(Constants, SupportedApiVersionsIterateInOrder) {
  std::ostringstream joined;
  for (const auto& version : scw::supportedApiVersions) joined << version << ' ';
  // The set sorts its members as text, which equals version order only while each part has one
  // digit: "1.10" would come before "1.2".
  EXPECT_EQ(joined.str(), "1.0 1.1 1.2 1.3 1.4 1.5 1.6 ");
}

TEST(Constants, TopClassesCoverEveryVehicleSubclassButNotBike) {
  // Eleven entries: the five subclasses, vehicle itself, human, human_head, missing_hardhat,
  // animal and unknown.
  EXPECT_EQ(scw::classToTopClass.size(), 11u);
  for (const auto& subclass : scw::vehicleSubclasses) {
    EXPECT_EQ(scw::classToTopClass.at(subclass), "vehicle") << subclass;
  }
  EXPECT_EQ(scw::classToTopClass.count("bike"), 0u);
  EXPECT_EQ(scw::classToTopClass.at("human_head"), "missing_hardhat");
}

TEST(Constants, SvgDocumentHeadIsFiveLinesOf197Characters) {
  const std::string& head = scw::SvgFrame::documentHead;
  EXPECT_EQ(head.size(), 197u);
  std::istringstream lines(head);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Ends the test on an empty line, because back() on an empty string is undefined.
    ASSERT_FALSE(line.empty());
    // getline drops the newline, so what shows here is the space that ends the first four lines,
    // and the closing bracket of the tag on the fifth.
    EXPECT_EQ(line.back(), count == 5 ? '>' : ' ') << line;
  }
  EXPECT_EQ(count, 5);
  EXPECT_EQ(head.substr(head.size() - 3), " >\n");
  EXPECT_NE(head.find("viewBox=\"-1 -1 2 2 \""), std::string::npos);
}

TEST(Constants, ScenarioTypeLookupIsExact) {
  struct Case { const char* text; int expected; };  // -1: not found
  const Case cases[] = {{"motion", 0}, {"fence", 1}, {"crosslinecounting", 2}, {"occupancyInArea", 3},
                        {"Motion", -1}, {"occupancyinarea", -1}, {"", -1}};
  for (const auto& c : cases) {
    auto found = scw::scenarioTypeNumbers.find(c.text);
    // Scenario numbers run from 0 to 3, so -1 cannot be mistaken for one of them.
    const int number = found == scw::scenarioTypeNumbers.end() ? -1 : found->second;
    EXPECT_EQ(number, c.expected) << c.text;
  }
  EXPECT_EQ(scw::scenarioTypeNumbers.max_load_factor(), 1.0f);
}

}  // namespace
