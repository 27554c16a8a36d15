// Frame capture: platform facts and channel mapping, the capture thread's
// stream opening and frames, and the adapter on a running bus, against the
// frame capture stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/fsrc/fsrc_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/FsrcInput.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

// Polls by yielding and measures its limit on the real steady clock, so a test that freezes or
// advances the manual clock does not alter the guard. The condition is checked before the limit,
// and false means the time ran out.
bool waitUntil(const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::yield();
  }
  return true;
}

// The arguments are pasted in unquoted, so each must itself be a complete JSON value.
std::string device(const std::string& platform, const std::string& channels, const std::string& streams = "[]") {
  return R"({"platform": )" + platform + R"(, "channels": )" + channels + R"(, "streams": )" + streams + "}";
}

const std::string kPlain = R"({"vendor": "orvane", "chip": "s5l"})";
// The areas are 64 x 36 = 2304 and 32 x 18 = 576, so tests with this input expect a stream of 64 x
// 36.
const std::string kOneInput = R"([{"id": 1, "type": "input", "resolutions": [[64, 36], [32, 18]]}])";

class FsrcTest : public ::testing::Test {
 protected:
  void SetUp() override { fsrc::resetForTest(); }
  void TearDown() override {
    EXPECT_EQ(fsrc::streamsForTest(), 0) << "a stream was left open";
    EXPECT_EQ(fsrc::buffersOutstandingForTest(), 0) << "a buffer was not given back";
  }
  void writeDevice(const std::string& text) { root.writeFile("/sim/fsrc.json", text); }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
};

TEST_F(FsrcTest, CaptureInputsMapToTheVideoChannelsInOrder) {
  struct Case {
    const char* what;
    std::string channels;
    std::vector<int> video;
    std::map<int, std::uint32_t> mapping;
  };
  // Inputs are ordered by id, not by their place in the list, and dealt to the video channels in
  // turn. Inputs 7, 2, 5 become 2, 5, 7, so channel 1 gets 2, channel 2 gets 5 and 7 stays unused.
  // The output 9 does not take part.
  const std::vector<Case> cases = {
      {"inputs 7, 2, 5",
       R"([{"id": 7, "type": "input"}, {"id": 2, "type": "input"}, {"id": 9, "type": "output"}, {"id": 5, "type": "input"}])",
       {1}, {{1, 2}}},
      {"two channels", R"([{"id": 7, "type": "input"}, {"id": 2, "type": "input"}, {"id": 5, "type": "input"}])",
       {1, 2}, {{1, 2}, {2, 5}}},
      {"a channel without information is skipped", R"([{"id": 3}, {"id": 4, "type": "input"}])", {1}, {{1, 4}}},
  };
  for (const Case& c : cases) {
    writeDevice(device(kPlain, c.channels));
    log.clear();
    EXPECT_EQ(mapCaptureChannels(c.video), c.mapping) << c.what;
    EXPECT_TRUE(log.contains(LOG_INFO, "Mapping supported channel 1 to FSRC input channel " +
                                           std::to_string(c.mapping.at(1)) + "\n"))
        << c.what;
  }
  // The log is cleared for each case, so this warning stems from the last one, whose entry with id
  // 3 has no type.
  EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to get FSRC channel info\n"));

  writeDevice(device(kPlain, R"([{"id": 9, "type": "output"}])"));
  log.clear();
  try {
    mapCaptureChannels({1});
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Number of supported channels mismatch the number of existing FSRC input channels.");
  }
  EXPECT_TRUE(log.contains(LOG_INFO,
                           "Number of existing FSRC input channels (0) != the number of supported channels (1).\n"));
}

