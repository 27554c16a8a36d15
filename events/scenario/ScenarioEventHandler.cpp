/*
 * Turns configuration and scene messages into event declarations and the events sent on them. A
 * new configuration withdraws declarations that no longer fit and adds missing ones in devices_,
 * keyed by device and scenario; scene messages then look up their declaration there, and one for a
 * device without a record sends nothing. Events with an active state are also tracked in
 * ongoingStatefulEvents_, together with the scenarios keeping them up. A watchdog thread ends
 * those whose keepers have all gone quiet or let go. Message handling and watchdog passes share
 * this state under mutex_, so neither sees the other's work half done.
 */
#include "events/scenario/ScenarioEventHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "api/time/IsoTime.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigurationMessages.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using ovk::Event::Handler;
using ovk::Event::Property;

// Steady time serves only to measure how long ago something happened, for the timeouts and for
// moving an event time forward. It is not comparable with scene timestamps, so the two are never
// mixed except as an elapsed difference added to a timestamp.
long long monotonicMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

// Device 1 and scenario 3 give "Device1Scenario3", or "Device1Scenario3Threshold" with a suffix.
// Alarm, crossline and occupancy count events all use the form without suffix, and both interval
// events share "EventInterval", so a scenario that changes its kind would claim a name its old
// declaration still holds.
std::string eventName(int device, int scenario, const std::string& suffix = "") {
  return "Device" + std::to_string(device) + "Scenario" + std::to_string(scenario) + suffix;
}

// A string literal passed as the value would pick this bool overload, since pointer to bool is a
// standard conversion and std::string needs a user-defined one. That is why callers write
// std::string() for an empty text.
Property dataProperty(const std::string& name, bool value) { return Property(name, value, Property::Data); }
Property dataProperty(const std::string& name, int value) { return Property(name, value, Property::Data); }
Property dataProperty(const std::string& name, const std::string& value) {
  return Property(name, value, Property::Data);
}

// Erases the entry even when its id is -1, the mark of a declaration that failed and so has
// nothing to unregister. It sends no closing state, so an event that may be ongoing needs
// sendActiveLow first, while its id is still registered.
template <typename Map>
void undeclareEntry(Map& events, int scenario) {
  auto found = events.find(scenario);
  if (found == events.end()) return;
  if (found->second.declarationId != -1) Handler::unregisterEvent(found->second.declarationId);
  events.erase(found);
}

template <typename Map>
void undeclareAll(const Map& events) {
  for (const auto& [scenario, entry] : events) {
    if (entry.declarationId != -1) Handler::unregisterEvent(entry.declarationId);
  }
}

// An entry alone proves nothing, because the result of a declaration is stored before it is
// checked and may be -1.
template <typename Map>
bool declared(const Map& events, int scenario) {
  auto found = events.find(scenario);
  return found != events.end() && found->second.declarationId != -1;
}

// The classes of a counting scenario; the parser always fills them.
const std::set<std::string>& objectClasses(const Config::Scenario& scenario) {
  // value() throws std::bad_optional_access when the classes are absent. The calls sit inside the
  // guarded lambdas of handleNewConfig, so such a fault costs only the one scenario.
  return scenario.objectClassifications.value().classes;
}

}  // namespace

// The thread starts in the body, after the member initialisers have run, because watchDogRun reads
// the wait period and the timeout at once. The timeout is turned into microseconds to match the
// steady stamps it is compared with: 5000 ms becomes 5000000.
ScenarioEventHandler::ScenarioEventHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> snapshot,
                                           const std::string& appNiceName, int waitPeriodMs, int statefulTimeoutMs)
    : MessageReceiver("ScenarioEventHandler"),
      videoSources_(snapshot.get<VideoCapabilities>()),
      analyticsCapabilities_(snapshot.get<AnalyticsCapabilities>()),
      appNiceName_(appNiceName),
      waitPeriodMs_(waitPeriodMs),
      statefulTimeoutUs_(statefulTimeoutMs * 1000) {
  watchdogThread_ = std::thread(&ScenarioEventHandler::watchDogRun, this);
}

ScenarioEventHandler::~ScenarioEventHandler() {
  {
    // Changing running_ under the mutex closes the gap between the watchdog's check of the flag
    // and its wait; without the lock the notification could fall into that gap and be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  watchdogWakeup_.notify_all();
  // The lock must be free here: the watchdog has to take mutex_ again to leave its wait, so
  // joining while holding it would never return.
  watchdogThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [device, record] : devices_) {
    undeclareAll(record.alarmEvents);
    undeclareAll(record.crosslineCountingEvents);
    undeclareAll(record.passthroughEvents);
    undeclareAll(record.crosslineIntervalEvents);
    undeclareAll(record.occupancyCountEvents);
    undeclareAll(record.thresholdEvents);
    undeclareAll(record.occupancyIntervalEvents);
    if (record.deviceAnyScenarioEventId != -1) Handler::unregisterEvent(record.deviceAnyScenarioEventId);
    if (record.onvifMotionAlarmEventId != -1) Handler::unregisterEvent(record.onvifMotionAlarmEventId);
  }
  if (anyDeviceEventId_ != -1) Handler::unregisterEvent(anyDeviceEventId_);
}

// One lock covers the whole message, so configuration, scenes and watchdog passes run strictly one
// after another. The type is copied before the try block so that the handlers can log it. A
// message of a type not listed passes without effect, and a type text that does not fit the
// object's class makes the reference casts throw std::bad_cast, which is logged here.
void ScenarioEventHandler::receive(std::shared_ptr<Message> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string type = message->getType();
  // Faults of one scenario are handled below; this only keeps anything
  // unforeseen from ending the program.
  try {
    if (type == NewConfigurationMessage::type) {
      handleNewConfig(dynamic_cast<const NewConfigurationMessage&>(*message).getConfiguration());
    } else if (type == AnalyzedSceneMessage::type) {
      sendAlarmEvents(*message);
    } else if (type == AlarmsEndedMessage::type) {
      endAlarms(dynamic_cast<const AlarmsEndedMessage&>(*message));
    } else if (type == CrosslineCountingSceneMessage::type) {
      sendCrosslineCountingEvents(*message);
    } else if (type == OccupancyInAreaSceneMessage::type) {
      sendOccupancyInAreaEvents(*message);
    }
  } catch (const std::exception& e) {
    ovk::log::write(LOG_ERR, "Failed to handle a %s message: %s\n", type.c_str(), e.what());
  } catch (...) {
    ovk::log::write(LOG_ERR, "Failed to handle a %s message\n", type.c_str());
  }
}

