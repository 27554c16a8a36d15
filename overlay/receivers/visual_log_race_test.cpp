// A producer asks whether its tag is wanted while the adapter, on the bus's
// dispatcher, removes and adds its visual-log consumer after every render
// message; built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "overlay/StreamDrawer.h"
#include "overlay/receivers/StreamDrawerAdapter.h"
#include "overlay/visuallog/VisualLogConsumers.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Counts the frames handed over; drops what it gets.
class CountingDrawer : public scw::StreamDrawerImpl {
 public:
  bool setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) override {
    return true;
  }
  void render(std::unique_ptr<scw::StreamDrawer::Renderable>, int) override {}
  void render(std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>>&, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    changed_.notify_all();
  }
  void render(std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>>&, int, bool) override {}
  bool canDrawInSpecifiedResolutions() override { return true; }

  void waitForFrames(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return frames_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int frames_ = 0;
};

TEST(VisualLogRace, AProducerAsksWhileTheAdapterRenewsItsConsumer) {
  ovk::testing::TempDeviceRoot root;
  const std::string resources = "/usr/local/packages/scenewatch/resources";
  fs::create_directories(root.at(resources + "/icon_masks"));
  fs::copy_file(fs::path(SW_SOURCE_DIR) / "package/resources/icon_masks/font_9x12_16x16.png",
                root.at(resources + "/icon_masks/font_9x12_16x16.png"));
  root.writeFile(resources + "/visual_log_config.json", R"({"isEnabledByDefault": true, "activeEntries": ["race.*"]})");
  CountingDrawer drawer;
  scw::setStreamDrawerImpl(&drawer);
  auto adapter = std::make_shared<scw::StreamDrawerAdapter>(resources + "/visual_log_config.json", true,
                                                            scw::ParamSnapshot<scw::VideoCapabilities>());
  Channel::start(-1, false);
  Channel::registerReceiver(adapter);
  scw::Config::MotionScenario motion(1, "Motion", "motion", {1},
                                     scw::Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}));
  motion.metadataOverlay = 1;
  Channel::sendMessage(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration(
      {scw::Config::Device(1, 0, "camera", true)}, scw::Config::Scenarios({}, {}, {}, {motion}),
      {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}, {})));

  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread producer([&] {
    while (!done.load()) {
      scw::VisualLogConsumerList::getInstance()->isTagConsumed("race");
      ++asked;
    }
  });
  constexpr int frames = 300;
  for (int i = 1; i <= frames; ++i) {
    Channel::sendMessage(std::make_shared<scw::RenderMessage>(1, i, std::vector<scw::RenderObject>{},
                                                              std::vector<scw::RenderData>{}));
  }
  drawer.waitForFrames(frames);
  done.store(true);
  producer.join();
  Channel::stop();
  EXPECT_GT(asked.load(), 0);
  // Renewed after the last frame: still wanted.
  EXPECT_TRUE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("race"));
  adapter.reset();
  scw::setStreamDrawerImpl(nullptr);
}

}  // namespace
