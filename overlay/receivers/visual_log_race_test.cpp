// A producer asks whether its tag is wanted while the adapter, on the bus's
// dispatcher, removes and adds its visual-log consumer after every render
// message; built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

using namespace scw;

namespace fs = std::filesystem;

// Only a guard against a hang: sanitized builds on a loaded machine are slow.
constexpr auto kHangGuard = std::chrono::seconds(60);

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

  bool waitForFrames(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return frames_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int frames_ = 0;  // guarded by mutex_
};

// The producer's questions so far; waits for the next one.
class Questions {
 public:
  void asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // False when no question follows the ones asked so far.
  bool waitForAnother() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int before = count_;
    return changed_.wait_for(lock, kHangGuard, [&] { return count_ > before; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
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
  Questions questions;
  std::thread producer([&] {
    while (!done.load()) {
      scw::VisualLogConsumerList::getInstance()->isTagConsumed("race");
      questions.asked();
    }
  });
  // The producer asks from before the first frame until after the bus has
  // stopped, so that its questions span every renewal however the threads
  // are scheduled.
  const bool askedBefore = questions.waitForAnother();
  constexpr int frames = 300;
  for (int i = 1; askedBefore && i <= frames; ++i) {
    Channel::sendMessage(std::make_shared<scw::RenderMessage>(1, i, std::vector<scw::RenderObject>{},
                                                              std::vector<scw::RenderData>{}));
  }
  const bool drawn = askedBefore && drawer.waitForFrames(frames);
  Channel::stop();
  const bool askedAfter = drawn && questions.waitForAnother();
  done.store(true);
  producer.join();
  ASSERT_TRUE(askedBefore) << "the producer never asked";
  ASSERT_TRUE(drawn) << "the frames were not all drawn";
  ASSERT_TRUE(askedAfter) << "the producer stopped asking";
  // Renewed after the last frame: still wanted.
  EXPECT_TRUE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("race"));
  adapter.reset();
  scw::setStreamDrawerImpl(nullptr);
}

}  // namespace
