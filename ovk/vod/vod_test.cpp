#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "ovk/vod/Handler.h"
#include "platform/spotter/spotter_control.h"
#include "schemas/video_object_detection.pb.h"
#include "sim/scene/Scene.h"

namespace {

using ovk::VOD::DetectionData;
using ovk::VOD::Handler;
using spotter::Call;

// The detector of these tests: one class named with a capital letter, one
// attribute type.
constexpr const char* kDetector = R"({
  "classes": [
    {"id": 0, "name": "Human", "calibrations": [{"threshold": 20, "precision": 0.6, "recall": 0.9},
                                                {"threshold": 50, "precision": 0.8, "recall": 0.7}],
     "attribute_types": [7]},
    {"id": 1, "name": "car", "attribute_types": [7, 8]},
    {"id": 2, "name": "truck"}
  ],
  "attribute_types": [
    {"id": 7, "name": "vehicle_color", "classes": [{"id": 1, "name": "white"}, {"id": 2, "name": "black"}]},
    {"id": 8, "name": "vehicle_color", "classes": [{"id": 1, "name": "red"}]}
  ]
})";

// Frames as the channels' callbacks received them.
class Frames {
 public:
  // The returned callback keeps a pointer to this object, so the channel must be torn down before
  // the object dies. It moves the data out of the pointer it receives, which therefore must not be
  // null. The tag tells two callbacks of the same channel apart.
  Handler::Callback callback(const std::string& tag = "") {
    return [this, tag](std::unique_ptr<DetectionData> data, int channel) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({channel, tag, std::move(*data)});
    };
  }
  struct Frame {
    int channel;
    std::string tag;
    DetectionData data;
  };
  // Moving the vector into the return value leaves frames_ empty, so a call returns just the
  // frames that came in since the previous call.
  std::vector<Frame> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(frames_);
  }

 private:
  // Guards frames_, which the callbacks fill and take() empties.
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

std::string serialized(const VOD::Scene& scene) { return scene.SerializeAsString(); }

// Class 0 is "Human" in kDetector, so a channel must request "human" to see this detection. Tests
// pass different timestamps to tell which of several frames arrived.
VOD::Scene sceneWithOneHuman(std::uint64_t timestamp) {
  VOD::Scene scene;
  scene.set_timestamp(timestamp);
  VOD::Detection* d = scene.add_detections();
  d->set_id(1);
  d->set_det_class(0);
  d->set_score(90);
  return scene;
}

class VodHandlerTest : public ::testing::Test {
 protected:
  // The detector file is written before the handler is initialized, so that its classes are there
  // to be read. Both resets come first because library and handler keep their state outside the
  // fixture, where an earlier test may have left some.
  void SetUp() override {
    root.writeFile("/sim/detector.json", kDetector);
    spotter::resetForTest();
    Handler::resetForTest();
    Handler::initialize(1);
    // The thread's first pass runs at once; have it behind us.
    ASSERT_TRUE(Handler::retryNowForTest());
    // Tests compare the whole log, so lines written during the setup must not stay in it.
    log.clear();
  }
  // Runs before the members are destroyed, so no callback can outlive the frames it writes to.
  // Channels 1 to 4 are the ones these tests use, and tearing down one that was never set up does
  // nothing. The subscriber count is checked last, when nothing may hold a subscription any more.
  void TearDown() override {
    for (int channel = 1; channel <= 4; ++channel) Handler::teardown(channel);
    Handler::deinitialize();
    EXPECT_EQ(spotter::subscribersForTest(), 0) << "a library subscriber was left behind";
  }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;  // the retry thread passes only when asked
  ovk::log::CaptureForTest log;
  Frames frames;
};

