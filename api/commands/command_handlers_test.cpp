// The five command methods: replies and the message each posts, as a table.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/commands/CommandHandlers.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"

namespace {

using namespace scw;

using scw::supportedApiVersions;

// The reply echoes context and method, so both are fixed text here. With params null the member is
// left out altogether, which is not the same as an empty object: sendCountEvent answers "Could not
// find the params" to the first and "Could not unpack the scenario id" to {}.
std::string request(const std::string& method, const std::string& version, const char* params) {
  // The method's closing quote is added apart from the raw string, because either the params
  // member or the closing brace may follow it.
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

// Replies are compared as whole strings, so the order of the members and the spaces between them
// are part of what the table checks. The code is a JSON string, not a number.
std::string error(const std::string& method, const std::string& version, const std::string& code,
                  const std::string& message) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The version defaults to 1.6 because the reply does not repeat the requested one:
// stopVisualConfirmation asked at 1.0 is still answered with 1.6.
std::string success(const std::string& method, const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + R"(", "data": {}})";
}

// What was posted, as one line: type, then the scenario id and transform.
std::string describe(const std::shared_ptr<Message>& message) {
  // The type string decides which cast below is valid; the casts themselves check nothing, so each
  // must stay under its own comparison.
  const std::string type = message->getType();
  if (type == scw::StartVisualConfirmationMessage::type) {
    const auto& start = static_cast<const scw::StartVisualConfirmationMessage&>(*message);
    // The transform is already the finished SVG text here, so a row checks the inversion and the
    // number format as well as the id.
    return type + " " + std::to_string(start.getScenarioId()) + " " + start.getTransformationMatrix();
  }
  if (type == scw::SendAlarmMessage::type) {
    // An id is written in decimal after one space, so scenario 2 gives "sendAlarm 2", the form the
    // rows expect.
    return type + " " + std::to_string(static_cast<const scw::SendAlarmMessage&>(*message).getScenarioId());
  }
  if (type == scw::SendCountMessage::type) {
    return type + " " + std::to_string(static_cast<const scw::SendCountMessage&>(*message).getScenarioId());
  }
  // Messages without a scenario, such as those of toggleDebugMode and stopVisualConfirmation, are
  // described by their type alone. A new message type with a payload also ends up here, and its
  // values go unchecked until it gets a branch above.
  return type;
}

// What the unit matrix turns into. The first matrix flips the y axis; the second is the inverse of
// the request's transform in SVG order, column by column without the last row, four decimals each
// and a space after every number.
const std::string identity = "<g transform=\"matrix(1 0 0 -1 0 0) matrix(1.0000 0.0000 0.0000 1.0000 0.0000 0.0000 )\" >";
// Shared by every way a transform can fail: missing, fewer than nine numbers, a text among them,
// or no usable inverse. [1,2,3,1,2,3,0,0,1] has the determinant 1*2 - 2*1 = 0, and two factors of
// 1e200 multiply to 1e400, beyond a double.
const char* const badMatrix = "Could not unpack the transformation matrix";
// Expected from start and stop at 2.0. The refusal of sendAlarmEvent has its own wording and an
// empty apiVersion, so its row spells the text out.
const char* const unsupported = "The requested version of the application is not supported.";
// Goes with code 2004 for the ids -1, 0 and 9, which the configured map does not hold. Id 4 is in
// the map as inactive and gets 1000 with another text.
const char* const unknownScenario = "Scenario id does not match any scenario of the configuration";
// Goes with code 1000 when the bus refuses the message, whichever of the five methods posted it.
const char* const internal = "An error occurred inside the application.";