// Blocks until the watchdog has finished one more pass. With 4 passes done the target is 5, and
// waiting for "at least" the target still works if further passes slip in before this thread runs
// again. The wait releases mutex_, which the watchdog needs for its pass.
void ScenarioEventHandler::runWatchdogPassForTest() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Every pass runs whole under the lock, so the next one reads the clock
  // after this call.
  const unsigned long target = watchdogPasses_ + 1;
  // The flag is what ends the watchdog's inner wait loop; a bare notification would only make it
  // look at the clock and sleep on until its deadline.
  wakeRequested_ = true;
  watchdogWakeup_.notify_all();
  watchdogPassDone_.wait(lock, [&] { return watchdogPasses_ >= target; });
}

// ---- Declarations ----

std::string ScenarioEventHandler::createNiceName(int device, const std::string& name) {
  std::string niceName = appNiceName_ + ": " + name;
  // With one source the name would tell nothing, and callers pass -1 for an event that belongs to
  // no device. With several sources, application "App", scenario "Gate" and a source named "North"
  // give "App: Gate (North)".
  if (videoSources_.sources.size() > 1 && device > 0) {
    niceName += " (" + videoSources_.sources[device].name.get() + ")";
  }
  return niceName;
}

// The first flag given to registerEvent is true for the declarations here that carry an "active"
// property and false for the others, which are sent as single occurrences. Only the former go
// through ongoingStatefulEvents_.
int ScenarioEventHandler::declareAnyEvent() {
  return Handler::registerEvent("DeviceANY", createNiceName(-1, "Any Device"), true, true,
                                {dataProperty("active", false)}, std::nullopt);
}

// It declares the same three properties as a scenario's own alarm event, so sendOrUpdateAlarmEvent
// can serve both. A property added to one must be added to the other if that method is to send it.
int ScenarioEventHandler::declareDeviceAnyEvent(int device) {
  return Handler::registerEvent(
      "Device" + std::to_string(device) + "ScenarioANY", createNiceName(device, "Any Scenario"), true, true,
      {dataProperty("active", false), dataProperty("objectId", std::string()), dataProperty("classTypes", std::string())},
      dataProperty("active", false));
}

int ScenarioEventHandler::declareAlarmScenarioEvent(int device, int scenario, const std::string& name) {
  return Handler::registerEvent(
      eventName(device, scenario), createNiceName(device, name), true, true,
      {dataProperty("active", false), dataProperty("objectId", std::string()), dataProperty("classTypes", std::string())},
      dataProperty("active", false));
}

// Devices count from 1 here and the ONVIF registration from 0, so device 1 registers as 0. This
// event's state property is called "State", not "active", and the sender has to use that key.
int ScenarioEventHandler::declareMotionEvent(int device) { return Handler::registerOnvifEvent(device - 1); }

int ScenarioEventHandler::declareCrosslineCountingScenarioEvent(int device, int scenario, const std::string& name,
                                                                const std::set<std::string>& classes) {
  std::vector<Property> properties = {dataProperty("reason", std::string()), dataProperty("resetTime", std::string()),
                                      dataProperty("total", 0), dataProperty("scenario", std::string())};
  // Adds a property such as "totalHuman" for each reported class. Sending builds its names through
  // the same translation, so declaration and event agree as long as both use one mapping and one
  // prefix.
  addClassificationsToEventProperty(properties, classes, "total");
  return Handler::registerEvent(eventName(device, scenario), createNiceName(device, name), false, true, properties,
                                std::nullopt);
}

// The event has no properties: its occurrence is the whole message. The sender therefore calls
// Handler::send directly without updating values first.
int ScenarioEventHandler::declarePassthroughEvent(int device, int scenario, const std::string& name) {
  return Handler::registerEvent(eventName(device, scenario, "Passthrough"),
                                createNiceName(device, name + " passthrough threshold reached"), false, true, {},
                                std::nullopt);
}

int ScenarioEventHandler::declareEventIntervalCrosslineCountingEvent(int device, int scenario,
                                                                     const std::string& name,
                                                                     const std::set<std::string>& classes) {
  std::vector<Property> properties = {dataProperty("start", std::string()), dataProperty("end", std::string()),
                                      dataProperty("total", 0), dataProperty("scenario", std::string())};
  addClassificationsToEventProperty(properties, classes, "total");
  return Handler::registerEvent(eventName(device, scenario, "EventInterval"),
                                createNiceName(device, name) + " event interval", false, true, properties,
                                std::nullopt);
}

int ScenarioEventHandler::declareOccupancyInAreaScenarioEvent(int device, int scenario, const std::string& name,
                                                              const std::set<std::string>& classes) {
  std::vector<Property> properties = {dataProperty("total", 0), dataProperty("scenario", std::string())};
  // With an empty prefix the property bears the plain class name, "human" rather than
  // "totalHuman", and sendOccupancyCountEvent passes the same empty prefix.
  addClassificationsToEventProperty(properties, classes, "");
  return Handler::registerEvent(eventName(device, scenario), createNiceName(device, name), false, true, properties,
                                std::nullopt);
}

int ScenarioEventHandler::declareOccupancyThresholdEvent(int device, int scenario, const std::string& name) {
  return Handler::registerEvent(eventName(device, scenario, "Threshold"),
                                createNiceName(device, name + " threshold alarm changed"), true, true,
                                {dataProperty("active", false)}, std::nullopt);
}

int ScenarioEventHandler::declareEventIntervalOccupancyInAreaEvent(int device, int scenario, const std::string& name,
                                                                   const std::set<std::string>& classes) {
  std::vector<Property> properties = {dataProperty("start", std::string()), dataProperty("end", std::string()),
                                      dataProperty("scenario", std::string())};
  // Each class gets three properties, for instance "maxHuman", "minHuman" and "averageHuman". The
  // prefixes have to match the table in sendOccupancyInAreaIntervalEvent. Unlike the crossline
  // interval there is no total.
  addClassificationsToEventProperty(properties, classes, "max");
  addClassificationsToEventProperty(properties, classes, "min");
  addClassificationsToEventProperty(properties, classes, "average");
  return Handler::registerEvent(eventName(device, scenario, "EventInterval"),
                                createNiceName(device, name) + " event interval", false, true, properties,
                                std::nullopt);
}