// One scene goes to two channels with different class sets, so a class dropped on one channel is
// seen to arrive on the other.
TEST_F(VodHandlerTest, DeliversEachChannelsFramesWithRequestedClassesAndResolvedAttributes) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human", "car"}));
  ASSERT_TRUE(Handler::setup(2, frames.callback(), {"truck"}));

  VOD::Scene scene;
  scene.set_timestamp(123456789012345ull);
  // The score is 70 plus the id, so detection 1 is expected with 71. The status is a plain int so
  // that a value outside the enum can be sent as well.
  auto add = [&](unsigned id, unsigned cls, int status) {
    VOD::Detection* d = scene.add_detections();
    d->set_left(-0.5f);
    d->set_top(0.5f);
    d->set_right(0.25f);
    d->set_bottom(-0.75f);
    d->set_id(id);
    d->set_det_class(cls);
    d->set_score(70 + id);
    d->set_detection_status(static_cast<VOD::Detection::DetectionStatus>(status));
    return d;
  };
  add(1, 0, 1);
  add(2, 2, 2);  // a truck: not requested on channel 1
  VOD::Detection* car = add(3, 1, 5);
  // An empty optional leaves the field unset in the message, which is not the same as sending 0:
  // the handler has to report such a field as absent.
  auto attribute = [&](unsigned type, std::optional<unsigned> cls, std::optional<unsigned> score) {
    VOD::Attribute* a = car->add_attributes();
    a->set_type(type);
    if (cls) a->set_attr_class(*cls);
    if (score) a->set_score(*score);
  };
  attribute(7, 2, 60);            // black, scored
  attribute(7, 9, std::nullopt);  // a class the detector does not list
  attribute(99, 1, 40);           // a type the detector does not list: dropped
  // Four classifications follow and one survives: it needs a class, a score, and a class that the
  // channel requested.
  auto classification = [&](std::optional<unsigned> cls, std::optional<unsigned> score) {
    VOD::Classification* c = car->add_classifications();
    if (cls) c->set_det_class(*cls);
    if (score) c->set_score(*score);
  };
  classification(1, 80);
  classification(0, std::nullopt);  // no score: dropped
  classification(2, 15);            // truck, not requested: dropped
  classification(std::nullopt, 30);  // no class: dropped
  VOD::Event* event = scene.add_events();
  event->set_object_id(4);
  event->set_action(VOD::EVENT_CONNECT);
  event->add_object_ids(5);

  // The frame is read straight after this call, so the delivery must be finished when it returns.
  // Library channel 0 is handler channel 1.
  spotter::deliverForTest(0, serialized(scene));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 1);
  const DetectionData& data = got[0].data;
  EXPECT_EQ(data.timestamp, 123456789012345ull);
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].objectId, 4);
  // EVENT_CONNECT reaches the callback as action 0.
  EXPECT_EQ(data.events[0].action, 0);
  // Three detections were sent. The truck is filtered out, and the order of the other two is kept.
  ASSERT_EQ(data.detections.size(), 2u);

  const ovk::VOD::Detection& human = data.detections[0];
  EXPECT_EQ(human.id, 1);
  EXPECT_EQ(human.className, "human");
  // The status sent as 1 arrives as TRACKED_UNCONFIDENT, while the truck's 2 is TRACKED_CONFIDENT
  // on channel 2.
  EXPECT_EQ(human.status, ovk::VOD::TRACKED_UNCONFIDENT);
  EXPECT_EQ(human.score, 71);
  EXPECT_FLOAT_EQ(human.left, -0.5f);
  EXPECT_FLOAT_EQ(human.top, 0.5f);
  EXPECT_FLOAT_EQ(human.right, 0.25f);
  EXPECT_FLOAT_EQ(human.bottom, -0.75f);

  const ovk::VOD::Detection& c = data.detections[1];
  EXPECT_EQ(c.className, "car");
  EXPECT_EQ(c.status, ovk::VOD::UNTRACKED) << "status 5 is no status";
  // Of three attributes the one with type 99 is gone. The one with class 9 stays, because its type
  // is known, but has neither class name nor score.
  ASSERT_EQ(c.attributes.size(), 2u);
  EXPECT_EQ(c.attributes[0].type, "vehicle_color");
  EXPECT_EQ(c.attributes[0].className, std::optional<std::string>("black"));
  EXPECT_EQ(c.attributes[0].score, std::optional<std::int32_t>(60));
  EXPECT_EQ(c.attributes[1].className, std::nullopt);
  EXPECT_EQ(c.attributes[1].score, std::nullopt);
  ASSERT_EQ(c.classifications.size(), 1u);
  EXPECT_EQ(c.classifications[0].className, std::optional<std::string>("car"));
  EXPECT_EQ(c.classifications[0].score, std::optional<std::int32_t>(80));
  EXPECT_TRUE(log.contains(LOG_ERR, "Missing vod attribute string for attribute type id 99\n"));

  // The same bytes on library channel 1 reach handler channel 2, which asked for trucks alone and
  // so gets one detection.
  spotter::deliverForTest(1, serialized(scene));
  got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 2);
  ASSERT_EQ(got[0].data.detections.size(), 1u);
  EXPECT_EQ(got[0].data.detections[0].className, "truck");
  EXPECT_EQ(got[0].data.detections[0].status, ovk::VOD::TRACKED_CONFIDENT);
}