TEST_F(FsrcTest, PlatformInfo) {
  struct Case {
    std::string platform;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {R"({"vendor": "ambarella", "chip": "cv25"})", ""},
      {R"({"vendor": "ambarella"})", "Failed to get platform chip info."},
      {R"({"chip": "cv25"})", "Failed to get platform vendor info."},
  };
  for (const Case& c : cases) {
    writeDevice(device(c.platform, "[]"));
    try {
      const PlatformInfo info = getPlatformInfo();
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(info.vendor, "ambarella");
      EXPECT_EQ(info.chip, "cv25");
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
  std::filesystem::remove(root.at("/sim/fsrc.json"));
  EXPECT_THROW(
      {
        try {
          getPlatformInfo();
        } catch (const std::runtime_error& error) {
          // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
          // The rethrow then lets the outer macro check the exception type.
          EXPECT_EQ(std::string(error.what()).rfind("Failed to get fsrc system object: ", 0), 0u) << error.what();
          throw;
        }
      },
      std::runtime_error);
}

// The frames posted on the bus.
class FrameRecorder : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override {
    auto frame = std::dynamic_pointer_cast<VideoFrameMessage>(message);
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Keeping the message also keeps its frame and the capture buffer behind it, so tests have to
    // empty this list before they count buffers or streams.
    frames.push_back(frame);
  }
  // Takes the oldest frame off the list, waiting for one if need be. The result of the wait is not
  // needed: on a timeout found is still null, which the caller can test.
  std::shared_ptr<VideoFrameMessage> next() {
    std::shared_ptr<VideoFrameMessage> found;
    waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (frames.empty()) return false;
      found = frames.front();
      frames.erase(frames.begin());
      return true;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<VideoFrameMessage>> frames;
};

class FsrcBusTest : public FsrcTest {
 protected:
  void SetUp() override {
    FsrcTest::SetUp();
    Channel::start(100, OverflowPolicy::DropNewMessage);
    Channel::registerReceiver(recorder);
  }
  void TearDown() override {
    // The bus ends first, so no delivery can be adding to the recorder while it goes. Dropping the
    // recorder and the adapter then releases remaining frames and fetchers, which the base
    // TearDown's counts depend on.
    Channel::stop();
    recorder.reset();
    adapter.reset();
    FsrcTest::TearDown();
  }
  void makeAdapter(bool enabled, std::map<int, std::uint32_t> mapping, bool ambarellaCv) {
    adapter = std::make_shared<FsrcAdapter>(enabled, std::move(mapping), ambarellaCv);
    Channel::registerReceiver(adapter);
  }
  // Waits for the bus to become idle, so the receivers have handled the message when this returns.
  // Work on the capture thread may still be under way.
  void send(std::shared_ptr<Message> message) {
    Channel::sendMessage(std::move(message));
    waitUntil([] { return Channel::isIdle(); });
  }
  void start(int channel) { send(std::make_shared<StartMessage>(channel, typeid(FrameRecorder), typeid(FsrcAdapter))); }
  void stop(int channel) { send(std::make_shared<StopMessage>(channel, typeid(FrameRecorder), typeid(FsrcAdapter))); }
  bool streamOpen() {
    return waitUntil([] { return fsrc::streamsForTest() == 1; }) &&
           waitUntil([&] { return log.contains(LOG_INFO, "Starting FSRC frame fetcher for source 1 on FSRC channel 1\n"); });
  }

  std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
  std::shared_ptr<FsrcAdapter> adapter;
};

TEST_F(FsrcBusTest, FramesReachTheBusAndTheirBuffersGoBack) {
  writeDevice(device(kPlain, R"([{"id": 1, "type": "input", "resolutions": [[32, 18], [64, 36]]}])"));
  makeAdapter(true, {}, false);
  start(1);
  ASSERT_TRUE(streamOpen());
  ASSERT_TRUE(waitUntil([&] { return log.contains(LOG_INFO, "Started FSRC stream with resolution 64 x 36 on channel 1 with sync stream id none\n"); }));
  const auto settings = fsrc::createdStreamsForTest().at(0);
  // The map is compared whole, so it also shows that no sync.stream_id is set when the sync stream
  // id is none.
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"buffer.count", "1"}, {"channel", "1"}, {"format", "3"},
                                                          {"height", "36"}, {"socket.blocking", "false"},
                                                          {"subformat", "NV12"}, {"width", "64"}}));

  fsrc::deliverFrameForTest(1, 1500000, {{7, -0.5f, 0.5f, 0.0f, -0.5f}});
  std::shared_ptr<VideoFrameMessage> message = recorder->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->getChannel(), 1);
  std::shared_ptr<VideoFrame> frame = message->getFrame();
  message.reset();
  // The message and the recorder's list are emptied so that frame becomes the last reference on
  // the test's side.
  recorder->frames.clear();
  EXPECT_EQ(frame->getTimestamp(), 1500000);
  EXPECT_EQ(frame->getWidth(), 64u);
  EXPECT_EQ(frame->getHeight(), 36u);
  const auto [pixels, length] = frame->getData();
  // One byte per pixel, 2304 in total: the grey plane without the colour half that NV12 adds.
  ASSERT_EQ(length, 64u * 36u);
  // The box spans -0.5 to 0 across and 0.5 to -0.5 down. On 64 x 36 pixels that is columns 16 to
  // 32 and rows 9 to 27, so row 18 has column 24 inside and column 40 outside.
  EXPECT_EQ(pixels[18 * 64 + 24], fsrc::greyLevelOf(7)) << "inside the object's box";
  EXPECT_EQ(pixels[18 * 64 + 40], 16) << "outside it";
  EXPECT_EQ(fsrc::buffersOutstandingForTest(), 1);
  // The bus drops its reference to the message once the delivery has ended,
  // which may be after the recorder handed the message over.
  ASSERT_TRUE(waitUntil([] { return Channel::isIdle(); }));
  frame.reset();
  EXPECT_EQ(fsrc::buffersOutstandingForTest(), 0) << "the last holder gave the buffer back";

  // Held frames wait in the stream.
  fsrc::holdFramesForTest(true);
  fsrc::deliverFrameForTest(1, 1600000, {});
  fsrc::holdFramesForTest(false);
  ASSERT_TRUE(recorder->next());
  // One frame was delivered while held, so exactly one arrives after the release and the list is
  // empty again.
  EXPECT_EQ(recorder->count(), 0u);

  // A frame still held when the channel stops keeps its stream until released.
  fsrc::deliverFrameForTest(1, 1700000, {});
  std::shared_ptr<VideoFrameMessage> kept = recorder->next();
  stop(1);
  EXPECT_EQ(fsrc::streamsForTest(), 1);
  kept.reset();
  recorder->frames.clear();
  EXPECT_EQ(fsrc::streamsForTest(), 0);
}

