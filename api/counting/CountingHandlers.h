// The live counting methods of the HTTP API: "getAccumulatedCounts",
// "getOccupancy", "resetAccumulatedCounts" and "resetPassthrough".
//
// Each is also a bus receiver: it keeps what the scenario devices and the
// configuration publish, under its own mutex, and answers from that on the
// request thread. The caches hold the scenarios of the device whose scene
// message came last. A request that names a scenario before the first
// configuration (and, for the live values, the first scene of the kind after
// it) has arrived waits for it, at most StartupWait::bound.
//
//   auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot, versions);
//   Channel::registerReceiver(counts);           // after the factory's receivers
//   CGI_Handler::insertMethodHandlerFront(counts);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/counting/StartupWait.h"
#include "api/handlers/MessagePoster.h"
#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"

namespace scw {

namespace api {

using CountingSnapshot = scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities>;

// The wall-clock second of a scene stamped on the monotonic clock, in
// microseconds.
std::int64_t sceneWallSeconds(std::int64_t sceneMicros);

}  // namespace api

class CGI_MethodHandlerGetAccumulatedCounts : public CGI_MethodHandler, public MessageReceiver {
 public:
  CGI_MethodHandlerGetAccumulatedCounts(api::CountingSnapshot snapshot,
                                        const std::set<std::string>& versions);
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  // Member name to value; the mutex is held.
  std::map<std::string, int> setCgiNamesAccumulatedCounts(int scenarioId) const;

  std::map<int, std::map<std::string, int>> accumulatedCounts_;
  std::map<int, long> lastCountResets_;
  api::CountingSnapshot snapshot_;
  std::int64_t sceneTime_ = 0;
  api::StartupWait startup_;
  mutable std::mutex mutex_;
};

class CGI_MethodHandlerGetOccupancy : public CGI_MethodHandler, public MessageReceiver {
 public:
  CGI_MethodHandlerGetOccupancy(api::CountingSnapshot snapshot, const std::set<std::string>& versions);
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  std::map<std::string, int> setCgiNamesOccupancy(int scenarioId) const;

  std::map<int, std::map<std::string, int>> occupancy_;
  api::CountingSnapshot snapshot_;
  std::int64_t sceneTime_ = 0;
  api::StartupWait startup_;
  mutable std::mutex mutex_;
};

// Checks the id against the crossline counting scenarios of the latest
// configuration and posts the reset; the scenario engine carries it out.
class CGI_MethodHandlerScenarioReset : public CGI_MethodHandler, public MessageReceiver {
 public:
  std::string handle(const std::string& request) override;
  void receive(std::shared_ptr<Message> message) override;

 protected:
  CGI_MethodHandlerScenarioReset(std::string method, const std::set<std::string>& versions,
                                 std::string unknownScenario, bool logsRefusals, MessagePoster post);
  virtual std::shared_ptr<Message> createMessage(int scenarioId) const = 0;
  // Stores what the reset changes before it is posted; false when that
  // cannot be done, and the reset is then refused with "1000".
  virtual bool store(int) const { return true; }

 private:
  std::vector<int> scenarioIds_;
  std::string unknownScenario_;
  bool logsRefusals_;
  MessagePoster post_;
  api::StartupWait startup_;
  std::mutex mutex_;
};

// Refusals are logged. The scenario's accumulation file goes before the
// reset is posted: counts that would come back at the next start are no
// reset, so a file that cannot be removed refuses it.
class CGI_MethodHandlerResetAccumulatedCounts : public CGI_MethodHandlerScenarioReset {
 public:
  explicit CGI_MethodHandlerResetAccumulatedCounts(const std::set<std::string>& versions,
                                                   MessagePoster post = defaultPoster());

 private:
  std::shared_ptr<Message> createMessage(int scenarioId) const override;
  bool store(int scenarioId) const override;
};

class CGI_MethodHandlerResetPassthrough : public CGI_MethodHandlerScenarioReset {
 public:
  explicit CGI_MethodHandlerResetPassthrough(const std::set<std::string>& versions,
                                             MessagePoster post = defaultPoster());

 private:
  std::shared_ptr<Message> createMessage(int scenarioId) const override;
};

}  // namespace scw
