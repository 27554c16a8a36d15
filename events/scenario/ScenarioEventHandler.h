// Publishes the scenarios' results as device events: declares the events of
// every configured scenario on each new configuration (and withdraws those
// of removed scenarios), sends rising and falling edges of the stateful alarm
// events and the stateless count, passthrough, occupancy and event-interval
// events of the scene messages.
//
//   auto handler = std::make_shared<ScenarioEventHandler>(snapshot, "Scene Watch", 1000, 3000);
//   Channel::registerReceiver(handler);
//
// A watchdog thread ends a stateful event once no alarming scene refreshed
// it for the time-out. The alarm events follow each scenario's verdict on
// the analysed scene (AlarmVerdict), as the broker's alarm states do: a
// scene that decides nothing (held) keeps an ongoing alarm of the scenario
// up, without a second rising edge, and a hold that ends in a clear ends
// that alarm at the watchdog's next check, not the time-out later. Events a
// device's scenarios share end only once none keeps them. An alarm that a
// change of configuration ended (AlarmsEndedMessage) falls at once, whatever
// the change did to its name; a renamed scenario's ongoing alarm that the
// change did not end goes on under its new declaration. A fault in one
// scenario's configuration or results is logged and skips that scenario; it
// never leaves receive().
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "config/Configuration.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "ovk/event/Property.h"

namespace scw {

struct ScenarioRegisteredEvent {
  int declarationId = -1;
  int scenarioId = -1;
  std::string scenarioName;
};

struct ScenarioRegisteredCountEvent {
  int declarationId = -1;
  int scenarioId = -1;
  std::string scenarioName;
  std::set<std::string> classes;  // the scenario's classes when declared
};

// The declarations of one device's scenarios; -1 ids are not declared.
struct DeviceEventRecord {
  int deviceNumber = -1;
  int deviceAnyScenarioEventId = -1;
  int onvifMotionAlarmEventId = -1;
  std::map<int, ScenarioRegisteredEvent> alarmEvents;  // motion and fence
  std::map<int, ScenarioRegisteredCountEvent> crosslineCountingEvents;
  std::map<int, ScenarioRegisteredEvent> passthroughEvents;
  std::map<int, ScenarioRegisteredCountEvent> crosslineIntervalEvents;
  std::map<int, ScenarioRegisteredCountEvent> occupancyCountEvents;
  std::map<int, ScenarioRegisteredCountEvent> occupancyIntervalEvents;
  std::map<int, ScenarioRegisteredEvent> thresholdEvents;
};

class ScenarioEventHandler : public MessageReceiver {
 public:
  ScenarioEventHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> snapshot,
                       const std::string& appNiceName, int waitPeriodMs, int statefulTimeoutMs);
  // Stops the watchdog and withdraws every declaration, without falling edges.
  ~ScenarioEventHandler() override;
  ScenarioEventHandler(const ScenarioEventHandler&) = delete;
  ScenarioEventHandler& operator=(const ScenarioEventHandler&) = delete;

  void receive(std::shared_ptr<Message> message) override;

  // Wakes the watchdog and returns once it has checked the ongoing events
  // once more, so that a test that moved a manual clock sees the outcome.
  void runWatchdogPassForTest();

 private:
  // A scenario by device and id.
  using ScenarioKey = std::pair<int, int>;

  struct OngoingStatefulEvent {
    std::string stateKey;
    long long eventTime = 0;   // scene time of the rising edge or last refresh
    long long lastUpdate = 0;  // monotonic time when it was recorded
    // The scenarios keeping it up, each with the monotonic time of its last
    // alarming or held scene; it ends once none did within the time-out.
    std::map<ScenarioKey, long long> keptBy;
    // What its rising edge said, where it says anything.
    std::string objectId;
    std::string classTypes;
    // Carried by a rename to a new declaration, which has not risen yet: it
    // rises once the engine's word on the change (AlarmsEndedMessage) says
    // the alarm goes on, or falls if it ended.
    bool riseDue = false;
  };

  // Declarations.
  std::string createNiceName(int device, const std::string& name);
  int declareAnyEvent();
  int declareDeviceAnyEvent(int device);
  int declareAlarmScenarioEvent(int device, int scenario, const std::string& name);
  int declareMotionEvent(int device);
  int declareCrosslineCountingScenarioEvent(int device, int scenario, const std::string& name,
                                            const std::set<std::string>& classes);
  int declarePassthroughEvent(int device, int scenario, const std::string& name);
  int declareEventIntervalCrosslineCountingEvent(int device, int scenario, const std::string& name,
                                                 const std::set<std::string>& classes);
  int declareOccupancyInAreaScenarioEvent(int device, int scenario, const std::string& name,
                                          const std::set<std::string>& classes);
  int declareOccupancyThresholdEvent(int device, int scenario, const std::string& name);
  int declareEventIntervalOccupancyInAreaEvent(int device, int scenario, const std::string& name,
                                               const std::set<std::string>& classes);
  void setInternalToCgiMapping(const std::set<std::string>& requestedClasses);
  std::string classificationWithPrefixToString(const std::string& className, const std::string& prefix);
  void addClassificationsToEventProperty(std::vector<ovk::Event::Property>& properties,
                                         const std::set<std::string>& classes, const std::string& prefix);
  void undeclareEvents(int device, int scenario);

