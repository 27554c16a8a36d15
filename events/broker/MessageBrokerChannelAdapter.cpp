#include "events/broker/MessageBrokerChannelAdapter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "app/bus/Channel.h"
#include "app/constants/Constants.h"
#include "events/broker/AlarmRecord.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"
#include "schemas/motion_in_area_alarm.pb.h"
#include "schemas/object_in_area_alarm.pb.h"

namespace scw {

const char* const MessageBrokerChannelAdapter::motionInAreaTopic = "com.orvane.scw.motion_in_area";
const char* const MessageBrokerChannelAdapter::objectInAreaTopic = "com.orvane.scw.object_in_area";
const char* const MessageBrokerChannelAdapter::channelSource = "orvane/scw";
constexpr long long MessageBrokerChannelAdapter::resendPeriodMicros;
constexpr int MessageBrokerChannelAdapter::resends;
constexpr size_t MessageBrokerChannelAdapter::recordBound;
constexpr int MessageBrokerChannelAdapter::endedClearsPerSecond;
constexpr int MessageBrokerChannelAdapter::endedClearsAtOnce;
constexpr std::chrono::seconds MessageBrokerChannelAdapter::endedClearRetry;

namespace {

// The smallest class label: the class an object-in-area state names.
const std::string& classOf(const AnalyzedSceneObject& object) { return object.classScores.begin()->first; }

// A scenario without classes reports every object it alarms for: the motion
// tracker's (class "unknown") on video, any the camera or the radar sees on
// a camera-and-radar scene, whatever class the radar gave it.
bool qualifiesForMotion(const AnalyzedSceneObject& object) { return raisesAlarm(object, false); }

bool qualifiesForObjectInArea(const AnalyzedSceneObject& object) { return raisesAlarm(object, true); }

template <typename ObjectMessage>
void fillBox(ObjectMessage* out, const AnalyzedSceneObject& object) {
  out->set_id(static_cast<uint32_t>(object.id));
  out->set_left(object.polygon->getMinX());
  out->set_top(object.polygon->getMaxY());
  out->set_right(object.polygon->getMaxX());
  out->set_bottom(object.polygon->getMinY());
}

const char* kindName(int kind) { return kind == 0 ? "motion-in-area" : "object-in-area"; }

// Scene times are steady-clock microseconds.
unsigned long long nowMicros() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count());
}

// A producer's start/stop callback (loop thread); each start is counted,
// and the dispatcher answers it with every scenario's state; every start and
// stop turns the channel.
std::function<void(bool)> followStarts(std::atomic<bool>& started, std::atomic<unsigned>& starts,
                                       std::atomic<unsigned>& turns, std::function<void()> onStart) {
  return [&started, &starts, &turns, onStart = std::move(onStart)](bool on) {
    if (on) ++starts;
    ++turns;
    started = on;
    if (on) onStart();
  };
}

}  // namespace

const std::string BrokerTurnedMessage::type = "brokerTurned";

BrokerTurnedMessage::BrokerTurnedMessage(bool repeat) : Message(type), repeat_(repeat) {}

BrokerTurnedMessage::~BrokerTurnedMessage() = default;

const std::string BrokerRecordDueMessage::type = "brokerRecordDue";

BrokerRecordDueMessage::BrokerRecordDueMessage() : Message(type) {}

BrokerRecordDueMessage::~BrokerRecordDueMessage() = default;

MessageBrokerChannelAdapter::MessageBrokerChannelAdapter(Post post)
    : MessageReceiver("MessageBrokerChannelAdapter"),
      post_(post ? std::move(post) : [](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); }),
      broker_(std::make_unique<MessageBroker>([this] { turned(true); })),
      motionInAreaProducer_(std::make_unique<MessageProducer>(
          *broker_, motionInAreaTopic, channelSource,
          followStarts(motionInAreaStarted_, motionInAreaStarts_, motionInAreaTurns_, [this] { turned(false); }))),
      objectInAreaProducer_(std::make_unique<MessageProducer>(
          *broker_, objectInAreaTopic, channelSource,
          followStarts(objectInAreaStarted_, objectInAreaStarts_, objectInAreaTurns_, [this] { turned(false); }))) {
  recordPath_ = brokerAlarmsFilePath;
  endedTokensAt_ = ovk::clock::steadyNow();
  loadRecord();
  // A record cut to its bound.
  settleRecord();
  ticker_ = std::thread([this] { tick(); });
}