// The largest resolution wins; of equal areas the first listed.
TEST_F(FsrcBusTest, StreamsOpenAtTheLargestResolution) {
  // 64 x 36 and 36 x 64 both cover 2304, so their order in the list decides; the second case also
  // puts the smaller 32 x 18 first to show that the first entry does not simply win.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[64, 36], [36, 64], [32, 18]]", "64 x 36"},
      {"[[32, 18], [36, 64], [64, 36]]", "36 x 64"},
  };
  makeAdapter(true, {}, false);
  for (const auto& [resolutions, size] : cases) {
    writeDevice(device(kPlain, R"([{"id": 1, "type": "input", "resolutions": )" + resolutions + "}]"));
    log.clear();
    start(1);
    EXPECT_TRUE(waitUntil([&, size = size] {
      return log.contains(LOG_INFO, "Started FSRC stream with resolution " + size + " on channel 1 with sync stream id none\n");
    })) << resolutions;
    stop(1);
  }
}

TEST_F(FsrcBusTest, ConfigurationTurnsCaptureOnAndOffForStartedChannels) {
  writeDevice(device(kPlain, kOneInput));
  makeAdapter(false, {}, false);
  start(1);
  // The start is remembered although capture is off: no second start follows before the
  // configuration below opens the stream.
  EXPECT_EQ(fsrc::streamsForTest(), 0);
  Configuration configuration = getDefaultConfiguration();
  configuration.bestSnapshotEnabled = true;
  send(std::make_shared<ConfigurationMessage>(configuration));
  ASSERT_TRUE(streamOpen());
  configuration.bestSnapshotEnabled = false;
  send(std::make_shared<ConfigurationMessage>(configuration));
  // Turning capture off closes the stream while the message is handled, so no further wait is
  // needed.
  EXPECT_EQ(fsrc::streamsForTest(), 0);
  stop(1);
}