// An empty class set is a valid request, not an unsupported one: the channel subscribes, and its
// frames come without detections.
TEST_F(VodHandlerTest, WithoutClassesFramesKeepTimeAndEventsButNoDetections) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {}));
  VOD::Scene scene = sceneWithOneHuman(42);
  scene.add_events()->set_object_id(9);
  spotter::deliverForTest(0, serialized(scene));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.timestamp, 42u);
  EXPECT_TRUE(got[0].data.detections.empty());
  ASSERT_EQ(got[0].data.events.size(), 1u);
  EXPECT_EQ(got[0].data.events[0].objectId, 9);
}

TEST_F(VodHandlerTest, ClassesAreMatchedInLowerCase) {
  // The classes a channel asks for, and whether the setup is expected to subscribe at once.
  struct Case {
    std::set<std::string> classes;
    bool subscribed;
  };
  // The detector's "Human" is lowered before the comparison but the request is not, so "human"
  // matches and "Human" does not. One unknown class, such as "bus", refuses the whole set.
  const Case cases[] = {
      {{"human"}, true},
      {{"Human"}, false},
      {{"human", "bus"}, false},
      {{"car", "truck"}, true},
  };
  for (const Case& c : cases) {
    // The trace takes the first class of the set, so no case may have an empty one.
    SCOPED_TRACE(*c.classes.begin());
    // A refused case expects exactly one line at info, the level of a first failure, so each case
    // starts from a reset handler and an empty log.
    Handler::resetForTest();
    log.clear();
    EXPECT_EQ(Handler::setup(1, frames.callback(), c.classes), c.subscribed);
    EXPECT_EQ(Handler::isPendingForTest(1), !c.subscribed);
    if (!c.subscribed) {
      EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Not all requested classes are supported\n"}}));
    }
    Handler::teardown(1);
    EXPECT_FALSE(Handler::isActiveForTest(1) || Handler::isPendingForTest(1));
  }
  EXPECT_EQ(Handler::getSupportedClasses(), (std::set<std::string>{"car", "human", "truck"}));
}

