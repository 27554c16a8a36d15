/*
 * Checks the dump against a stored JSON file, against short literal texts and in a case where it
 * must throw. Two of the tests start from one sample snapshot that mixes set and unset values, and
 * write through a temporary device root. The stored file is compared as exact text, so a changed
 * key, indent or number format makes the test fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/constants/Constants.h"
#include "app/params/ParamDump.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// Binary mode keeps the line ends as stored, since the comparison is exact.
std::string expectedFile(const std::string& name) {
  std::ifstream file(std::string(PARAMS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Two cameras, the second a PTZ one; no radar; a flag that is always on.
Debug::DumpedSnapshot twoCameraSnapshot() {
  Debug::DumpedSnapshot snapshot;
  auto& sources = snapshot.get<VideoCapabilities>().sources;
  for (int id : {1, 2}) {
    VideoSourceParams& source = sources[id];
    source.id = id;
    source.index = id - 1;
    source.name = "Camera " + std::to_string(id);
    source.rotation = 0;
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isPtz = id == 2;
    source.isFisheye = false;
    source.isPanoramic = false;
  }
  // Source 2 keeps an empty list, so the dump also covers null resolutions.
  sources[1].resolutions = {{1920, 1080}, {1280, 720}};
  auto& analytics = snapshot.get<AnalyticsCapabilities>();
  analytics.cnnLite = false;
  analytics.maxConcurrentDetectorChannels = 2;
  analytics.availableProfiles.value = {"video"};  // never written
  auto& application = snapshot.get<ApplicationCapabilities>();
  application.supportPerspective = true;
  application.isHealthMonitoringSupported = true;  // never written
  auto& flags = snapshot.get<FeatureFlags>();
  flags.isTimeInAreaEnabled.alwaysOn = true;
  // alwaysOn wins over this false: the dump shows true.
  flags.isTimeInAreaEnabled.value = false;
  flags.isObjectCountingEnabled.alwaysOn = true;  // no value: "N/A"
  flags.isAutocalibrationEnabled.value = true;
  snapshot.get<DebugOptions>().logFps = 1;
  snapshot.get<DebugOptions>().serializeAnalyzedMessages = true;  // never written
  return snapshot;
}

TEST(ParamDump, WritesTheSelectedMembersWithNotAvailableForUnsetOnes) {
  ovk::testing::TempDeviceRoot root;
  // The old content proves that the write replaces the file and does not append to it.
  root.writeFile(paramsFilePath, "old");
  Debug::writeParamsToFile(twoCameraSnapshot(), paramsFilePath);
  EXPECT_EQ(root.readFile(paramsFilePath), expectedFile("params_two_cameras.json"));
}

TEST(ParamDump, AProductWithoutSourcesHasNullVideoAndNoRadar) {
  const nlohmann::json document = Debug::paramsToJson(Debug::DumpedSnapshot{});
  // Keys come out in alphabetical order, whatever order they were assigned in.
  EXPECT_EQ(document.at("video").dump(),
            R"({"isFisheyeProduct":false,"isMultiSourceProduct":false,"isPtzProduct":false,"sources":null})");
  EXPECT_EQ(document.at("radar").dump(), R"({"isRadarProduct":false,"sources":[]})");
  EXPECT_TRUE(document.at("analytics").at("availableClasses").is_null());
}

TEST(ParamDump, AnUnsetPtzValueEndsTheDumpBeforeAnythingIsWritten) {
  ovk::testing::TempDeviceRoot root;
  auto snapshot = twoCameraSnapshot();
  // Source 1 comes before the PTZ source 2 in the search, so its unset value is reached and
  // throws.
  snapshot.get<VideoCapabilities>().sources[1].isPtz.value.reset();
  try {
    Debug::writeParamsToFile(snapshot, paramsFilePath);
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parameter value is unset: isPtz");
  }
  EXPECT_FALSE(root.readFile(paramsFilePath).has_value());
}

}  // namespace
}  // namespace scw