// Replaces the whole mapping, so classes of an earlier configuration do not linger. emplace leaves
// an existing key alone, which lets the policy's names win and fills in only the classes it did
// not cover. This has to run before any declaration, since the property names come from this
// mapping.
void ScenarioEventHandler::setInternalToCgiMapping(const std::set<std::string>& requestedClasses) {
  const ParamValue<bool>& subclasses = analyticsCapabilities_.subclassesAvailable;
  const ClassificationConfigurationPolicy policy(requestedClasses);
  internalToCgiMapping_ = policy.getInternalToCgiMapping(subclasses.get());
  // A class outside the hierarchy (a stored configuration may name "bike")
  // keeps its own name, as every other translation of a class does.
  for (const std::string& className : requestedClasses) internalToCgiMapping_.emplace(className, className);
}

std::string ScenarioEventHandler::classificationWithPrefixToString(const std::string& className,
                                                                   const std::string& prefix) {
  // The subscript yields an empty name for an unknown class. Without a prefix that empty text is
  // returned, so an alarm can still go out with no class; with a prefix it becomes an exception,
  // because a bare "total" would collide with the real total. "human" with "total" gives
  // "totalHuman".
  const std::string apiName = internalToCgiMapping_[className];
  if (prefix.empty()) return apiName;
  if (apiName.empty()) throw std::out_of_range("class " + className + " has no name in the API");
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  return prefix + static_cast<char>(std::toupper(static_cast<unsigned char>(apiName[0]))) + apiName.substr(1);
}

void ScenarioEventHandler::addClassificationsToEventProperty(std::vector<Property>& properties,
                                                             const std::set<std::string>& classes,
                                                             const std::string& prefix) {
  // With subclasses available each configured class has its own property. Otherwise the classes
  // are folded into at most two: {"bus", "car", "human"} yields one property for "human" and one
  // for "vehicle".
  if (analyticsCapabilities_.subclassesAvailable.get()) {
    for (const std::string& className : classes) {
      properties.push_back(dataProperty(classificationWithPrefixToString(className, prefix), 0));
    }
    return;
  }
  if (classes.count("human") > 0) properties.push_back(dataProperty(classificationWithPrefixToString("human", prefix), 0));
  // Without subclasses the configured set names "vehicle" itself.
  for (const char* vehicle : {"vehicle", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}) {
    if (classes.count(vehicle) > 0) {
      properties.push_back(dataProperty(classificationWithPrefixToString("vehicle", prefix), 0));
      // Stopping at the first match keeps a set with several kinds of vehicle from declaring the
      // same property twice.
      break;
    }
  }
}

// Withdraws everything a scenario has on a device, then whatever shared events nobody needs any
// more. It may erase the device's record, so references into devices_[device] must not be used
// after the call. An unknown device or scenario is harmless, which lets the failure paths call it
// whatever had been declared so far.
void ScenarioEventHandler::undeclareEvents(int device, int scenario) {
  auto found = devices_.find(device);
  if (found != devices_.end()) {
    DeviceEventRecord& record = found->second;
    auto alarm = record.alarmEvents.find(scenario);
    // The inactive state has to go out while the declaration still exists, so it comes before
    // undeclareEntry. For an event that is not ongoing sendActiveLow does nothing.
    if (alarm != record.alarmEvents.end()) sendActiveLow(alarm->second.declarationId);
    undeclareEntry(record.alarmEvents, scenario);
    undeclareEntry(record.crosslineCountingEvents, scenario);
    undeclareEntry(record.passthroughEvents, scenario);
    undeclareEntry(record.crosslineIntervalEvents, scenario);
    undeclareEntry(record.occupancyCountEvents, scenario);
    auto threshold = record.thresholdEvents.find(scenario);
    if (threshold != record.thresholdEvents.end()) sendActiveLow(threshold->second.declarationId);
    undeclareEntry(record.thresholdEvents, scenario);
    undeclareEntry(record.occupancyIntervalEvents, scenario);
    // The any-scenario event serves alarm and threshold scenarios, so it stays while either map
    // has an entry. The ONVIF motion event is raised by alarm scenarios alone and goes with the
    // last of them, even if thresholds remain.
    if (record.alarmEvents.empty()) {
      if (record.thresholdEvents.empty() && record.deviceAnyScenarioEventId != -1) {
        sendActiveLow(record.deviceAnyScenarioEventId);
        Handler::unregisterEvent(record.deviceAnyScenarioEventId);
        record.deviceAnyScenarioEventId = -1;
      }
      if (record.onvifMotionAlarmEventId != -1) {
        sendActiveLow(record.onvifMotionAlarmEventId);
        Handler::unregisterEvent(record.onvifMotionAlarmEventId);
        record.onvifMotionAlarmEventId = -1;
      }
      // Threshold and interval entries need no check of their own: refreshCountingDeclarations
      // makes them only beside a count entry, so empty count maps imply that these are empty as
      // well.
      if (record.crosslineCountingEvents.empty() && record.passthroughEvents.empty() &&
          record.occupancyCountEvents.empty()) {
        devices_.erase(found);
      }
    }
  }
  // This event spans all devices, so it is withdrawn here once the last device record has gone.
  if (devices_.empty() && anyDeviceEventId_ != -1) {
    Handler::unregisterEvent(anyDeviceEventId_);
    anyDeviceEventId_ = -1;
  }
}

// ---- Configuration ----

void ScenarioEventHandler::handleNewConfig(const Configuration& configuration) {
  // The mapping comes first because the declarations below name their class properties from it.
  try {
    setInternalToCgiMapping(configuration.getRequestedClasses());
  } catch (const std::exception& e) {
    // Without the mapping no class has a name; the counting scenarios
    // fail below on their own and the alarm events go without class names.
    internalToCgiMapping_.clear();
    ovk::log::write(LOG_ERR, "Failed to map the classes of the events: %s\n", e.what());
  }
  // Each scenario on its own: one that cannot be declared keeps nothing and
  // the others go on.
  auto guarded = [this](const Config::Scenario& scenario, auto&& declare) {
    try {
      // A scenario's events belong to its first device only. at(0) throws for an empty list, and
      // the handler then skips the clean-up, as there is no device to clean up for.
      declare(scenario.devices.at(0));
    } catch (const std::exception& e) {
      ovk::log::write(LOG_ERR, "Failed to declare events for scenario %d: %s\n", scenario.id, e.what());
      // A fault may strike after some of the scenario's events were declared, so all of them are
      // withdrawn rather than leaving a partial set.
      if (!scenario.devices.empty()) undeclareEvents(scenario.devices.front(), scenario.id);
    }
  };
  // What is gone, or is now of another kind, goes before anything is
  // declared: two declarations never share a name.
  undeclareRemovedScenarios(configuration);
  for (const Config::Scenario* scenario : configuration.getAlarmScenarios()) {
    guarded(*scenario, [&](int device) { handleAlarmScenario(device, scenario->id, scenario->name); });
  }
  for (const Config::CrosslineCountingScenario* scenario : configuration.getCountScenarios()) {
    guarded(*scenario, [&](int device) {
      // The classes are fetched inside the lambda on purpose: fetched outside, a missing value
      // would escape guarded and end the handling of the remaining scenarios.
      handleCrosslineCountingScenario(device, scenario->id, scenario->name, objectClasses(*scenario),
                                      scenario->passthroughConfiguration.enabled, scenario->eventInterval.enabled);
    });
  }
  for (const Config::OccupancyInAreaScenario* scenario : configuration.getOccupancyInAreaScenarios()) {
    guarded(*scenario, [&](int device) {
      handleOccupancyInAreaScenario(device, scenario->id, scenario->name, objectClasses(*scenario),
                                    scenario->thresholdConfiguration.enabled, scenario->eventInterval.enabled);
    });
  }
}

