// Publishes the alarm state of the motion-in-area and object-in-area
// scenarios on the metadata broker: one state per analyzed scene while some
// object raises the alarm, then one all-clear. Nothing goes out for a
// channel until the broker has started it (a consumer subscribed). Each
// start of a channel (this process's first, a new broker's, a consumer's
// again) and each return of redis (also its first answer when it was not up
// at our start) sends every scenario's state once, an all-clear where
// nothing qualifies: a consumer that subscribes again keeps no alarm that
// ended while it could not hear. After redis came back that state goes out
// again each second of scene time for 10 s, for the consumers that are back
// on redis later than we are; a state sent again is the scenario's current
// one, so an all-clear repeats and never opens an alarm. That state waits
// while an object in the area might still raise the alarm (a track not yet
// confident or classified after a restart), 3 s of scene time at most
// beyond the scenario's short-lived filter, so that a person who stays is
// never reported gone. While the motion tracker delivers no scenes (not yet,
// or lost since), only it could confirm an object that stands still: a
// motion-in-area scenario sends nothing and an object-in-area one no state
// but an alarm, until the tracker has been back for the scenario's decision
// wait (an alarm ends that wait), or for a minute of scene time at most: a
// tracker that never comes back leaves no alarm held for good. At a
// stop each alarming scenario sends
// its all-clear, and the adapter waits (bounded) until redis has it; the
// log names, at warning level, each scenario whose all-clear redis did not
// take (or whose last one it did not take during the run), and why, when an
// alarm of it reached redis: one that never did leaves no consumer alarmed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "events/broker/MessageBroker.h"

namespace scw {

class MessageBrokerChannelAdapter : public MessageReceiver {
 public:
  static const char* const motionInAreaTopic;  // "com.orvane.scw.motion_in_area"
  static const char* const objectInAreaTopic;  // "com.orvane.scw.object_in_area"
  static const char* const channelSource;      // "orvane/scw"

  // The tracker-away hold in microseconds of scene time.
  explicit MessageBrokerChannelAdapter(long long trackerAwayHold = trackerAwayHoldMicros);
  ~MessageBrokerChannelAdapter() override;

  void receive(std::shared_ptr<Message> message) override;

  const MessageBroker& getBroker() const { return *broker_; }

  void updateActiveScenarios(const Configuration& configuration);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  void handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message);
  // refresh: publish the state even when it did not change (an all-clear
  // without an alarm before it). True when a state was handed to the broker.
  bool publishMotionInAreaAlarmState(unsigned scenario, unsigned device, unsigned long long timestamp,
                                     const std::vector<AnalyzedSceneObject>& objects, bool refresh = false);
  bool publishObjectInAreaAlarmState(unsigned scenario, unsigned device, unsigned long long timestamp,
                                     const std::vector<AnalyzedSceneObject>& objects, bool refresh = false);

  // After redis came back, every scenario's state goes out again once per
  // period of scene time, this many times.
  static constexpr long long resendPeriodMicros = 1'000'000;
  static constexpr int resends = 10;
  // How long (scene time) a scenario holds what it cannot decide without
  // the motion tracker; whole-program tests give a shorter hold.
  static constexpr long long trackerAwayHoldMicros = 60'000'000;

 private:
  enum Kind { MotionInArea = 0, ObjectInArea = 1 };

  // What became of a scenario's last all-clear: it may leave a consumer on
  // an alarm until it is answered without error.
  struct Clear {
    Kind kind;
    unsigned device;
    unsigned long long timestamp;
    unsigned serial;
    bool answered;
    std::string error;  // empty: redis took it
  };

  // Where and when a scenario's last alarm state was.
  struct LastAlarm {
    unsigned device;
    unsigned long long timestamp;
  };
  using Alarming = std::map<int, LastAlarm>;  // by scenario id

