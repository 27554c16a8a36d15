// The command methods of the HTTP API: "toggleDebugMode",
// "startVisualConfirmation", "stopVisualConfirmation", "sendAlarmEvent" and
// "sendCountEvent". Each checks the request, posts one bus message and
// answers once the receivers have had it; a message the bus does not take
// is answered "1000" (toggleDebugMode too, which has no other refusal). The
// test events' scenario id is not checked against the configuration: an
// unknown one is answered with success and nothing acts on it. Visual
// confirmation starts only for a scenario of the configuration.
//
//   CGI_MethodHandlerSendAlarm handler(versions);
//   handler.handle(R"({"apiVersion": "1.6", "method": "sendAlarmEvent", "params": {"scenario": 1}})");
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/handlers/MessagePoster.h"

namespace scw {

// Posts its message whatever the version; answers with the matched version,
// else the highest supported one.
class CGI_MethodHandlerToggleDebugMode : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerToggleDebugMode(const std::set<std::string>& versions,
                                            MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  MessagePoster post_;
};

// The ids of the scenarios of the current configuration, each with whether
// it runs (false: stored on an inactive camera); none when it cannot be read.
using ConfiguredScenarios = std::function<std::optional<std::map<int, bool>>()>;

// "scenario" (integer, the id of a configured scenario) and "transform" (at
// least nine numbers, a 3x3 matrix in row order, that can be inverted).
class CGI_MethodHandlerStartVisualConfirmation : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerStartVisualConfirmation(const std::set<std::string>& versions, ConfiguredScenarios scenarios,
                                           MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  ConfiguredScenarios scenarios_;
  MessagePoster post_;
};

class CGI_MethodHandlerStopVisualConfirmation : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerStopVisualConfirmation(const std::set<std::string>& versions,
                                                   MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  MessagePoster post_;
};

class CGI_MethodHandlerSendAlarm : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerSendAlarm(const std::set<std::string>& versions, MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  MessagePoster post_;
};

class CGI_MethodHandlerSendCount : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerSendCount(const std::set<std::string>& versions, MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  MessagePoster post_;
};

}  // namespace scw