void MessageBrokerChannelAdapter::turned(bool redisBack) {
  if (stopping_) return;
  post_(std::make_shared<BrokerTurnedMessage>());
  if (!redisBack) return;
  std::lock_guard<std::mutex> lock(tickMutex_);
  ticksLeft_ = resends;
  nextTick_ = ovk::clock::steadyNow() + std::chrono::microseconds(resendPeriodMicros);
  tickChanged_.notify_all();
}

void MessageBrokerChannelAdapter::tick() {
  std::unique_lock<std::mutex> lock(tickMutex_);
  while (!tickerStopping_) {
    std::optional<ovk::clock::SteadyTime> due = wakeAt_;
    if (ticksLeft_ > 0 && (!due || nextTick_ < *due)) due = nextTick_;
    if (!due) {
      tickChanged_.wait(lock, [this] { return tickerStopping_ || ticksLeft_ > 0 || wakeAt_; });
      continue;
    }
    const ovk::clock::SteadyTime tickSeen = nextTick_;
    const std::optional<ovk::clock::SteadyTime> wakeSeen = wakeAt_;
    // Woken early: stopping, redis came back again, or an earlier wake.
    if (ovk::clock::waitUntil(tickChanged_, lock, *due, [&] {
          return tickerStopping_ || nextTick_ != tickSeen || wakeAt_ != wakeSeen;
        })) {
      continue;
    }
    const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
    const bool repeat = ticksLeft_ > 0 && now >= nextTick_;
    if (repeat) {
      --ticksLeft_;
      nextTick_ += std::chrono::microseconds(resendPeriodMicros);
    }
    // A repeat does what a wake would.
    const bool wake = wakeAt_ && now >= *wakeAt_;
    if (wake) wakeAt_.reset();
    lock.unlock();
    if (!stopping_ && repeat) post_(std::make_shared<BrokerTurnedMessage>(true));
    if (!stopping_ && wake && !repeat) post_(std::make_shared<BrokerRecordDueMessage>());
    lock.lock();
  }
}

void MessageBrokerChannelAdapter::wakeAt(ovk::clock::SteadyTime at) {
  std::lock_guard<std::mutex> lock(tickMutex_);
  if (wakeAt_ && *wakeAt_ <= at) return;
  wakeAt_ = at;
  tickChanged_.notify_all();
}

MessageBrokerChannelAdapter::~MessageBrokerChannelAdapter() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(tickMutex_);
    tickerStopping_ = true;
    tickChanged_.notify_all();
  }
  ticker_.join();
  try {
    clearAlarmsAtStop();
    settleRecord(true);
  } catch (const std::exception& e) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state: %s\n", e.what());
  }
  objectInAreaProducer_.reset();
  motionInAreaProducer_.reset();
  broker_.reset();
}

void MessageBrokerChannelAdapter::receive(std::shared_ptr<Message> message) {
  try {
    // A record to write again does not wait for the broker.
    if (message->getType() == BrokerRecordDueMessage::type && !broker_->isConnected()) settleRecord();
    if (!broker_->isConnected()) return;
    if (auto configuration = std::dynamic_pointer_cast<NewConfigurationMessage>(message)) {
      handleNewConfigurationMessage(configuration);
    } else if (auto scene = std::dynamic_pointer_cast<AnalyzedSceneMessage>(message)) {
      handleAnalyzedSceneMessage(scene);
    } else if (auto ended = std::dynamic_pointer_cast<AlarmsEndedMessage>(message)) {
      handleAlarmsEndedMessage(ended);
    } else if (auto turned = std::dynamic_pointer_cast<BrokerTurnedMessage>(message)) {
      if (turned->isRepeat()) {
        handleRecordDue(true);
      } else {
        handleTurned();
      }
    } else if (message->getType() == BrokerRecordDueMessage::type) {
      handleRecordDue(false);
    }
  } catch (const std::exception& e) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state: %s\n", e.what());
  } catch (...) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state\n");
  }
}