// Runs every row against a new handler, so no row depends on one before it. Worked row:
// [2,0,0.5,0,2,-0.25,0,0,1,99] drops the tenth number and inverts to the scale 1/2 = 0.5 and the
// shift -0.5/2 = -0.25 and 0.25/2 = 0.125. The scale 20000 inverts to 0.00005, which four decimals
// could not show, so more digits are expected there.
TEST(CommandMethods, AnswerAndPostAsTheMethodsSay) {
  struct Case {
    // Printed with a failed check, so it should say what sets the row apart from its neighbours.
    const char* name;
    // Used twice: it goes into the request and it picks the handler to build.
    std::string method;
    std::string version;
    // Raw JSON placed in the request as it stands; null sends no params member.
    const char* params;
    std::string reply;
    // The described messages in posting order. It is empty for a refused request, which proves
    // that the refusal came before anything was posted.
    std::vector<std::string> posted;
    // False makes the scenario lookup return nothing at all, as opposed to a map without the id.
    // As an aggregate member with a default it may be left out, but a row that sets the next field
    // must spell this one too.
    bool configurationReadable = true;
    bool taken = true;  // whether the bus takes what is posted
  } cases[] = {
      {"toggleDebugMode", "toggleDebugMode", "1.3", nullptr, success("toggleDebugMode", "1.6"), {"toggleDebugMode"}},
      {"toggleDebugMode at 2.0 still toggles", "toggleDebugMode", "2.0", R"({"x": 1})",
       success("toggleDebugMode", "1.6"), {"toggleDebugMode"}},
      {"start", "startVisualConfirmation", "1.6", R"({"scenario": 3, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       success("startVisualConfirmation"), {"startVisualConfirmation 3 " + identity}},
      {"start with ten numbers takes nine", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [2, 0, 0.5, 0, 2, -0.25, 0, 0, 1, 99]})", success("startVisualConfirmation"),
       {"startVisualConfirmation 3 <g transform=\"matrix(1 0 0 -1 0 0) matrix(0.5000 -0.0000 0.0000 0.5000 -0.2500 "
        "0.1250 )\" >"}},
      {"start with eight numbers", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 0, 0, 0, 1, 0, 0, 0]})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start with a singular matrix", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 2, 3, 1, 2, 3, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start with a matrix whose determinant overflows", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1e200, 0, 0, 0, 1e200, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start with a matrix that zooms in", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [0.001, 0, 0, 0, 0.001, 0, 0, 0, 1]})", success("startVisualConfirmation"),
       {"startVisualConfirmation 3 <g transform=\"matrix(1 0 0 -1 0 0) matrix(1000.0000 0.0000 0.0000 1000.0000 "
        "0.0000 0.0000 )\" >"}},
      {"start with an inverse of 5e-5", "startVisualConfirmation", "1.6",
       R"({"scenario": 5, "transform": [20000, 0, 0, 0, 20000, 0, 0, 0, 1]})", success("startVisualConfirmation"),
       {"startVisualConfirmation 5 <g transform=\"matrix(1 0 0 -1 0 0) matrix(0.00005000 0.0000 0.0000 0.00005000 "
        "0.0000 0.0000 )\" >"}},
      {"start with a shift to the picture's centre", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 0, 960, 0, 1, 540, 0, 0, 1]})", success("startVisualConfirmation"),
       {"startVisualConfirmation 3 <g transform=\"matrix(1 0 0 -1 0 0) matrix(1.0000 0.0000 0.0000 1.0000 "
        "-960.0000 -540.0000 )\" >"}},
      {"start with an inverse too small for four digits", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1e13, 0, 960, 0, 1e13, 540, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start for no scenario", "startVisualConfirmation", "1.6",
       R"({"scenario": -1, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario), {}},
      {"start for scenario 0", "startVisualConfirmation", "1.6",
       R"({"scenario": 0, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario), {}},
      {"start for a scenario not configured", "startVisualConfirmation", "1.6",
       R"({"scenario": 9, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario), {}},
      {"start for a scenario whose camera is inactive", "startVisualConfirmation", "1.6",
       R"({"scenario": 4, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "1000", "The scenario does not run: its camera is inactive"), {}},
      {"start while the configuration cannot be read", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "1000", "An error occurred inside the application."), {}, false},
      {"start with a text in the matrix", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 0, 0, 0, "1", 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start without transform", "startVisualConfirmation", "1.6", R"({"scenario": 3})",
       error("startVisualConfirmation", "1.6", "2003", badMatrix), {}},
      {"start with the scenario as a string", "startVisualConfirmation", "1.6",
       R"({"scenario": "3", "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", "Could not unpack the scenario id"), {}},
      {"start without params", "startVisualConfirmation", "1.6", nullptr,
       error("startVisualConfirmation", "1.6", "2003", "A mandatory parameter is missing"), {}},
      {"start at 2.0", "startVisualConfirmation", "2.0", R"({"scenario": 3, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2000", unsupported), {}},
      {"stop", "stopVisualConfirmation", "1.0", nullptr, success("stopVisualConfirmation"),
       {"stopVisualConfirmation"}},
      {"stop at 2.0", "stopVisualConfirmation", "2.0", nullptr,
       error("stopVisualConfirmation", "1.6", "2000", unsupported), {}},
      {"sendAlarmEvent", "sendAlarmEvent", "1.6", R"({"scenario": 2})", success("sendAlarmEvent"), {"sendAlarm 2"}},
      {"sendAlarmEvent for an unknown scenario", "sendAlarmEvent", "1.6", R"({"scenario": 999})",
       success("sendAlarmEvent"), {"sendAlarm 999"}},
      {"sendAlarmEvent at 2.0 (plain form)", "sendAlarmEvent", "2.0", R"({"scenario": 2})",
       error("sendAlarmEvent", "", "2000", "The requested version is not supported"), {}},
      {"sendAlarmEvent without params", "sendAlarmEvent", "1.6", nullptr,
       error("sendAlarmEvent", "1.6", "2003", "Could not find the params in SendAlarm request"), {}},
      {"sendAlarmEvent with a real id", "sendAlarmEvent", "1.6", R"({"scenario": 1.0})",
       error("sendAlarmEvent", "1.6", "2003", "Could not unpack the scenario id for send alarm"), {}},
      {"sendCountEvent for an unknown scenario", "sendCountEvent", "1.6", R"({"scenario": 42})",
       success("sendCountEvent"), {"sendCount 42"}},
      {"sendCountEvent without params", "sendCountEvent", "1.6", nullptr,
       error("sendCountEvent", "1.6", "2003", "Could not find the params in SendCount request"), {}},
      {"sendCountEvent without a scenario", "sendCountEvent", "1.6", R"({})",
       error("sendCountEvent", "1.6", "2003", "Could not unpack the scenario id for send count"), {}},
      // A command the bus does not take is not answered as done.
      {"toggleDebugMode not taken", "toggleDebugMode", "1.6", nullptr,
       error("toggleDebugMode", "1.6", "1000", internal), {"toggleDebugMode"}, true, false},
      {"start not taken", "startVisualConfirmation", "1.6",
       R"({"scenario": 3, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "1000", internal), {"startVisualConfirmation 3 " + identity}, true,
       false},
      {"stop not taken", "stopVisualConfirmation", "1.6", nullptr,
       error("stopVisualConfirmation", "1.6", "1000", internal), {"stopVisualConfirmation"}, true, false},
      {"sendAlarmEvent not taken", "sendAlarmEvent", "1.6", R"({"scenario": 2})",
       error("sendAlarmEvent", "1.6", "1000", internal), {"sendAlarm 2"}, true, false},
      {"sendCountEvent not taken", "sendCountEvent", "1.6", R"({"scenario": 2})",
       error("sendCountEvent", "1.6", "1000", internal), {"sendCount 2"}, true, false},
  };
  // A reference is enough, as the array outlives the loop, and the callbacks below may hold on to
  // the row.
  for (const Case& c : cases) {
    std::vector<std::string> posted;
    // Stands in for the bus. It captures by reference, which holds because the handler keeping it
    // is declared later and so is destroyed before posted. The store step is ignored and does not
    // run.
    const MessagePoster post = [&posted, &c](std::shared_ptr<Message> message, const StoreStep&) {
      // Recorded before the verdict is returned, which is why the "not taken" rows still expect a
      // message in posted next to their error reply.
      posted.push_back(describe(message));
      return c.taken;
    };
    // Stays null unless one of the comparisons below matches, so a row with a new method name
    // needs a branch of its own here.
    std::shared_ptr<CGI_MethodHandler> handler;
    if (c.method == "toggleDebugMode") handler = std::make_shared<CGI_MethodHandlerToggleDebugMode>(supportedApiVersions, post);
    if (c.method == "startVisualConfirmation") {
      // Scenarios 3 and 5 are configured, 4 is stored on an inactive camera.
      const ConfiguredScenarios configured = [&c]() -> std::optional<std::map<int, bool>> {
        // An unreadable configuration must be told apart from one without the scenario: the first
        // is answered with 1000, the second with 2004.
        if (!c.configurationReadable) return std::nullopt;
        // The value says whether the scenario's camera is active, so {4, false} is a known
        // scenario that does not run.
        return std::map<int, bool>{{3, true}, {4, false}, {5, true}};
      };
      handler = std::make_shared<CGI_MethodHandlerStartVisualConfirmation>(supportedApiVersions, configured, post);
    }
    if (c.method == "stopVisualConfirmation") {
      handler = std::make_shared<CGI_MethodHandlerStopVisualConfirmation>(supportedApiVersions, post);
    }
    if (c.method == "sendAlarmEvent") handler = std::make_shared<CGI_MethodHandlerSendAlarm>(supportedApiVersions, post);
    if (c.method == "sendCountEvent") handler = std::make_shared<CGI_MethodHandlerSendCount>(supportedApiVersions, post);
    // A mismatch here ends the whole test, since the reply of a wrong handler would mean nothing.
    // The two checks after it only record a failure and let the next row run.
    ASSERT_TRUE(handler->canHandle(c.method)) << c.name;
    EXPECT_EQ(handler->handle(request(c.method, c.version, c.params)), c.reply) << c.name;
    // Checked after handle() has returned, so it also catches a message posted by a request that
    // was answered with an error.
    EXPECT_EQ(posted, c.posted) << c.name;
  }
}

}  // namespace
