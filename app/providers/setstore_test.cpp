/*
 * Checks how parameter text becomes booleans, numbers, facts about the device and finally
 * capability values. Parameters come from a MapReader, mostly wrapped in a SetstoreDeviceInfo or
 * SetstoreProvider, or, for SetstoreReaderOvsys, from a simulated parameter file below a temporary
 * device root. A missing parameter reads as an empty string, and each conversion gives that its
 * own meaning: false for a boolean, 1 for an aspect ratio, an error for a number. Sources count
 * from 0 in parameter names and from 1 in the capability ids, so I0 is source 1.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "app/providers/Setstore.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovparameter/ovparameter.h"

namespace scw {
namespace {

using Params = std::map<std::string, std::string>;

// Serves parameters from a map; a name that is not in it reads as empty, like a parameter the
// device lacks.
class MapReader : public SetstoreReader {
 public:
  explicit MapReader(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::string readString(const std::string& name) const override {
    auto found = values_.find(name);
    return found == values_.end() ? "" : found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The match is exact and case-sensitive, so "Yes", "true" and "1" are all false. The name "x" is
// not in the map and covers the missing parameter.
TEST(SetstoreReader, BooleansAreTrueOnlyForYes) {
  MapReader reader({{"a", "yes"}, {"b", "Yes"}, {"c", "true"}, {"d", "1"}, {"e", "no"}});
  for (const auto& [name, expected] :
       std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}, {"d", false}, {"e", false}, {"x", false}}) {
    EXPECT_EQ(reader.readBool(name), expected) << name;
  }
}

TEST(SetstoreReaderOvsys, ReadsTheSimulatedDeviceAndTreatsFailuresAsEmpty) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile("/sim/parameters.conf", "root.Brand.ProdNbr=Q1656\nroot.ImageSource.I0.Rotation=180\n");
  SetstoreReaderOvsys reader("scenewatch");
  // The product id is the value of root.Brand.ProdNbr.
  EXPECT_EQ(reader.readProductId(), "Q1656");
  EXPECT_EQ(reader.readInt("root.ImageSource.I0.Rotation"), 180);
  // An unknown parameter reads as empty instead of throwing, and the service still counts as up.
  EXPECT_EQ(reader.readString("root.No.Such"), "");
  EXPECT_TRUE(reader.isServiceUp());
}

// What ends start-up names the parameter: a bare "stoi" told the user nothing.
TEST(SetstoreReader, ANumberThatIsNotOneNamesItsParameter) {
  struct Case {
    const char* text;  // null: the parameter is missing
    const char* message;
  };
  // A missing parameter is reported like bad text, with empty quotes. 99999999999 consists of
  // digits but exceeds the 2147483647 that a 32-bit int can hold, so it is called out of range
  // instead.
  const Case cases[] = {
      {nullptr, "root.ImageSource.I0.Rotation is not a number: \"\""},
      {"upright", "root.ImageSource.I0.Rotation is not a number: \"upright\""},
      {"99999999999", "root.ImageSource.I0.Rotation is out of range: \"99999999999\""},
  };
  for (const Case& c : cases) {
    MapReader reader(c.text != nullptr ? Params{{"root.ImageSource.I0.Rotation", c.text}} : Params{});
    try {
      reader.readInt("root.ImageSource.I0.Rotation");
      ADD_FAILURE() << "accepted " << (c.text != nullptr ? c.text : "nothing");
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The ratio is split at the colon before its parts are converted, so the message quotes just
  // "a", not "a:9".
  MapReader ratio(Params{{"root.ImageSource.I0.Sensor.AspectRatio", "a:9"}});
  try {
    SetstoreDeviceInfo(ratio).getSensorAspectRatio(0);
    ADD_FAILURE() << "accepted a:9";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "root.ImageSource.I0.Sensor.AspectRatio is not a number: \"a\"");
  }
}

// Until the camera starts its parameter service every read fails, which
// start-up must not take for a device without parameters.
TEST(SetstoreReaderOvsys, TheServiceIsUpOnceItAnswersEvenWithoutTheParameter) {
  ovk::testing::TempDeviceRoot root;
  SetstoreReaderOvsys reader("scenewatch");
  // The same reader is asked before and after the file appears, so a first "down" must not be
  // remembered.
  EXPECT_FALSE(reader.isServiceUp());
  root.writeFile("/sim/parameters.conf", "root.ImageSource.I0.Rotation=0\n");
  EXPECT_TRUE(reader.isServiceUp());
}

TEST(SetstoreDeviceInfo, ResolutionsParseUntilTheFirstBadPiece) {
  struct Case {
    std::map<std::string, std::string> parameters;
    int source;
    std::vector<ovk::Resolution> expected;
    bool warns;
  };
  // A piece that does not parse ends the list with a warning and keeps what came before it:
  // "1920x1080,bad,640x480" gives one resolution. An empty piece is skipped silently, so
  // "1920x1080,,640x480" gives two. The second case has no I0 parameter and falls back to the one
  // without a source number; the last reads I1 for source 1 and must not pick up the 1x1 of I0.
  const Case cases[] = {
      {{{"root.Properties.Image.I0.Resolution", "1920x1080,1280x720"}}, 0, {{1920, 1080}, {1280, 720}}, false},
      {{{"root.Properties.Image.Resolution", "800x600"}}, 0, {{800, 600}}, false},
      {{{"root.Properties.Image.I0.Resolution", "1920x1080,bad,640x480"}}, 0, {{1920, 1080}}, true},
      {{{"root.Properties.Image.I0.Resolution", "1920x1080,,640x480"}}, 0, {{1920, 1080}, {640, 480}}, false},
      {{{"root.Properties.EmbeddedDevelopment.RuleEngine.MultiConfiguration", "yes"},
        {"root.ImageSource.NbrOfSources", "2"},
        {"root.Properties.Image.I0.Resolution", "1x1"},
        {"root.Properties.Image.I1.Resolution", "640x360"}},
       1,
       {{640, 360}},
       false},
  };
  for (const auto& c : cases) {
    ovk::log::CaptureForTest log;
    MapReader reader(c.parameters);
    EXPECT_EQ(SetstoreDeviceInfo(reader).getResolutions(c.source), c.expected);
    bool warned = false;
    // Only the start of each line is compared, so the wording after this prefix is free to change.
    for (const auto& line : log.lines()) warned |= line.text.rfind("Unable to parse resolutions", 0) == 0;
    EXPECT_EQ(warned, c.warns);
  }
}

// A count below 1 used to wrap around; the walk then ran on until a bare
// "stoi" ended start-up.
TEST(SetstoreDeviceInfo, ASourceCountBelowOneEndsStartUpNamingTheParameter) {
  struct Case {
    const char* count;
    bool fusion;
    const char* message;  // null: accepted
  };
  // An overflowing count is reported as not a number, unlike in readInt, which calls it out of
  // range. These errors are also runtime_errors, where readInt throws logic_errors. A count of 0
  // is refused with and without fusion.
  const Case cases[] = {
      {"-1", false, "root.ImageSource.NbrOfSources must be at least 1, not -1"},
      {"0", true, "root.ImageSource.NbrOfSources must be at least 1, not 0"},
      {"0", false, "root.ImageSource.NbrOfSources must be at least 1, not 0"},
      {"many", false, "root.ImageSource.NbrOfSources is not a number: \"many\""},
      {"99999999999", false, "root.ImageSource.NbrOfSources is not a number: \"99999999999\""},
      {"2", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    MapReader reader({{"root.Properties.EmbeddedDevelopment.RuleEngine.MultiConfiguration", "yes"},
                      {"root.ImageSource.NbrOfSources", c.count},
                      {"root.Properties.Radar.VideoFusion", c.fusion ? "yes" : "no"}});
    const SetstoreDeviceInfo info(reader);
    if (c.message == nullptr) {
      // Two image sources with fusion leave one for video, because the radar takes the other.
      EXPECT_EQ(info.getVideoSourceCount(), 1u);
      continue;
    }
    try {
      info.getVideoSourceCount();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SetstoreDeviceInfo, AspectRatioFromTheSensorText) {
  struct Case {
    const char* text;
    float expected;
  };
  // Empty text, text without a colon and a zero divisor all fall back to 1 instead of failing, so
  // "169" and "16:0" give 1.
  const Case cases[] = {{"", 1.0f}, {"16:9", 16.0f / 9.0f}, {"4:3", 1.3333334f}, {"169", 1.0f}, {"16:0", 1.0f}};
  for (const auto& c : cases) {
    MapReader reader(Params{{"root.ImageSource.I0.Sensor.AspectRatio", c.text}});
    EXPECT_FLOAT_EQ(SetstoreDeviceInfo(reader).getSensorAspectRatio(0), c.expected) << c.text;
  }
  // Text that has a colon but no numbers is an error and does not fall back to 1.
  MapReader bad(Params{{"root.ImageSource.I0.Sensor.AspectRatio", "a:b"}});
  EXPECT_THROW(SetstoreDeviceInfo(bad).getSensorAspectRatio(0), std::invalid_argument);
}

TEST(SetstoreDeviceInfo, PtzNeedsMechanicalPtzAlone) {
  struct Case {
    const char *ptz, *digital, *driver, *netcmd;
    bool expected;
  };
  // The three middle rows each switch on one of the other parameters, showing that any one of them
  // is enough to rule out PTZ.
  const Case cases[] = {{"yes", "no", "no", "no", true},
                        {"yes", "yes", "no", "no", false},
                        {"yes", "no", "yes", "no", false},
                        {"yes", "no", "no", "yes", false},
                        {"no", "no", "no", "no", false}};
  for (const auto& c : cases) {
    MapReader reader({{"root.Properties.PTZ.PTZ", c.ptz},
                      {"root.Properties.PTZ.DigitalPTZ", c.digital},
                      {"root.Properties.PTZ.DriverManagement", c.driver},
                      {"root.Properties.RemoteCameraControl.NETCMD", c.netcmd}});
    EXPECT_EQ(SetstoreDeviceInfo(reader).isPtz(), c.expected);
  }
}

// Asks one provider for its video, radar and device values and copies each into a snapshot. An
// exception from any of the three calls passes to the caller, which the rotation test relies on.
FullParamSnapshot provideAll(const SetstoreReader& reader) {
  SetstoreProvider provider(reader);
  FullParamSnapshot snapshot;
  static_cast<ParamProvider<VideoCapabilities>&>(provider).provide(
      [&](VideoCapabilities& v) { snapshot.get<VideoCapabilities>() = v; });
  static_cast<ParamProvider<RadarCapabilities>&>(provider).provide(
      [&](RadarCapabilities& r) { snapshot.get<RadarCapabilities>() = r; });
  static_cast<ParamProvider<DeviceInfo>&>(provider).provide([&](DeviceInfo& d) { snapshot.get<DeviceInfo>() = d; });
  return snapshot;
}

TEST(SetstoreProvider, RadarFusionTakesTheImageSourceAfterTheVideoSources) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> parameters;
    std::vector<int> videoIds;
    std::vector<int> radarIds;
    int channels;
  };
  // With fusion, the radar takes the last image source and the rest are video. Three sources give
  // video ids 1 and 2, radar id 3 and two channels. A single source with fusion goes to the radar,
  // which leaves no video source and 0 channels.
  const Case cases[] = {
      {"three sources with radar",
       {{"root.Properties.EmbeddedDevelopment.RuleEngine.MultiConfiguration", "yes"},
        {"root.ImageSource.NbrOfSources", "3"},
        {"root.Properties.Radar.VideoFusion", "yes"}},
       {1, 2},
       {3},
       2},
      {"radar only", {{"root.Properties.Radar.VideoFusion", "yes"}}, {}, {1}, 0},
      {"single camera", {}, {1}, {}, 1},
  };
  for (const auto& c : cases) {
    auto parameters = c.parameters;
    // Rotation is a number, and a missing number is an error, so it is given for up to three
    // sources. The surplus entries do not add sources: the number of ids still follows from the
    // count and fusion parameters.
    for (int i = 0; i < 3; ++i) parameters["root.ImageSource.I" + std::to_string(i) + ".Rotation"] = "0";
    parameters["root.ImageSource.I0.Name"] = "Front";
    parameters["root.Properties.System.SerialNumber"] = "ACCC8E000001";
    MapReader reader(parameters);
    const FullParamSnapshot snapshot = provideAll(reader);

    std::vector<int> videoIds, radarIds;
    for (const auto& [id, source] : snapshot.get<VideoCapabilities>().sources) {
      videoIds.push_back(id);
      // Each entry repeats its map key as its own id, and the two must agree.
      EXPECT_EQ(source.id.get(), id) << c.label;
      EXPECT_FALSE(source.isFisheye.get()) << c.label;
    }
    for (const auto& [id, source] : snapshot.get<RadarCapabilities>().sources) {
      radarIds.push_back(id);
      EXPECT_EQ(source.radarId.get(), id) << c.label;
    }
    EXPECT_EQ(videoIds, c.videoIds) << c.label;
    EXPECT_EQ(radarIds, c.radarIds) << c.label;
    EXPECT_EQ(snapshot.get<DeviceInfo>().totalNumberOfVideoChannels.get(), c.channels) << c.label;
    EXPECT_EQ(snapshot.get<DeviceInfo>().serialNumber.get(), "ACCC8E000001") << c.label;
  }
}

// With automatic rotation enabled, the 270 of AutoRotation is used and the 90 of Rotation is
// ignored.
TEST(SetstoreProvider, RotationAndTiltFollowTheirParameters) {
  MapReader reader({{"root.ImageSource.I0.AutoRotationEnabled", "yes"},
                    {"root.ImageSource.I0.AutoRotation", "270"},
                    {"root.ImageSource.I0.Rotation", "90"},
                    {"root.ImageSource.I0.CameraTiltOrientation", "-90"}});
  const auto source = provideAll(reader).get<VideoCapabilities>().sources.at(1);
  EXPECT_EQ(source.rotation.get(), 270);
  EXPECT_TRUE(source.isCeilingMounted.get());
  EXPECT_TRUE(source.name.isSet());  // set even when empty

  // The tilt is compared as text: "-90.0" is the same angle as "-90" but does not count as ceiling
  // mounted.
  MapReader notCeiling({{"root.ImageSource.I0.Rotation", "0"}, {"root.ImageSource.I0.CameraTiltOrientation", "-90.0"}});
  EXPECT_FALSE(provideAll(notCeiling).get<VideoCapabilities>().sources.at(1).isCeilingMounted.get());

  // A rotation that is not a number is not replaced by 0; the reader's exception leaves provide.
  MapReader badRotation(Params{{"root.ImageSource.I0.Rotation", "upright"}});
  EXPECT_THROW(provideAll(badRotation), std::invalid_argument);
}

}  // namespace
}  // namespace scw