void MessageBrokerChannelAdapter::updateActiveScenarios(const Configuration& configuration) {
  activeScenarios_.clear();
  configured_ = true;
  for (const auto& scenario : configuration.getScenarios().motionScenarios) {
    const unsigned device = scenario.devices.empty() ? 0u : static_cast<unsigned>(scenario.devices.front() - 1);
    if (!scenario.objectClassifications) {
      activeScenarios_[scenario.id] = {MotionInArea, device};
      continue;
    }
    // Missing hard hat and time in area have their own outputs.
    if (!Config::isMissingHardHat(scenario) && scenario.includeArea.conditions.empty()) {
      activeScenarios_[scenario.id] = {ObjectInArea, device};
    }
  }
}

void MessageBrokerChannelAdapter::handleNewConfigurationMessage(
    const std::shared_ptr<NewConfigurationMessage>& message) {
  const Configuration configuration = message->getConfiguration();
  const bool first = !configured_;
  updateActiveScenarios(configuration);
  // What an earlier run recorded waited for it; a channel may have started.
  if (first) sendEnded(nowMicros());
}

bool MessageBrokerChannelAdapter::started(Kind kind) const {
  return kind == MotionInArea ? motionInAreaStarted_.load() : objectInAreaStarted_.load();
}

bool MessageBrokerChannelAdapter::listed(Kind kind, int id) const {
  const auto scenario = activeScenarios_.find(id);
  return scenario != activeScenarios_.end() && scenario->second.kind == kind;
}

bool MessageBrokerChannelAdapter::runsThere(const Key& key) const {
  const auto scenario = activeScenarios_.find(std::get<2>(key));
  return scenario != activeScenarios_.end() && scenario->second.kind == std::get<0>(key) &&
         scenario->second.device == std::get<1>(key);
}

MessageBrokerChannelAdapter::Turns MessageBrokerChannelAdapter::takeTurns(Seen& seen) const {
  const unsigned reconnections = broker_->reconnections();
  const unsigned motionStarts = motionInAreaStarts_.load();
  const unsigned objectStarts = objectInAreaStarts_.load();
  // What redis carried while it was away is lost on both channels.
  Turns turns;
  turns.redisBack = reconnections != seen.reconnections;
  turns.motion = turns.redisBack || motionStarts != seen.motionStarts;
  turns.object = turns.redisBack || objectStarts != seen.objectStarts;
  seen = {reconnections, motionStarts, objectStarts};
  return turns;
}

void MessageBrokerChannelAdapter::markRefreshes(long long timestamp) {
  const auto [redisBack, motion, object] = takeTurns(seenByScenarios_);
  if (redisBack) {
    // A consumer learns of redis' return only by trying again: the states
    // repeat for those that are back later than we are.
    resending_ = true;
    resendFrom_ = timestamp;
    resendsDone_ = 0;
  }
  if (motion || object) {
    for (const auto& [id, scenario] : activeScenarios_) {
      if (scenario.kind == MotionInArea ? motion : object) refreshDue_.insert(id);
    }
  }
  markEndedTurns();
  if (!resending_ || timestamp < resendFrom_) return;
  const long long periods = (timestamp - resendFrom_) / resendPeriodMicros;
  if (periods <= resendsDone_) return;
  resendsDone_ = static_cast<int>(std::min<long long>(periods, resends));
  resending_ = resendsDone_ < resends;
  // The ended entries repeat with the ticker's turns, once a period.
  for (const auto& [id, scenario] : activeScenarios_) refreshDue_.insert(id);
}

