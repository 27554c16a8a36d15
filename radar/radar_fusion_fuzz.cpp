// Configurations, camera texts, radar scenes and the video inputs in any
// order and with any values (not-a-number and huge values, duplicate ids,
// more objects than the association takes, boxes and covariances missing or
// short, scenes before any camera or ahead of the clock, camera documents
// cut, garbled or implausible) through
// the radar-video fusion adapter: receive must neither crash nor throw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionConfig.h"
#include "fusion/PrecisionRecallCurveMap.h"
#include "ovk/sys/Clock.h"
#include "radar/RadarReceivers.h"

namespace {

using namespace scw;

// Turns the fuzz input into values, front to back. Past the end it yields zeros, so an input of
// any length decodes to complete messages and the same input gives the same run. It does not own
// the data, which must outlive it.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // Collects the bytes first and copies them over, so T needs no alignment in the input but must
  // be trivially copyable. If the input ends midway, the remaining bytes are zero.
  template <typename T>
  T raw() {
    T value{};
    unsigned char buffer[sizeof(T)] = {};
    for (auto& b : buffer) b = byte();
    std::memcpy(&value, buffer, sizeof(T));
    return value;
  }
  // Mostly small sane values, sometimes any bit pattern.
  float value(float scale) {
    const std::uint8_t kind = byte();
    // 200 of the 256 kinds take this path. The next byte maps 0 to -scale and 255 to +scale, so an
    // exhausted input gives -scale, not 0.
    if (kind < 200) return (static_cast<float>(byte()) / 255.0f * 2.0f - 1.0f) * scale;
    // Any four bytes, which includes not-a-number, infinities and huge values.
    return raw<float>();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// A valid document. camera() searches it for the exact text "[1920, 1080]", so the resolution must
// keep this spelling, or the replacement there throws.
const char* const kCamera = R"({"bdc": false, "focalLength": 2.8, "pixelPitch": 0.0029,
  "rotation": {"pitch": 18.0, "yaw": 0.0, "roll": 0.0}, "resolution": [1920, 1080], "sensorOffset": [0.0, 0.0],
  "imageToRadiansPolynomial": [0.0, 0.82, 0.05, -0.02], "radiansToImagePolynomial": [0.0, 1.2, -0.06, 0.03],
  "fov": [0.85, 0.5], "position": [0.0, 0.0, 3.5]})";

// Known classes in differing case, one that no setting names, and the empty name.
const char* const kClasses[] = {"human",  "Human",   "VEHICLE", "vehicle", "car",
                                "animal", "unknown", "kite",    ""};

// Fixed settings: the input varies the messages, not the tuning, so a saved input replays under
// the same limits.
RadarVideoFusion::Config fusionSettings() {
  RadarVideoFusion::Config c;
  auto& video = c.fusionInputs.video;
  video.uvCorrelation = 0.5;
  video.uvVelocityStd = 0.05;
  video.minimumPseudoRangeStd = 2.0;
  video.maximumPseudoRangeStd = 100.0;
  video.pseudoRangeDotStd = 100.0;
  video.minimumAngle = 1.0;
  video.uvPositionStd = 0.04;
  auto& m = c.moduleConfig;
  m.splitGating = true;
  m.gatingDistance = 2.5;
  m.positionGatingDistance = 2.5;
  m.velocityGatingSimilarity = 0.3;
  m.velocityMinGatingLimit = 0.7;
  m.systemTrackConfirmationLimitUpper = 0.95;
  m.systemTrackConfirmationLimitLower = 0.5;
  return c;
}

FusionConfig videoSettings() {
  FusionConfig config;
  config.trackKinetOverlapAnalyzer.syncPolicy = "latest";
  config.trackKinetOverlapAnalyzer.iou = {{"human", 0.5f}};
  config.trackKinetOverlapAnalyzer.memoryInMs = std::chrono::milliseconds(1000);
  return config;
}

std::size_t count(Bytes& in) {
  const std::uint8_t n = in.byte();
  // 0 to 7 objects, or 600 for the byte 255. The producers tell the two apart by n > 8.
  return n == 255 ? 600 : n % 8;  // now and then more than the association takes
}

