#include "events/broker/MessageBrokerChannelAdapter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <string>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "schemas/motion_in_area_alarm.pb.h"
#include "schemas/object_in_area_alarm.pb.h"

namespace scw {

const char* const MessageBrokerChannelAdapter::motionInAreaTopic = "com.orvane.scw.motion_in_area";
const char* const MessageBrokerChannelAdapter::objectInAreaTopic = "com.orvane.scw.object_in_area";
const char* const MessageBrokerChannelAdapter::channelSource = "orvane/scw";
constexpr long long MessageBrokerChannelAdapter::resendPeriodMicros;
constexpr int MessageBrokerChannelAdapter::resends;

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

// The shared steps of both kinds: an alarm state while objects qualify, one
// all-clear after them. An all-clear the broker did not take stays due, so
// the next scene sends it again. True when a state was handed to the broker.
// trackClear and trackAlarm give what hears an all-clear's or an alarm's
// outcome.
template <typename State, typename Alarming, typename AddObject, typename TrackClear, typename TrackAlarm>
bool publishAlarmState(MessageProducer& producer, Alarming& alarmingSet, unsigned scenario, unsigned device,
                       unsigned long long timestamp, const std::vector<AnalyzedSceneObject>& objects,
                       bool (*qualifies)(const AnalyzedSceneObject&), bool refresh, AddObject addObject,
                       TrackClear trackClear, TrackAlarm trackAlarm) {
  State state;
  state.set_device(device);
  state.set_scenario(scenario);
  state.set_timestamp(timestamp);
  const int id = static_cast<int>(scenario);
  const bool any = std::any_of(objects.begin(), objects.end(), qualifies);
  if (!any && alarmingSet.count(id) == 0 && !refresh) return false;
  for (const auto& object : objects) {
    if (qualifies(object)) addObject(state, object);
  }
  std::string bytes;
  state.AppendPartialToString(&bytes);
  const bool accepted = producer.publish(bytes.data(), static_cast<unsigned>(bytes.size()),
                                         any ? trackAlarm() : trackClear());
  if (any) {
    alarmingSet[id] = {device, timestamp};
  } else if (accepted) {
    alarmingSet.erase(id);
  }
  return accepted;
}

// A producer's start/stop callback (loop thread); each start is counted, and
// the dispatcher answers it with every scenario's state.
std::function<void(bool)> followStarts(std::atomic<bool>& started, std::atomic<unsigned>& starts) {
  return [&started, &starts](bool on) {
    if (on) ++starts;
    started = on;
  };
}

}  // namespace

MessageBrokerChannelAdapter::MessageBrokerChannelAdapter()
    : MessageReceiver("MessageBrokerChannelAdapter"),
      broker_(std::make_unique<MessageBroker>()),
      motionInAreaProducer_(std::make_unique<MessageProducer>(
          *broker_, motionInAreaTopic, channelSource, followStarts(motionInAreaStarted_, motionInAreaStarts_))),
      objectInAreaProducer_(std::make_unique<MessageProducer>(
          *broker_, objectInAreaTopic, channelSource, followStarts(objectInAreaStarted_, objectInAreaStarts_))) {}

MessageBrokerChannelAdapter::~MessageBrokerChannelAdapter() {
  try {
    clearAlarmsAtStop();
  } catch (const std::exception& e) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state: %s\n", e.what());
  }
  objectInAreaProducer_.reset();
  motionInAreaProducer_.reset();
  broker_.reset();
}

void MessageBrokerChannelAdapter::receive(std::shared_ptr<Message> message) {
  try {
    if (!broker_->isConnected()) return;
    if (auto configuration = std::dynamic_pointer_cast<NewConfigurationMessage>(message)) {
      handleNewConfigurationMessage(configuration);
    } else if (auto scene = std::dynamic_pointer_cast<AnalyzedSceneMessage>(message)) {
      handleAnalyzedSceneMessage(scene);
    } else if (auto ended = std::dynamic_pointer_cast<AlarmsEndedMessage>(message)) {
      handleAlarmsEndedMessage(ended);
    }
  } catch (const std::exception& e) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state: %s\n", e.what());
  } catch (...) {
    ovk::log::write(LOG_INFO, "Failed to publish alarm state\n");
  }
}

void MessageBrokerChannelAdapter::updateActiveScenarios(const Configuration& configuration) {
  activeScenarios_.clear();
  for (const auto& scenario : configuration.getScenarios().motionScenarios) {
    if (!scenario.objectClassifications) {
      activeScenarios_[scenario.id] = MotionInArea;
      continue;
    }
    // Missing hard hat and time in area have their own outputs.
    if (!Config::isMissingHardHat(scenario) && scenario.includeArea.conditions.empty()) {
      activeScenarios_[scenario.id] = ObjectInArea;
    }
  }
}

void MessageBrokerChannelAdapter::handleNewConfigurationMessage(
    const std::shared_ptr<NewConfigurationMessage>& message) {
  const Configuration configuration = message->getConfiguration();
  updateActiveScenarios(configuration);
}