MessageProducer::Done MessageBrokerChannelAdapter::trackClear(const Key& key) {
  const unsigned serial = ++clearSerial_;
  const Kind kind = std::get<0>(key);
  const unsigned turns = kind == MotionInArea ? motionInAreaTurns_.load() : objectInAreaTurns_.load();
  const unsigned reconnections = broker_->reconnections();
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    Outcome& outcome = outcomes_[key];
    outcome.clear = Clear::Pending;
    outcome.error.clear();
    outcome.serial = serial;
  }
  // The broker's loop thread, or this one for an all-clear refused at once.
  // A consumer holds it for sure only when redis took it on a channel that
  // stayed started, with no return of redis between.
  return [this, key, serial, kind, turns, reconnections](const char* error) {
    const bool sameChannel =
        started(kind) && turns == (kind == MotionInArea ? motionInAreaTurns_.load() : objectInAreaTurns_.load()) &&
        reconnections == broker_->reconnections();
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    const auto outcome = outcomes_.find(key);
    if (outcome == outcomes_.end() || outcome->second.serial != serial) return;  // an older all-clear's
    outcome->second.clear = error == nullptr && sameChannel ? Clear::Taken : Clear::Due;
    outcome->second.error = error != nullptr ? error : "";
  };
}

MessageProducer::Done MessageBrokerChannelAdapter::trackAlarm(const Key& key) {
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    Outcome& outcome = outcomes_[key];
    ++outcome.pendingAlarms;
    // An answer still due for an all-clear before it no longer counts.
    outcome.clear = Clear::Due;
    outcome.serial = 0;
  }
  // The broker's loop thread, or this one for an alarm refused at once.
  return [this, key](const char* error) {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    const auto outcome = outcomes_.find(key);
    if (outcome == outcomes_.end()) return;
    --outcome->second.pendingAlarms;
    if (error == nullptr) outcome->second.reached = true;
  };
}

bool MessageBrokerChannelAdapter::publishState(Kind kind, unsigned scenario, unsigned device,
                                               unsigned long long timestamp,
                                               const std::vector<AnalyzedSceneObject>& objects, bool refresh) {
  const Key key{kind, device, static_cast<int>(scenario)};
  bool (*const qualifies)(const AnalyzedSceneObject&) =
      kind == MotionInArea ? qualifiesForMotion : qualifiesForObjectInArea;
  const bool any = std::any_of(objects.begin(), objects.end(), qualifies);
  auto entry = record_.find(key);
  bool clearDue = false;
  if (entry != record_.end() && !any) {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    const auto outcome = outcomes_.find(key);
    clearDue = entry->second.alarming || outcome == outcomes_.end() || outcome->second.clear == Clear::Due;
  }
  if (!any && !clearDue && !refresh) return false;
  std::string bytes;
  if (kind == MotionInArea) {
    scw::api::MotionInArea::AlarmState state;
    state.set_device(device);
    state.set_scenario(scenario);
    state.set_timestamp(timestamp);
    for (const auto& object : objects) {
      if (qualifies(object)) fillBox(state.add_objects(), object);
    }
    state.AppendPartialToString(&bytes);
  } else {
    scw::api::ObjectInArea::AlarmState state;
    state.set_device(device);
    state.set_scenario(scenario);
    state.set_timestamp(timestamp);
    for (const auto& object : objects) {
      if (!qualifies(object)) continue;
      auto* out = state.add_objects();
      fillBox(out, object);
      out->set_object_class(classOf(object));
    }
    state.AppendPartialToString(&bytes);
  }
  // An all-clear without an entry (a state sent again) leaves nobody to
  // track; an alarm makes the entry.
  if (any && entry == record_.end()) {
    entry = record_.emplace(key, Entry{}).first;
    entry->second.age = ++ages_;
    recordChanged();
    for (const Key& dropped : keepBound()) {
      const auto& [droppedKind, droppedDevice, droppedId] = dropped;
      ovk::log::write(LOG_WARNING,
                      "The alarm record holds %zu at most: dropped the ended alarm of %s scenario %d on camera %u, "
                      "its all-clear unconfirmed\n",
                      recordBound, kindName(droppedKind), droppedId, droppedDevice + 1);
    }
  }
  MessageProducer::Done done;
  if (entry != record_.end()) {
    entry->second.alarming = any;
    entry->second.timestamp = timestamp;
    done = any ? trackAlarm(key) : trackClear(key);
  }
  MessageProducer& producer = kind == MotionInArea ? *motionInAreaProducer_ : *objectInAreaProducer_;
  return producer.publish(bytes.data(), static_cast<unsigned>(bytes.size()), std::move(done));
}