// Every refused step leaves the channel pending without a library subscriber,
// logs its text, and the retry subscribes it once the library accepts.
TEST_F(VodHandlerTest, RefusedStepTurnsPendingAndTheRetrySubscribesOnceAccepted) {
  // One library call to refuse, and the log line the handler must write for it.
  struct Case {
    Call call;
    const char* line;
  };
  const Case cases[] = {
      {Call::create, "Failed to create subscription to vod.\n"},
      {Call::setDetectionCallback, "Failed to set callback for reading data on vod\n"},
      {Call::setTeardownCallback, "Failed to set callback for teardown on vod\n"},
      {Call::setReceiveEmptyHits, "Failed to set property 'recieve_empty' on vod.\n"},
      {Call::setChannelConfiguration, "Failed to set channel configuration on vod.\n"},
      {Call::useChannelConfiguration, "Failed to enable channel configuration on vod.\n"},
      {Call::subscribe, "Failed to subscribe to vod data.\n"},
  };
  // A region of interest is passed so that the two channel configuration calls take part and can
  // be refused too.
  const ovk::VOD::VodChannelConfiguration roi{-0.5f, 0.5f, 0.5f, -0.5f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Handler::resetForTest();
    spotter::resetForTest();
    log.clear();
    spotter::refuseForTest(c.call);
    EXPECT_FALSE(Handler::setup(1, frames.callback(), {"human"}, roi));
    EXPECT_TRUE(Handler::isPendingForTest(1));
    EXPECT_EQ(spotter::subscribersForTest(), 0);
    EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, c.line}}));

    // With the refusal still in place, a retry must neither subscribe the channel nor lose its
    // pending record.
    ASSERT_TRUE(Handler::retryNowForTest());
    EXPECT_TRUE(Handler::isPendingForTest(1)) << "still refused";
    spotter::refuseForTest(c.call, false);
    ASSERT_TRUE(Handler::retryNowForTest());
    EXPECT_TRUE(Handler::isActiveForTest(1));
    EXPECT_FALSE(Handler::isPendingForTest(1));
    // The region given to the setup must survive the failed attempts: the retry sends it for
    // library channel 0, with left -0.5 and top 0.5.
    ASSERT_FALSE(spotter::channelConfigurationsForTest().empty());
    EXPECT_EQ(spotter::channelConfigurationsForTest().back().first, 0);
    EXPECT_FLOAT_EQ(spotter::channelConfigurationsForTest().back().second.left(), -0.5f);
    EXPECT_FLOAT_EQ(spotter::channelConfigurationsForTest().back().second.top(), 0.5f);

    spotter::deliverForTest(0, serialized(sceneWithOneHuman(7)));
    EXPECT_EQ(frames.take().size(), 1u);
    Handler::teardown(1);
  }
}

TEST_F(VodHandlerTest, FailureLogIsThrottledAcrossRetriesAndResetBySuccess) {
  spotter::refuseForTest(Call::subscribe);
  EXPECT_FALSE(Handler::setup(1, frames.callback(), {"human"}));
  // The setup was failure 1, so the passes are numbered from 2 and the loop adds fifteen more
  // failures.
  for (int pass = 2; pass <= 16; ++pass) ASSERT_TRUE(Handler::retryNowForTest());
  // Failures 1 to 16: the 1st at info, the 6th, 11th and 16th at warning.
  const std::string line = "Failed to subscribe to vod data.\n";
  EXPECT_EQ(log.count(LOG_INFO, line), 1);
  EXPECT_EQ(log.count(LOG_WARNING, line), 3);
  // Four lines for sixteen failures: the other twelve must leave no trace at any level.
  EXPECT_EQ(log.lines().size(), 4u);

  spotter::refuseForTest(Call::subscribe, false);
  ASSERT_TRUE(Handler::retryNowForTest());
  ASSERT_TRUE(Handler::isActiveForTest(1));
  log.clear();
  spotter::refuseForTest(Call::subscribe);
  // Ending the subscription from the service side makes the channel pending again without a new
  // setup call. The next pass then fails once. Had the count gone on from 16, this would be
  // failure 17 and silent; as failure 1 it is logged at info.
  spotter::teardownForTest(0);
  ASSERT_TRUE(Handler::retryNowForTest());
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, line}})) << "a success starts the count anew";
}

TEST_F(VodHandlerTest, ServiceTeardownMakesTheChannelPendingUntilTheNextRetry) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  spotter::teardownForTest(0);
  EXPECT_TRUE(Handler::isPendingForTest(1));
  EXPECT_FALSE(Handler::isActiveForTest(1));
  EXPECT_EQ(spotter::subscribersForTest(), 0) << "the torn-down subscriber is deleted";
  // This frame, with timestamp 1, is lost and not kept for later: after the retry only the one
  // with timestamp 2 arrives.
  spotter::deliverForTest(0, serialized(sceneWithOneHuman(1)));
  EXPECT_TRUE(frames.take().empty());

  ASSERT_TRUE(Handler::retryNowForTest());
  EXPECT_TRUE(Handler::isActiveForTest(1));
  spotter::deliverForTest(0, serialized(sceneWithOneHuman(2)));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.timestamp, 2u);
}