void ScenarioEventHandler::undeclareRemovedScenarios(const Configuration& configuration) {
  // Each kind's events stay only for a scenario of that kind on that device.
  const auto on = [](const auto& scenarios) {
    std::set<std::pair<int, int>> keys;
    for (const Config::Scenario* scenario : scenarios) {
      // A scenario without a device adds no key, so any events it still has from before count as
      // removed.
      if (!scenario->devices.empty()) keys.emplace(scenario->devices.front(), scenario->id);
    }
    return keys;
  };
  const std::set<std::pair<int, int>> alarms = on(configuration.getAlarmScenarios());
  const std::set<std::pair<int, int>> crosslines = on(configuration.getCountScenarios());
  const std::set<std::pair<int, int>> occupancies = on(configuration.getOccupancyInAreaScenarios());
  // The keys are gathered first and withdrawn after the loop, since undeclareEvents erases from
  // the very maps being walked. Suppose scenario 3 on device 1 turns from alarm to crossline: (1,
  // 3) is missing from alarms, is collected, and "Device1Scenario3" is free before the crossline
  // handler declares it. A scenario moved to another device is caught the same way, through its
  // old device number.
  std::set<std::pair<int, int>> removed;
  for (const auto& [device, record] : devices_) {
    // The copy "device = device" is needed because C++17 does not let a lambda capture a
    // structured binding directly.
    auto collect = [&, device = device](const auto& events, const std::set<std::pair<int, int>>& configured) {
      for (const auto& [scenario, entry] : events) {
        if (configured.count({device, scenario}) == 0) removed.emplace(device, scenario);
      }
    };
    // Threshold and interval maps are not walked, since their scenarios also appear in the count
    // maps. The set merges a scenario found both in the counting and the passthrough map.
    collect(record.alarmEvents, alarms);
    collect(record.passthroughEvents, crosslines);
    collect(record.crosslineCountingEvents, crosslines);
    collect(record.occupancyCountEvents, occupancies);
  }
  for (const auto& [device, scenario] : removed) undeclareEvents(device, scenario);
}

// A scenario has either all its declarations or none: one that failed takes the successful ones
// with it. The next configuration message finds nothing stored and tries them all again.
void ScenarioEventHandler::setupFailed(int device, int scenario, const std::string& name) {
  ovk::log::write(LOG_WARNING, "Could not setup events for device %i scenario %i name %s\n", device, scenario,
                  name.c_str());
  undeclareEvents(device, scenario);
}

void ScenarioEventHandler::handleAlarmScenario(int device, int scenario, const std::string& name) {
  DeviceEventRecord& record = devices_[device];
  record.deviceNumber = device;
  // The two device-wide events are declared by the first alarm scenario that needs them and shared
  // by the rest. An id of -1 means not declared or failed, so a failure is tried again here.
  if (record.deviceAnyScenarioEventId == -1) record.deviceAnyScenarioEventId = declareDeviceAnyEvent(device);
  if (record.onvifMotionAlarmEventId == -1) record.onvifMotionAlarmEventId = declareMotionEvent(device);
  auto existing = record.alarmEvents.find(scenario);
  // With the name unchanged the declaration is left untouched, and so is any alarm ongoing on it.
  if (existing == record.alarmEvents.end() || existing->second.scenarioName != name) {
    std::optional<OngoingStatefulEvent> carried;
    if (existing != record.alarmEvents.end()) {
      // A rename changes no state: an ongoing alarm goes on, unbroken, on
      // the declaration of the new name.
      const auto ongoing = ongoingStatefulEvents_.find(existing->second.declarationId);
      // The ongoing state is taken out under the old id before that id goes, and no inactive state
      // is sent. The old declaration has to be withdrawn before the new one is made, because a
      // rename alters only the readable name while the event name, say "Device1Scenario3", stays
      // the same.
      if (ongoing != ongoingStatefulEvents_.end()) {
        carried = ongoing->second;
        ongoingStatefulEvents_.erase(ongoing);
      }
      undeclareEntry(record.alarmEvents, scenario);
    }
    const int id = declareAlarmScenarioEvent(device, scenario, name);
    record.alarmEvents[scenario] = {id, scenario, name};
    if (carried && id != -1) {
      // Whether the change also ended it is the engine's word, which comes
      // after the configuration: it rises on the new declaration only then.
      carried->riseDue = true;
      // The copy keeps its event time, last update and keepers, so the timeout goes on counting
      // from the last real refresh and does not start afresh with the rename.
      ongoingStatefulEvents_[id] = *carried;
    }
  }
  // With a single source the any-device event would merely repeat the any-scenario event, so it is
  // neither declared nor required below.
  const bool severalSources = videoSources_.sources.size() >= 2;
  if (severalSources && anyDeviceEventId_ == -1) anyDeviceEventId_ = declareAnyEvent();
  const bool complete = record.deviceAnyScenarioEventId != -1 && record.onvifMotionAlarmEventId != -1 &&
                        record.alarmEvents[scenario].declarationId != -1 &&
                        (!severalSources || anyDeviceEventId_ != -1);
  // This has to stay the last step, since it may erase the record that the reference above points
  // to.
  if (!complete) setupFailed(device, scenario, name);
}