  // Marks every listed scenario of a kind whose channel started, or of both
  // after redis came back (and each resend period for a while after), as
  // due to send its state.
  void markRefreshes(long long timestamp);
  // The all-clear about to go out for a scenario: its outcome is noted.
  MessageProducer::Done trackClear(Kind kind, int id, unsigned device, unsigned long long timestamp);
  // An alarm state about to go out for a scenario: whether it reached redis.
  MessageProducer::Done trackAlarm(int id);
  // Keeps of left the scenarios whose alarm a consumer may hold.
  void keepHeldAlarms(std::map<std::pair<Kind, int>, std::string>& left);
  // Whether a due state goes out with this scene: not while an object in
  // the area might still alarm, for the scenario's decision wait, which
  // starts only once the motion tracker delivers scenes.
  bool refreshNow(int id, const std::vector<AnalyzedSceneObject>& objects, long long timestamp, Kind kind,
                  bool motionInputMissing);
  // Whether the scenario cannot decide on this scene what only the motion
  // tracker shows: it is away, or back for less than the decision wait;
  // bounded by trackerAwayHoldMicros.
  bool waitsForTracker(int id, bool motionInputMissing, long long timestamp);
  // The all-clear of every alarming scenario whose channel is started; the
  // log names those that redis did not take.
  void clearAlarmsAtStop();
  // Warns of the scenarios (kind and id) that a consumer may still hold as
  // alarming, each with why.
  static void warnLeftAlarming(const std::map<std::pair<Kind, int>, std::string>& left);

  std::map<int, int> activeScenarios_;  // scenario id to kind
  // Scene time (microseconds) a due state waits at most for the scenario to
  // decide: its short-lived filter holds every object new after a restart.
  std::map<int, long long> decisionWaits_;
  Alarming objectInAreaAlarming_;
  Alarming motionInAreaAlarming_;
  // The scenarios whose state goes out with their next scene whatever it
  // is; each leaves the set once its state was handed to the broker.
  std::set<int> refreshDue_;
  // Since when (scene time) a due state has waited for the scenario to decide.
  std::map<int, long long> refreshWaitingSince_;
  // Scenarios holding what they cannot decide without the motion tracker:
  // since when (scene time), since when it is back, if it is, and whether
  // they held for trackerAwayHoldMicros (and then decide as with it).
  struct TrackerWait {
    long long since;
    std::optional<long long> backSince;
    bool heldLongEnough;
  };
  std::map<int, TrackerWait> trackerWaits_;
  const long long trackerAwayHold_;  // microseconds
  unsigned seenReconnections_ = 0;
  // The resends after redis came back: since when (scene time) and how many
  // have gone; none while not resending.
  bool resending_ = false;
  long long resendFrom_ = 0;
  int resendsDone_ = 0;
  unsigned clearSerial_ = 0;
  std::mutex clearsMutex_;
  std::map<int, Clear> clears_;  // guarded by clearsMutex_, by scenario id
  // Whether a consumer may hold an alarm of a scenario: one of its alarm
  // states reached redis (or still waits for redis' answer) since redis took
  // its last all-clear. An alarm that never reached redis leaves none.
  struct Reach {
    unsigned pending = 0;
    bool reached = false;
  };
  std::map<int, Reach> reach_;  // guarded by clearsMutex_, by scenario id
  unsigned seenMotionInAreaStarts_ = 0;
  unsigned seenObjectInAreaStarts_ = 0;
  std::atomic<bool> motionInAreaStarted_{false};
  std::atomic<bool> objectInAreaStarted_{false};
  // Counted by the producers' start callbacks (loop thread).
  std::atomic<unsigned> motionInAreaStarts_{0};
  std::atomic<unsigned> objectInAreaStarts_{0};
  // Destroyed in reverse: the producers before the broker's connection.
  std::unique_ptr<MessageBroker> broker_;
  std::unique_ptr<MessageProducer> motionInAreaProducer_;
  std::unique_ptr<MessageProducer> objectInAreaProducer_;
};

}  // namespace scw
