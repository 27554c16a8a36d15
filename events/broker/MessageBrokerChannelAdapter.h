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
// What goes out for an alarm that no running scenario speaks for any more
// (a change of configuration ended it, AlarmsEndedMessage, or an earlier
// run left it): its all-clear, on the topic and device it alarmed on,
// whether the scenario still exists or not. It goes at once, again at every
// start of its channel and every return of redis (no scene needed: a camera
// switched off sends none), after a return once each second for 10 s, and,
// while redis has not taken it on a started channel (its answer, not the
// queuing), again a second after the last try. These all-clears are paced
// (endedClearsPerSecond, a burst of endedClearsAtOnce at most) and go after
// the running scenarios' states of the same scene; what the pacing holds
// back goes on its own a moment later. The first all-clear of an alarm that
// a change just ended is not held back: it goes with the change, and there
// are never more of those than scenarios that ran.
//
// What the record keeps: per topic, device and scenario, whether consumers
// may hold an alarm, and redis' answers. A running scenario's entry goes
// once redis took its all-clear; an ended one once a running scenario
// decides a state on its topic and device, or when none of its alarms ever
// reached redis (the adapter cannot see a broker that is away, so nothing
// else proves that a consumer heard it). It holds recordBound entries at
// most: past that the oldest ended entry leaves, logged as unconfirmed, and
// a record read at the start over the bound is cut the same way.
//
// When it is written: in the package's local data, when an entry comes,
// goes or ends. A write that fails stays due: tried again on its own a
// second later, changed or not (ovk::unsaved::DueWrite), until one goes
// through, its failure logged once per spell. At a start a recorded alarm gets its all-clear once the
// configuration came and its channel started, unless a scenario of it runs
// on that topic and device, whose own first decision then speaks for it.
//
// What a stop does: every entry that may alarm sends its all-clear, the
// running scenarios' first, and the adapter waits (bounded) until redis has
// them; the log names, at warning level, each scenario whose all-clear redis
// did not take, and why, when an alarm of it reached redis. What was not
// certainly cleared stays in the record, which the stop writes a last time
// unless it is known to be on file; one that still fails is what the
// program's stop reports as not saved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "ovk/sys/Unsaved.h"

namespace scw {

// Posted by the adapter from the broker's loop thread when one of its
// channels started or redis came back, and by its ticker for each repeat
// after a return: the dispatcher then sends the ended alarms' all-clears,
// also where no scene comes (a camera switched off).
class BrokerTurnedMessage : public Message {
 public:
  static const std::string type;  // "brokerTurned"

  // repeat: one of the repeats after redis came back.
  explicit BrokerTurnedMessage(bool repeat = false);
  ~BrokerTurnedMessage() override;

  bool isRepeat() const { return repeat_; }

 private:
  bool repeat_;
};

// Posted by the adapter's ticker when something of its record is due
// without a scene: all-clears the pacing held back, or a write to try again.
class BrokerRecordDueMessage : public Message {
 public:
  static const std::string type;  // "brokerRecordDue"

  BrokerRecordDueMessage();
  ~BrokerRecordDueMessage() override;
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
  // The record's size at most.
  static constexpr size_t recordBound = 1000;
  // The pace of the ended alarms' all-clears.
  static constexpr int endedClearsPerSecond = 200;
  static constexpr int endedClearsAtOnce = 20;
  // An all-clear not taken goes again no sooner than this after the last.
  static constexpr std::chrono::seconds endedClearRetry{1};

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
    unsigned long long age = 0;  // larger: came or ended later
    std::optional<ovk::clock::SteadyTime> clearedAt;  // its last ended all-clear handed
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
  // due to send its state, and the ended entries of the channels that
  // turned (their repeats come with the ticker's).
  void markRefreshes(long long timestamp);
  // Marks the ended entries of each channel that started, or of both after
  // redis came back, since the last look, as due to send their all-clear.
  void markEndedTurns();
  // The all-clear of each ended entry that is due, on a started channel, as
  // far as the pace lets; the ticker wakes for what it held back.
  void sendEnded(unsigned long long timestamp);
  // A channel started or redis came back: the ended entries' all-clears go
  // now, without waiting for a scene.
  void handleTurned();
  // A repeat after redis came back, or something of the record due.
  void handleRecordDue(bool repeat);
  // The broker's loop thread: posts a BrokerTurnedMessage; after redis came
  // back the ticker posts it again each resend period, `resends` times,
  // for the consumers back later than we are where no scene comes.
  void turned(bool redisBack);
  void tick();
  // The ticker posts a BrokerRecordDueMessage at `at` (the earliest asked).
  void wakeAt(ovk::clock::SteadyTime at);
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
  // writes the record when an entry came, went or ended (after a failed
  // write, once that is due again), and (atStop) whenever it is not known
  // on file.
  void settleRecord(bool atStop = false);
  // The oldest ended entries leave while the record is over its bound; what
  // left, oldest first.
  std::vector<Key> keepBound();
  void recordChanged();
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
  unsigned long long ages_ = 0;
  ovk::unsaved::DueWrite recordWrite_{"the alarm states that consumers may hold"};
  std::string recordPath_;
  // The ended all-clears' pace: what may go now, as of when.
  double endedTokens_ = endedClearsAtOnce;
  ovk::clock::SteadyTime endedTokensAt_;
  std::optional<Key> endedCursor_;  // the last ended entry sent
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
  std::optional<ovk::clock::SteadyTime> wakeAt_;  // guarded by tickMutex_
  bool tickerStopping_ = false;            // guarded by tickMutex_
  std::thread ticker_;
  // Destroyed in reverse: the producers before the broker's connection.
  std::unique_ptr<MessageBroker> broker_;
  std::unique_ptr<MessageProducer> motionInAreaProducer_;
  std::unique_ptr<MessageProducer> objectInAreaProducer_;
};

}  // namespace scw