void MessageBrokerChannelAdapter::recordChanged() {
  recordWrite_.changed();
}

std::vector<MessageBrokerChannelAdapter::Key> MessageBrokerChannelAdapter::keepBound() {
  std::vector<Key> dropped;
  if (record_.size() <= recordBound) return dropped;
  // Only an ended entry may go: a running scenario's own states speak for it.
  std::vector<std::pair<unsigned long long, Key>> ended;
  for (const auto& [key, entry] : record_) {
    if (entry.ended) ended.emplace_back(entry.age, key);
  }
  std::sort(ended.begin(), ended.end());
  std::lock_guard<std::mutex> lock(outcomesMutex_);
  for (const auto& [age, key] : ended) {
    if (record_.size() <= recordBound) break;
    record_.erase(key);
    outcomes_.erase(key);
    dropped.push_back(key);
  }
  if (!dropped.empty()) recordChanged();
  return dropped;
}

void MessageBrokerChannelAdapter::settleRecord(bool atStop) {
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    for (auto entry = record_.begin(); entry != record_.end();) {
      const auto outcome = outcomes_.find(entry->first);
      const bool nobodyHolds = outcome != outcomes_.end() && !entry->second.alarming &&
                               outcome->second.pendingAlarms == 0 && !outcome->second.reached;
      const bool takenOfItsOwn = outcome != outcomes_.end() && !entry->second.alarming && !entry->second.ended &&
                                 outcome->second.clear == Clear::Taken &&
                                 listed(std::get<0>(entry->first), std::get<2>(entry->first));
      if (!nobodyHolds && !takenOfItsOwn) {
        ++entry;
        continue;
      }
      outcomes_.erase(outcome);
      entry = record_.erase(entry);
      recordChanged();
    }
  }
  // A change is written at once, a failed write again once it is due
  // (changed or not), and the stop tries whatever is not known to be on file.
  const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
  if (recordWrite_.isDue(now) || (atStop && recordWrite_.pending())) saveRecord();
}

void MessageBrokerChannelAdapter::loadRecord() {
  const std::optional<std::string> text = ovk::FileSys::readFromFile(recordPath_);
  if (!text && !ovk::FileSys::doesFileExist(recordPath_)) {
    ovk::log::write(LOG_INFO, "No alarm states recorded at %s\n", recordPath_.c_str());
    return;
  }
  const std::optional<AlarmRecordText> read = text ? parseAlarmRecord(*text) : std::nullopt;
  if (!read) {
    ovk::log::write(LOG_WARNING, "Could not read the alarm states recorded at %s\n", recordPath_.c_str());
    return;
  }
  size_t unknown = read->badEntries;
  for (const RecordedAlarm& alarm : read->alarms) {
    Kind kind = MotionInArea;
    if (alarm.topic == objectInAreaTopic) {
      kind = ObjectInArea;
    } else if (alarm.topic != motionInAreaTopic) {
      ++unknown;
      continue;
    }
    const Key key{kind, alarm.device, alarm.scenario};
    Entry& entry = record_[key];
    entry.ended = true;
    entry.recorded = true;
    // Written oldest first.
    entry.age = ++ages_;
    // Its alarm went out in an earlier run: a consumer may hold it.
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    outcomes_[key].reached = true;
  }
  if (unknown > 0) {
    ovk::log::write(LOG_WARNING, "Ignored %zu %s of %s that name%s no alarm state\n", unknown,
                    unknown > 1 ? "entries" : "entry", recordPath_.c_str(), unknown > 1 ? "" : "s");
  }
  const size_t named = record_.size();
  const size_t dropped = keepBound().size();
  if (dropped > 0) {
    ovk::log::write(LOG_WARNING,
                    "The alarm states recorded at %s name %zu, over the bound of %zu: dropped the %zu oldest, "
                    "their all-clears unconfirmed\n",
                    recordPath_.c_str(), named, recordBound, dropped);
  }
}

