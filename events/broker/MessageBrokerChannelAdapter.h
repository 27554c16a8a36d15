// Publishes the alarm state of the motion-in-area and object-in-area
// scenarios on the metadata broker: one state per analyzed scene while some
// object raises the alarm, then one all-clear. The scenario engine's verdict
// (AlarmVerdict, on the analyzed scene) says whether a scenario alarms or is
// clear at a scene, or decides nothing there (held: the motion tracker is
// away, or a scenario's first decision waits); a held alarm goes on being
// sent with each scene, naming the objects last decided alarming, so that a
// consumer that subscribes during the hold hears it, and a held clear sends
// nothing: the device events and these states say the same. An alarm that a
// change of configuration ended (AlarmsEndedMessage) gets its all-clear on
// the topic and device it alarmed on, also for a scenario that is gone, before
// the scenario as it now stands says anything. Nothing goes out for
// a channel until the broker has started it (a consumer subscribed). Each
// start of a channel (this process's first, a new broker's, a consumer's
// again) and each return of redis (also its first answer when it was not up
// at our start) sends every scenario's state once with its next decided
// scene, an all-clear where nothing raises the alarm: a consumer that
// subscribes again keeps no alarm that ended while it could not hear. After
// redis came back that state goes out again each second of scene time for
// 10 s, for the consumers that are back on redis later than we are; a state
// sent again is the scenario's current one, so an all-clear repeats and
// never opens an alarm. At a stop each alarming scenario sends its
// all-clear, and the adapter waits (bounded) until redis has it; the log
// names, at warning level, each scenario whose all-clear redis did not take
// (or whose last one it did not take during the run), and why, when an
// alarm of it reached redis: one that never did leaves no consumer alarmed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

  MessageBrokerChannelAdapter();
  ~MessageBrokerChannelAdapter() override;

  void receive(std::shared_ptr<Message> message) override;

  const MessageBroker& getBroker() const { return *broker_; }

  void updateActiveScenarios(const Configuration& configuration);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  void handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message);
  // Each ended scenario's alarm gets its all-clear on the topic and device
  // it alarmed on, whether the scenario is still configured or not.
  void handleAlarmsEndedMessage(const std::shared_ptr<AlarmsEndedMessage>& message);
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
  // The all-clear of each due end whose scenario a consumer may hold as
  // alarming, on a started channel.
  void sendDueEnds(unsigned long long timestamp);
  // The all-clear about to go out for a scenario: its outcome is noted.
  MessageProducer::Done trackClear(Kind kind, int id, unsigned device, unsigned long long timestamp);
  // An alarm state about to go out for a scenario: whether it reached redis.
  MessageProducer::Done trackAlarm(int id);
  // Keeps of left the scenarios whose alarm a consumer may hold.
  void keepHeldAlarms(std::map<std::pair<Kind, int>, std::string>& left);
  // The all-clear of every alarming scenario whose channel is started; the
  // log names those that redis did not take.
  void clearAlarmsAtStop();
  // Warns of the scenarios (kind and id) that a consumer may still hold as
  // alarming, each with why.
  static void warnLeftAlarming(const std::map<std::pair<Kind, int>, std::string>& left);

  std::map<int, int> activeScenarios_;  // scenario id to kind
  Alarming objectInAreaAlarming_;
  Alarming motionInAreaAlarming_;
  // The scenarios whose state goes out with their next decided scene
  // whatever it is; each leaves the set once its state was handed to the
  // broker.
  std::set<int> refreshDue_;
  // The alarms a change of configuration ended that still await their
  // all-clear (its channel not started, or the broker refused it): tried
  // again with every scene until the scenario decides a state of its own.
  std::set<int> endsDue_;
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
