// Publishes the alarm state of the motion-in-area and object-in-area
// scenarios on the metadata broker: one state per analyzed scene while some
// object raises the alarm, then one all-clear. The scenario engine's verdict
// (AlarmVerdict, on the analyzed scene) says whether a scenario alarms or is
// clear at a scene, or decides nothing there (held: the motion tracker is
// away, or a scenario's first decision waits); a held alarm goes on being
// sent with each scene, naming the objects last decided alarming, so that a
// consumer that subscribes during the hold hears it, and a held clear sends
// nothing: the device events and these states say the same. Nothing goes
// out for a channel until the broker has started it (a consumer subscribed).
// Each start of a channel (this process's first, a new broker's, a
// consumer's again) and each return of redis (also its first answer when it
// was not up at our start) sends every scenario's state once with its next
// decided scene, an all-clear where nothing raises the alarm. After redis
// came back that state goes out again each second of scene time for 10 s,
// for the consumers that are back on redis later than we are; a state sent
// again is the scenario's current one, so an all-clear repeats and never
// opens an alarm.
//
// One record says what consumers may hold alarming: per topic, device and
// scenario, the last state handed to the broker. An alarm that a change of
// configuration ended (AlarmsEndedMessage), or that an earlier run left
// there, is no running scenario's any more: its all-clear goes on the topic
// and device it alarmed on, whether the scenario still exists or not, and
// goes again with every scene until redis has taken it on a started channel
// (redis' answer, not the queuing), and again at every start of its channel
// and every return of redis, at once, with no scene needed (a camera
// switched off sends none), and after a return each second for 10 s. The adapter cannot see a broker that is away
// (it learns of it only when a new one starts the channel), so such an
// entry stays until the running configuration decides a state on the same
// topic and device, or no alarm of it ever reached redis. A running
// scenario's entry goes once redis took its all-clear: its own states cover
// the starts and returns from then on. The record is kept in the package's
// local data, written when an entry comes or goes; at a start, a recorded
// alarm gets its all-clear with the first scene on its started channel once
// the configuration came, unless a scenario of it runs on that topic and
// device, whose own first decision then speaks for it. At a stop every
// entry that may alarm sends its all-clear, and the adapter waits (bounded)
// until redis has it; the log names, at warning level, each scenario whose
// all-clear redis did not take, and why, when an alarm of it reached redis:
// one that never did leaves no consumer alarmed. What was not certainly
// cleared stays in the record for the next start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "events/broker/MessageBroker.h"
#include "ovk/sys/Clock.h"

namespace scw {

// Posted by the adapter from the broker's loop thread when one of its
// channels started or redis came back: the dispatcher then sends the ended
// alarms' all-clears, also where no scene comes (a camera switched off).
class BrokerTurnedMessage : public Message {
 public:
  static const std::string type;  // "brokerTurned"

  BrokerTurnedMessage();
  ~BrokerTurnedMessage() override;
};

class MessageBrokerChannelAdapter : public MessageReceiver {
 public:
  static const char* const motionInAreaTopic;  // "com.orvane.scw.motion_in_area"
  static const char* const objectInAreaTopic;  // "com.orvane.scw.object_in_area"
  static const char* const channelSource;      // "orvane/scw"

  using Post = std::function<void(std::shared_ptr<Message>)>;
  // post: how a BrokerTurnedMessage reaches the bus (Channel::sendMessage
  // when empty).
  explicit MessageBrokerChannelAdapter(Post post = {});
  ~MessageBrokerChannelAdapter() override;

  void receive(std::shared_ptr<Message> message) override;

  const MessageBroker& getBroker() const { return *broker_; }

  void updateActiveScenarios(const Configuration& configuration);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  void handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message);
  // Each ended scenario's alarm on the message's device gets its all-clear
  // on the topic it alarmed on, whether the scenario is still configured or
  // not.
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
  // Topic, device (the camera's number minus 1) and scenario id.
  using Key = std::tuple<Kind, unsigned, int>;

  // One entry of the record (dispatcher thread).
  struct Entry {
    bool alarming = false;  // its last state handed to the broker was an alarm
    // No running scenario speaks for it: a change of configuration ended
    // it, or an earlier run recorded it.
    bool ended = false;
    bool recorded = false;  // from an earlier run, not yet sent or decided
    bool resend = false;    // its all-clear goes again: a start, redis back
    unsigned long long timestamp = 0;  // of its last state
  };
  // What redis answered for an entry's states (written on the broker's loop
  // thread, guarded by outcomesMutex_).
  enum class Clear { Due, Pending, Taken };
  struct Outcome {
    Clear clear = Clear::Due;
    std::string error;  // why the last all-clear was not taken
    unsigned serial = 0;  // of the last all-clear handed
    unsigned pendingAlarms = 0;
    bool reached = false;  // one of its alarm states reached redis
  };