void MessageBrokerChannelAdapter::saveRecord() {
  // Oldest first, the ended entries before the running ones, so that a cut
  // at the next start keeps the latest.
  std::vector<std::pair<std::pair<bool, unsigned long long>, Key>> order;
  for (const auto& [key, entry] : record_) order.push_back({{!entry.ended, entry.age}, key});
  std::sort(order.begin(), order.end());
  std::vector<RecordedAlarm> alarms;
  for (const auto& [age, key] : order) {
    const auto& [kind, device, id] = key;
    alarms.push_back({kind == MotionInArea ? motionInAreaTopic : objectInAreaTopic, device, id});
  }
  // A write that failed stays due: tried again a second later (the ticker
  // wakes for it) and at the stop, logged at the first failure of a spell
  // only; one still failing at the stop is what it reports as not saved.
  const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
  recordWrite_.tried(
      ovk::FileSys::writeToFile(recordPath_, formatAlarmRecord(alarms), !recordWrite_.failing()), now);
  if (const std::optional<ovk::clock::SteadyTime> due = recordWrite_.dueAt()) wakeAt(*due);
}

void MessageBrokerChannelAdapter::handleAlarmsEndedMessage(
    const std::shared_ptr<AlarmsEndedMessage>& message) {
  const auto device = static_cast<unsigned>(message->getDeviceNbr() - 1);
  for (int id : message->getScenarioIds()) {
    for (const Kind kind : {MotionInArea, ObjectInArea}) {
      const auto entry = record_.find({kind, device, id});
      if (entry == record_.end()) continue;
      if (!entry->second.ended) {
        entry->second.ended = true;
        entry->second.age = ++ages_;
        recordChanged();
      }
      entry->second.recorded = false;
    }
  }
  sendEnded(static_cast<unsigned long long>(message->getTimestamp()));
  settleRecord();
}

void MessageBrokerChannelAdapter::markEndedTurns() {
  const auto [redisBack, motion, object] = takeTurns(seenByEnded_);
  for (auto& [key, entry] : record_) {
    if (entry.ended && (std::get<0>(key) == MotionInArea ? motion : object)) entry.resend = true;
  }
}

void MessageBrokerChannelAdapter::handleTurned() {
  // A start or a return of redis that no scene has answered yet: the ended
  // entries of the channels that turned send their all-clears again.
  markEndedTurns();
  sendEnded(nowMicros());
  settleRecord();
}

void MessageBrokerChannelAdapter::handleRecordDue(bool repeat) {
  markEndedTurns();
  if (repeat) {
    for (auto& [key, entry] : record_) {
      if (entry.ended) entry.resend = true;
    }
  }
  sendEnded(nowMicros());
  settleRecord();
}