  // Configuration.
  void handleNewConfig(const Configuration& configuration);
  void undeclareRemovedScenarios(const Configuration& configuration);
  void handleAlarmScenario(int device, int scenario, const std::string& name);
  void handleCrosslineCountingScenario(int device, int scenario, const std::string& name,
                                       const std::set<std::string>& classes, bool passthroughEnabled,
                                       bool intervalEnabled);
  void handleOccupancyInAreaScenario(int device, int scenario, const std::string& name,
                                     const std::set<std::string>& classes, bool thresholdEnabled,
                                     bool intervalEnabled);
  struct CountingDeclarations;
  // True when every declaration the scenario needs is in place.
  bool refreshCountingDeclarations(int scenario, const std::string& name, const std::set<std::string>& classes,
                                   const CountingDeclarations& declarations);
  void setupFailed(int device, int scenario, const std::string& name);

  // Sending.
  void sendAlarmEvents(const Message& message);
  void sendCrosslineCountingEvents(const Message& message);
  void sendOccupancyInAreaEvents(const Message& message);
  void sendCrosslineCountingScenarioEvents(const CrosslineCountingSceneMessage& message,
                                           const DeviceEventRecord& record, int scenario);
  // `by`: the scenario whose alarm sends or refreshes it.
  void sendOrUpdateAlarmEvent(int id, const std::string& stateKey, long long time, const std::string& classTypes,
                              std::optional<int> objectId, const ScenarioKey& by);
  void sendOrUpdateStatefulEventWithoutData(int id, const std::string& stateKey, long long time,
                                            const ScenarioKey& by);
  void updateOngoingStatefulEvent(int id, const std::string& stateKey, long long time, const ScenarioKey& by);
  // The ongoing stateful events a scenario's alarm raises: its own, its
  // device's any-scenario and motion alarm, the any-device event.
  std::vector<int> alarmEventIds(const DeviceEventRecord& record, int scenario) const;
  // A held alarm keeps the scenario's ongoing events up without a refresh;
  // released, they end once nothing else keeps them.
  void holdAlarmEvents(const DeviceEventRecord& record, const ScenarioKey& scenario);
  void releaseAlarmEvents(const DeviceEventRecord& record, const ScenarioKey& scenario);
  // time: when it ends (monotonic microseconds); by default its last
  // refresh's scene time and the time since.
  void sendActiveLow(int id, std::optional<long long> time = std::nullopt);
  // The alarms a change of configuration ended: each scenario's own event
  // falls, and the events it shares once nothing else keeps them. A renamed
  // scenario's alarm that goes on rises on its new declaration.
  void endAlarms(const AlarmsEndedMessage& message);
  void sendOccupancyCountEvent(ScenarioRegisteredEvent entry, const OccupancyInAreaSceneMessage* message, int device);
  void sendOccupancyAlarmEvents(int device, int scenario, const long long& time);
  void sendOccupancyInAreaIntervalEvent(ScenarioRegisteredCountEvent entry,
                                        const OccupancyInArea::EventIntervalData& data, const long long& time);
  void sendProperties(int id, const std::vector<ovk::Event::Property>& properties, long long time);

  void watchDogRun();

  VideoCapabilities videoSources_;
  AnalyticsCapabilities analyticsCapabilities_;
  std::string appNiceName_;
  int anyDeviceEventId_ = -1;
  std::map<int, DeviceEventRecord> devices_;
  std::map<int, OngoingStatefulEvent> ongoingStatefulEvents_;
  std::map<std::pair<int, int>, long long> lastOccupancyEventTimes_;
  std::map<std::pair<int, int>, std::map<std::string, int>> lastOccupancies_;
  bool running_ = true;
  std::thread watchdogThread_;
  std::condition_variable_any watchdogWakeup_;
  int waitPeriodMs_;
  std::mutex mutex_;  // guards every member and every call into the event producer
  int statefulTimeoutUs_;
  std::map<std::string, std::string> internalToCgiMapping_;
  unsigned long watchdogPasses_ = 0;  // guarded by mutex_
  bool wakeRequested_ = false;        // guarded by mutex_
  std::condition_variable_any watchdogPassDone_;
};

}  // namespace scw
