// The live counting methods of the HTTP API: "getAccumulatedCounts",
// "getOccupancy", "resetAccumulatedCounts" and "resetPassthrough".
//
// Each is also a bus receiver: it keeps what the scenario devices and the
// configuration publish, under its own mutex, and answers from that on the
// request thread. Each device's scene message brings the values of that
// device's scenarios, so the live values hold every device's latest. A
// configured scenario that no scene has reached yet is answered as such
// ("1000"), never as unknown. Made with the program's start-up (CountingStartup),
// a request that comes before the first configuration on the bus is judged
// by the stored configuration, which start-up posts first, and one that names
// a scenario without values yet waits for its first scene within the
// start-up window; made without, nothing waits.
//
//   auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot, versions, startup);
//   Channel::registerReceiver(counts);           // after the factory's receivers
//   CGI_Handler::insertMethodHandlerFront(counts);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/counting/StartupWindow.h"
#include "api/handlers/MessagePoster.h"
#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "config/Configuration.h"
#include "counting/scene/CountingStamps.h"

namespace scw {

namespace api {

using CountingSnapshot = scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities>;

// The wall-clock second of a scene stamped on the monotonic clock, in
// microseconds.
std::int64_t sceneWallSeconds(std::int64_t sceneMicros);

// The live values of one scenario, as the latest scene of its device gave them.
struct LiveEntry {
  int device = 0;
  std::int64_t sceneTime = 0;  // monotonic microseconds
  std::map<std::string, int> values;
  long lastReset = 0;  // accumulated counts only: seconds since the epoch
  // What the values were counted under; none from a scene without one.
  std::optional<scw::CountingStamp> stamp;
};

// The configured scenarios of one kind and the latest values of each; the
// handler's mutex guards it. Values are answered only from scenes counted
// under what the scenario is now (CountingStamps): after a reset, a removal
// and re-add, a move, a change of kind or of line or area, no scene counted
// before it is taken, however many still wait in the queue.
class LiveValues {
 public:
  // A configuration on the bus: what each scenario counts under from now on
  // (`number`: the message's), then configure.
  void takeConfiguration(const scw::Configuration& configuration, std::uint64_t number,
                         const std::map<int, int>& devices, const std::set<int>& inactive);
  // The scenarios of the latest configuration that run, each with its
  // device, and those it stores on an inactive camera; the values of the
  // others go, and those not counted under what the scenario is now too.
  void configure(const std::map<int, int>& devices, const std::set<int>& inactive = {});
  bool configured() const { return configured_.has_value(); }
  // One device's scene: its scenarios' entries replace theirs, and that
  // device's entries that the scene no longer holds go. A scenario the
  // configuration does not hold on that device (a scene that was on its way
  // when the configuration came) is left out, and so is one not counted
  // under what the scenario is now: its entry stays as it was.
  void takeScene(int device, std::map<int, LiveEntry> scene);
  // The scenario's counts, where it has any, set to 0 from `when` (seconds
  // since the epoch), and kept so until a scene counted after the reset
  // `number` comes.
  void resetValues(int scenarioId, long when, std::uint64_t number);
  const LiveEntry* find(int scenarioId) const;
  // The request can be answered: the scenario has values, or the
  // configuration is known and does not hold it.
  bool ready(int scenarioId) const;
  // The scenario's values; throws CGI_Exception when there are none: status
  // 8 with `unknown` for a scenario the configuration does not hold, "1000"
  // with a message that says why for one it holds (also on an inactive
  // camera), or while no configuration is known.
  const LiveEntry& at(int scenarioId, const std::string& unknown) const;

 private:
  std::optional<std::map<int, int>> configured_;  // scenario id to its device
  std::set<int> inactive_;
  std::map<int, LiveEntry> entries_;
  scw::CountingStamps stamps_;

  // The entry was counted under what the scenario is now; before the first
  // configuration on the bus nothing tells.
  bool current(int scenarioId, const LiveEntry& entry) const;
};

}  // namespace api

// A reset is taken into the counts as it passes on the bus, so that a read
// after the reset's reply answers 0. The scenes that were already on their
// way then still hold the counts before it; they carry what the scenario
// was before the reset and leave the counts as the reset left them, however
// many wait.
class CGI_MethodHandlerGetAccumulatedCounts : public CGI_MethodHandler, public MessageReceiver {
 public:
  CGI_MethodHandlerGetAccumulatedCounts(api::CountingSnapshot snapshot, const std::set<std::string>& versions,
                                        api::CountingStartup startup = {});
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  // Member name to value; the mutex is held.
  std::map<std::string, int> setCgiNamesAccumulatedCounts(int scenarioId) const;

  api::LiveValues counts_;  // guarded by mutex_
  api::CountingSnapshot snapshot_;
  api::CountingStartup startup_;
  mutable std::mutex mutex_;
};

class CGI_MethodHandlerGetOccupancy : public CGI_MethodHandler, public MessageReceiver {
 public:
  CGI_MethodHandlerGetOccupancy(api::CountingSnapshot snapshot, const std::set<std::string>& versions,
                                api::CountingStartup startup = {});
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  std::map<std::string, int> setCgiNamesOccupancy(int scenarioId) const;

  api::LiveValues occupancy_;  // guarded by mutex_
  api::CountingSnapshot snapshot_;
  api::CountingStartup startup_;
  mutable std::mutex mutex_;
};

// Checks the id against the crossline counting scenarios of the latest
// configuration and posts the reset; the scenario engine carries it out. A
// scenario stored on an inactive camera does not run: its reset is refused
// with "1000" and changes nothing.
class CGI_MethodHandlerScenarioReset : public CGI_MethodHandler, public MessageReceiver {
 public:
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 protected:
  CGI_MethodHandlerScenarioReset(std::string method, const std::set<std::string>& versions,
                                 std::string unknownScenario, bool logsRefusals, MessagePoster post,
                                 api::CountingStartup startup);
  virtual std::shared_ptr<Message> createMessage(int scenarioId) const = 0;
  // What the reset stores as the bus takes it (none: nothing). When that
  // fails, or the bus does not take the reset, the reset is refused with
  // "1000" and changes nothing.
  virtual StoreStep storeStep(int) const { return {}; }

 private:
  std::optional<std::vector<int>> scenarioIds_;  // guarded by mutex_; none before the first configuration
  std::vector<int> inactiveIds_;                 // guarded by mutex_
  std::string unknownScenario_;
  bool logsRefusals_;
  MessagePoster post_;
  api::CountingStartup startup_;
  std::mutex mutex_;
};

// Refusals are logged. The scenario's accumulation file goes as the bus
// takes the reset: counts that would come back at the next start are no
// reset, so a file that cannot be removed refuses it, and a reset the bus
// does not take leaves it.
class CGI_MethodHandlerResetAccumulatedCounts : public CGI_MethodHandlerScenarioReset {
 public:
  explicit CGI_MethodHandlerResetAccumulatedCounts(const std::set<std::string>& versions,
                                                   MessagePoster post = defaultPoster(),
                                                   api::CountingStartup startup = {});

 private:
  std::shared_ptr<Message> createMessage(int scenarioId) const override;
  StoreStep storeStep(int scenarioId) const override;
};

class CGI_MethodHandlerResetPassthrough : public CGI_MethodHandlerScenarioReset {
 public:
  explicit CGI_MethodHandlerResetPassthrough(const std::set<std::string>& versions,
                                             MessagePoster post = defaultPoster(),
                                             api::CountingStartup startup = {});

 private:
  std::shared_ptr<Message> createMessage(int scenarioId) const override;
};

}  // namespace scw