void MessageBrokerChannelAdapter::sendEnded(unsigned long long timestamp) {
  const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
  // The pace: endedClearsPerSecond, endedClearsAtOnce at most in one go.
  const std::chrono::duration<double> since = now - endedTokensAt_;
  endedTokens_ = std::min<double>(endedClearsAtOnce, endedTokens_ + since.count() * endedClearsPerSecond);
  endedTokensAt_ = now;
  std::optional<ovk::clock::SteadyTime> next;  // when what is held back may go
  auto later = [&next](ovk::clock::SteadyTime at) {
    if (!next || at < *next) next = at;
  };
  auto clear = [&](const Key& key, Entry& entry) {
    const auto& [kind, device, id] = key;
    entry.resend = false;
    entry.recorded = false;
    entry.clearedAt = now;
    // After its last state.
    publishState(kind, static_cast<unsigned>(id), device, std::max(timestamp, entry.timestamp + 1), {}, true);
  };
  // An alarm of this run that a change just ended is cleared at once,
  // before any repeat and whatever the pace: there are never more of them
  // than scenarios that ran.
  for (auto& [key, entry] : record_) {
    if (!entry.ended || !entry.alarming || !started(std::get<0>(key))) continue;
    endedTokens_ = std::max(0.0, endedTokens_ - 1);
    clear(key, entry);
  }
  // Round the record from where the last pass stopped, so that a record
  // larger than the pace lets each entry have its turn.
  auto at = endedCursor_ ? record_.upper_bound(*endedCursor_) : record_.begin();
  for (size_t left = record_.size(); left > 0; --left, ++at) {
    if (at == record_.end()) at = record_.begin();
    const Key& key = at->first;
    Entry& entry = at->second;
    if (!entry.ended || !started(std::get<0>(key))) continue;
    // A recorded alarm waits for the configuration, and for the scenario
    // that runs there to decide.
    if (entry.recorded && (!configured_ || runsThere(key))) continue;
    // Asked for anew (a start, redis back, a repeat), or an alarm never
    // cleared: now. One redis has not taken (refused, say): a while after
    // the last, not with each scene.
    if (!entry.resend && !entry.alarming) {
      std::lock_guard<std::mutex> lock(outcomesMutex_);
      const auto outcome = outcomes_.find(key);
      if (outcome != outcomes_.end() && outcome->second.clear != Clear::Due) continue;
      if (entry.clearedAt && now < *entry.clearedAt + endedClearRetry) {
        later(*entry.clearedAt + endedClearRetry);
        continue;
      }
    }
    if (endedTokens_ < 1) {
      // Once a whole burst may go again, not for each token.
      later(now + std::chrono::duration_cast<ovk::clock::SteadyTime::duration>(std::chrono::duration<double>(
                      (endedClearsAtOnce - endedTokens_) / endedClearsPerSecond)));
      break;
    }
    endedTokens_ -= 1;
    endedCursor_ = key;
    clear(key, entry);
  }
  if (next) wakeAt(*next);
}

void MessageBrokerChannelAdapter::handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message) {
  const auto device = static_cast<unsigned>(message->getDeviceNbr() - 1);
  const auto timestamp = static_cast<unsigned long long>(message->getTimestamp());
  markRefreshes(message->getTimestamp());
  static const std::vector<AnalyzedSceneObject> nothing;
  for (int id : message->getAnalyzerIds()) {
    // Fence, missing-hard-hat and time-in-area scenarios are not listed.
    const auto listedAs = activeScenarios_.find(id);
    if (listedAs == activeScenarios_.end()) continue;
    const Kind kind = listedAs->second.kind;
    const AlarmVerdict verdict = message->getVerdict(id);
    const std::vector<AnalyzedSceneObject>* objects = &nothing;
    if (verdict.held) {
      // A scene that decides nothing repeats a held alarm, with the objects
      // that hold it, for a consumer that comes late; a held clear sends
      // nothing, not even a due state.
      if (!verdict.alarming || verdict.holdingObjects.empty()) continue;
      objects = &verdict.holdingObjects;
    } else if (verdict.alarming) {
      objects = &message->getAnalysis(id);
    }
    if (!started(kind)) continue;
    // The scenario as it now stands speaks for the entry of its topic and
    // device from here on.
    const auto entry = record_.find({kind, device, id});
    if (entry != record_.end()) {
      entry->second.ended = false;
      entry->second.recorded = false;
      entry->second.resend = false;
    }
    const bool refresh = refreshDue_.count(id) > 0;
    if (publishState(kind, static_cast<unsigned>(id), device, timestamp, *objects, refresh)) refreshDue_.erase(id);
  }
  // The running scenarios' states first: the ended ones' all-clears take
  // what room is left.
  sendEnded(timestamp);
  settleRecord();
}