// A second setup of an active channel keeps its library subscriber and replaces the callback. The
// second region differs from the first on purpose, to show that it is not sent.
TEST_F(VodHandlerTest, SetupOfAnActiveChannelSwitchesCallbackInPlace) {
  const ovk::VOD::VodChannelConfiguration roi{-1.0f, 1.0f, 1.0f, -1.0f};
  ASSERT_TRUE(Handler::setup(1, frames.callback("old"), {"human"}, roi));
  ASSERT_TRUE(Handler::setup(1, frames.callback("new"), {"human", "car"}, ovk::VOD::VodChannelConfiguration{0, 1, 1, 0}));
  EXPECT_EQ(spotter::subscribersForTest(), 1);
  EXPECT_EQ(spotter::channelConfigurationsForTest().size(), 1u) << "the region of interest is not sent again";
  spotter::deliverForTest(0, serialized(sceneWithOneHuman(3)));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "new");
}

// A failed in-place update parks a pending record beside the active one;
// teardown must end both, or frames keep reaching a callback whose owner is gone.
TEST_F(VodHandlerTest, TeardownAfterAFailedUpdateEndsTheActiveSubscriptionToo) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  // The detector has no "bus", so the update is refused while the first subscription stays active.
  // The channel is now active and pending at once.
  EXPECT_FALSE(Handler::setup(1, frames.callback(), {"bus"}));
  EXPECT_TRUE(Handler::isActiveForTest(1));
  EXPECT_TRUE(Handler::isPendingForTest(1));
  Handler::teardown(1);
  EXPECT_FALSE(Handler::isActiveForTest(1) || Handler::isPendingForTest(1));
  EXPECT_EQ(spotter::subscribedForTest(0), 0);
  spotter::deliverForTest(0, serialized(sceneWithOneHuman(4)));
  EXPECT_TRUE(frames.take().empty());

  Handler::teardown(3);  // never set up: nothing happens
  EXPECT_EQ(spotter::subscribersForTest(), 0);
}

// A parked channel keeps the classes it asked for: once the detector knows
// them, the retry subscribes it with its class map and detections arrive.
TEST_F(VodHandlerTest, AChannelParkedOnTheClassCheckKeepsItsClassesThroughRetries) {
  EXPECT_FALSE(Handler::setup(1, frames.callback(), {"human", "bus"}));
  ASSERT_TRUE(Handler::retryNowForTest());
  EXPECT_TRUE(Handler::isPendingForTest(1)) << "a retry must not pass the check on an empty class set";
  EXPECT_FALSE(Handler::isActiveForTest(1));

  std::string detector = kDetector;
  // 26 is the length of the truck entry being replaced. The id stays 2 and only the name changes,
  // so a detection of class 2 now counts as a bus.
  detector.replace(detector.find(R"({"id": 2, "name": "truck"})"), 26, R"({"id": 2, "name": "bus"})");
  root.writeFile("/sim/detector.json", detector);
  {
    // The table is emptied and filled under one lock, so that code taking the same mutex cannot
    // see it empty in between.
    std::lock_guard<std::mutex> lock(Handler::mutex());
    ovk::VOD::classTable() = ovk::VOD::Classifications();
    ovk::VOD::readDetectorClasses();
  }
  ASSERT_TRUE(Handler::retryNowForTest());
  ASSERT_TRUE(Handler::isActiveForTest(1));
  VOD::Scene scene = sceneWithOneHuman(5);
  // With class 2 now a bus, the frame holds one detection for each requested class. Both arriving
  // shows that the retry built the class map from the parked request.
  scene.add_detections()->set_det_class(2);
  spotter::deliverForTest(0, serialized(scene));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> classes;
  for (const ovk::VOD::Detection& d : got[0].data.detections) classes.push_back(d.className);
  EXPECT_EQ(classes, (std::vector<std::string>{"human", "bus"}));
}

// Until the waiting update can be met, the old subscription goes on delivering to the old callback
// with the old classes.
TEST_F(VodHandlerTest, AnUpdateWithAnUnsupportedClassRetriesWithThoseClasses) {
  ASSERT_TRUE(Handler::setup(1, frames.callback("old"), {"human"}));
  EXPECT_FALSE(Handler::setup(1, frames.callback("new"), {"human", "bus"}));
  ASSERT_TRUE(Handler::retryNowForTest());
  EXPECT_TRUE(Handler::isPendingForTest(1)) << "the update keeps waiting for its classes";
  spotter::deliverForTest(0, serialized(sceneWithOneHuman(6)));
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "old");
  EXPECT_EQ(got[0].data.detections.size(), 1u);
}

