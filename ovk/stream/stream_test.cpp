// The video stream observer on a simulated device: its first reading of the
// parameters and the configuration changes it follows.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "ovevent/library/testing/EventTesting.h"
#include "ovk/stream/StreamObserver.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using Parameters = std::map<std::string, std::string>;

// GoogleTest builds a new fixture for each test, so parameters, subscriptions and captured lines
// start afresh every time.
class StreamObserverTest : public ::testing::Test {
 protected:
  // Writes one name=value line per entry, for example "root.ImageSource.I0.Rotation=180". An empty
  // map gives an empty text, which is how the "nothing readable" case is set up.
  void setParameters(const Parameters& parameters) {
    std::string conf;
    for (const auto& [name, value] : parameters) conf += name + "=" + value + "\n";
    root_.writeFile("/sim/parameters.conf", conf);
  }

  // A configuration change as the device announces it.
  static void announce(const std::string& change, const std::string& id) {
    auto text = [](const char* nameSpace, const char* key, const std::string& value) {
      devbus::KeyRecord record;
      record.nameSpace = nameSpace;
      record.key = key;
      record.type = EVENT_VALUE_TYPE_STRING;
      record.hasValue = true;
      record.value = value;
      return record;
    };
    // The two topic keys sit in namespaces and say what kind of event this is; the two data keys
    // have an empty namespace and carry the change and the id of its channel.
    devbus::deliverForTest({text("tns1", "topic0", "Device"), text("tnsorvane", "topic1", "Configuration"),
                            text("", "configuration_changes", change), text("", "id", id)});
    // The callers check the observer right after announcing, so the delivery has to be flushed
    // before this returns.
    devbus::flushForTest();
  }

  // Members are destroyed in reverse order, so the device tree outlives both the event service and
  // the log capture.
  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::log::CaptureForTest log_;
};

TEST_F(StreamObserverTest, ReadsRotationResolutionAndMirroringOfItsChannel) {
  struct Case {
    const char* name;
    int channel;
    Parameters parameters;
    int rotation;
    ovk::Resolution resolution;
    bool mirrored;
    std::vector<std::string> warnings;
  };
  // Channel 1 reads the I0 entries and channel 2 the I1 entries. Only the exact text "yes"
  // switches auto rotation on: the first case therefore takes 90 over 180, while "Yes" in the
  // second leaves the fixed 270. A mirroring value of "true" does not count in this first reading.
  // A resolution without a height, "1280", replaces the width, keeps the default 1080 and logs a
  // warning, whereas "axb" gives 0 by 0 silently.
  const Case cases[] = {
      {"auto rotation",
       1,
       {{"root.ImageSource.I0.AutoRotationEnabled", "yes"},
        {"root.ImageSource.I0.AutoRotation", "90"},
        {"root.ImageSource.I0.Rotation", "180"},
        {"root.Image.I0.Appearance.Resolution", "1280x720"},
        {"root.Image.I0.Appearance.MirrorEnabled", "yes"}},
       90,
       {1280, 720},
       true,
       {}},
      {"fixed rotation, second channel",
       2,
       {{"root.ImageSource.I1.AutoRotationEnabled", "Yes"},
        {"root.ImageSource.I1.AutoRotation", "90"},
        {"root.ImageSource.I1.Rotation", "270"},
        {"root.Image.I1.Appearance.Resolution", "axb"},
        {"root.Image.I1.Appearance.MirrorEnabled", "true"}},
       270,
       {0, 0},
       false,
       {}},
      {"width only",
       1,
       {{"root.ImageSource.I0.Rotation", "0"}, {"root.Image.I0.Appearance.Resolution", "1280"}},
       0,
       {1280, 1080},
       false,
       {"Failed to parse resolution from 1280\n"}},
      {"empty resolution",
       1,
       {{"root.ImageSource.I0.Rotation", "0"}, {"root.Image.I0.Appearance.Resolution", ""}},
       0,
       {1920, 1080},
       false,
       {"Failed to parse resolution from \n"}},
      {"nothing readable",
       1,
       {},
       0,
       {1920, 1080},
       false,
       {"Failed to read stream rotation from device\n", "Failed to read stream resolution from device\n"}},
  };
  for (const auto& c : cases) {
    setParameters(c.parameters);
    // Drops the lines of the previous case, because the comparison below takes in the whole log.
    log_.clear();
    // The parameters are read during construction, so the file must be written before this line.
    ovk::VideoStreamObserver observer(c.channel);
    EXPECT_EQ(observer.getRotation(), c.rotation) << c.name;
    EXPECT_EQ(observer.getResolution(), c.resolution) << c.name;
    EXPECT_EQ(observer.isMirrored(), c.mirrored) << c.name;
    std::vector<ovk::log::Line> expected;
    for (const std::string& warning : c.warnings) expected.push_back({LOG_WARNING, warning});
    // Comparing the full list also fails on an additional, missing or reordered line, which checks
    // that the cases without warnings stay silent.
    EXPECT_EQ(log_.lines(), expected) << c.name;
  }
}

