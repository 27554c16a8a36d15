// The framework's input from the camera's object detector: per video
// channel, each detection frame decoded into a DetectionData and handed to
// the channel's callback on the detection library's thread; subscriptions
// that cannot be made, or that the detector service ends, wait as pending
// and a process-wide retry thread subscribes them again. Beside that, what
// the detector knows: its classes, attributes, version and the detector
// information with per-class calibrations and attribute variants.
//
//   ovk::VOD::Handler::initialize(1);  // retry every second
//   ovk::VOD::Handler::setup(1, [](std::unique_ptr<ovk::VOD::DetectionData> frame, int channel) { ... },
//                            {"human", "car"});
//   ...
//   ovk::VOD::Handler::teardown(1);
//   ovk::VOD::Handler::deinitialize();
//
// Once teardown returns no callback of that channel runs any more: the
// detection library's unsubscribe waits for a running callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct VideoObjectDetectionSubscriber;

// The detector information message of the detection schema: its generated
// header pulls in the protobuf runtime, so only sources that read the message
// include it ("schemas/video_object_detection.pb.h").
namespace VOD {
class DetectorInformation;
}

namespace ovk::VOD {

// The values of VOD.Detection.DetectionStatus.
enum DetectionStatus : int {
  UNTRACKED = 0,
  TRACKED_UNCONFIDENT = 1,
  TRACKED_CONFIDENT = 2,
};

struct Attribute {
  std::string type;                      // the attribute type's name
  std::optional<std::string> className;  // the attribute class's name
  std::optional<std::int32_t> score;
};

struct Classification {
  std::optional<std::string> className;
  std::optional<std::int32_t> score;
};

struct Detection {
  float left;
  float top;
  float right;
  float bottom;
  int id;
  std::string className;  // the requested class name of the detector's class
  int score;
  DetectionStatus status;
  std::vector<Attribute> attributes;
  std::vector<Classification> classifications;
};

struct Event {
  int objectId;
  int action;  // always 0: the track ended
};

// One frame of one channel.
struct DetectionData {
  std::uint64_t timestamp;  // as the detector stamped it
  std::vector<Detection> detections;
  std::vector<Event> events;
};

// A region of interest, handed to the detector when a channel is subscribed.
struct VodChannelConfiguration {
  float left;
  float top;
  float right;
  float bottom;
};

// Class names to detector class ids.
class Classifications {
 public:
  // Adds the pair only when the name is absent.
  void insertClass(int id, const std::string& name);
  // True when every name is known; true for none.
  bool areAllClassesSupported(const std::set<std::string>& names) const;
  bool isEmpty() const { return classes_.empty(); }
  // Id to name for each given name that is known.
  std::map<int, std::string> getClassIdsToNamesMap(const std::set<std::string>& names) const;
  std::set<std::string> getClassNames() const;

 private:
  friend void readDetectorClasses();
  std::map<std::string, int> classes_;
};

struct Calibration {
  float threshold;
  float precision;
  float recall;
};

// The detector information as the fusion uses it.
class DetectorInformation {
 public:
  // From a fresh read of the detector information.
  DetectorInformation();
  explicit DetectorInformation(const ::VOD::DetectorInformation& information);

  // Lower-cased class name to its calibrations, in order.
  const std::map<std::string, std::vector<Calibration>>& getCalibrationsContainer() const { return calibrations_; }
  // Class name as delivered to attribute type name to attribute class names.
  const std::map<std::string, std::map<std::string, std::vector<std::string>>>& getObjectVariants() const {
    return objectVariants_;
  }

 private:
  std::map<std::string, std::vector<Calibration>> calibrations_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> objectVariants_;
};

// Refills the process-wide class table from the detector; the caller holds
// Handler::mutex().
void readDetectorClasses();
// Whether the detector answers with at least one class: one that is not up
// yet, or has not loaded its model, has none. Quiet, for polling; touches no
// table and takes no lock.
bool detectorReportsClasses();
// The process-wide class table (lower-case names); read it with
// Handler::mutex() held, and refill it when it is empty:
//   std::lock_guard<std::mutex> lock(ovk::VOD::Handler::mutex());
//   if (ovk::VOD::classTable().isEmpty()) ovk::VOD::readDetectorClasses();
Classifications& classTable();
// The detector information as the library delivers it; empty when it cannot
// be read or parsed (both logged).
::VOD::DetectorInformation readDetectorInformation();
DetectorInformation getDetectorInformation();

class Handler {
 public:
  using Callback = std::function<void(std::unique_ptr<DetectionData>, int channel)>;

  struct Subscription {
    Callback callback;
    int channel;  // its address is the library's user data
    VideoObjectDetectionSubscriber* subscriber = nullptr;
    std::set<std::string> classes;
    std::map<int, std::string> classNamesById;
    std::optional<VodChannelConfiguration> configuration;
  };

  // Starts the retry thread with this period unless it runs.
  static void initialize(int retryPeriodSeconds);
  // Stops and joins the retry thread.
  static void deinitialize();

  // Subscribes the channel (a pending subscription of it is dropped first);
  // on an active channel, replaces its callback and classes in place. False
  // when the channel was parked as pending.
  static bool setup(int channel, Callback callback, const std::set<std::string>& classes,
                    const std::optional<VodChannelConfiguration>& configuration);
  static bool setup(int channel, Callback callback, const std::set<std::string>& classes);
  // Ends the channel's subscription, pending or active.
  static void teardown(int channel);

  // "major.minor" of the detection library; empty on failure.
  static std::string getServiceVersion();
  static std::set<std::string> getSupportedClasses();
  // Attribute type name to its attribute class names.
  static std::map<std::string, std::set<std::string>> getSupportedAttributes();

  // The handler's lock: guards the subscriptions and the class and attribute tables.
  static std::mutex& mutex();

  // Runs one retry pass now and returns when it is done; false when the retry
  // thread does not run.
  static bool retryNowForTest();
  // Forgets the class and attribute tables and the failure count; no channel
  // may be subscribed or pending.
  static void resetForTest();
  static bool isActiveForTest(int channel);
  static bool isPendingForTest(int channel);
};

}  // namespace ovk::VOD