// The record a late callback names is gone; under ASan a read through its
// address fails the test.
TEST_F(VodHandlerTest, CallbacksWithADeletedSubscribersUserDataAreIgnored) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  // The teardown deletes the subscriber whose user data the next call passes, so the handler must
  // find out that the record is gone without reading it.
  Handler::teardown(1);
  spotter::deliverToDeletedForTest(serialized(sceneWithOneHuman(8)));
  EXPECT_TRUE(frames.take().empty());
  EXPECT_FALSE(Handler::isActiveForTest(1) || Handler::isPendingForTest(1));
}

TEST_F(VodHandlerTest, UnreadableFramesAreDroppedWithALogLine) {
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  // A timestamp this large takes more than one byte after its field tag, so the two-byte cut below
  // ends inside it. A cut of three bytes at the end leaves the detection shorter than its length
  // prefix says.
  const std::string good = serialized(sceneWithOneHuman(1234567));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The byte strings carry explicit lengths because one of them contains a zero byte, at which a
  // plain literal would end. In the last case the length byte 0x7f announces 127 bytes and two
  // follow.
  const Case cases[] = {
      {"truncated inside a detection", good.substr(0, good.size() - 3)},
      {"truncated inside the timestamp", good.substr(0, 2)},
      {"a wire type that does not exist", std::string("\x0f\x01", 2)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"a detection longer than the frame", std::string("\x12\x7f\x08\x01", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    spotter::deliverForTest(0, c.bytes);
    EXPECT_TRUE(frames.take().empty());
    EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, "Failed to parse vod data for camera 1\n"}}));
  }
  // No bytes at all are a valid scene without detections.
  spotter::deliverForTest(0, std::string());
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data.detections.empty());
}

// The two containers use different keys for the same class: calibrations are found under "human",
// variants under "Human". A class without entries, such as the truck, is still present with an
// empty value, so at() does not throw.
TEST_F(VodHandlerTest, DetectorInformationGivesCalibrationsAndVariants) {
  const ovk::VOD::DetectorInformation info;
  const auto& calibrations = info.getCalibrationsContainer();
  ASSERT_EQ(calibrations.count("human"), 1u) << "keyed in lower case";
  ASSERT_EQ(calibrations.at("human").size(), 2u);
  EXPECT_FLOAT_EQ(calibrations.at("human")[1].threshold, 50.0f);
  EXPECT_FLOAT_EQ(calibrations.at("human")[1].precision, 0.8f);
  EXPECT_FLOAT_EQ(calibrations.at("human")[1].recall, 0.7f);
  EXPECT_TRUE(calibrations.at("truck").empty());

  const auto& variants = info.getObjectVariants();
  ASSERT_EQ(variants.count("Human"), 1u) << "keyed as delivered";
  EXPECT_EQ(variants.at("Human").at("vehicle_color"), (std::vector<std::string>{"white", "black"}));
  // Types 7 and 8 are both named "vehicle_color". For the car's variants the second overwrites
  // white and black with red, whereas getSupportedAttributes() merges them.
  EXPECT_EQ(variants.at("car").at("vehicle_color"), (std::vector<std::string>{"red"})) << "the later type replaces";
  EXPECT_TRUE(variants.at("truck").empty());

  EXPECT_EQ(Handler::getSupportedAttributes(),
            (std::map<std::string, std::set<std::string>>{{"vehicle_color", {"black", "red", "white"}}}))
      << "type ids 7 and 8 share a name: the classes of both";
}