std::shared_ptr<Message> configuration(Bytes& in) {
  std::vector<Config::Device> devices{Config::Device(1, 0, "camera", true)};
  // Radar scenes carry source 2, so only radar id 2 matches them. Id 1 collides with the camera,
  // and 3 leaves the scenes without a configured device.
  const int radarId = in.byte() % 4;  // 0: none
  if (radarId > 0) devices.emplace_back(radarId, 0, "radar", true);
  std::vector<Config::MotionScenario> motions;
  for (std::size_t i = 0, n = in.byte() % 3; i < n; ++i) {
    std::vector<int> ids{1};
    // Also added when radarId is 0, so a scenario can name a device that is not in the list.
    if (in.byte() % 2) ids.push_back(radarId);
    // The area is the whole image, from -1 to 1 on both axes, so it excludes no object inside the
    // picture.
    motions.emplace_back(static_cast<int>(i) + 1, "Motion", "motion", ids,
                         Config::IncludeArea({-1, -1, -1, 1, 1, 1, 1, -1}));
  }
  return std::make_shared<NewConfigurationMessage>(
      Configuration(devices, Config::Scenarios({}, {}, {}, motions), {}, {}));
}

// Documents that parse but describe no real camera.
const char* const kImplausible[] = {"[1920, 2147483647]", "[2147483647, 2147483647]", "[0, 1080]", "[0, 0]",
                                    "[8193, 4320]"};

std::shared_ptr<Message> camera(Bytes& in) {
  std::string text = kCamera;
  switch (in.byte() % 5) {
    case 4: {
      const std::string resolution = "[1920, 1080]";
      text.replace(text.find(resolution), resolution.size(),
                   kImplausible[in.byte() % (sizeof kImplausible / sizeof *kImplausible)]);
      break;
    }
    case 0:
      break;
    case 1:
      // The document is longer than 255 characters, so a length of one byte cuts it every time,
      // possibly down to nothing.
      text.resize(in.byte() % text.size());
      break;
    case 2:
      // One byte changed in place, which can break the syntax or quietly alter a number.
      text[in.byte() % text.size()] = static_cast<char>(in.byte());
      break;
    default:
      text.clear();
      // Up to 255 arbitrary characters, null bytes included; the length is read once, before the
      // loop.
      for (std::size_t i = 0, n = in.byte(); i < n; ++i) text.push_back(static_cast<char>(in.byte()));
  }
  return std::make_shared<RadarCameraParametersChangedMessage>(text);
}

std::shared_ptr<Message> radarScene(Bytes& in, std::int64_t& time) {
  auto scene = std::make_unique<ovk::Radar::Scene>();
  scene->source = 2;
  // Moves the shared time on by 0 to 255 ms, so scene times never run backwards except after a
  // scene stamped ahead below.
  time += in.byte() * 1000;
  // Now and then a scene stamped an hour ahead of the clock.
  scene->timestamp = in.byte() == 255 ? time + 3600000000LL : time;
  for (std::size_t i = 0, n = count(in); i < n; ++i) {
    auto object = std::make_unique<ovk::Radar::Object>();
    // A large scene gets distinct ids, so that its 600 objects stay separate. A small one draws
    // from six ids, so duplicates are common.
    object->id = n > 8 ? static_cast<int>(i) : in.byte() % 6;
    // One value in eight leaves the object without a box.
    if (in.byte() % 8) {
      // The width and height added below can be negative, which gives boxes with swapped edges.
      const float x = in.value(1.0f), y = in.value(1.0f);
      object->boundingBox =
          std::make_unique<ovk::Geometry::Polygon>(x, x + in.value(0.3f), y, y + in.value(0.5f));
    }
    object->velocity = {in.value(0.2f), in.value(0.2f)};
    object->velocity3d = {in.value(5.0f), 0.0f, 0.0f};
    object->position = {in.value(50.0f), 0.0f, 0.0f};
    object->className = kClasses[in.byte() % (sizeof kClasses / sizeof *kClasses)];
    object->confidence = in.value(1.0f);
    // 36 entries fill a 6 by 6 matrix. The other lengths are one short, empty and too long.
    const std::size_t values[] = {36, 36, 35, 0, 40};
    object->covariance.assign(values[in.byte() % 5], 0.0f);
    for (std::size_t k = 0; k < object->covariance.size(); ++k) {
      // Every seventh entry (0, 7, 14 up to 35) lies on the diagonal of a 6 by 6 matrix. It is at
      // least 0.01 for ordinary values, while the others are mostly zero, so many matrices are
      // usable and some are not.
      object->covariance[k] =
          k % 7 == 0 ? 0.01f + std::abs(in.value(1.0f)) : (in.byte() < 240 ? 0.0f : in.value(0.01f));
    }
    scene->objects.push_back(std::move(object));
  }
  return std::make_shared<RadarSceneMessage>(std::move(scene));
}