void MessageBrokerChannelAdapter::clearAlarmsAtStop() {
  // What a consumer may hold as alarming: the entries alarming now, and
  // those whose last all-clear redis has not taken.
  // The running scenarios' first; with the time of the last state.
  std::vector<std::pair<Key, unsigned long long>> alarming;
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    for (const bool ended : {false, true}) {
      for (const auto& [key, entry] : record_) {
        const auto outcome = outcomes_.find(key);
        if (entry.ended == ended &&
            (entry.alarming || outcome == outcomes_.end() || outcome->second.clear != Clear::Taken)) {
          alarming.emplace_back(key, entry.timestamp);
        }
      }
    }
  }
  if (alarming.empty()) return;
  // Only a scenario whose alarm reached redis (or may still) can be held.
  auto keepHeld = [this](std::map<std::pair<Kind, int>, std::string>& left, const std::map<Key, std::string>& why) {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    for (const auto& [key, reason] : why) {
      const auto outcome = outcomes_.find(key);
      if (outcome != outcomes_.end() && (outcome->second.reached || outcome->second.pendingAlarms > 0)) {
        left[{std::get<0>(key), std::get<2>(key)}] = reason;
      }
    }
  };
  std::map<std::pair<Kind, int>, std::string> left;
  if (!broker_->isConnected()) {
    mdb_error_t* error = nullptr;
    mdb_connection_get_current_error(broker_->getConnection(), &error);
    const std::string why = std::string("the broker connection failed") + (error != nullptr ? ": " : "") +
                            (error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    std::map<Key, std::string> reasons;
    for (const auto& [key, last] : alarming) reasons[key] = why;
    keepHeld(left, reasons);
    warnLeftAlarming(left);
    return;
  }
  // The all-clear comes after the scenario's last state in any case.
  const unsigned long long now = nowMicros();
  std::map<Key, unsigned> sent;  // the serial of each stop's all-clear
  for (const auto& [key, last] : alarming) {
    const auto& [kind, device, id] = key;
    // A channel that no consumer holds has nobody to clear now: the record
    // keeps the entry for the next start.
    if (!started(kind)) continue;
    publishState(kind, static_cast<unsigned>(id), device, std::max(now, last + 1), {}, true);
    sent[key] = clearSerial_;
  }
  // The channels go with their producers: what they have not yet handed to
  // redis would be dropped.
  motionInAreaProducer_->waitForPublished(std::chrono::seconds(1));
  objectInAreaProducer_->waitForPublished(std::chrono::seconds(1));
  std::map<Key, std::string> reasons;
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    for (const auto& [key, serial] : sent) {
      const auto outcome = outcomes_.find(key);
      if (outcome == outcomes_.end() || outcome->second.serial != serial) continue;
      if (outcome->second.clear == Clear::Pending) {
        reasons[key] = "no answer from redis within 1 s; it may still take the all-clear late";
      } else if (!outcome->second.error.empty()) {
        reasons[key] = outcome->second.error;
      }
    }
  }
  keepHeld(left, reasons);
  warnLeftAlarming(left);
}

void MessageBrokerChannelAdapter::warnLeftAlarming(const std::map<std::pair<Kind, int>, std::string>& left) {
  // One line per kind and reason, the scenarios in ascending order.
  std::map<std::pair<Kind, std::string>, std::vector<int>> grouped;
  for (const auto& [scenario, why] : left) grouped[{scenario.first, why}].push_back(scenario.second);
  for (const auto& [key, ids] : grouped) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    ovk::log::write(LOG_WARNING, "Left alarming on the broker: %s scenario%s %s (%s)\n",
                    key.first == MotionInArea ? "motion-in-area" : "object-in-area", ids.size() > 1 ? "s" : "",
                    list.c_str(), key.second.c_str());
  }
}

bool MessageBrokerChannelAdapter::publishMotionInAreaAlarmState(unsigned scenario, unsigned device,
                                                                unsigned long long timestamp,
                                                                const std::vector<AnalyzedSceneObject>& objects,
                                                                bool refresh) {
  return publishState(MotionInArea, scenario, device, timestamp, objects, refresh);
}

bool MessageBrokerChannelAdapter::publishObjectInAreaAlarmState(unsigned scenario, unsigned device,
                                                                unsigned long long timestamp,
                                                                const std::vector<AnalyzedSceneObject>& objects,
                                                                bool refresh) {
  return publishState(ObjectInArea, scenario, device, timestamp, objects, refresh);
}

}  // namespace scw