  struct Seen {
    unsigned reconnections = 0;
    unsigned motionStarts = 0;
    unsigned objectStarts = 0;
  };
  struct Turns {
    bool redisBack;
    bool motion;  // the channel started again, or redis came back
    bool object;
  };
  // What turned since `seen`, which then holds the counts of now.
  Turns takeTurns(Seen& seen) const;
  // Marks every listed scenario of a kind whose channel started, or of both
  // after redis came back (and each resend period for a while after), as
  // due to send its state, and the ended entries of those channels.
  void markRefreshes(long long timestamp);
  // Marks the ended entries of each channel that started, or of both after
  // redis came back, since the last look, as due to send their all-clear.
  void markEndedTurns();
  // The all-clear of each ended entry that is due, on a started channel.
  void sendEnded(unsigned long long timestamp);
  // A channel started or redis came back: the ended entries' all-clears go
  // now, without waiting for a scene.
  void handleTurned();
  // The broker's loop thread: posts a BrokerTurnedMessage; after redis came
  // back the ticker posts it again each resend period, `resends` times,
  // for the consumers back later than we are where no scene comes.
  void turned(bool redisBack);
  void tick();
  // Hands one state to the broker and notes it in the record; refresh:
  // also an all-clear that no alarm before it calls for. True when handed.
  bool publishState(Kind kind, unsigned scenario, unsigned device, unsigned long long timestamp,
                    const std::vector<AnalyzedSceneObject>& objects, bool refresh);
  MessageProducer::Done trackClear(const Key& key);
  MessageProducer::Done trackAlarm(const Key& key);
  bool started(Kind kind) const;
  // Whether the running configuration lists the scenario on that topic
  // (and, with the device, on that device).
  bool listed(Kind kind, int id) const;
  bool runsThere(const Key& key) const;
  // Drops the entries that nobody may hold alarming any more: no alarm of
  // it reached redis, or a running scenario's all-clear that redis took;
  // writes the record when an entry came or went.
  void settleRecord();
  void loadRecord();
  void saveRecord();
  // The all-clear of every entry that may alarm on a started channel; the
  // log names those that redis did not take.
  void clearAlarmsAtStop();
  // Warns of the scenarios (kind and id) that a consumer may still hold as
  // alarming, each with why.
  static void warnLeftAlarming(const std::map<std::pair<Kind, int>, std::string>& left);

  struct Listed {
    Kind kind;
    unsigned device;  // its first camera's number minus 1
  };
  std::map<int, Listed> activeScenarios_;  // by scenario id
  bool configured_ = false;                // a configuration came
  std::map<Key, Entry> record_;
  bool recordChanged_ = false;  // an entry came or went since the last write
  std::string recordPath_;
  // The scenarios whose state goes out with their next decided scene
  // whatever it is; each leaves the set once its state was handed to the
  // broker.
  std::set<int> refreshDue_;
  // The resends after redis came back: since when (scene time) and how many
  // have gone; none while not resending.
  bool resending_ = false;
  long long resendFrom_ = 0;
  int resendsDone_ = 0;
  unsigned clearSerial_ = 0;
  mutable std::mutex outcomesMutex_;
  std::map<Key, Outcome> outcomes_;  // guarded by outcomesMutex_
  // The logins to redis and the starts of each channel as the running
  // scenarios' refreshes and the ended entries last saw them.
  Seen seenByScenarios_;
  Seen seenByEnded_;
  std::atomic<bool> motionInAreaStarted_{false};
  std::atomic<bool> objectInAreaStarted_{false};
  // Counted by the producers' start callbacks (loop thread).
  std::atomic<unsigned> motionInAreaStarts_{0};
  std::atomic<unsigned> objectInAreaStarts_{0};
  // Every start and stop of each channel (loop thread): an all-clear that
  // redis took while this changed may have gone to nobody.
  std::atomic<unsigned> motionInAreaTurns_{0};
  std::atomic<unsigned> objectInAreaTurns_{0};
  // Called on the broker's loop thread and the ticker's; quiet once the
  // stop began.
  Post post_;
  std::atomic<bool> stopping_{false};
  std::mutex tickMutex_;
  std::condition_variable tickChanged_;
  int ticksLeft_ = 0;                      // guarded by tickMutex_
  ovk::clock::SteadyTime nextTick_;        // guarded by tickMutex_
  bool tickerStopping_ = false;            // guarded by tickMutex_
  std::thread ticker_;
  // Destroyed in reverse: the producers before the broker's connection.
  std::unique_ptr<MessageBroker> broker_;
  std::unique_ptr<MessageProducer> motionInAreaProducer_;
  std::unique_ptr<MessageProducer> objectInAreaProducer_;
};

}  // namespace scw