// The three declarations of a counting scenario: its count event, an option
// (passthrough or threshold) and its event interval.
struct ScenarioEventHandler::CountingDeclarations {
  // The maps are references into one device record and the callbacks capture their caller's
  // arguments by reference, so an object of this type is usable only during the call it is built
  // for.
  std::map<int, ScenarioRegisteredCountEvent>& count;
  std::map<int, ScenarioRegisteredEvent>& option;
  std::map<int, ScenarioRegisteredCountEvent>& interval;
  bool optionEnabled;
  bool optionStateful;  // an ongoing option event is ended before it goes
  bool intervalEnabled;
  std::function<int()> declareCount;
  std::function<int()> declareOption;
  std::function<int()> declareInterval;
};

// Brings the declarations in line in two rounds, dropping first and declaring second, because a
// replacement reuses the event name of what it replaces. Entries that still match are not touched,
// so repeating a configuration changes nothing. Returns false if something wanted has no valid id,
// and the caller then withdraws the whole scenario.
bool ScenarioEventHandler::refreshCountingDeclarations(int scenario, const std::string& name,
                                                       const std::set<std::string>& classes,
                                                       const CountingDeclarations& d) {
  // Drop what no longer matches the configuration.
  auto count = d.count.find(scenario);
  // The classes decide which properties an event was declared with, so a change of classes needs a
  // new declaration. Going from {"human"} to {"human", "car"} replaces count and interval events.
  if (count != d.count.end() && (count->second.scenarioName != name || count->second.classes != classes)) {
    undeclareEntry(d.count, scenario);
  }
  auto option = d.option.find(scenario);
  // The option event carries no class properties, so a change of classes alone leaves it standing,
  // along with a threshold alarm that is ongoing on it.
  if (option != d.option.end() && (option->second.scenarioName != name || !d.optionEnabled)) {
    if (d.optionStateful) sendActiveLow(option->second.declarationId);
    undeclareEntry(d.option, scenario);
  }
  auto interval = d.interval.find(scenario);
  if (interval != d.interval.end() &&
      (interval->second.scenarioName != name || interval->second.classes != classes || !d.intervalEnabled)) {
    undeclareEntry(d.interval, scenario);
  }
  // Declare what is missing.
  if (d.count.count(scenario) == 0) d.count[scenario] = {d.declareCount(), scenario, name, classes};
  if (d.optionEnabled && d.option.count(scenario) == 0) d.option[scenario] = {d.declareOption(), scenario, name};
  if (d.intervalEnabled && d.interval.count(scenario) == 0) {
    d.interval[scenario] = {d.declareInterval(), scenario, name, classes};
  }
  // An option or interval that is switched off counts as complete, so only what the configuration
  // asks for can fail the scenario.
  return declared(d.count, scenario) && (!d.optionEnabled || declared(d.option, scenario)) &&
         (!d.intervalEnabled || declared(d.interval, scenario));
}

void ScenarioEventHandler::handleCrosslineCountingScenario(int device, int scenario, const std::string& name,
                                                           const std::set<std::string>& classes,
                                                           bool passthroughEnabled, bool intervalEnabled) {
  DeviceEventRecord& record = devices_[device];
  record.deviceNumber = device;
  // The initialisers are positional: count, option and interval maps, then option enabled, option
  // stateful, interval enabled, then the callbacks. The count and interval maps share a type and
  // so do the flags, so the compiler would not notice a swap. Passthrough keeps no active state,
  // hence false.
  const bool complete = refreshCountingDeclarations(
      scenario, name, classes,
      {record.crosslineCountingEvents, record.passthroughEvents, record.crosslineIntervalEvents, passthroughEnabled,
       false, intervalEnabled,
       [&] { return declareCrosslineCountingScenarioEvent(device, scenario, name, classes); },
       [&] { return declarePassthroughEvent(device, scenario, name); },
       [&] { return declareEventIntervalCrosslineCountingEvent(device, scenario, name, classes); }});
  if (!complete) setupFailed(device, scenario, name);
}

void ScenarioEventHandler::handleOccupancyInAreaScenario(int device, int scenario, const std::string& name,
                                                         const std::set<std::string>& classes,
                                                         bool thresholdEnabled, bool intervalEnabled) {
  DeviceEventRecord& record = devices_[device];
  record.deviceNumber = device;
  // Here the option is the threshold event, which can be ongoing, so optionStateful is true and a
  // raised threshold is lowered before its declaration goes.
  const bool complete = refreshCountingDeclarations(
      scenario, name, classes,
      {record.occupancyCountEvents, record.thresholdEvents, record.occupancyIntervalEvents, thresholdEnabled, true,
       intervalEnabled, [&] { return declareOccupancyInAreaScenarioEvent(device, scenario, name, classes); },
       [&] { return declareOccupancyThresholdEvent(device, scenario, name); },
       [&] { return declareEventIntervalOccupancyInAreaEvent(device, scenario, name, classes); }});
  // The threshold alarms through the device's any-scenario event too.
  if (thresholdEnabled && record.deviceAnyScenarioEventId == -1) {
    record.deviceAnyScenarioEventId = declareDeviceAnyEvent(device);
  }
  // Comes after the any-scenario declaration, so that a failed scenario also gives back that event
  // if no other needs it, and because the record may not survive the call.
  if (!complete) setupFailed(device, scenario, name);
}

// ---- Sending ----

void ScenarioEventHandler::sendProperties(int id, const std::vector<Property>& properties, long long time) {
  // The values are first written to the declaration and then sent together under the given time.
  // Properties left out of the list are not written here, which lets the crossline sender set
  // "reason" separately.
  for (const Property& property : properties) Handler::updateEventPropertyValue(id, property);
  Handler::send(id, time);
}

void ScenarioEventHandler::updateOngoingStatefulEvent(int id, const std::string& stateKey, long long time,
                                                      const ScenarioKey& by) {
  // The subscript creates the entry when it is absent, and its presence means "already raised".
  // Callers must therefore check for it and send the rising state before coming here.
  OngoingStatefulEvent& event = ongoingStatefulEvents_[id];
  const long long now = monotonicMicroseconds();
  event.stateKey = stateKey;
  // Timestamp and steady time are stored as a pair from the same moment, so a later end can be
  // dated as the timestamp plus the steady time elapsed since. keptBy holds a separate stamp for
  // each scenario, letting each one time out alone.
  event.eventTime = time;
  event.lastUpdate = now;
  event.keptBy[by] = now;
}

