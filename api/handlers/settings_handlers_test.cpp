/*
 * Runs the get and set handlers for client data, feature flags and overlay options, mainly through
 * one table of requests. A row gives the files before, the request, the exact reply and the files
 * after, and all three files are checked each time, so a write to the wrong one is noticed. Of
 * these handlers only the setter of the overlay options is given a poster, which stores first and
 * then collects the message. The smaller tests cover a store that fails, a bus that takes nothing,
 * and the log line of a refusal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/handlers/SettingsHandlers.h"
#include "app/constants/Constants.h"
#include "config/ConfigurationMessages.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using scw::dataFilePath;
using scw::featureFlagsFilePath;
using scw::metadataOverlayOptionsFilePath;
using scw::supportedApiVersions;

// The params are raw JSON, so "5" or "null" can be sent as they are. A null pointer leaves the
// member out, which is a different request from one with the JSON value null.
std::string request(const std::string& method, const std::string& version, const char* params) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

// The version is the one expected in the reply and may be empty: for major 2, getData, setData and
// getFeatureFlags answer with "", while setFeatureFlags and setMetadataOverlayOptions answer with
// 1.6.
std::string error(const std::string& method, const std::string& version, const std::string& code,
                  const std::string& message) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The reply names 1.6 even when the request asked for 1.0.
std::string success(const std::string& method, const std::string& data) {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": )" + data + "}";
}

const char* const unsupported = "The requested version of the application is not supported.";
// Also the answer to params of the wrong kind, such as a number for setData, or an array or an
// empty object for setFeatureFlags.
const char* const missing = "A mandatory parameter is missing";

// With nullopt the flag keeps the isExposed it was built with.
void setFlag(scw::FeatureFlagSetting& flag, std::optional<bool> exposed, bool value, bool alwaysOn = false) {
  if (exposed) flag.isExposed = *exposed;
  flag.value = value;
  flag.alwaysOn = alwaysOn;
}

// The flags differ in being exposed, in their value and in being always on, so that each rule of
// the getFeatureFlags reply has a flag that shows it.
scw::ParamSnapshot<scw::FeatureFlags> resolvedFlags() {
  scw::ParamSnapshot<scw::FeatureFlags> snapshot;
  scw::FeatureFlags& flags = snapshot.get<scw::FeatureFlags>();
  setFlag(flags.isTimeInAreaEnabled, true, false);
  // On but not exposed, so the reply must leave it out.
  setFlag(flags.isObjectCountingEnabled, false, true);
  // The value is false, yet the reply must say true, because always on wins over the value.
  setFlag(flags.isOccupancyInAreaEnabled, true, false, true);
  // Exposed and on, and still expected to be absent from the reply.
  setFlag(flags.isUsingNextGenArchitecture, true, true);
  setFlag(flags.isAutocalibrationEnabled, std::nullopt, true);
  setFlag(flags.isPPEMonitoringEnabled, true, true);
  setFlag(flags.isVodRegionOfInterestEnabled, true, false);
  return snapshot;
}

// The contents of the three files a row deals with. nullopt means that the file does not exist,
// which is not the same as an empty file. Rows fill the members by position, so one that only has
// options writes two nullopts first; changing the order here changes the meaning of the rows.
struct Files {
  std::optional<std::string> data = std::nullopt;
  std::optional<std::string> flags = std::nullopt;
  std::optional<std::string> options = std::nullopt;
};

// One request with the state around it. Rows are filled by position, and posted is last so that
// rows which post nothing can leave it out.
struct Case {
  const char* name;
  std::string method;
  std::string version;
  const char* params;  // null: none
  Files before;
  std::string reply;
  // For a refused request this repeats before, which is how the table shows that a refusal leaves
  // the files alone.
  Files after;
  int posted = 0;
};

// Holds the root and the collected messages that the handlers of one test share. The handlers
// themselves are made by method name, one for each request of the table.
class SettingsMethods : public ::testing::Test {
 protected:
  // The last return serves setMetadataOverlayOptions and takes any name not compared above it, so
  // a further method needs its own branch before that line.
  std::shared_ptr<CGI_MethodHandler> handlerFor(const std::string& method) {
    if (method == "getData") return std::make_shared<CGI_MethodHandlerGetData>(supportedApiVersions, dataFilePath);
    if (method == "setData") return std::make_shared<CGI_MethodHandlerSetData>(supportedApiVersions, dataFilePath);
    if (method == "getFeatureFlags") {
      // This getter answers from the flags it is given and not from the file, so it does not show
      // what setFeatureFlags has stored.
      return std::make_shared<CGI_MethodHandlerGetFeatureFlags>(supportedApiVersions, resolvedFlags());
    }
    if (method == "setFeatureFlags") {
      return std::make_shared<CGI_MethodHandlerSetFeatureFlags>(supportedApiVersions, featureFlagsFilePath);
    }
    if (method == "getMetadataOverlayOptions") {
      return std::make_shared<CGI_MethodHandlerGetMetadataOverlayOptions>(supportedApiVersions,
                                                                          metadataOverlayOptionsFilePath);
    }
    return std::make_shared<CGI_MethodHandlerSetMetadataOverlayOptions>(
        supportedApiVersions, metadataOverlayOptionsFilePath, nullptr,
        [this](std::shared_ptr<Message> m, const StoreStep& store) {
          // An empty store step counts as success; a failed one keeps the message out of posted_.
          if (store && !store()) return false;
          posted_.push_back(std::move(m));
          return true;
        });
  }

  // Removing first makes nullopt mean that no file is there, whatever an earlier row left. A file
  // that is already absent is no error.
  void place(const std::string& path, const std::optional<std::string>& content) {
    std::filesystem::remove(root_.at(path));
    if (content) root_.writeFile(path, *content);
  }

  std::vector<std::shared_ptr<Message>> posted_;
  ovk::testing::TempDeviceRoot root_;
};

// Getters round the reply to 4 significant digits but leave the file as it was: 0.123456 on file
// is answered as 0.1235 and stays 0.123456 on file. Setters round what they write.
TEST_F(SettingsMethods, AnswerStoreAndRefuseAsTheMethodsSay) {
  // Lies in the data file before requests that should be refused, so that an unwanted write can be
  // seen.
  const std::string stored = R"({"kept": true})";
  const std::string options = R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})";
  const std::string flagsNotBool = "Feature flag isTimeInAreaEnabled must be boolean type.";
  // Four digits round this number to -1.798e308, which is beyond the largest double and could not
  // be read back. The message gives the number with all its digits and with a plus sign in the
  // exponent.
  const std::string largest = "The number -1.7976931348623157e+308 cannot be stored with 4 significant digits";
  // An object sent to setData is stored with "fusion": null after its members, unless the client
  // sent a "fusion" of its own; an array is stored as it is. getData drops the member only when it
  // is null, so {"client": 1, "fusion": null} is answered as {"client": 1}, while {"fusion": 3}
  // comes back whole. What setData finds on file does not matter: it replaces even text that
  // cannot be read. setFeatureFlags wants booleans for the flags it checks, but keeps members it
  // does not know.
  const Case cases[] = {
      // getData and getMetadataOverlayOptions
      {"getData before any setData", "getData", "1.6", nullptr, {}, success("getData", "{}"), {}},
      {"getData, 4 digits", "getData", "1.0", nullptr, {R"({"a": [0.123456]})"},
       success("getData", R"({"a": [0.1235]})"), {R"({"a": [0.123456]})"}},
      {"getData, stored text not JSON", "getData", "1.6", nullptr, {"oops"}, error("getData", "1.6", "1000", "An error occurred inside the application."), {"oops"}},
      {"getData, a real its stored form cannot hold", "getData", "1.6", nullptr, {R"({"v": 1.798e308})"},
       error("getData", "1.6", "1000", "An error occurred inside the application."), {R"({"v": 1.798e308})"}},
      {"getData, stored text neither object nor array", "getData", "1.6", nullptr, {"5"}, error("getData", "1.6", "1000", "An error occurred inside the application."), {"5"}},
      {"getData without the rotation marker", "getData", "1.6", nullptr, {R"({"client": 1, "fusion": null})"},
       success("getData", R"({"client": 1})"), {R"({"client": 1, "fusion": null})"}},
      {"getData, the marker alone", "getData", "1.6", nullptr, {R"({"fusion":null})"}, success("getData", "{}"),
       {R"({"fusion":null})"}},
      {"getData, a client's own marker", "getData", "1.6", nullptr, {R"({"fusion": 3})"},
       success("getData", R"({"fusion": 3})"), {R"({"fusion": 3})"}},
      {"getData, major 2 (plain form)", "getData", "2.0", nullptr, {stored}, error("getData", "", "2000", unsupported),
       {stored}},
      {"getData, 1.7", "getData", "1.7", nullptr, {stored}, error("getData", "1.6", "2000", unsupported), {stored}},
      {"getMetadataOverlayOptions", "getMetadataOverlayOptions", "1.6", nullptr, {std::nullopt, std::nullopt, options},
       success("getMetadataOverlayOptions", options), {std::nullopt, std::nullopt, options}},
      {"getMetadataOverlayOptions, none", "getMetadataOverlayOptions", "1.6", nullptr, {},
       success("getMetadataOverlayOptions", "{}"), {}},
      {"getMetadataOverlayOptions, stored text not JSON", "getMetadataOverlayOptions", "1.6", nullptr,
       {std::nullopt, std::nullopt, "{"},
       error("getMetadataOverlayOptions", "1.6", "1000", "An error occurred inside the application."),
       {std::nullopt, std::nullopt, "{"}},
      // setData
      // An object is stored with the rotation marker beside the client's members.
      {"setData object, 4 digits", "setData", "1.6", R"({"b": 0.123456, "a": 1})", {stored},
       success("setData", "{}"), {R"({"b": 0.1235, "a": 1, "fusion": null})"}},
      {"setData array", "setData", "1.6", "[1, 2]", {stored}, success("setData", "{}"), {"[1, 2]"}},
      {"setData empty object", "setData", "1.6", "{}", {}, success("setData", "{}"), {R"({"fusion": null})"}},
      {"setData over a stored marker", "setData", "1.6", R"({"note": "x"})", {R"({"fusion": null, "old": 1})"},
       success("setData", "{}"), {R"({"note": "x", "fusion": null})"}},
      {"setData over a client's own marker", "setData", "1.6", R"({"note": "x"})", {R"({"fusion": 3})"},
       success("setData", "{}"), {R"({"note": "x", "fusion": null})"}},
      {"setData over a file that does not read", "setData", "1.6", R"({"note": "x"})", {R"({"v": 1.798e308})"},
       success("setData", "{}"), {R"({"note": "x", "fusion": null})"}},
      {"setData with its own marker", "setData", "1.6", R"({"fusion": 3})", {R"({"fusion": null})"},
       success("setData", "{}"), {R"({"fusion": 3})"}},
      {"setData array over a marker", "setData", "1.6", "[]", {R"({"fusion": null})"}, success("setData", "{}"),
       {"[]"}},
      {"setData, a real its stored form cannot hold", "setData", "1.6", R"({"a": [1, {"b": -1.7976931348623157e308}]})",
       {stored}, error("setData", "1.6", "2004", largest), {stored}},
      {"setData, denormals and -0.0 read back", "setData", "1.6", R"([4.9406564584124654e-324, -0.0, 1e-310])", {},
       success("setData", "{}"), {"[4.941e-324, -0.0, 1e-310]"}},
      {"setData without params", "setData", "1.6", nullptr, {stored}, error("setData", "1.6", "2003", missing),
       {stored}},
      {"setData number", "setData", "1.6", "5", {stored}, error("setData", "1.6", "2003", missing), {stored}},
      {"setData null", "setData", "1.6", "null", {stored}, error("setData", "1.6", "2003", missing), {stored}},
      {"setData major 2", "setData", "2.0", "{}", {stored}, error("setData", "", "2000", unsupported), {stored}},
      // getFeatureFlags: exposed only, ascending keys, never the architecture flag
      {"getFeatureFlags", "getFeatureFlags", "1.6", nullptr, {},
       success("getFeatureFlags",
               R"({"isOccupancyInAreaEnabled": true, "isPPEMonitoringEnabled": true, "isTimeInAreaEnabled": false, "isVodRegionOfInterestEnabled": false})"),
       {}},
      {"getFeatureFlags major 2", "getFeatureFlags", "2.0", nullptr, {}, error("getFeatureFlags", "", "2000", unsupported),
       {}},
      // setFeatureFlags
      {"setFeatureFlags", "setFeatureFlags", "1.6", R"({"isTimeInAreaEnabled": true, "other": 0.123456})", {},
       success("setFeatureFlags", "{}"), {std::nullopt, R"({"isTimeInAreaEnabled": true, "other": 0.1235})"}},
      {"setFeatureFlags, a real its stored form cannot hold", "setFeatureFlags", "1.6",
       R"({"isTimeInAreaEnabled": true, "other": 1.7976931348623157e308})", {std::nullopt, "{}"},
       error("setFeatureFlags", "1.6", "2004", "The number 1.7976931348623157e+308 cannot be stored with 4 significant digits"),
       {std::nullopt, "{}"}},
      {"setFeatureFlags architecture flag unchecked", "setFeatureFlags", "1.6", R"({"isUsingNextGenArchitecture": 1})",
       {}, success("setFeatureFlags", "{}"), {std::nullopt, R"({"isUsingNextGenArchitecture": 1})"}},
      {"setFeatureFlags number", "setFeatureFlags", "1.6", R"({"isTimeInAreaEnabled": 1})", {std::nullopt, "{}"},
       error("setFeatureFlags", "1.6", "2004", flagsNotBool), {std::nullopt, "{}"}},
      {"setFeatureFlags last checked flag", "setFeatureFlags", "1.6", R"({"isVodRegionOfInterestEnabled": "yes"})", {},
       error("setFeatureFlags", "1.6", "2004", "Feature flag isVodRegionOfInterestEnabled must be boolean type."), {}},
      {"setFeatureFlags empty", "setFeatureFlags", "1.6", "{}", {}, error("setFeatureFlags", "1.6", "2003", missing), {}},
      {"setFeatureFlags array", "setFeatureFlags", "1.6", "[true]", {}, error("setFeatureFlags", "1.6", "2003", missing),
       {}},
      {"setFeatureFlags string", "setFeatureFlags", "1.6", "\"x\"", {}, error("setFeatureFlags", "1.6", "2003", missing),
       {}},
      {"setFeatureFlags without params", "setFeatureFlags", "1.6", nullptr, {},
       error("setFeatureFlags", "1.6", "2003", missing), {}},
      {"setFeatureFlags major 2 (fallback form)", "setFeatureFlags", "2.0", "{}", {},
       error("setFeatureFlags", "1.6", "2000", unsupported), {}},
      // setMetadataOverlayOptions
      {"setMetadataOverlayOptions", "setMetadataOverlayOptions", "1.6", options.c_str(), {},
       success("setMetadataOverlayOptions", "{}"), {std::nullopt, std::nullopt, options}, 1},
      {"setMetadataOverlayOptions array", "setMetadataOverlayOptions", "1.6", "[]", {std::nullopt, std::nullopt, "{}"},
       error("setMetadataOverlayOptions", "1.6", "2003", missing), {std::nullopt, std::nullopt, "{}"}},
      {"setMetadataOverlayOptions without params", "setMetadataOverlayOptions", "1.6", nullptr, {},
       error("setMetadataOverlayOptions", "1.6", "2003", missing), {}},
      {"setMetadataOverlayOptions boolean", "setMetadataOverlayOptions", "1.6", "true", {},
       error("setMetadataOverlayOptions", "1.6", "2003", missing), {}},
      {"setMetadataOverlayOptions missing member", "setMetadataOverlayOptions", "1.6", R"({"trail": {"isActive": true}})",
       {}, error("setMetadataOverlayOptions", "1.6", "2004", "Could not unpack boundingBox in the metadataOverlayOptions object."),
       {}},
      {"setMetadataOverlayOptions, a real its stored form cannot hold", "setMetadataOverlayOptions", "1.6",
       R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}, "other": 1.7976931348623157e308})",
       {std::nullopt, std::nullopt, options},
       error("setMetadataOverlayOptions", "1.6", "2004",
             "The number 1.7976931348623157e+308 cannot be stored with 4 significant digits"),
       {std::nullopt, std::nullopt, options}},
      {"setMetadataOverlayOptions major 2", "setMetadataOverlayOptions", "2.0", options.c_str(), {},
       error("setMetadataOverlayOptions", "1.6", "2000", unsupported), {}},
  };
  for (const Case& c : cases) {
    // All three files are set for each row, as an earlier row may have written any of them.
    place(dataFilePath, c.before.data);
    place(featureFlagsFilePath, c.before.flags);
    place(metadataOverlayOptionsFilePath, c.before.options);
    posted_.clear();
    // The handler is new for each request, so nothing but the files can carry over from one row to
    // the next.
    EXPECT_EQ(handlerFor(c.method)->handle(request(c.method, c.version, c.params)), c.reply) << c.name;
    // Optionals are compared, so an expected nullopt requires that the file is absent.
    EXPECT_EQ(root_.readFile(dataFilePath), c.after.data) << c.name;
    EXPECT_EQ(root_.readFile(featureFlagsFilePath), c.after.flags) << c.name;
    EXPECT_EQ(root_.readFile(metadataOverlayOptionsFilePath), c.after.options) << c.name;
    // An ASSERT, because posted_[0] is read next. The cast avoids comparing an unsigned size with
    // the signed posted.
    ASSERT_EQ(static_cast<int>(posted_.size()), c.posted) << c.name;
    if (c.posted == 1) {
      // The cast is not checked; it relies on the overlay options setter being the only handler
      // here that posts.
      const auto& message = static_cast<const scw::NewMetadataOverlayOptionsMessage&>(*posted_[0]);
      // The two options sent have opposite values, so mixing them up would fail here.
      EXPECT_TRUE(message.getOptions().trail);
      EXPECT_FALSE(message.getOptions().boundingBox);
    }
  }
}

// A setting that cannot be stored is refused, and nothing is posted: the
// program must not run what the next start would not know.
TEST_F(SettingsMethods, ASettingThatCannotBeStoredAnswers1000AndPostsNothing) {
  // The directory does not exist, so every write to this path fails.
  const std::string nowhere = "/no/such/dir/file";
  const std::string options = R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})";
  // Runs the store step first, like the fixture's poster, so the message is collected only if the
  // write worked.
  const auto post = [this](std::shared_ptr<Message> m, const StoreStep& store) {
    if (store && !store()) return false;
    posted_.push_back(std::move(m));
    return true;
  };
  struct Row {
    std::shared_ptr<CGI_MethodHandler> handler;
    const char* params;
  };
  // Each row sends params that its handler accepts when the file can be written, so the 1000 comes
  // from the failed store and not from a check of the params.
  const Row rows[] = {
      {std::make_shared<CGI_MethodHandlerSetData>(supportedApiVersions, nowhere), R"({"a": 1})"},
      {std::make_shared<CGI_MethodHandlerSetFeatureFlags>(supportedApiVersions, nowhere),
       R"({"isTimeInAreaEnabled": true})"},
      {std::make_shared<CGI_MethodHandlerSetMetadataOverlayOptions>(supportedApiVersions, nowhere, nullptr, post),
       options.c_str()},
  };
  for (const Row& row : rows) {
    // Taken from the handler, so that the request and the expected reply name the same method.
    const std::string method = row.handler->getMethod();
    posted_.clear();
    EXPECT_EQ(row.handler->handle(request(method, "1.6", row.params)),
              error(method, "1.6", "1000", "An error occurred inside the application."));
    // This matters for the overlay options, the one handler in the rows with a poster: its failed
    // store must hold the message back.
    EXPECT_TRUE(posted_.empty()) << method;
  }
}

// Options the bus does not take are not drawn, so they are not stored
// either: the file keeps what it held, or stays away.
TEST_F(SettingsMethods, OverlayOptionsTheBusDoesNotTakeAnswer1000AndLeaveTheFileAsItWas) {
  const std::string options = R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})";
  // The opposite of options in both members, so a file that was overwritten cannot pass for one
  // that was left alone.
  const std::string before = R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}})";
  // Refuses without running the store step. A handler that wrote the file outside that step, and
  // did not undo it, would fail the file check below.
  const MessagePoster refused = [](std::shared_ptr<Message>, const StoreStep&) { return false; };
  for (const bool storedBefore : {true, false}) {
    SCOPED_TRACE(storedBefore ? "stored before" : "nothing stored before");
    // A new root for each round, so that the second one starts without a file. The handler and the
    // checks both work on this root and not on the fixture's.
    ovk::testing::TempDeviceRoot root;
    if (storedBefore) root.writeFile(metadataOverlayOptionsFilePath, before);
    CGI_MethodHandlerSetMetadataOverlayOptions handler(supportedApiVersions, metadataOverlayOptionsFilePath, nullptr,
                                                       refused);
    EXPECT_EQ(handler.handle(request("setMetadataOverlayOptions", "1.6", options.c_str())),
              error("setMetadataOverlayOptions", "1.6", "1000", "An error occurred inside the application."));
    // With nothing stored before, the file must still be absent; an empty one would not do.
    EXPECT_EQ(root.readFile(metadataOverlayOptionsFilePath),
              storedBefore ? std::optional<std::string>(before) : std::nullopt);
  }
}

// The reply is not looked at here, as the table covers it; this test is about the level and the
// text of the log line.
TEST_F(SettingsMethods, RefusalsOfTheExceptionHandlersAreLoggedAtInfo) {
  // Must exist before the request is handled, in order to catch what is logged during it.
  ovk::log::CaptureForTest log;
  // 0 is a number and not false, so it is refused just as 1 is in the table.
  handlerFor("setFeatureFlags")->handle(request("setFeatureFlags", "1.6", R"({"isPPEMonitoringEnabled": 0})"));
  EXPECT_TRUE(log.contains(LOG_INFO, "Feature flag isPPEMonitoringEnabled must be boolean type.\n"));
}

}  // namespace