TEST_F(VodHandlerTest, UnreadableDetectorAnswersAreEmptyAndLogged) {
  struct Case {
    const char* what;
    // Runs after the library reset in the loop, which would otherwise undo what it arranges.
    std::function<void()> arrange;
    ovk::log::Line line;
  };
  const Case cases[] = {
      {"refused", [] { spotter::refuseForTest(Call::getDetectorInformation); },
       {LOG_WARNING, "Couldn't read detector information\n"}},
      {"corrupt", [] { spotter::setDetectorInformationForTest(std::string("\x0a\x05\x08", 3)); },
       {LOG_WARNING, "Couldn't parse detector information\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spotter::resetForTest();
    log.clear();
    c.arrange();
    // A size of 0 means that no field is set: the caller gets an empty message in both cases, and
    // only the log tells them apart.
    EXPECT_EQ(ovk::VOD::readDetectorInformation().ByteSizeLong(), 0u);
    EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{c.line}));
  }

  spotter::resetForTest();
  log.clear();
  EXPECT_EQ(Handler::getServiceVersion(), "1.8");
  // The version was read as "1.8" just before, so the empty answer shows that it is asked for
  // again and not remembered.
  spotter::refuseForTest(Call::getVersion);
  spotter::refuseForTest(Call::getClasses);
  EXPECT_EQ(Handler::getServiceVersion(), "");
  EXPECT_TRUE(Handler::getSupportedClasses().empty());
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_ERR, "Failed to get the version of the vod lib: -1\n"},
                                                      {LOG_ERR, "Failed to get available classes, error code: -1\n"}}));
}

// A teardown event of the scene script ends the subscription as the service
// would; the channel waits as pending and the retry brings it back.
TEST_F(VodHandlerTest, SceneTeardownEventMakesTheChannelPending) {
  root.writeFile("/sim/scene.jsonl",
                 "{\"scene\": \"t\", \"duration\": 1}\n"
                 "{\"t\": 0.1, \"channel\": 1, \"detector\": {\"detections\": [{\"id\": 3, \"class\": \"human\"}]}}\n"
                 "{\"t\": 0.2, \"channel\": 1, \"platform\": \"detector_teardown\"}\n"
                 "{\"t\": 0.3, \"channel\": 1, \"detector\": {\"detections\": []}}\n");
  // Set before the setup, because subscribing starts the scene. At this pace the test waits with
  // flushForTest() instead of for the script's times.
  spotter::setScenePaceForTest(sim::Pace::instant);
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  spotter::flushForTest();
  std::vector<Frames::Frame> got = frames.take();
  ASSERT_EQ(got.size(), 1u) << "nothing after the teardown";
  ASSERT_EQ(got[0].data.detections.size(), 1u);
  EXPECT_EQ(got[0].data.detections[0].id, 3);
  EXPECT_TRUE(Handler::isPendingForTest(1));

  ASSERT_TRUE(Handler::retryNowForTest());
  spotter::flushForTest();
  // The second run again delivers the frame at 0.1 and is ended by the event at 0.2, hence one
  // frame and not two.
  EXPECT_EQ(frames.take().size(), 1u) << "subscribed again, it plays the loop again";
}