void ScenarioEventHandler::sendOrUpdateAlarmEvent(int id, const std::string& stateKey, long long time,
                                                  const std::string& classTypes, std::optional<int> objectId,
                                                  const ScenarioKey& by) {
  // Only the first alarm sends anything; later ones refresh the stamps. If scenario 2 alarms while
  // scenario 1 already holds the any-scenario event, it merely joins as another keeper, and the
  // event keeps the object and classes it rose with.
  if (ongoingStatefulEvents_.count(id) == 0) {
    // The object id is given only together with a class, so the receiver never gets an id of an
    // unnamed kind.
    const std::string object = objectId && !classTypes.empty() ? std::to_string(*objectId) : std::string();
    sendProperties(id, {dataProperty(stateKey, true), dataProperty("objectId", object),
                        dataProperty("classTypes", classTypes)},
                   time);
    OngoingStatefulEvent& raised = ongoingStatefulEvents_[id];
    // Kept so that an alarm carried over a rename can rise on its new declaration with the same
    // data.
    raised.objectId = object;
    raised.classTypes = classTypes;
  }
  updateOngoingStatefulEvent(id, stateKey, time, by);
}

void ScenarioEventHandler::sendOrUpdateStatefulEventWithoutData(int id, const std::string& stateKey, long long time,
                                                                const ScenarioKey& by) {
  if (ongoingStatefulEvents_.count(id) == 0) sendProperties(id, {dataProperty(stateKey, true)}, time);
  updateOngoingStatefulEvent(id, stateKey, time, by);
}

std::vector<int> ScenarioEventHandler::alarmEventIds(const DeviceEventRecord& record, int scenario) const {
  // Some of these ids may be -1 for events that were not declared. Both callers pass over ids that
  // have no ongoing event.
  std::vector<int> ids = {record.deviceAnyScenarioEventId, record.onvifMotionAlarmEventId, anyDeviceEventId_};
  const auto alarm = record.alarmEvents.find(scenario);
  if (alarm != record.alarmEvents.end()) ids.push_back(alarm->second.declarationId);
  return ids;
}

// Keeps raised events from timing out without raising any that are down. Only this scenario's
// stamp is renewed; the event time and last update stay at the last real alarm, and an eventual
// end is still dated correctly from that pair.
void ScenarioEventHandler::holdAlarmEvents(const DeviceEventRecord& record, const ScenarioKey& scenario) {
  const long long now = monotonicMicroseconds();
  for (int id : alarmEventIds(record, scenario.second)) {
    auto ongoing = ongoingStatefulEvents_.find(id);
    if (ongoing != ongoingStatefulEvents_.end()) ongoing->second.keptBy[scenario] = now;
  }
}

// Only withdraws the scenario's claim and sends nothing. An event left without keepers is ended by
// the next watchdog pass, while one with other keepers stays up.
void ScenarioEventHandler::releaseAlarmEvents(const DeviceEventRecord& record, const ScenarioKey& scenario) {
  for (int id : alarmEventIds(record, scenario.second)) {
    auto ongoing = ongoingStatefulEvents_.find(id);
    if (ongoing != ongoingStatefulEvents_.end()) ongoing->second.keptBy.erase(scenario);
  }
}

void ScenarioEventHandler::endAlarms(const AlarmsEndedMessage& message) {
  const int device = message.getDeviceNbr();
  const auto found = devices_.find(device);
  for (int scenario : message.getScenarioIds()) {
    const ScenarioKey by(device, scenario);
    // Its own event, when its declaration stayed (its setup changed, not
    // its name); one withdrawn fell as it went.
    if (found != devices_.end()) {
      const auto alarm = found->second.alarmEvents.find(scenario);
      if (alarm != found->second.alarmEvents.end())
        sendActiveLow(alarm->second.declarationId, message.getTimestamp());
    }
    // The events it shares end now unless another scenario keeps them.
    std::vector<int> unkept;
    // This walks all ongoing events and not just those of the device record, since the record may
    // already be gone. The erase count matters: it limits the result to events this scenario was
    // itself keeping. The ids are collected first because sendActiveLow erases from the map being
    // walked.
    for (auto& [id, ongoing] : ongoingStatefulEvents_) {
      if (ongoing.keptBy.erase(by) > 0 && ongoing.keptBy.empty()) unkept.push_back(id);
    }
    for (int id : unkept) sendActiveLow(id, message.getTimestamp());
  }
  // A renamed scenario's alarm that the change did not end goes on, unbroken,
  // on its new declaration.
  if (found == devices_.end()) return;
  for (const auto& [scenario, entry] : found->second.alarmEvents) {
    const auto ongoing = ongoingStatefulEvents_.find(entry.declarationId);
    if (ongoing == ongoingStatefulEvents_.end() || !ongoing->second.riseDue) continue;
    OngoingStatefulEvent& carried = ongoing->second;
    // Cleared before sending so that the carried alarm rises on its new declaration just once,
    // however many such messages follow.
    carried.riseDue = false;
    sendProperties(entry.declarationId,
                   {dataProperty(carried.stateKey, true), dataProperty("objectId", carried.objectId),
                    dataProperty("classTypes", carried.classTypes)},
                   carried.eventTime + (monotonicMicroseconds() - carried.lastUpdate));
  }
}

// Ends an event if it is ongoing and otherwise does nothing, so any id may be passed. Without a
// given time the end is derived: an event last stamped 7000000 and updated 250000 microseconds ago
// ends at 7250000.
void ScenarioEventHandler::sendActiveLow(int id, std::optional<long long> time) {
  auto found = ongoingStatefulEvents_.find(id);
  if (found == ongoingStatefulEvents_.end()) return;
  // A copy, because erasing the entry would leave a reference dangling, and the state key and
  // times are still needed for sending.
  const OngoingStatefulEvent event = found->second;
  ongoingStatefulEvents_.erase(found);
  sendProperties(id, {dataProperty(event.stateKey, false)},
                 time.value_or(event.eventTime + (monotonicMicroseconds() - event.lastUpdate)));
}

