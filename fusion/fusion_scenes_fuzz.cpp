// Detector frames, motion-tracker scenes, configurations and calibration
// scenes in any order and with any values (boxes that are empty, inverted
// or not numbers, any 64-bit times and ids, unknown classes, objects without
// outline) through one per-source fusion: it must neither crash nor
// misbehave, and its scene times must never go back. The frames come through
// the tracker adapter and the motion-tracker scenes past the video adapter's
// clock-range rule, as in the program; a sync policy of each kind also sees
// every scene unfiltered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/FusionSyncPolicy.h"
#include "fusion/VodKinetFusion.h"

namespace {

using namespace scw;

// A cursor over the input, which it does not own. Reads past the end yield zeros instead of
// failing, so the builders below can ask for whatever they need without checking, and an input of
// any length decodes to complete messages.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // The next sizeof(T) bytes; those past the end read as zero.
  template <typename T>
  T raw() {
    // Zeroed first because the copy may fill only a part: a four-byte read with two bytes left
    // takes those two and leaves the others zero.
    T value{};
    // The subtraction cannot wrap, since neither byte() nor raw() moves the offset past the size.
    const std::size_t count = std::min(sizeof(T), size_ - offset_);
    if (count > 0) std::memcpy(&value, data_ + offset_, count);
    offset_ += count;
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// frame() picks an entry with a byte modulo 12, so that number has to change together with this
// list. Some names appear in the settings made by config(), others, such as "kite", do not.
const char* const kClasses[] = {"human", "car", "truck", "bus", "vehicle", "motorcycle_bicycle", "vehicle_other",
                                "animal", "human_head", "missing_hardhat", "unknown", "kite"};

// Any 64-bit value; small ones and ones near the edges of the clock's range
// in the unit (1 for nanoseconds, 1000 for microseconds) as often as the rest.
std::uint64_t anyTime(Bytes& in, std::uint64_t unit) {
  // One byte picks the kind and eight more give the value, whichever kind it is, so a time takes
  // nine bytes.
  const std::uint8_t kind = in.byte() % 4;
  const std::uint64_t raw = in.raw<std::uint64_t>();
  const std::uint64_t near = raw % 4096;
  switch (kind) {
    case 0: return raw;
    case 1: return raw % (1ull << 40);
    // Straddles the last time that still fits a signed 64-bit count of nanoseconds: `near` runs
    // from 0 to 4095, so the result lies from 2048 units below that limit to 2047 above it.
    case 2: return static_cast<std::uint64_t>(INT64_MAX) / unit - 2048 + near;
    // Straddles 2^63, where the value turns negative once it is cast to a signed time, as kinet()
    // does.
    default: return (1ull << 63) - 2048 + near;
  }
}

// A braced list is evaluated from left to right, so the same input gives the same box with every
// compiler; plain function arguments would not promise that. Raw bits make NaN, infinity and
// swapped edges possible.
ovk::Geometry::Box box(Bytes& in) {
  return {in.raw<float>(), in.raw<float>(), in.raw<float>(), in.raw<float>()};
}

// Takes ten bytes, the first of each input. Thresholds and memories are fixed, while the counts,
// trail sizes and switches come from the input; the counts and sizes may be zero, as they are for
// an empty input.
scw::FusionConfig config(Bytes& in) {
  using namespace std::chrono_literals;
  scw::FusionConfig config;
  config.classificationAnalyzer.classScorePrecisionThresholds = {{"human", 0.8f}, {"car", 0.8f}};
  config.trackOverlapFilter = {in.byte() % 4, 0.5f, 0.3f, 42.0f, 500ms, {"human", "car"}};
  scw::FusionConfig::TrackKinetOverlapAnalyzerConfig overlap;
  overlap.requireTrackConfidence = (in.byte() & 1) != 0;
  overlap.iou = {{"human", 0.3f}, {"vehicle", 0.3f}};
  overlap.minNbrOverlaps = in.byte() % 4;
  overlap.overlapMemoryInMs = 1000;
  overlap.syncPolicy = (in.byte() & 1) != 0 ? "latest" : "history";
  overlap.longLivedTrackThreshold = in.byte() % 8;
  overlap.longLivedTrackHistory = in.byte() % 8;
  overlap.memoryInMs = 1000ms;
  overlap.minUniqueTrackBoxes = in.byte() % 4;
  overlap.minUniqueTrackBoxIou = 0.5f;
  config.trackKinetOverlapAnalyzer = overlap;
  // Copies the finished settings of the primary analyzer, so it has to stay below their last
  // assignment. With an even byte the secondary analyzer is left as FusionConfig makes it.
  if ((in.byte() & 1) != 0) config.secondaryTrackKinetOverlapAnalyzer = overlap;
  auto& distance = config.trackTravelDistanceAnalyzer;
  distance.requireTrackConfidence = true;
  distance.trailSize = in.byte() % 8;
  distance.minDistance = {{"human", 0.05f}, {"vehicle", 0.1f}};
  distance.minDistanceMotion = {{"human", 0.02f}};
  distance.minDistanceScale = {{"human", 1.0f}};
  distance.aspectRatioTolerance = 0.5f;
  distance.memoryInMs = 1000ms;
  distance.blockedClasses = {"animal"};
  auto& velocity = config.trackVelocityEstimator;
  velocity.trailSize = {{"human", in.byte() % 6}};
  velocity.intervalScaleInStandardDeviations = 2.0;
  velocity.memoryInMs = 1000ms;
  return config;
}

std::shared_ptr<scw::VOD_SceneMessage> frame(Bytes& in) {
  const std::uint64_t time = anyTime(in, 1);
  std::vector<scw::VOD_Detection> detections;
  for (int n = in.byte() % 8; n > 0; --n) {
    // Only sixteen ids, the same range as for motion objects, deleted ids and calibration heights,
    // so that tracks recur from frame to frame and the messages refer to each other. An id may
    // also occur twice in one frame.
    const int trackId = in.byte() % 16;
    const char* className = kClasses[in.byte() % 12];
    const ovk::Geometry::Box b = box(in);
    const auto score = in.raw<std::int32_t>();
    const auto status = static_cast<ovk::VOD::DetectionStatus>(in.byte() % 3);
    detections.emplace_back(trackId, className, std::vector<ovk::VOD::Attribute>{}, b, score, status);
  }
  return std::make_shared<scw::VOD_SceneMessage>(1, 15.0f, scw::VOD_DetectionContainer(time, std::move(detections)));
}

std::shared_ptr<Message> kinet(Bytes& in) {
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = 1;
  scene->timestamp = static_cast<std::int64_t>(anyTime(in, 1000));
  for (int n = in.byte() % 8; n > 0; --n) {
    auto object = std::make_unique<ovk::Video::Object>();
    object->id = in.byte() % 16;
    // Drawn apart from the scene's time, so an object may lie at the other end of the clock's
    // range from its scene.
    object->timestamp = static_cast<std::int64_t>(anyTime(in, 1000));
    object->velocityX = in.raw<float>();
    object->velocityY = in.raw<float>();
    // 0 leaves the object without outline, 1 sets the polygon and 2 the bounding box. The box is
    // read in all three cases, so this choice does not shift the meaning of the bytes that follow.
    const std::uint8_t outline = in.byte() % 3;
    const ovk::Geometry::Box b = box(in);
    auto polygon = std::make_unique<ovk::Geometry::Polygon>(b.left, b.right, b.bottom, b.top);
    if (outline == 1) object->polygon = std::move(polygon);
    if (outline == 2) object->boundingBox = std::move(polygon);
    object->confident = (in.byte() & 1) != 0;
    scene->objects.push_back(std::move(object));
  }
  // May name objects present in this same scene, ids not seen before, or one id twice.
  for (int n = in.byte() % 4; n > 0; --n) scene->deletedObjectIds.push_back(in.byte() % 16);
  return std::make_shared<scw::VideoSceneMessage>(std::move(scene));
}

// The two low bits choose the scenarios: 0 gives none, 1 the one for humans, 2 the one without
// classes and 3 both. Device 1 is listed each time, so only the wanted output changes during a
// run, not the source.
std::shared_ptr<Message> configuration(Bytes& in) {
  const std::uint8_t wanted = in.byte();
  std::vector<scw::Config::MotionScenario> motions;
  const scw::Config::VertexList area = {-1, -1, -1, 1, 1, 1, 1, -1};
  if ((wanted & 1) != 0) {
    motions.emplace_back(1, "People", "motion", std::vector<int>{1}, scw::Config::IncludeArea(area));
    motions.back().objectClassifications = scw::Config::Classifications({"human"});
  }
  if ((wanted & 2) != 0) motions.emplace_back(2, "Any", "motion", std::vector<int>{1}, scw::Config::IncludeArea(area));
  const scw::Configuration configuration({scw::Config::Device(1, 0, "camera", true)},
                                         scw::Config::Scenarios({}, {}, {}, motions), {}, {});
  return std::make_shared<scw::NewConfigurationMessage>(configuration);
}

// Runs the realtime rule on every scene, for its arithmetic, and keeps them
// all, so that the fusion sees every time the adapter lets through.
class KeepAllThrottle : public scw::TrackedSceneThrottleStrategy {
 public:
  bool shouldThrottleTrackedScene(const scw::TrackedVodScene& scene) override {
    realtime_.shouldThrottleTrackedScene(scene);
    return false;
  }

 private:
  scw::TrackedSceneRealtimeThrottleStrategy realtime_;
};

}  // namespace

// The input is read in a fixed order: ten bytes of settings, one for the first configuration, then
// the steps, each led by a byte that picks its kind. Reading anything more before the loop changes
// what existing inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // Declared before the fusion, whose callback holds a reference to it. Starting at zero, it makes
  // a negative first scene time abort as well.
  long long lastTime = 0;
  scw::VodKinetFusion fusion(config(in), scw::PrecisionRecallCurveMap({}, {{"human", 50.0f}, {"car", 50.0f}}), 1,
                             [&lastTime](scw::FusedScene scene) {
                               if (scene.timestamp < lastTime) std::abort();  // scene times never go back
                               lastTime = scene.timestamp;
                             });
  scw::VideoInputHooks hooks;
  // Posts go straight into the fusion, within the call to the tracker adapter and without a bus.
  // The fusion is declared first and so outlives the adapter that calls it.
  hooks.post = [&fusion](std::shared_ptr<Message> message) { fusion.update(std::move(message)); };
  hooks.visualLog = std::make_shared<scw::VisualLog>();
  scw::TrackerChannelAdapter tracker({}, scw::PrecisionRecallCurveMap({}), std::make_unique<KeepAllThrottle>(), hooks);
  tracker.receive(configuration(in));
  // Both policies on every scene, whatever its times.
  scw::FusionLatestMessagesSyncPolicy latest;
  scw::FusionOdHistorySyncPolicy history;
  // Feeds one message to both policies and then collects what is ready, asking for a synced
  // message only after isSyncedMessageReady() has said yes.
  const auto offer = [&](const std::shared_ptr<Message>& message) {
    if (const auto video = std::dynamic_pointer_cast<scw::VideoSceneMessage>(message)) {
      latest.updateWithKinet(video);
      history.updateWithKinet(video);
    } else if (const auto tracked = std::dynamic_pointer_cast<scw::TrackedSceneMessage>(message)) {
      auto scene = std::make_shared<const scw::TrackedVodScene>(tracked->getTrackedScene());
      latest.updateWithTrackedVodScene(scene);
      history.updateWithTrackedVodScene(scene);
    }
    if (history.isSyncedMessageReady()) history.getSyncedMessage();
    if (latest.isSyncedMessageReady()) latest.getSyncedMessage();
  };
  // The limit of 64 bounds the time of one run. A step begun on the last bytes is still completed,
  // with zeros.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.byte() % 4) {
      case 0: {
        const auto detections = frame(in);
        // The policies get a scene with the frame's bare time and no objects, made here because
        // the tracker adapter might hold the frame back or change it.
        scw::TrackedVodScene raw;
        raw.sourceId = 1;
        raw.timestamp = detections->getVOD_Detections().timestamp;
        offer(std::make_shared<scw::TrackedSceneMessage>(1, raw));
        tracker.receive(detections);
        break;
      }
      case 1: {
        const auto scene = kinet(in);
        offer(scene);
        // The cast holds because kinet() returns no other message type. The policies have already
        // seen the scene at this point; only the fusion is spared times outside the range.
        if (scw::VideoChannelAdapter::isWithinClockRange(static_cast<scw::VideoSceneMessage&>(*scene).getScene()))
          fusion.update(scene);
        break;
      }
      case 2: {
        const auto update = configuration(in);
        tracker.receive(update);
        fusion.update(update);
        break;
      }
      default: {
        std::map<int, int> heights;
        // From C++17 on, the right side of an assignment is evaluated first, so the height is read
        // before the id. A repeated id overwrites the earlier height.
        for (int n = in.byte() % 4; n > 0; --n) heights[in.byte() % 16] = in.raw<std::int32_t>();
        fusion.update(std::make_shared<scw::CalibrationSceneMessage>(1, heights));
      }
    }
  }
  return 0;
}