void MessageBrokerChannelAdapter::markRefreshes(long long timestamp) {
  const unsigned reconnections = broker_->reconnections();
  const unsigned motionStarts = motionInAreaStarts_.load();
  const unsigned objectStarts = objectInAreaStarts_.load();
  // What redis carried while it was away is lost on both channels.
  const bool redisBack = reconnections != seenReconnections_;
  const bool motion = redisBack || motionStarts != seenMotionInAreaStarts_;
  const bool object = redisBack || objectStarts != seenObjectInAreaStarts_;
  seenReconnections_ = reconnections;
  seenMotionInAreaStarts_ = motionStarts;
  seenObjectInAreaStarts_ = objectStarts;
  if (redisBack) {
    // A consumer learns of redis' return only by trying again: the states
    // repeat for those that are back later than we are.
    resending_ = true;
    resendFrom_ = timestamp;
    resendsDone_ = 0;
  }
  if (motion || object) {
    for (const auto& [id, kind] : activeScenarios_) {
      if (kind == MotionInArea ? motion : object) refreshDue_.insert(id);
    }
  }
  if (!resending_ || timestamp < resendFrom_) return;
  const long long periods = (timestamp - resendFrom_) / resendPeriodMicros;
  if (periods <= resendsDone_) return;
  resendsDone_ = static_cast<int>(std::min<long long>(periods, resends));
  resending_ = resendsDone_ < resends;
  for (const auto& [id, kind] : activeScenarios_) refreshDue_.insert(id);
}

MessageProducer::Done MessageBrokerChannelAdapter::trackClear(Kind kind, int id, unsigned device,
                                                              unsigned long long timestamp) {
  const unsigned serial = ++clearSerial_;
  {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    clears_[id] = {kind, device, timestamp, serial, false, {}};
  }
  // The broker's loop thread; an answer for an older all-clear is stale.
  return [this, id, serial](const char* error) {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    // Answers come in the order the states went: the alarms before it are cleared.
    if (error == nullptr) reach_[id].reached = false;
    const auto clear = clears_.find(id);
    if (clear == clears_.end() || clear->second.serial != serial) return;
    clear->second.answered = true;
    clear->second.error = error != nullptr ? error : "";
  };
}

MessageProducer::Done MessageBrokerChannelAdapter::trackAlarm(int id) {
  {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    ++reach_[id].pending;
  }
  // The broker's loop thread, or this one for an alarm refused at once.
  return [this, id](const char* error) {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    Reach& reach = reach_[id];
    --reach.pending;
    if (error == nullptr) reach.reached = true;
  };
}

void MessageBrokerChannelAdapter::keepHeldAlarms(std::map<std::pair<Kind, int>, std::string>& left) {
  std::lock_guard<std::mutex> lock(clearsMutex_);
  for (auto scenario = left.begin(); scenario != left.end();) {
    const auto reach = reach_.find(scenario->first.second);
    const bool held = reach != reach_.end() && (reach->second.reached || reach->second.pending > 0);
    scenario = held ? std::next(scenario) : left.erase(scenario);
  }
}

void MessageBrokerChannelAdapter::handleAlarmsEndedMessage(
    const std::shared_ptr<AlarmsEndedMessage>& message) {
  for (int id : message->getScenarioIds()) {
    endsDue_.insert(id);
  }
  sendDueEnds(static_cast<unsigned long long>(message->getTimestamp()));
}

void MessageBrokerChannelAdapter::sendDueEnds(unsigned long long timestamp) {
  for (auto id = endsDue_.begin(); id != endsDue_.end();) {
    bool left = false;
    for (const Kind kind : {MotionInArea, ObjectInArea}) {
      Alarming& alarming = kind == MotionInArea ? motionInAreaAlarming_ : objectInAreaAlarming_;
      const auto last = alarming.find(*id);
      if (last == alarming.end()) continue;
      // Nobody holds the alarm of a channel not started; a consumer that
      // subscribes is cleared with the next scene after the start.
      if (kind == MotionInArea ? motionInAreaStarted_ : objectInAreaStarted_) {
        // On the topic and device it alarmed on, after its last state.
        const unsigned long long at = std::max(timestamp, last->second.timestamp + 1);
        const auto scenario = static_cast<unsigned>(*id);
        if (kind == MotionInArea) {
          publishMotionInAreaAlarmState(scenario, last->second.device, at, {}, true);
        } else {
          publishObjectInAreaAlarmState(scenario, last->second.device, at, {}, true);
        }
      }
      left = left || alarming.count(*id) > 0;
    }
    id = left ? std::next(id) : endsDue_.erase(id);
  }
}