void ScenarioEventHandler::sendAlarmEvents(const Message& message) {
  const auto& scene = dynamic_cast<const AnalyzedSceneMessage&>(message);
  auto found = devices_.find(scene.getDeviceNbr());
  if (found == devices_.end()) return;
  const DeviceEventRecord& record = found->second;
  for (int scenario : scene.getAnalyzerIds()) {
    const AlarmVerdict& verdict = scene.getVerdict(scenario);
    const ScenarioKey by(scene.getDeviceNbr(), scenario);
    // A scene that decides nothing neither raises nor refreshes an alarm;
    // one the scenario last decided stays up.
    if (verdict.held) {
      // The stamps are renewed only if the held verdict was alarming; a held quiet verdict leaves
      // the events to whatever keeps them.
      if (verdict.alarming) holdAlarmEvents(record, by);
      continue;
    }
    // A plain quiet scene sends no end. The scenario just stops renewing its stamp, and the
    // watchdog ends the event after the timeout, so short gaps between alarming scenes do not make
    // it flicker. Only when a hold has ended is the claim dropped at once.
    if (!verdict.alarming && !verdict.ownAlarm) {
      if (verdict.holdEnded) releaseAlarmEvents(record, by);
      continue;
    }
    const long long time = scene.getTimestamp();
    const std::vector<int> ids = scene.getAlarmingObjectIds(scenario);
    std::optional<int> objectId;
    std::string classTypes;
    // Only the first alarming object is named in the event. Without one, both texts stay empty and
    // the alarm is still raised.
    if (!ids.empty()) {
      objectId = ids.front();
      classTypes = classificationWithPrefixToString(scene.lookupObjectClassification(scenario, ids.front()), "");
    }
    sendOrUpdateAlarmEvent(record.deviceAnyScenarioEventId, "active", time, classTypes, objectId, by);
    // The motion event and the any-device event carry nothing but their state, so they take the
    // variant without object data.
    sendOrUpdateStatefulEventWithoutData(record.onvifMotionAlarmEventId, "State", time, by);
    auto alarm = record.alarmEvents.find(scenario);
    if (alarm != record.alarmEvents.end()) {
      sendOrUpdateAlarmEvent(alarm->second.declarationId, "active", time, classTypes, objectId, by);
    }
    if (anyDeviceEventId_ != -1) sendOrUpdateStatefulEventWithoutData(anyDeviceEventId_, "active", time, by);
  }
}

void ScenarioEventHandler::sendCrosslineCountingEvents(const Message& message) {
  const auto* scene = dynamic_cast<const CrosslineCountingSceneMessage*>(&message);
  if (scene == nullptr) {
    throw std::invalid_argument("Count events can only be sent from a " + CrosslineCountingSceneMessage::type);
  }
  auto found = devices_.find(scene->getDeviceNbr());
  if (found == devices_.end()) return;
  for (int scenario : scene->getScenarioIds()) {
    // A scenario without a count declaration is passed over, which also guarantees that the at()
    // in the next method finds its entry.
    if (found->second.crosslineCountingEvents.count(scenario) == 0) continue;
    try {
      sendCrosslineCountingScenarioEvents(*scene, found->second, scenario);
    } catch (const std::exception& e) {
      ovk::log::write(LOG_ERR, "Failed to send the events of device %d scenario %d: %s\n", scene->getDeviceNbr(),
                      scenario, e.what());
    }
  }
}

void ScenarioEventHandler::sendCrosslineCountingScenarioEvents(const CrosslineCountingSceneMessage& scene,
                                                               const DeviceEventRecord& record, int scenario) {
  const ScenarioRegisteredCountEvent& counting = record.crosslineCountingEvents.at(scenario);
  const long long time = scene.getTimestamp();
  // Everything is read and named before the first send, so that a fault
  // sends nothing half.
  std::vector<Property> properties = {dataProperty("resetTime", toIsoTimeString(scene.getLastCountReset(scenario))),
                                      dataProperty("scenario", counting.scenarioName)};
  int total = 0;
  // Counts of 3 for "human" and 2 for "vehicle" give totalHuman 3, totalVehicle 2 and total 5. A
  // class with no name throws here, before anything is sent.
  for (const auto& [className, count] : scene.getAccumulatedCounts(scenario)) {
    properties.push_back(dataProperty(classificationWithPrefixToString(className, "total"), count));
    total += count;
  }
  properties.push_back(dataProperty("total", total));
  const std::vector<CountSceneObject>& objects = scene.getAnalysis(scenario);
  // Built in the order of the objects, so that the index in the sending loop below picks the
  // matching reason.
  std::vector<std::string> reasons;
  for (const CountSceneObject& object : objects) {
    reasons.push_back(classificationWithPrefixToString(object.getClassification().first, ""));
  }
  std::vector<Property> intervalProperties;
  auto interval = record.crosslineIntervalEvents.find(scenario);
  const std::optional<EventIntervalData> intervalData = scene.getEventInterval(scenario);
  // Interval values go out only if the scene brings interval data and the event is declared;
  // otherwise the list stays empty, and that emptiness is the signal tested at the end.
  if (interval != record.crosslineIntervalEvents.end() && intervalData) {
    intervalProperties = {dataProperty("start", toIsoTimeString(intervalData->start)),
                          dataProperty("end", toIsoTimeString(intervalData->end))};
    int intervalTotal = 0;
    for (const auto& [className, count] : intervalData->counts) {
      intervalProperties.push_back(dataProperty(classificationWithPrefixToString(className, "total"), count));
      intervalTotal += count;
    }
    intervalProperties.push_back(dataProperty("total", intervalTotal));
    intervalProperties.push_back(dataProperty("scenario", interval->second.scenarioName));
  }

  auto passthrough = record.passthroughEvents.find(scenario);
  // Each alarming object sends its own count event. Two objects in one scene give two events with
  // identical totals, both already including the whole scene, that differ only in "reason".
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].alarmDetectionState.isAlarming()) {
      Handler::updateEventPropertyValue(counting.declarationId, dataProperty("reason", reasons[i]));
      sendProperties(counting.declarationId, properties, time);
    }
    // Tested for each object apart from its alarm, so reaching the passthrough mark sends even
    // when the object caused no count event.
    if (passthrough != record.passthroughEvents.end() && objects[i].passthroughReached) {
      Handler::send(passthrough->second.declarationId, time);
    }
  }
  // A filled list implies that the interval entry was found, so using the iterator is valid here.
  if (!intervalProperties.empty()) sendProperties(interval->second.declarationId, intervalProperties, time);
}

