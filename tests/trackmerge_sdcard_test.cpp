// trackmerge with an SD card holding its log directory: the dispatcher's tick
// finds the directory, starts fusion on channel 1 and the hour's file fills
// with the scene descriptions of the bundled scene.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;

const char* const kCard = "/var/spool/storage/areas/SD_DISK";
const char* const kLogDirectory = "/var/spool/storage/areas/SD_DISK/root/trackmerge";

// The files in the directory once there is one, polled until the guard ends.
std::vector<fs::path> waitForFiles(const fs::path& directory) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::vector<fs::path> files;
  while (files.empty() && std::chrono::steady_clock::now() < guard) {
    for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
    if (files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return files;
}

class TrackmergeSdcard : public ::testing::Test {};

TEST_F(TrackmergeSdcard, TheLogDirectoryStartsFusionOnChannelOneAndItsScenesFillTheHoursFile) {
  privatebus::PrivateBus bus;
  TrackmergeDevice device;
  // A card with room to spare (the daemon logs only while more than 2 GiB
  // are free), whatever the machine's disk holds.
  testsupport::PrivateTmpfs card(device.at(kCard), 4ull << 30);
  ASSERT_EQ(card.error(), "");
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata=0"});
  std::ifstream scene(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl");
  std::stringstream sceneText;
  sceneText << scene.rdbuf();
  device.writeFile("/sim/scene.jsonl", sceneText.str());
  fs::create_directories(device.at(kLogDirectory));

  auto child = device.start();
  ASSERT_TRUE(device.waitForReady(*child)) << child->err();
  const std::vector<fs::path> files = waitForFiles(device.at(kLogDirectory));
  child->sendSignal(SIGTERM);
  const TrackmergeRun run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("INFO: Analytics metadata logging enabled. Writing to "
                      "/var/spool/storage/areas/SD_DISK/root/trackmerge/\n"),
            1)
      << run.err;
  // The output, then what it asks for, down to the inputs.
  EXPECT_EQ(run.journalOf("start"), (std::vector<std::string>{"SdcardOutputAdapter 1", "NN_FusionChannelAdapter 1",
                                                               "VodChannelAdapter 1", "KinetChannelAdapter 1"}));

  // One file named after a UTC hour, holding scene descriptions back to back
  // (written out when the daemon stops).
  ASSERT_EQ(files.size(), 1u) << run.err;
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d\.json)")))
      << files[0];
  std::ifstream log(files[0]);
  std::stringstream text;
  text << log.rdbuf();
  const std::string content = text.str();
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.find('\n'), std::string::npos);
  std::size_t scenes = 0;
  for (std::size_t begin = 0; begin < content.size(); ++scenes) {
    // Each scene is one compact object; the next begins right after its end.
    std::size_t end = content.find("}{", begin);
    end = end == std::string::npos ? content.size() : end + 1;
    EXPECT_TRUE(nlohmann::json::accept(content.substr(begin, end - begin))) << content.substr(begin, 200);
    begin = end;
  }
  EXPECT_GE(scenes, 1u);
}

}  // namespace

}  // namespace trackmerge