std::shared_ptr<Message> trackedScene(Bytes& in, std::int64_t& time) {
  TrackedVodScene scene;
  scene.sourceId = 1;
  time += in.byte() * 1000;
  // The running time is in microseconds; the tracked scene gets it multiplied by 1000.
  scene.timestamp = time * 1000;
  for (std::size_t i = 0, n = count(in); i < n; ++i) {
    TrackedObjectDetection object;
    object.trackId = n > 8 ? static_cast<int>(i) : in.byte() % 6;
    const float x = in.value(1.0f), y = in.value(1.0f);
    // The order is left, top, right, bottom, with top being y plus the height. A negative size
    // swaps the edges.
    object.box = {x, y + in.value(0.5f), x + in.value(0.3f), y};
    object.score = in.value(100.0f);
    object.className = kClasses[in.byte() % (sizeof kClasses / sizeof *kClasses)];
    object.isTrackConfident = in.byte() % 2;
    scene.objects.push_back(object);
  }
  return std::make_shared<TrackedSceneMessage>(1, std::move(scene));
}

// Takes the time by value and does not move it, so a motion scene carries the time of the latest
// radar or tracked scene.
std::shared_ptr<Message> motionScene(Bytes& in, std::int64_t time) {
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = 1;
  scene->timestamp = time;
  for (std::size_t i = 0, n = in.byte() % 4; i < n; ++i) {
    auto object = std::make_unique<ovk::Video::Object>();
    object->id = in.byte() % 6;
    object->timestamp = time;
    const float x = in.value(1.0f), y = in.value(1.0f);
    object->polygon = std::make_unique<ovk::Geometry::Polygon>(x, x + in.value(0.3f), y, y + in.value(0.5f));
    object->confident = true;
    scene->objects.push_back(std::move(object));
  }
  return std::make_shared<VideoSceneMessage>(std::move(scene));
}

}  // namespace

// Runs once per input, many times in one process. Nothing is checked beyond surviving: a crash or
// an escaping exception ends the run and reports the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No D-Bus services: the radar counts as enabled under its default profile.
  static const bool hermetic =
      setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/radar_fusion_fuzz", 1) == 0;
  (void)hermetic;
  // Built once and const, so inputs share the settings without one being able to affect the next.
  static const RadarVideoFusion::Config settings = fusionSettings();
  static const FusionConfig video = videoSettings();
  static const PrecisionRecallCurveMap curves({}, {{"human", 50.0f}});
  // Scene times follow a clock of the input's own, as they follow the
  // device's steady clock.
  ovk::clock::ManualClockForTest clock;
  // A new adapter for each input, so no tracks carry over and a finding can be replayed from its
  // input alone. It is created after the manual clock and destroyed before it.
  RadarVideoFusionChannelAdapter adapter(video, curves, settings);
  Bytes in(data, size);
  std::int64_t time =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count() +
      in.raw<std::uint16_t>();
  // Every step reads at least one byte, so the loop ends with the input; the cap of 64 bounds the
  // time spent on long ones.
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    const auto behind = std::chrono::microseconds(time) - ovk::clock::steadyNow().time_since_epoch();
    // The clock catches up with the last scene before the next message is made and is never set
    // back. A new scene then runs up to 255 ms ahead of it until the following step.
    if (behind.count() > 0) clock.advance(behind);
    std::shared_ptr<Message> message;
    switch (in.byte() % 6) {
      case 0:
        message = configuration(in);
        break;
      case 1:
        message = camera(in);
        break;
      case 2:
        message = radarScene(in, time);
        break;
      case 3:
        message = trackedScene(in, time);
        break;
      case 4:
        message = motionScene(in, time);
        break;
      default:
        // The unchanged document, so that many inputs get a working camera and reach the fusion
        // behind it.
        message = std::make_shared<RadarCameraParametersChangedMessage>(kCamera);
    }
    // All messages go to the same adapter, so each one meets the state left by those before it.
    adapter.receive(message);
  }
  return 0;
}