void ScenarioEventHandler::sendOccupancyInAreaEvents(const Message& message) {
  const auto* scene = dynamic_cast<const OccupancyInAreaSceneMessage*>(&message);
  if (scene == nullptr) {
    throw std::invalid_argument("Occupancy in area events can only be sent from a " +
                                OccupancyInAreaSceneMessage::type);
  }
  const int device = scene->getDeviceNbr();
  if (devices_.count(device) == 0) return;
  for (int scenario : scene->getScenarioIds()) {
    try {
      const DeviceEventRecord& record = devices_.at(device);
      auto occupancy = record.occupancyCountEvents.find(scenario);
      if (occupancy != record.occupancyCountEvents.end()) {
        const ScenarioRegisteredCountEvent& entry = occupancy->second;
        sendOccupancyCountEvent({entry.declarationId, entry.scenarioId, entry.scenarioName}, scene, device);
      }
      // Runs for each scene in alarm, which raises the events once and then renews them. No
      // inactive state is sent when the status changes back; the events fall when the renewals
      // stop and the timeout passes.
      if (scene->getAlarmStatus(scenario) == OccupancyInArea::AlarmStatus::alarm) {
        sendOccupancyAlarmEvents(device, scenario, scene->getTimestamp());
      }
      const DeviceEventRecord& after = devices_.at(device);
      auto interval = after.occupancyIntervalEvents.find(scenario);
      const std::optional<OccupancyInArea::EventIntervalData> data = scene->getEventInterval(scenario);
      if (interval != after.occupancyIntervalEvents.end() && data) {
        sendOccupancyInAreaIntervalEvent(interval->second, *data, scene->getTimestamp());
      }
    } catch (const std::exception& e) {
      ovk::log::write(LOG_ERR, "Failed to send the events of device %d scenario %d: %s\n", device, scenario,
                      e.what());
    }
  }
}

void ScenarioEventHandler::sendOccupancyCountEvent(ScenarioRegisteredEvent entry,
                                                   const OccupancyInAreaSceneMessage* message, int device) {
  const std::pair<int, int> key(device, entry.scenarioId);
  const long long now = message->getTimestamp();
  const std::map<std::string, int>& occupancy = message->getOccupancies(entry.scenarioId);
  auto lastTime = lastOccupancyEventTimes_.find(key);
  // The first message for a key is always sent. After that a message needs both a changed
  // occupancy and more than 1000000 since the last send. After {"human": 2} at 5000000, {"human":
  // 3} at 5400000 is dropped, but the same value at 6000001 is sent, because the comparison is
  // with the occupancy last sent and not the one last seen.
  if (lastTime != lastOccupancyEventTimes_.end()) {
    if (occupancy == lastOccupancies_[key]) return;
    if (now - lastTime->second <= 1000000) return;
  }
  std::vector<Property> properties;
  int total = 0;
  for (const auto& [className, count] : occupancy) {
    properties.push_back(dataProperty(classificationWithPrefixToString(className, ""), count));
    total += count;
  }
  properties.push_back(dataProperty("total", total));
  properties.push_back(dataProperty("scenario", entry.scenarioName));
  // Recorded only after the class names were resolved, so if a name throws, the next message is
  // judged as if this one had not come.
  lastOccupancyEventTimes_[key] = now;
  lastOccupancies_[key] = occupancy;
  sendProperties(entry.declarationId, properties, now);
}

void ScenarioEventHandler::sendOccupancyAlarmEvents(int device, int scenario, const long long& time) {
  DeviceEventRecord& record = devices_[device];
  auto threshold = record.thresholdEvents.find(scenario);
  if (threshold != record.thresholdEvents.end()) {
    const int id = threshold->second.declarationId;
    // Only the first scene in alarm sends; those that follow renew the stamp in the next line.
    if (ongoingStatefulEvents_.count(id) == 0) sendProperties(id, {dataProperty("active", true)}, time);
    updateOngoingStatefulEvent(id, "active", time, {device, scenario});
  }
  if (record.deviceAnyScenarioEventId > 0) {
    // A threshold concerns a count and not an object, so object and classes are left empty. If an
    // alarm scenario has already raised this event, the threshold only joins as a keeper.
    sendOrUpdateAlarmEvent(record.deviceAnyScenarioEventId, "active", time, "", std::nullopt, {device, scenario});
  }
}

void ScenarioEventHandler::sendOccupancyInAreaIntervalEvent(ScenarioRegisteredCountEvent entry,
                                                            const OccupancyInArea::EventIntervalData& data,
                                                            const long long& time) {
  std::vector<Property> properties = {dataProperty("start", toIsoTimeString(data.start)),
                                      dataProperty("end", toIsoTimeString(data.end))};
  // Pairs each prefix with its values, using the prefixes the interval event was declared with.
  const std::pair<const char*, const std::map<std::string, int>*> groups[] = {
      {"max", &data.max}, {"min", &data.min}, {"average", &data.average}};
  for (const auto& [prefix, values] : groups) {
    for (const auto& [className, value] : *values) {
      properties.push_back(dataProperty(classificationWithPrefixToString(className, prefix), value));
    }
  }
  properties.push_back(dataProperty("scenario", entry.scenarioName));
  sendProperties(entry.declarationId, properties, time);
}

// ---- Watchdog ----

void ScenarioEventHandler::watchDogRun() {
  // The lock is held all the time except inside wait_for, which releases it while sleeping. A pass
  // therefore always sees whole messages, and messages get their turn during the waits.
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    // Reset before the pass, so a request made during the following wait starts a new pass.
    wakeRequested_ = false;
    const long long now = monotonicMicroseconds();
    for (auto it = ongoingStatefulEvents_.begin(); it != ongoingStatefulEvents_.end();) {
      OngoingStatefulEvent& event = it->second;
      for (auto by = event.keptBy.begin(); by != event.keptBy.end();) {
        by = now - by->second > statefulTimeoutUs_ ? event.keptBy.erase(by) : std::next(by);
      }
      if (event.keptBy.empty()) {
        // Sent before the erase because it still reads the entry. The end is dated at this pass,
        // not at the last alarm. The loop erases by iterator itself, since sendActiveLow would
        // invalidate the one in use.
        sendProperties(it->first, {dataProperty(event.stateKey, false)}, event.eventTime + (now - event.lastUpdate));
        it = ongoingStatefulEvents_.erase(it);
      } else {
        ++it;
      }
    }
    // Counted once the pass is complete and still under the lock, so a waiter that sees the new
    // number also sees the effects of the pass.
    ++watchdogPasses_;
    watchdogPassDone_.notify_all();
    // The period runs on the clock facade; the real wait only bounds how
    // long a clock that stands still keeps the thread asleep.
    const std::chrono::milliseconds period(waitPeriodMs_);
    const ovk::clock::SteadyTime deadline = ovk::clock::steadyNow() + period;
    // The condition is tested again after each wake-up, as wait_for may return early or without
    // cause; only a stop, a request or the deadline starts the next round.
    while (running_ && !wakeRequested_) {
      const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The cast to milliseconds cuts off fractions, so 0.4 ms left would become 0 and the loop
      // would spin; the added millisecond prevents that. With 120.7 ms left and a period of 500 ms
      // the wait is 121 ms.
      watchdogWakeup_.wait_for(lock, std::min(left + std::chrono::milliseconds(1), period));
    }
  }
}

}  // namespace scw
