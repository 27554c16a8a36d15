// The four next-generation receivers on a running bus: one ViewModelMessage
// per fused scene and nothing else; overlay and visual-confirmation messages
// draw nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bus/Channel.h"
#include "app/messages/CoreMessages.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "overlay/StreamDrawer.h"
#include "overlay/receivers/OverlayReceivers.h"

namespace {

using namespace scw;

// Counts every message by type.
class Counter : public MessageReceiver {
 public:
  Counter() : MessageReceiver("Counter") {}
  void receive(std::shared_ptr<Message> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexing creates a missing entry at zero, so the map holds a key for each type that arrived.
    // The size check at the end of the test builds on that.
    ++counts_[message->getType()];
    changed_.notify_all();
  }
  void waitFor(const std::string& type, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Looking up a type here also inserts it with a count of zero. That does not disturb the final
    // size check, because both types the test waits for do arrive.
    changed_.wait(lock, [&] { return counts_[type] >= count; });
  }
  std::map<std::string, int> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

// Fails the test on any drawing.
class NoDrawing : public scw::StreamDrawerImpl {
 public:
  bool setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) override {
    // ADD_FAILURE records the failure and lets the call return, so an unwanted drawing marks the
    // test as failed without stopping the bus in the middle of a delivery.
    ADD_FAILURE() << "setup";
    return false;
  }
  void render(std::unique_ptr<scw::StreamDrawer::Renderable>, int) override { ADD_FAILURE() << "render"; }
  void render(std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>>&, int) override {
    ADD_FAILURE() << "render";
  }
  void render(std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>>&, int, bool) override {
    ADD_FAILURE() << "render";
  }
  bool canDrawInSpecifiedResolutions() override { return false; }
};

TEST(NextGenerationReceivers, OneViewModelPerFusedSceneAndNoOverlay) {
  NoDrawing drawer;
  scw::setStreamDrawerImpl(&drawer);
  const std::vector<std::shared_ptr<MessageReceiver>> receivers = {
      std::make_shared<scw::NextGenAdapter>("NextGen"), std::make_shared<scw::PluginAdapter>(),
      std::make_shared<scw::VisualConfirmationAdapter>("VisualConfirmation"),
      std::make_shared<scw::OverlayAdapter>("Overlay")};
  auto counter = std::make_shared<Counter>();
  Channel::start(-1, false);
  for (const auto& receiver : receivers) Channel::registerReceiver(receiver);
  Channel::registerReceiver(counter);

  std::vector<scw::FusedScene> scenes(3);
  // Devices 1, 2 and 3 get 0, 1 and 2 objects, so the scene without objects has to give a view
  // model too.
  for (int i = 0; i < 3; ++i) {
    scenes[static_cast<std::size_t>(i)].deviceNbr = i + 1;
    scenes[static_cast<std::size_t>(i)].objects.resize(static_cast<std::size_t>(i));
  }
  Channel::sendMessage(std::make_shared<scw::FusedSceneMessage>(scenes));
  // The view models are awaited before the overlay messages go out, which keeps the two halves of
  // the test apart.
  counter->waitFor(scw::ViewModelMessage::type, 3);

  scw::Config::MotionScenario motion(1, "Motion", "motion", {1},
                                     scw::Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}));
  // The overlay number refers to the stream drawing with id 1 below. The configuration therefore
  // does ask for an overlay, and the absence of drawing is not due to a missing reference.
  motion.metadataOverlay = 1;
  const scw::Configuration configuration({scw::Config::Device(1, 0, "camera", true)},
                                         scw::Config::Scenarios({}, {}, {}, {motion}),
                                         {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}, {});
  Channel::sendMessage(std::make_shared<scw::NewConfigurationMessage>(configuration));
  Channel::sendMessage(
      std::make_shared<scw::NewMetadataOverlayOptionsMessage>(scw::MetadataOverlayOptions{true, true}));
  Channel::sendMessage(std::make_shared<Message>("startVisualConfirmation"));
  Channel::sendMessage(std::make_shared<scw::RenderMessage>(1, 0, std::vector<scw::RenderObject>{},
                                                            std::vector<scw::RenderData>{}));
  Channel::sendMessage(std::make_shared<Message>("stopVisualConfirmation"));
  // Serves as an end marker: once the counter has it, the messages sent before it are taken as
  // delivered, and nothing needs a timed wait.
  Channel::sendMessage(std::make_shared<Message>("end"));
  counter->waitFor("end", 1);
  Channel::stop();

  const auto counts = counter->counts();
  EXPECT_EQ(counts.at(scw::ViewModelMessage::type), 3);
  EXPECT_EQ(counts.count(scw::EventMessage::type), 0u);
  // The eight types are fused scene, view model, configuration, overlay options, start, render,
  // stop and end. An extra type from a receiver would make it nine.
  EXPECT_EQ(counts.size(), 8u);  // what the test sent and the view models, nothing else
  // The drawer is a local object, so its registration has to go before it is destroyed, and after
  // the bus has stopped.
  scw::setStreamDrawerImpl(nullptr);
}

}  // namespace