TEST_F(FsrcBusTest, SynchronisedPlatformNeedsAMappingAndPassesTheDetectorStream) {
  writeDevice(device(R"({"vendor": "ambarella", "chip": "cv25"})",
                     R"([{"id": 2, "type": "input", "resolutions": [[64, 36]]}, {"id": 5, "type": "input"}])",
                     R"([{"id": 40, "identity": "video-object-detection", "channel": 5},
                         {"id": 41, "identity": "video-object-detection", "channel": 2}])"));
  makeAdapter(true, {{2, 2}}, true);
  start(1);
  // Here a source without a mapping entry is refused, whereas the other tests pass an empty map
  // and source 1 goes to FSRC channel 1.
  EXPECT_EQ(log.count(LOG_ERR, "No FSRC channel mapping found for source id 1. Cannot start FSRC frame fetcher\n"), 1);
  EXPECT_EQ(fsrc::streamsForTest(), 0);
  start(2);
  ASSERT_TRUE(waitUntil([] { return fsrc::streamsForTest() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return log.contains(LOG_INFO, "Started FSRC stream with resolution 64 x 36 on channel 2 with sync stream id 41\n"); }));
  // Detector stream 40 sits on channel 5 and is reported as unexpected; 41 matches the mapped
  // channel 2 and is passed on.
  EXPECT_EQ(fsrc::createdStreamsForTest().at(0).at("sync.stream_id"), "41");
  EXPECT_TRUE(log.contains(LOG_ERR, "VOD found on unexpected channel 5, expected it on 2\n"));
  stop(2);
  stop(1);
}

TEST_F(FsrcTest, ThirtyFailedOpensEndTheThreadAndAStopEndsTheWaitsAtOnce) {
  writeDevice(device(kPlain, kOneInput));
  ovk::clock::ManualClockForTest clock;
  {
    fsrc::failStreamCreationForTest(30);
    FsrcFrameFetcher fetcher(1, 1, false);
    const std::string ended = "Error while fetching fsrc frames: Failed to create new fsrc stream: capture pipeline busy\n";
    // Each wait between attempts ends when the manual clock passes it.
    ASSERT_TRUE(waitUntil([&] {
      clock.advance(1s);
      return log.contains(LOG_ERR, ended);
    }));
    // Failed attempts are recorded as well, so this is the number of tries: 30, after which the
    // thread gives up.
    EXPECT_EQ(fsrc::createdStreamsForTest().size(), 30u);
  }
  fsrc::resetForTest();
  {
    fsrc::failStreamCreationForTest(30);
    FsrcFrameFetcher fetcher(1, 1, false);
    ASSERT_TRUE(waitUntil([] { return fsrc::createdStreamsForTest().size() == 1; }));
  }  // the clock stands still: only the stop ends the wait
  EXPECT_EQ(fsrc::createdStreamsForTest().size(), 1u);
  // The log still holds the line from the first block, so a count of 1 means that the stopped
  // fetcher added none.
  EXPECT_EQ(log.count(LOG_ERR, "Error while fetching fsrc frames: Failed to create new fsrc stream: capture pipeline busy\n"), 1);
}

TEST_F(FsrcBusTest, AnExpectedErrorReopensWithAFreshCount) {
  writeDevice(device(kPlain, kOneInput));
  ovk::clock::ManualClockForTest clock;
  makeAdapter(true, {}, false);
  // 29 failures and one success use up the 30 attempts. The second round repeats that, which works
  // if the count starts again at the reopen; together they make the 60 recorded attempts below.
  fsrc::failStreamCreationForTest(29);
  start(1);
  auto opened = [&](int times) {
    return waitUntil([&] {
      clock.advance(1s);
      return log.count(LOG_INFO, "Started FSRC stream with resolution 64 x 36 on channel 1 with sync stream id none\n") == times;
    });
  };
  ASSERT_TRUE(opened(1));
  fsrc::failStreamCreationForTest(29);
  fsrc::raiseExpectedErrorForTest(1);
  ASSERT_TRUE(opened(2)) << "29 more failures after the reopen still leave an attempt";
  EXPECT_TRUE(log.contains(LOG_INFO, "Got expected fsrc error: capture pipeline restarted\n"));
  EXPECT_EQ(fsrc::createdStreamsForTest().size(), 60u);
  fsrc::deliverFrameForTest(1, 2000000, {});
  EXPECT_TRUE(recorder->next());
  recorder->frames.clear();
  stop(1);
}

}  // namespace

}  // namespace trackmerge