void MessageBrokerChannelAdapter::handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message) {
  const auto device = static_cast<unsigned>(message->getDeviceNbr() - 1);
  const auto timestamp = static_cast<unsigned long long>(message->getTimestamp());
  markRefreshes(message->getTimestamp());
  if (!endsDue_.empty()) sendDueEnds(timestamp);
  static const std::vector<AnalyzedSceneObject> nothing;
  for (int id : message->getAnalyzerIds()) {
    // Fence, missing-hard-hat and time-in-area scenarios are not listed.
    const auto kind = activeScenarios_.find(id);
    if (kind == activeScenarios_.end()) continue;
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
    // A decided state of the scenario as it now stands goes out itself, on
    // its topic; an ended alarm on the other stays due.
    const Alarming& other = kind->second == MotionInArea ? objectInAreaAlarming_ : motionInAreaAlarming_;
    if (!verdict.held && other.count(id) == 0) endsDue_.erase(id);
    const auto scenario = static_cast<unsigned>(id);
    const bool refresh = refreshDue_.count(id) > 0;
    bool sent = false;
    if (kind->second == MotionInArea && motionInAreaStarted_) {
      sent = publishMotionInAreaAlarmState(scenario, device, timestamp, *objects, refresh);
    } else if (kind->second == ObjectInArea && objectInAreaStarted_) {
      sent = publishObjectInAreaAlarmState(scenario, device, timestamp, *objects, refresh);
    }
    if (sent) refreshDue_.erase(id);
  }
}

void MessageBrokerChannelAdapter::clearAlarmsAtStop() {
  // What a consumer may hold as alarming: the scenarios alarming now, and
  // those whose last all-clear redis has not taken.
  std::map<std::pair<Kind, int>, LastAlarm> alarming;
  for (const auto& [id, last] : motionInAreaAlarming_) alarming[{MotionInArea, id}] = last;
  for (const auto& [id, last] : objectInAreaAlarming_) alarming[{ObjectInArea, id}] = last;
  {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    for (const auto& [id, clear] : clears_) {
      if (!clear.answered || !clear.error.empty()) {
        alarming.emplace(std::make_pair(clear.kind, id), LastAlarm{clear.device, clear.timestamp});
      }
    }
  }
  if (alarming.empty()) return;
  std::map<std::pair<Kind, int>, std::string> left;
  if (!broker_->isConnected()) {
    mdb_error_t* error = nullptr;
    mdb_connection_get_current_error(broker_->getConnection(), &error);
    const std::string why = std::string("the broker connection failed") + (error != nullptr ? ": " : "") +
                            (error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    for (const auto& [scenario, last] : alarming) left[scenario] = why;
    keepHeldAlarms(left);
    warnLeftAlarming(left);
    return;
  }
  // Scene times are steady-clock microseconds; the all-clear comes after
  // the scenario's last state in any case.
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count());
  std::map<std::pair<Kind, int>, unsigned> sent;  // the serial of each stop's all-clear
  for (const auto& [scenario, last] : alarming) {
    const auto [kind, id] = scenario;
    // A channel that no consumer holds has nobody to clear: a consumer that
    // subscribes again is sent every state when it starts.
    if (!(kind == MotionInArea ? motionInAreaStarted_ : objectInAreaStarted_)) continue;
    const unsigned long long at = std::max(now, last.timestamp + 1);
    if (kind == MotionInArea) {
      publishMotionInAreaAlarmState(static_cast<unsigned>(id), last.device, at, {}, true);
    } else {
      publishObjectInAreaAlarmState(static_cast<unsigned>(id), last.device, at, {}, true);
    }
    sent[scenario] = clearSerial_;
  }
  // The channels go with their producers: what they have not yet handed to
  // redis would be dropped.
  motionInAreaProducer_->waitForPublished(std::chrono::seconds(1));
  objectInAreaProducer_->waitForPublished(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lock(clearsMutex_);
    for (const auto& [scenario, serial] : sent) {
      const auto clear = clears_.find(scenario.second);
      if (clear == clears_.end() || clear->second.serial != serial) continue;
      if (!clear->second.answered) {
        left[scenario] = "no answer from redis within 1 s; it may still take the all-clear late";
      } else if (!clear->second.error.empty()) {
        left[scenario] = clear->second.error;
      }
    }
  }
  keepHeldAlarms(left);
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
  return publishAlarmState<scw::api::MotionInArea::AlarmState>(
      *motionInAreaProducer_, motionInAreaAlarming_, scenario, device, timestamp, objects, qualifiesForMotion, refresh,
      [](auto& state, const AnalyzedSceneObject& object) { fillBox(state.add_objects(), object); },
      [&] { return trackClear(MotionInArea, static_cast<int>(scenario), device, timestamp); },
      [&] { return trackAlarm(static_cast<int>(scenario)); });
}

bool MessageBrokerChannelAdapter::publishObjectInAreaAlarmState(unsigned scenario, unsigned device,
                                                                unsigned long long timestamp,
                                                                const std::vector<AnalyzedSceneObject>& objects,
                                                                bool refresh) {
  return publishAlarmState<scw::api::ObjectInArea::AlarmState>(
      *objectInAreaProducer_, objectInAreaAlarming_, scenario, device, timestamp, objects, qualifiesForObjectInArea,
      refresh, [](auto& state, const AnalyzedSceneObject& object) {
        auto* out = state.add_objects();
        fillBox(out, object);
        out->set_object_class(classOf(object));
      },
      [&] { return trackClear(ObjectInArea, static_cast<int>(scenario), device, timestamp); },
      [&] { return trackAlarm(static_cast<int>(scenario)); });
}

}  // namespace scw