// The bundled scene on a plain camera: every channel gets its detector lines,
// in order, stamped one loop's times apart as the script says.
TEST_F(VodHandlerTest, ReplaysTheBundledSceneInOrderOnEveryChannel) {
  const char* source = std::getenv("SW_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "the test runs with SW_SOURCE_DIR set";
  // ASSERT_TRUE returns from the function it stands in, so this lambda has to return void.
  auto copy = [&](const std::string& from, const std::string& to) {
    std::ifstream in(std::string(source) + from);
    ASSERT_TRUE(in) << from;
    std::ostringstream text;
    text << in.rdbuf();
    root.writeFile(to, text.str());
  };
  copy("/sim/scenes/crossing.jsonl", "/sim/scene.jsonl");
  copy("/sim/devices/four_channel/detector.json", "/sim/detector.json");
  std::ifstream script(std::string(source) + "/sim/scenes/crossing.jsonl");
  const sim::Scene scene = sim::parseScene(script);

  // The fixture started the handler on kDetector, which has neither "bus" nor
  // "motorcycle_bicycle". The reset makes it start anew on the detector just copied.
  Handler::resetForTest();
  spotter::setScenePaceForTest(sim::Pace::instant);
  const std::set<std::string> classes = {"human", "car", "truck", "bus", "motorcycle_bicycle"};
  for (int channel = 1; channel <= 4; ++channel) ASSERT_TRUE(Handler::setup(channel, frames.callback(), classes));
  spotter::flushForTest();

  std::map<int, std::vector<DetectionData>> byChannel;
  // Frames of different channels may be interleaved; sorting them by channel keeps the order
  // within each one.
  for (Frames::Frame& f : frames.take()) byChannel[f.channel].push_back(std::move(f.data));
  for (int channel = 1; channel <= 4; ++channel) {
    SCOPED_TRACE(channel);
    const std::vector<sim::Entry> lines = scene.select(sim::Kind::detector, channel);
    const std::vector<DetectionData>& got = byChannel[channel];
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(got.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Timestamps are in nanoseconds and their start is arbitrary, so each is measured from the
      // channel's first frame and compared with the script's seconds measured the same way.
      const auto elapsed = static_cast<double>(got[i].timestamp - got[0].timestamp) / 1e9;
      EXPECT_NEAR(elapsed, lines[i].t - lines[0].t, 1e-6) << "frame " << i;
      // The channels request the classes of the scene, so no detection may be filtered out and the
      // ids must match one for one, in script order.
      std::vector<int> want;
      for (const auto& d : lines[i].body["detections"]) want.push_back(d["id"].get<int>());
      std::vector<int> ids;
      for (const ovk::VOD::Detection& d : got[i].detections) ids.push_back(d.id);
      EXPECT_EQ(ids, want) << "frame " << i;
    }
  }
}

// As a camera's detector, the library answers a subscribe at once, while the
// scene it plays is still being read, and reads the scene once for all its
// subscribers (again only once the file is another).
TEST_F(VodHandlerTest, SubscribesAtOnceWhileTheSceneIsReadAndReadsItOnce) {
  const std::string script =
      "{\"scene\": \"s\", \"duration\": 1}\n"
      "{\"t\": 0.1, \"channel\": 1, \"detector\": {\"detections\": [{\"id\": 7, \"class\": \"human\"}]}}\n"
      "{\"t\": 0.2, \"channel\": 2, \"detector\": {\"detections\": [{\"id\": 8, \"class\": \"human\"}]}}\n";
  // Empties the frame store and sorts the pairs, because the order in which two channels deliver
  // is not fixed.
  const auto detectionIds = [this] {
    std::vector<std::pair<int, int>> ids;  // channel, detection
    for (Frames::Frame& f : frames.take()) {
      for (const ovk::VOD::Detection& d : f.data.detections) ids.emplace_back(f.channel, d.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  spotter::setScenePaceForTest(sim::Pace::instant);
  // Reads are counted from here, since earlier ones may already be in the counter.
  const int reads = spotter::sceneReadsForTest();
  {
    // The held file keeps its reader waiting until release(), so a setup that returns before then
    // did not wait for the scene.
    ovk::testing::HeldFile held(root.at("/sim/scene.jsonl"), script);
    ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
    EXPECT_TRUE(held.release()) << "the subscribe waited for the scene to be read";
  }
  spotter::flushForTest();
  EXPECT_EQ(detectionIds(), (std::vector<std::pair<int, int>>{{1, 7}}));

  // Removing the file first puts a new one in its place, which must cause a second read even
  // though the script is the same.
  std::filesystem::remove(root.at("/sim/scene.jsonl"));
  root.writeFile("/sim/scene.jsonl", script);
  ASSERT_TRUE(Handler::setup(2, frames.callback(), {"human"}));
  // Channel 1 has already played the scene, so it needs a new subscription to deliver detection 7
  // again. That makes two subscriptions on the new file, which together may add one read.
  Handler::teardown(1);
  ASSERT_TRUE(Handler::setup(1, frames.callback(), {"human"}));
  spotter::flushForTest();
  EXPECT_EQ(detectionIds(), (std::vector<std::pair<int, int>>{{1, 7}, {2, 8}}));
  EXPECT_EQ(spotter::sceneReadsForTest(), reads + 2) << "the held scene and the one written in its place";
}

}  // namespace