// The first reading lets the conversion error out of the constructor, unlike a later change to
// "abc", which the next test expects to give rotation 0.
TEST_F(StreamObserverTest, ARotationThatIsNotANumberFailsTheConstruction) {
  setParameters({{"root.ImageSource.I0.Rotation", "upright"}});
  EXPECT_THROW(ovk::VideoStreamObserver(1), std::invalid_argument);
}

TEST_F(StreamObserverTest, FollowsConfigurationChangesOfItsOwnChannelOnly) {
  setParameters(
      {{"root.ImageSource.I0.Rotation", "0"}, {"root.Image.I0.Appearance.Resolution", "1920x1080"}});
  std::unique_ptr<ovk::StreamObserver> observer = ovk::StreamObserverFactory().makeStreamObserver(1);
  struct Step {
    const char* change;
    const char* id;
    int rotation;
    ovk::Resolution resolution;
    bool mirrored;
  };
  // Each row holds the whole state expected after its change, so the rows build on one another and
  // their order matters. Channel 10 must not pass for channel 1, yet a list that names both must
  // match. In a change, "true" mirrors and "yes" does not, the reverse of the first reading.
  // Unknown names, an empty name and a text too short to hold brackets leave the state as it was.
  const Step steps[] = {
      {"[Rotation=90]", "/Channel/1", 90, {1920, 1080}, false},
      {"[Rotation=180]", "/Channel/10", 90, {1920, 1080}, false},
      {"[Rotation=180]", "/Channel/2", 90, {1920, 1080}, false},
      {"[CurrentRotation=270]", "/Video/Channel/1/Config", 270, {1920, 1080}, false},
      {"[Resolution=640x480]", "/Channel/10,Channel/1", 270, {640, 480}, false},
      {"[MirrorEnabled=true]", "/Channel/1", 270, {640, 480}, true},
      {"[MirrorEnabled=yes]", "/Channel/1", 270, {640, 480}, false},
      {"[Rotation=abc]", "/Channel/1", 0, {640, 480}, false},
      {"[Brightness=50]", "/Channel/1", 0, {640, 480}, false},
      {"[=90]", "/Channel/1", 0, {640, 480}, false},
      {"[Rotation=]", "/Channel/1", 0, {640, 480}, false},
      {"R", "/Channel/1", 0, {640, 480}, false},
  };
  for (const auto& step : steps) {
    announce(step.change, step.id);
    EXPECT_EQ(observer->getRotation(), step.rotation) << step.change << " " << step.id;
    EXPECT_EQ(observer->getResolution(), step.resolution) << step.change << " " << step.id;
    EXPECT_EQ(observer->isMirrored(), step.mirrored) << step.change << " " << step.id;
  }
  // The observer has to be destroyed before the count, since its subscription lasts as long as it
  // does.
  observer.reset();
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);
}

TEST_F(StreamObserverTest, WorksOnItsFirstReadingWhenTheSubscriptionFails) {
  setParameters({{"root.ImageSource.I0.Rotation", "180"}});
  // Set before the observer exists, so that its attempt to subscribe is the one refused.
  devbus::refuseSubscriptionsForTest(true);
  {
    ovk::VideoStreamObserver observer(1);
    // With no subscription this announcement reaches nobody, and the rotation stays at the 180
    // read from the file.
    announce("[Rotation=90]", "/Channel/1");
    EXPECT_EQ(observer.getRotation(), 180);
    // The direct call passes the change without its brackets and the id without its leading slash,
    // and shows that the observer still applies changes handed to it.
    observer.onConfigChange("Rotation=90", "Channel/1");
    EXPECT_EQ(observer.getRotation(), 90);
  }
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);
}

}  // namespace
