/*
 * Runs the start-up of the stored configuration and of the overlay options against real files
 * under a temporary device root, and checks what is left on disk, what is thrown or logged and
 * what reaches the bus. The fixture starts the Channel and registers a Collector before a test
 * body posts anything, and plants small default files that the code under test picks from. A
 * product is described by a snapshot built in the test, so no device parameters are read. Posted
 * messages are awaited through the Collector, since delivery need not have happened when the
 * posting call returns.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/StoredConfiguration.h"
#include "app/bus/Channel.h"
#include "app/constants/Constants.h"
#include "config/ConfigurationMessages.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// Collects what the bus delivers.
class Collector : public MessageReceiver {
 public:
  Collector() : MessageReceiver("Collector") {}
  void receive(std::shared_ptr<Message> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages are kept and never removed, so one that arrives before waitFor is called is still
    // found.
    messages_.push_back(message);
    arrived_.notify_all();
  }
  // Blocks until a message of the type is stored, and returns null when none comes within ten
  // seconds. The scan does not stop at the first match, so of several stored messages the latest
  // is returned.
  std::shared_ptr<Message> waitFor(const std::string& type) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<Message> found;
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& message : messages_) {
        if (message->getType() == type) found = message;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<Message>> messages_;
};

// The parser is built from parserSnapshot and policy, so both must stay declared above it.
class StoredConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    Channel::start(500, false);
    Channel::registerReceiver(collector_);
    std::filesystem::create_directories(root_.at(localDataPath));
    for (const char* name : {"default", "fisheye", "two_channel", "four_channel", "radar", "missing_hardhat"}) {
      // Each planted default names its own kind, as in {"kind": "radar"}, so the text found at
      // configFilePath afterwards tells which default was chosen.
      root_.writeFile(resourcesPath + "/scenarios/" + name + "_scw_config.json", std::string("{\"kind\": \"") + name + "\"}");
    }
  }
  void TearDown() override {
    Channel::unregisterReceiver(collector_);
    Channel::stop();
  }

  // Builds the snapshot that chooseDefaultConfiguration and the upgraders read. At least one video
  // source exists even for zero channels, and the fisheye flag applies to all sources alike.
  static StoredConfigurationSnapshot product(int channels, bool fisheye, bool radar, const char* serial) {
    StoredConfigurationSnapshot snapshot;
    for (int id = 1; id <= std::max(channels, 1); ++id) {
      snapshot.get<VideoCapabilities>().sources[id].isFisheye = fisheye;
    }
    if (radar) snapshot.get<RadarCapabilities>().sources[2].radarId = 2;
    snapshot.get<DeviceInfo>().totalNumberOfVideoChannels = channels;
    snapshot.get<DeviceInfo>().serialNumber = std::string(serial);
    snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
    snapshot.get<FeatureFlags>().isTimeInAreaEnabled.alwaysOn = true;
    return snapshot;
  }

  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> parserSnapshot;
  ClassificationConfigurationPolicy policy{{"human"}, true, false};
  ConfigParser parser{parserSnapshot, policy};
  ovk::testing::TempDeviceRoot root_;
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
};

TEST_F(StoredConfiguration, AbsentConfigurationIsCreatedFromTheProductsDefault) {
  struct Case {
    int channels;
    bool fisheye, radar;
    const char* serial;
    const char* kind;
  };
  // The rows follow the order of the checks: a product with both fisheye and radar gets "fisheye",
  // three channels match neither two nor four and fall through to "default", and the lower-case
  // serial shows that the comparison is case-sensitive.
  const Case cases[] = {
      {1, true, true, "X", "fisheye"},  // fisheye is tested first
      {1, false, true, "X", "radar"},
      {2, false, false, "X", "two_channel"},
      {4, false, false, "X", "four_channel"},
      {1, false, false, "KT4410", "missing_hardhat"},
      {1, false, false, "RM2290-HV", "missing_hardhat"},
      {1, false, false, "kt4410", "default"},
      {3, false, false, "X", "default"},
  };
  for (const auto& c : cases) {
    // Without this the file written for the previous row would count as stored, and no default
    // would be chosen for this one.
    std::filesystem::remove(root_.at(configFilePath));
    postStoredConfiguration(product(c.channels, c.fisheye, c.radar, c.serial), parser);
    EXPECT_EQ(root_.readFile(configFilePath), std::string("{\"kind\": \"") + c.kind + "\"}") << c.kind;
  }
  // One message from any of the rows satisfies this; it does not tell which product it came from.
  EXPECT_NE(collector_->waitFor(NewConfigurationMessage::type), nullptr);
}

TEST_F(StoredConfiguration, AStoredConfigurationIsKeptAndTheDataFileNeverCreated) {
  root_.writeFile(configFilePath, R"({"devices": []})");
  postStoredConfiguration(product(1, false, false, "X"), parser);
  EXPECT_EQ(root_.readFile(configFilePath), R"({"devices": []})");
  EXPECT_FALSE(root_.readFile(dataFilePath).has_value());
  root_.writeFile(dataFilePath, R"({"note": 1})");
  postStoredConfiguration(product(1, false, false, "X"), parser);
  EXPECT_EQ(root_.readFile(dataFilePath), R"({"note": 1})");
}

TEST_F(StoredConfiguration, AConfigurationThatCannotBeReadEndsStartUpAndStaysAsItWas) {
  // A directory in its place exists but cannot be read as a file, even by root.
  std::filesystem::create_directories(root_.at(configFilePath));
  // The directory passes the existence check, so no default is written over it; the read then
  // yields no text, and taking its value throws.
  EXPECT_THROW(postStoredConfiguration(product(1, false, false, "X"), parser), std::bad_optional_access);
  EXPECT_TRUE(std::filesystem::is_directory(root_.at(configFilePath)));
}

TEST_F(StoredConfiguration, AMissingDefaultEndsStartUp) {
  // This product has one plain channel, no radar and an unlisted serial, so the removed file is
  // the very one it would be given.
  std::filesystem::remove(root_.at(resourcesPath + "/scenarios/default_scw_config.json"));
  EXPECT_THROW(postStoredConfiguration(product(1, false, false, "X"), parser), std::bad_optional_access);
}

TEST_F(StoredConfiguration, OverlayOptionsAreReadOrReplacedByTheDefaults) {
  struct Case {
    const char* stored;  // null: no file
    bool trail, boundingBox;
    const char* fileAfter;
    bool warned;
  };
  const char* defaults = R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}})";
  const Case cases[] = {
      {R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})", true, false,
       R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})", false},
      {nullptr, false, true, defaults, false},
      {"{broken", false, true, defaults, true},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works for the first row.
    std::filesystem::remove(root_.at(metadataOverlayOptionsFilePath));
    if (c.stored) root_.writeFile(metadataOverlayOptionsFilePath, c.stored);
    ovk::log::CaptureForTest log;
    // A fresh receiver per row is needed because a Collector keeps old messages: a shared one
    // could answer at once with the options of an earlier row.
    auto receiver = std::make_shared<Collector>();
    Channel::registerReceiver(receiver);
    postMetadataOverlayOptions();
    const auto message = std::dynamic_pointer_cast<NewMetadataOverlayOptionsMessage>(
        receiver->waitFor(NewMetadataOverlayOptionsMessage::type));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getOptions().trail, c.trail);
    EXPECT_EQ(message->getOptions().boundingBox, c.boundingBox);
    // Valid options must stay exactly as stored, while a missing or broken file must now hold the
    // default text.
    EXPECT_EQ(root_.readFile(metadataOverlayOptionsFilePath), c.fileAfter);
    // Compared with the expected flag, so the check works both ways: the broken text must log the
    // warning, and a missing file is replaced without it.
    EXPECT_EQ(log.contains(LOG_WARNING,
                           "Metadata overlay options file is corrupt, creating a new file with default settings. "
                           "Error: Could not unpack metadata overlay options. \n"),
              c.warned);
    Channel::unregisterReceiver(receiver);
  }
}

}  // namespace
}  // namespace scw
