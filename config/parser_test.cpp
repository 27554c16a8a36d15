/*
 * Feeds whole configuration documents through ConfigParser and checks status, message, log and the
 * typed configuration. document() wraps a valid base entry changed by a JSON merge patch, so a
 * table row shows just its own fault, while makeParser(), productParser() and productOf() supply
 * the capabilities the parser judges by. Two outcomes are told apart throughout: ParsingFailed
 * leaves an empty configuration, RuleViolated reports a finding on a configuration that was read.
 * The later tests hold the parser against the capabilities document and against default documents
 * read from the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/status/CGI_Conversion.h"
#include "app/json/Json.h"
#include "config/ConfigCapabilities.h"
#include "config/ConfigParser.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using nlohmann::json;
using Parser = ConfigParser;

// Picks the entry a patch starts from. Document uses the motion entry too, but sends the patch to
// the whole document instead of the scenario.
enum class Base { Document, Motion, Fence, Crossline, Occupancy };
// Each value changes one capability in makeParser(): Ptz and Fisheye set a flag on the video
// source, NoTimeInArea takes a feature away, Plain leaves all three at their usual state.
enum class Product { Plain, Ptz, Fisheye, NoTimeInArea };

// JSON text rather than a parsed value, because it is spliced into larger JSON strings below.
const char* const area = R"([[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [0.5, -0.5]])";

// Each entry is valid as it stands, so a failure can be put down to the patch. The ids 1 to 4 and
// the names Area, Gate, Door and Room differ by kind because refusal messages quote them, as in
// "Scenario 2 (Gate)".
json baseEntry(Base base) {
  const std::string vertices = area;
  switch (base) {
    case Base::Fence:
      return json::parse(R"({"id": 2, "name": "Gate", "type": "fence", "devices": [{"id": 1}], "filters": [],
        "triggers": [{"type": "fence", "vertices": [[0, -0.5], [0, 0.5]], "alarmDirection": "leftToRight"}]})");
    case Base::Crossline:
      // Counting and occupancy entries carry a classification from the start: the parser refuses
      // these two kinds without one, which would hide the fault under test.
      return json::parse(R"({"id": 3, "name": "Door", "type": "crosslinecounting", "devices": [{"id": 1}],
        "filters": [], "objectClassifications": [{"type": "human"}],
        "triggers": [{"type": "countingLine", "vertices": [[0, -0.5], [0, 0.5]], "countingDirection": "leftToRight"}]})");
    case Base::Occupancy:
      return json::parse(R"({"id": 4, "name": "Room", "type": "occupancyInArea", "devices": [{"id": 1}],
        "filters": [], "objectClassifications": [{"type": "human"}],
        "triggers": [{"type": "includeArea", "vertices": )" + vertices + "}]}");
    default:
      return json::parse(R"({"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [],
        "triggers": [{"type": "includeArea", "vertices": )" + vertices + "}]}");
  }
}

// A document with one camera and one scenario of the base kind; the patch
// (JSON merge patch: null removes a key) applies to the scenario entry, or
// to the whole document for Base::Document.
std::string document(Base base, const std::string& patch) {
  // A merge patch merges objects key by key but replaces arrays whole. A patch for "triggers" or
  // "filters" must therefore bring the complete array, not just the element that changes.
  json entry = baseEntry(base);
  if (base != Base::Document) entry.merge_patch(json::parse(patch));
  json doc = {{"devices", json::parse(R"([{"id": 1, "type": "camera", "rotation": 0}])")},
              {"scenarios", json::array({entry})}};
  // Applied after the document is assembled, so the patch can replace or remove "devices" and
  // "scenarios" themselves, or add top-level keys such as "perspectives".
  if (base == Base::Document) doc.merge_patch(json::parse(patch));
  return doc.dump();
}

ConfigParser makeParser(Product product) {
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot;
  // The key 1 is the id of the camera in document(); the source's properties describe that device.
  VideoSourceParams& source = snapshot.get<VideoCapabilities>().sources[1];
  source.isFisheye = product == Product::Fisheye;
  source.isPtz = product == Product::Ptz;
  source.resolutions = {{1920, 1080}, {640, 480}};
  snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  // With this off the parser does not look at a trigger's conditions, so rows about conditions
  // need one of the other products.
  snapshot.get<ApplicationCapabilities>().supportTimeInArea = product != Product::NoTimeInArea;
  snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
  // The detector offers the five vehicle subclasses but not "human_head", and PPE is off, so hard
  // hat classes are outside what this product has.
  return ConfigParser(snapshot, ClassificationConfigurationPolicy(
                                    {"human", "car", "bus", "truck", "motorcycle_bicycle", "vehicle_other"}, true, false));
}

ConfigParseResult parse(const std::string& text, Product product = Product::Plain) {
  // Owns the decoded tree for the whole call, since the parser receives only a raw pointer to it.
  const Json::Ptr decoded = Json::decode(text.c_str());
  return makeParser(product).parse(decoded.get());
}

// The patch is a borrowed pointer. A row built from a std::string is valid only while that string
// exists, so the strings are locals of the test or temporaries of the call to expectFaults().
struct FaultCase {
  Base base;
  const char* patch;
  int status;
  const char* message;
  // Comes last with a default so that rows for the plain product can leave it out.
  Product product = Product::Plain;
};

// A fault that stops the parse must look the same wherever it is found: ParsingFailed alone, no
// rule finding and no warning beside it, an empty configuration instead of a half-read one, and
// the message logged once as a warning.
void expectFaults(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    const std::string text = document(c.base, c.patch);
    SCOPED_TRACE(text);
    // Created anew in each round, so the count below covers this row's parse and nothing logged by
    // an earlier one.
    ovk::log::CaptureForTest log;
    const ConfigParseResult result = parse(text, c.product);
    EXPECT_TRUE(result.validation.hasError(Config::Parser::ValidationError::ParsingFailed));
    EXPECT_FALSE(result.validation.hasError(Config::Parser::ValidationError::RuleViolated));
    EXPECT_FALSE(result.validation.hasWarnings());
    EXPECT_EQ(result.validation.status, c.status);
    EXPECT_EQ(result.validation.message, c.message);
    EXPECT_TRUE(result.configuration.getDevices().empty());
    EXPECT_TRUE(result.configuration.getAllScenarios().empty());
    EXPECT_EQ(log.count(LOG_WARNING, std::string(c.message) + "\n"), 1);
  }
}

// A valid bar; two of them make the smallest perspective the parser accepts.
const char* const goodBar = R"({"height": 180, "points": [[0, -0.5], [0, -0.1]]})";

// Wraps a JSON array as a patch for the whole document, so it belongs with Base::Document.
std::string perspectives(const std::string& list) { return R"({"perspectives": )" + list + "}"; }

// Covers the parts of a document outside the scenario bodies: devices, scenario types, overlay
// resolutions and perspectives. Removing a key and giving it the wrong type end in the same
// message for "devices". The fisheye rows use content that is well formed and wrong only for that
// product.
TEST(ConfigParser, DocumentTopLevelFaults) {
  const std::string bar = goodBar;
  const std::string twoBars = "[" + bar + ", " + bar + "]";
  const std::string p1 = perspectives(R"([{"id": 1, "bars": )" + twoBars + "}]");
  // Both perspectives are valid on their own, so the shared id is the only thing left to reject.
  const std::string dup = perspectives(R"([{"id": 1, "bars": )" + twoBars + R"(}, {"id": 1, "bars": )" + twoBars + "}]");
  // One bar is too few. An object in place of the array gets this same message, whereas leaving
  // "bars" out is reported as bars that cannot be unpacked.
  const std::string oneBar = perspectives(R"([{"id": 1, "bars": [)" + bar + "]}]");
  // Puts the faulty bar after a good one. With the faulty bar alone, the check for at least two
  // bars would answer first and the bar's own fault would not be reached.
  const auto withBar = [&](const std::string& faulty) {
    return perspectives(R"([{"id": 1, "bars": [)" + bar + ", " + faulty + "]}]");
  };
  const std::string noHeight = withBar(R"({"points": [[0, 0], [0, 1]]})");
  // An object in place of the array is reported as no array at all, which is a different message
  // from an array with the wrong number of points.
  const std::string noPoints = withBar(R"({"height": 10, "points": {}})");
  const std::string threePoints = withBar(R"({"height": 10, "points": [[0, 0], [0, 1], [0, 2]]})");
  // The first point has one coordinate and the second is valid. The next string turns this round,
  // with a valid first point and a word in the second, so each message is tied to its own end of
  // the bar.
  const std::string badFirst = withBar(R"({"height": 10, "points": [[0], [0, 1]]})");
  const std::string badSecond = withBar(R"({"height": 10, "points": [[0, 0], ["a", 1]]})");
  // The row with an empty device list has nothing malformed in it; it fails because the motion
  // scenario still refers to device 1. The overlay rows separate three steps: the text must split
  // at a lower-case x, it must give two pieces, and each piece must fit an integer, which
  // 99999999999 does not.
  expectFaults({
      {Base::Document, R"({"devices": null})", 4, "Could not unpack devices from config"},
      {Base::Document, R"({"devices": {"id": 1}})", 4, "Could not unpack devices from config"},
      {Base::Document, R"({"scenarios": null})", 4, "Could not unpack scenarios from config"},
      {Base::Document, R"({"scenarios": [null]})", 4, "Could not unpack scenario from config"},
      {Base::Motion, R"({"type": "Motion"})", 8, "Unknown scenario type"},
      {Base::Motion, R"({"type": null})", 8, "Unknown scenario type"},
      {Base::Motion, R"({"filters": [{"type": "sizePercentage", "width": 5, "height": 5}]})", 8,
       "Fisheye should not have non-fisheye filters or perspectives.", Product::Fisheye},
      {Base::Fence, R"({"filters": [{"type": "distanceSwayingObject", "distance": 5}]})", 8,
       "Swaying filter is not supported in a Fence scenario config", Product::Fisheye},
      {Base::Document, p1.c_str(), 8, "Fisheye should not have non-fisheye filters or perspectives.",
       Product::Fisheye},
      {Base::Document, R"({"devices": []})", 4, "Could not find any device for a scenario"},
      {Base::Document, R"({"devices": [null]})", 4, "Could not unpack device from config"},
      {Base::Document, R"({"devices": [{"type": "camera", "rotation": 0}]})", 4, "Could not unpack the id for a device"},
      {Base::Document, R"({"devices": [{"id": 1, "type": "", "rotation": 0}]})", 4,
       "Could not unpack the type for a device"},
      {Base::Document, R"({"devices": [{"id": 1, "rotation": 0}]})", 4, "Could not unpack the type for a device"},
      {Base::Document, R"({"devices": [{"id": 1, "type": "camera", "rotation": "90"}]})", 4,
       "Could not unpack the rotation for a device"},
      {Base::Document, R"({"devices": [{"id": 1, "type": "camera", "rotation": 45}]})", 8,
       "Found an invalid rotation for a device"},
      {Base::Document, R"({"metadataOverlay": [null]})", 4, "Could not unpack streamDrawing from metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"drawOnAllResolutions": true}]})", 4,
       "Could not unpack id for a streamDrawing in metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": [1920]}]})", 8,
       "Could not unpack a resolution for metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": ["1920X1080"]}]})", 8,
       "Found an invalid resolution for metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": ["1920x"]}]})", 8,
       "Found an invalid resolution for metadataOverlay"},
      // Empty pieces are skipped, so nothing before the x leaves one piece.
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": ["x480"]}]})", 8,
       "Found an invalid resolution for metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": ["abcx480"]}]})", 8,
       "An overlay resolution is not an integer"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "resolutions": ["640x99999999999"]}]})", 8,
       "An overlay resolution is not an integer"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1}]})", 4,
       "Could not unpack the resolutions array for metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "drawOnAllResolutions": false, "resolutions": "640x480"}]})",
       4, "Could not unpack the resolutions array for metadataOverlay"},
      {Base::Document, R"({"metadataOverlay": [{"id": 1, "drawOnAllResolutions": true, "resolutions": ["1920x1080"]}]})",
       8, "Resolutions array should be empty when drawOnAllResolutions is true in metadataOverlay"},
      {Base::Document, perspectives("[null]").c_str(), 8, "Could not unpack a perspective"},
      {Base::Document, perspectives(R"([{"id": "1", "bars": []}])").c_str(), 8,
       "Could not unpack the id for a perspective"},
      {Base::Document, dup.c_str(), 8, "An id for a perspective must be unique"},
      {Base::Document, perspectives(R"([{"id": 1}])").c_str(), 8, "Could not unpack the bars for a perspective"},
      {Base::Document, oneBar.c_str(), 8, "The perspective needs to contain at least two bars"},
      {Base::Document, perspectives(R"([{"id": 1, "bars": {}}])").c_str(), 8,
       "The perspective needs to contain at least two bars"},
      {Base::Document, noHeight.c_str(), 4, "Cannot unpack the height for a perspective bar"},
      {Base::Document, noPoints.c_str(), 4, "Cannot find an array containing the vertices for a bar"},
      {Base::Document, threePoints.c_str(), 8, "A perspective bar should contain two vertices"},
      {Base::Document, badFirst.c_str(), 8, "Cannot unpack the first vertex for a perspective bar"},
      {Base::Document, badSecond.c_str(), 8, "Cannot unpack the second vertex for a perspective bar"},
  });
}

// Rows follow the scenario entry through its head, device references, trigger and filter arrays,
// classes, perspectives, presets and the settings of single kinds. The kind's name is part of
// several messages, so these are checked for each kind. In the threshold rows "triggerDelay"
// inside a threshold does not count: the key belongs beside "enabled", and is reported as missing
// there.
TEST(ConfigParser, ScenarioEntryFaults) {
  expectFaults({
      {Base::Motion, R"({"name": 5})", 8, "Cannot unpack the head of a scenario"},
      {Base::Fence, R"({"id": null})", 8, "Cannot unpack the head of a scenario"},
      {Base::Motion, R"({"devices": null})", 4, "Could not unpack referenced devices from scenario in config"},
      {Base::Occupancy, R"({"devices": [{"id": "1"}]})", 4, "Could not unpack referenced device id from config"},
      {Base::Motion, R"({"triggers": null})", 4, "Cannot find any trigger for a Motion scenario"},
      {Base::Fence, R"({"triggers": {}})", 4, "Cannot find any trigger for a Fence scenario"},
      {Base::Crossline, R"({"triggers": null})", 4, "Cannot find any trigger for a Crossline counting scenario"},
      {Base::Occupancy, R"({"triggers": null})", 4, "Cannot find any trigger for a Occupancy in area scenario"},
      {Base::Motion, R"({"triggers": [{"type": "includeArea"}, {"type": "includeArea"}]})", 8,
       "There must be one trigger for a Motion scenario"},
      {Base::Crossline, R"({"triggers": []})", 8, "There must be one trigger for a Crossline counting scenario"},
      {Base::Motion, R"({"filters": null})", 4, "Cannot find the filters array for a Motion scenario"},
      {Base::Fence, R"({"filters": {}})", 4, "Cannot find the filters array for a Fence scenario"},
      {Base::Crossline, R"({"filters": null})", 4, "Cannot find the filters array for a Crossline counting scenario"},
      {Base::Occupancy, R"({"filters": null})", 4, "Cannot find the filters array for a Occupancy in area scenario"},
      {Base::Motion, R"({"objectClassifications": {"type": "human"}})", 8,
       "Expected objectClassifications to be an array"},
      {Base::Fence, R"({"objectClassifications": [{"type": "human"}, {"type": "human_head"}]})", 8,
       "Scenario 2 (Gate) names the class human_head, which this product does not offer"},
      {Base::Motion, R"({"objectClassifications": [{"type": "vehicle", "subTypes": []}]})", 4,
       "Subtype can not be an empty list"},
      {Base::Motion, R"({"perspectives": [2, 3]})", 8, "Too many perspectives for a scenario"},
      {Base::Motion, R"({"perspectives": ["2"]})", 8, "Found an invalid perspective nbr"},
      {Base::Fence, R"({"presets": [1]})", 16,
       "This is a non-PTZ device and the configuration should not contain presets"},
      {Base::Motion, R"({"presets": [1, 2]})", 8, "The configuration contains too many presets for a scenario",
       Product::Ptz},
      {Base::Motion, R"({"presets": ["4"]})", 8, "Found an invalid preset number", Product::Ptz},
      {Base::Crossline, R"({"eventInterval": {}})", 8, "Could not unpack if time based events is enabled"},
      {Base::Occupancy, R"({"eventInterval": true})", 8, "Could not unpack if time based events is enabled"},
      {Base::Crossline, R"({"accumulatedCounts": {"timedResetEnabled": 1}})", 8,
       "Could not unpack if timed reset of accumulated counts is enabled"},
      {Base::Crossline, R"({"objectClassifications": null})", 8,
       "Crossline counting scenario requires at least one object classification to be active"},
      {Base::Crossline, R"({"objectClassifications": []})", 8,
       "Crossline counting scenario requires at least one object classification to be active"},
      // The filter rejections come before the classification check.
      {Base::Crossline, R"({"objectClassifications": null, "filters": [{"type": "excludeArea"}]})", 8,
       "Exclude area filter is not supported in a Crossline counting scenario config"},
      {Base::Crossline, R"({"passthroughConfiguration": {"period": 5}})", 8,
       "Invalid passthrough configuration, key 'enabled' missing or invalid"},
      {Base::Crossline, R"({"passthroughConfiguration": {"enabled": true}})", 8,
       "Invalid passthrough configuration, key 'period' missing or invalid"},
      {Base::Occupancy, R"({"thresholdConfiguration": {"enabled": 1}})", 8,
       "Invalid threshold configuration, key 'enabled' missing or invalid"},
      {Base::Occupancy, R"({"thresholdConfiguration": {"enabled": true, "thresholds": {}}})", 8,
       "Invalid threshold configuration, key 'thresholds' missing or invalid"},
      {Base::Occupancy, R"({"thresholdConfiguration": {"enabled": true, "thresholds": []}})", 8,
       "There can only be one threshold for an Occupancy in area scenario"},
      {Base::Occupancy, R"({"thresholdConfiguration": {"enabled": true, "thresholds": [{"type": "moreThan"}]}})", 8,
       "Invalid threshold configuration, key 'level' missing or invalid"},
      {Base::Occupancy, R"({"thresholdConfiguration": {"enabled": true, "thresholds": [{"level": 3, "type": ""}]}})",
       8, "Invalid threshold configuration, key 'type' missing or invalid"},
      {Base::Occupancy,
       R"({"thresholdConfiguration": {"enabled": true, "thresholds": [{"level": 3, "type": "MoreThan"}]}})", 8,
       "Invalid threshold configuration, 'type' is invalid"},
      {Base::Occupancy,
       R"({"thresholdConfiguration": {"enabled": true,
           "thresholds": [{"level": 3, "type": "moreThan", "triggerDelay": 2}]}})",
       8, "Invalid threshold configuration, key 'triggerDelay' missing or invalid"},
      {Base::Occupancy, R"({"objectClassifications": null})", 8,
       "Occupancy in area scenario requires at least one object classification to be active"},
  });
}

// A value past 32 bits must not come back as its low half (4294967297 as 1,
// 4294967386 as 90, 4294967303 as 7): it fails like a value of the wrong type.
TEST(ConfigParser, IntegersOutsideTheirFieldFailWithThatFieldsMessage) {
  // The second height is 2^32 + 180. Cut to 32 bits it would read as 180, a height the first bar
  // shows to be valid, and the document would pass unnoticed.
  const std::string bars = R"([{"height": 180, "points": [[0, -0.5], [0, -0.1]]}, )"
                           R"({"height": 4294967476, "points": [[0, 0.1], [0, 0.5]]}])";
  const std::string barHeight = perspectives(R"([{"id": 1, "bars": )" + bars + "}]");
  // The bars array is empty, which would be a fault of its own, so the expected message also shows
  // that the id is read before the bars.
  const std::string perspectiveId = perspectives(R"([{"id": 4294967297, "bars": []}])");
  // The overlay id -4294967295 covers the negative side: its low 32 bits are 1, the same as for
  // 4294967297. Each value would land on a plausible id, rotation or height if it were cut.
  expectFaults({
      {Base::Document, R"({"devices": [{"id": 4294967297, "type": "camera", "rotation": 0}]})", 4,
       "Could not unpack the id for a device"},
      {Base::Document, R"({"devices": [{"id": 1, "type": "camera", "rotation": 4294967386}]})", 4,
       "Could not unpack the rotation for a device"},
      {Base::Document, R"({"metadataOverlay": [{"id": -4294967295, "drawOnAllResolutions": true}]})", 4,
       "Could not unpack id for a streamDrawing in metadataOverlay"},
      {Base::Document, barHeight.c_str(), 4, "Cannot unpack the height for a perspective bar"},
      {Base::Document, perspectiveId.c_str(), 8, "Could not unpack the id for a perspective"},
      {Base::Motion, R"({"id": 4294967297})", 8, "Cannot unpack the head of a scenario"},
      {Base::Occupancy, R"({"devices": [{"id": 4294967297}]})", 4, "Could not unpack referenced device id from config"},
      {Base::Motion, R"({"perspectives": [4294967303]})", 8, "Found an invalid perspective nbr"},
      {Base::Motion, R"({"presets": [4294967297]})", 8, "Found an invalid preset number", Product::Ptz},
  });
}

// The short-lived time is 64-bit in the model: a huge one is too high, not wrapped.
TEST(ConfigParser, AHugeShortLivedTimeIsReportedTooHigh) {
  // The time is 2^32 + 3, which would read as a harmless 3 if it were cut to 32 bits.
  const ConfigParseResult result =
      parse(document(Base::Motion, R"({"filters": [{"type": "timeShortLivedLimit", "time": 4294967299}]})"));
  // The value can be read, so this is a broken rule and not a failed parse, unlike the integers in
  // the test before.
  EXPECT_TRUE(result.validation.hasError(Config::Parser::ValidationError::RuleViolated));
  EXPECT_EQ(result.validation.message, "The short lived filter has a too high value");
}

// The argument is raw JSON members without braces, placed after the vertices. The type and
// vertices are repeated here because the patch replaces the whole trigger array.
std::string motionTrigger(const std::string& extra) {
  return R"({"triggers": [{"type": "includeArea", "vertices": )" + std::string(area) + ", " + extra + "}]}";
}

// Wraps the given array as the data of one condition, so a row can vary the data while everything
// around it stays valid.
std::string conditions(const std::string& data) {
  return motionTrigger(R"("conditions": [{"type": "individualTimeInArea", "data": )" + data + "}]");
}

// Builds a patch for a scenario's filter array; the text passed in must include the square
// brackets.
std::string filters(const std::string& list) { return R"({"filters": )" + list + "}"; }

TEST(ConfigParser, TriggerAndFilterFaults) {
  // A complete condition. Three copies are refused for their number alone, since none of them has
  // a fault.
  const std::string human = R"({"type": "human", "time": 5})";
  // The strings behind the c_str() calls are temporaries that live until this whole statement
  // ends, which covers the call. Moving the list into a variable of its own would leave its
  // pointers dangling. Several filter rows omit the filter's values and still expect "not
  // supported": a kind that does not take a filter rejects it by type, before reading its fields.
  expectFaults({
      {Base::Motion, R"({"triggers": [{"vertices": [[0, 0]]}]})", 4,
       "Cannot find the trigger type for a Motion scenario"},
      {Base::Motion, R"({"triggers": [{"type": "area"}]})", 8, "Invalid trigger config for a Motion scenario"},
      {Base::Occupancy, R"({"triggers": [{"type": "area"}]})", 8, "Invalid trigger config for a Motion scenario"},
      {Base::Motion, motionTrigger(R"("conditions": [{}, {}])").c_str(), 8, "Too many conditions in conditions array"},
      {Base::Motion, motionTrigger(R"("conditions": [{"data": []}])").c_str(), 4,
       "Cannot find the condition type for a motion scenario"},
      {Base::Motion, motionTrigger(R"("conditions": [{"type": "timeInArea"}])").c_str(), 8,
       "Unknown condition type for a motion scenario"},
      {Base::Motion, motionTrigger(R"("conditions": [{"type": "individualTimeInArea"}])").c_str(), 4,
       "Cannot find the conditions in the individual conditions array"},
      {Base::Motion, conditions("[]").c_str(), 8, "Cannot find condition in data array"},
      {Base::Motion, conditions("[" + human + ", " + human + ", " + human + "]").c_str(), 8,
       "Too many conditions in data array"},
      {Base::Motion, conditions(R"([{"time": 5}])").c_str(), 4, "Cannot find the classification for a condition"},
      {Base::Motion, conditions(R"([{"type": "human", "time": 12.5}])").c_str(), 4,
       "Cannot find the time in area for an include area condition"},
      {Base::Fence, R"({"triggers": [{"type": "", "vertices": [[0, 0], [0, 1]]}]})", 4,
       "Cannot find the trigger type for a Fence scenario"},
      {Base::Fence, R"({"triggers": [{"type": "countingLine", "vertices": [[0, 0], [0, 1]]}]})", 8,
       "Unknown trigger type for a Fence scenario"},
      {Base::Fence, R"({"triggers": [{"type": "fence", "vertices": [[0, 0], [0, 1]], "alarmDirection": ""}]})", 4,
       "Cannot find the alarm direction for a Fence scenario"},
      {Base::Crossline, R"({"triggers": [{"vertices": [[0, 0], [0, 1]]}]})", 4,
       "Cannot find the trigger type for a Crossline counting scenario"},
      {Base::Crossline, R"({"triggers": [{"type": "fence", "vertices": [[0, 0], [0, 1]]}]})", 8,
       "Unknown trigger type for a Crossline counting scenario"},
      {Base::Crossline, R"({"triggers": [{"type": "countingLine", "vertices": [[0, 0], [0, 1]]}]})", 4,
       "Cannot find the direction for a Crossline counting scenario"},
      {Base::Motion, filters(R"([{"type": "timeShortLivedLimit", "time": "3"}])").c_str(), 4,
       "Cannot find the time for the short lived filter"},
      {Base::Motion, filters(R"([{"type": "sizePercentage"}])").c_str(), 8, "Cannot find the width for the size filter"},
      {Base::Fence, filters(R"([{"type": "sizePerspective", "width": 20}])").c_str(), 8,
       "Cannot find the height for the size filter"},
      {Base::Motion, filters(R"([{"type": "distanceSwayingObject", "distance": 2.5}])").c_str(), 4,
       "Cannot find the distance for the distanceSwayingObject"},
      {Base::Motion, filters(R"([{"type": "speed", "maxSpeed": 2}])").c_str(), 4,
       "Cannot find min speed for the include speed filter"},
      {Base::Fence, filters(R"([{"type": "speed", "minSpeed": 1}, {"type": "speed", "minSpeed": 1, "maxSpeed": "2"}])")
                        .c_str(),
       4, "Cannot find max speed for the include speed filter"},
      {Base::Fence, filters(R"([{"type": "distanceSwayingObject"}])").c_str(), 8,
       "Swaying filter is not supported in a Fence scenario config"},
      {Base::Crossline, filters(R"([{"type": "timeShortLivedLimit", "time": 3}])").c_str(), 8,
       "Short lived filter is not supported in a Crossline counting scenario config"},
      {Base::Crossline, filters(R"([{"type": "speed"}])").c_str(), 8,
       "Speed filter is not supported in a Crossline counting scenario config"},
      {Base::Crossline, filters(R"([{"type": "sizePercentage"}])").c_str(), 8,
       "Size percentage filter is not supported in a Crossline counting scenario config"},
      {Base::Occupancy, filters(R"([{"type": "distanceSwayingObject"}])").c_str(), 8,
       "Swaying filter is not supported in a Occupancy in area scenario config"},
      {Base::Occupancy, filters(R"([{"type": "speed", "minSpeed": 1, "maxSpeed": 2}])").c_str(), 8,
       "Speed filter is not supported in a Occupancy in area scenario config"},
  });
}

// One document with a scenario of three kinds, written to exercise leniency as much as plain
// reading. Several optional values have a wrong type or are empty and must be passed over without
// failing the parse.
TEST(ConfigParser, ReadsEveryFieldOfTheEntries) {
  // Oddities to keep: "isActive" is a word, the first overlay number is a string, one alarm rate
  // is empty, one filter has an unknown type and one has none, and the second short-lived filter
  // has an unreadable time. The asserts below show what becomes of each.
  const std::string text = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": "no"}],
    "metadataOverlay": [{"id": 1, "resolutions": [" 640x480px"]}],
    "scenarios": [
      {"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "metadataOverlay": "3", "alarmRate": "",
       "triggers": [{"type": "loiteringArea", "vertices": [[0, 0], [0, 1], [1, 1]],
                     "conditions": [{"type": "individualTimeInArea", "data": [{"type": "vehicle", "time": 30}]}]}],
       "objectClassifications": [{"type": "vehicle", "subTypes": [{"type": "car"}]}, {"type": "vehicle"}],
       "filters": [{"type": "excludeArea", "vertices": [[0, 0], [0, 0.5], [0.5, 0.5]]}, {"type": "unknown"}, {},
                   {"type": "timeShortLivedLimit", "time": 3}, {"type": "timeShortLivedLimit", "time": "bad"},
                   {"type": "speed", "minSpeed": 1, "maxSpeed": 2.5}, {"type": "speed", "minSpeed": 0, "maxSpeed": 9},
                   {"type": "distanceSwayingObject", "distance": 5}]},
      {"id": 2, "name": "Door", "type": "crosslinecounting", "devices": [{"id": 1}], "metadataOverlay": 7,
       "alarmRate": "automatic", "perspectives": [], "objectClassifications": [{"type": "human"}],
       "triggers": [{"type": "countingLine", "vertices": [[0, 0], [0, 1]], "countingDirection": "rightToLeft"}],
       "filters": [], "eventInterval": {"enabled": true}, "accumulatedCounts": {"timedResetEnabled": true}},
      {"id": 3, "name": "Room", "type": "occupancyInArea", "devices": [{"id": 1}],
       "objectClassifications": [{"type": "human"}], "filters": [],
       "triggers": [{"type": "includeArea", "vertices": [[0, 0], [0, 1], [1, 1]], "conditions": "ignored"}],
       "thresholdConfiguration": {"enabled": true, "triggerDelay": 4, "thresholds": [{"level": 2, "type": "lessThan"}]}}
    ]})";
  const ConfigParseResult result = parse(text);
  // Only reading is checked here (the validation refuses the alarm rate of a counting scenario).
  ASSERT_FALSE(result.validation.hasError(Config::Parser::ValidationError::ParsingFailed))
      << result.validation.message;
  const Configuration& configuration = result.configuration;
  ASSERT_EQ(configuration.getDevices().size(), 1u);
  // The text "no" is not a boolean, so the device keeps its default and counts as active.
  EXPECT_TRUE(configuration.getDevices()[0].isActive());
  const auto drawing = configuration.getStreamDrawing(1);
  ASSERT_TRUE(drawing.has_value());
  // The resolution was written " 640x480px": leading space and trailing letters are tolerated as
  // long as each piece begins with a number, unlike "abcx480" in the fault table.
  EXPECT_EQ(drawing->getResolutions(), (std::vector<ovk::Resolution>{{640, 480}}));

  const Config::MotionScenario& motion = configuration.getScenarios().motionScenarios.at(0);
  // The trigger had the type loiteringArea, which is taken as an include area, and its three
  // points arrive flattened into six numbers.
  EXPECT_EQ(motion.includeArea.vertices, (Config::VertexList{0, 0, 0, 1, 1, 1}));
  ASSERT_EQ(motion.includeArea.conditions.size(), 1u);
  EXPECT_EQ(motion.includeArea.conditions[0].time, 30);
  // The entry names no alarm time, so this is the default.
  EXPECT_EQ(motion.includeArea.conditions[0].alarmTime, 1);
  // The second "vehicle" replaces the first: the whole class, not just "car".
  ASSERT_TRUE(motion.objectClassifications.has_value());
  EXPECT_EQ(motion.objectClassifications->classes, (std::set<std::string>{"bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}));
  ASSERT_EQ(motion.excludeAreas.size(), 1u);
  ASSERT_TRUE(motion.shortLivedFilter.has_value());
  // The first short-lived filter wins. The second is not even read, or its time "bad" would have
  // failed the parse.
  EXPECT_EQ(motion.shortLivedFilter->time, 3);
  // Speed filters are collected instead, in document order, so both are kept and both must be
  // valid.
  ASSERT_EQ(motion.speedFilters.size(), 2u);
  EXPECT_FLOAT_EQ(motion.speedFilters[0].maxSpeed, 2.5f);
  EXPECT_EQ(motion.speedFilters[1].maxSpeed, 9.f);
  ASSERT_TRUE(motion.swayingFilter.has_value());
  // A wrongly typed overlay number and an empty alarm rate leave their fields unset rather than
  // stopping the parse.
  EXPECT_FALSE(motion.metadataOverlay.has_value());
  EXPECT_FALSE(motion.alarmRate.has_value());
  // Without PTZ the list stays empty; on a PTZ product the same entry would get a placeholder
  // value, as the next test shows.
  EXPECT_EQ(motion.presets, std::vector<int>{});

  const Config::CrosslineCountingScenario& counting = configuration.getScenarios().crosslineCountingScenarios.at(0);
  EXPECT_EQ(counting.countingLine.countingDirection, "rightToLeft");
  EXPECT_EQ(counting.metadataOverlay, 7);
  EXPECT_EQ(counting.alarmRate, "automatic");
  // An empty perspectives array means no perspective, the same as leaving the key out.
  EXPECT_FALSE(counting.perspective.has_value());
  EXPECT_TRUE(counting.eventInterval.enabled);
  EXPECT_TRUE(counting.accumulatedCounts.timedResetEnabled);
  // The entry has no passthrough configuration, so these are the defaults: off, with a period of
  // 5.
  EXPECT_FALSE(counting.passthroughConfiguration.enabled);
  EXPECT_EQ(counting.passthroughConfiguration.period, 5);

  const Config::OccupancyInAreaScenario& occupancy = configuration.getScenarios().occupancyInAreaScenarios.at(0);
  // The occupancy trigger had a string as its conditions. It is ignored, since conditions are not
  // read for this kind.
  EXPECT_TRUE(occupancy.includeArea.conditions.empty());
  EXPECT_EQ(occupancy.thresholdConfiguration.level, 2);
  EXPECT_EQ(occupancy.thresholdConfiguration.type, Config::OccupancyThresholdOperator::LessThan);
  // Read from beside "enabled", not from the threshold entry that holds the level and the type.
  EXPECT_EQ(occupancy.thresholdConfiguration.triggerDelay, 4);
  EXPECT_FALSE(occupancy.eventInterval.enabled);
}

// The same text can be right or wrong depending on the capabilities the parser was built with.
TEST(ConfigParser, ConditionsAndPresetsDependOnTheProduct) {
  // Without time in area a malformed conditions array is not read at all.
  const ConfigParseResult withoutTimeInArea =
      parse(document(Base::Motion, motionTrigger(R"("conditions": [{}, {}])")), Product::NoTimeInArea);
  EXPECT_FALSE(withoutTimeInArea.validation.hasErrors()) << withoutTimeInArea.validation.message;

  struct Case {
    const char* patch;
    std::vector<int> presets;
  };
  // On a PTZ product a scenario without presets, or with an empty list, is stored with the single
  // value -2, while a given preset is kept as it is. Code that reads the presets must expect -2
  // among them.
  for (const Case& c : {Case{"{}", {-2}}, Case{R"({"presets": []})", {-2}}, Case{R"({"presets": [4]})", {4}}}) {
    const ConfigParseResult result = parse(document(Base::Motion, c.patch), Product::Ptz);
    ASSERT_FALSE(result.validation.hasErrors()) << c.patch << ": " << result.validation.message;
    EXPECT_EQ(result.configuration.getScenarios().motionScenarios.at(0).presets, c.presets) << c.patch;
  }
  // A product without PTZ refuses a filled preset list but accepts an empty one, since that names
  // no preset.
  EXPECT_FALSE(parse(document(Base::Motion, R"({"presets": []})")).validation.hasErrors());
  // A fisheye takes the speed filter, while the size percentage filter in the fault table is
  // refused for it.
  EXPECT_FALSE(parse(document(Base::Motion, R"({"filters": [{"type": "speed", "minSpeed": 1, "maxSpeed": 2}]})"),
                     Product::Fisheye)
                   .validation.hasErrors());
}

// Perspective bars are expected bottom-up. A bar given top-down is turned by the device's
// rotation: (x, y) becomes (y, -x) at 90, (-x, -y) at 180 and (-y, x) at 270. For example (0.25,
// 0.5) at 270 becomes (-0.5, 0.25). In the 270 row both points have y 0.5, so a level bar is
// turned as well.
TEST(ConfigParser, TopDownBarsAreTurnedByTheRotationOfTheirScenariosDevice) {
  struct Case {
    const char* label;
    int rotation;
    const char* points;
    // The rotation comes from the device of a scenario that uses the perspective, so a perspective
    // without such a scenario has no rotation to apply.
    bool referred;  // a scenario uses the perspective
    Config::PerspectiveBar second;
  };
  const Case cases[] = {
      {"turned at 90", 90, "[[0, 0.5], [0, -0.5]]", true, {0.5f, -0.f, -0.5f, -0.f, 100}},
      {"turned at 180", 180, "[[0.25, 0.5], [0, -0.5]]", true, {-0.25f, -0.5f, -0.f, 0.5f, 100}},
      {"turned at 270", 270, "[[0.25, 0.5], [0, 0.5]]", true, {-0.5f, 0.25f, -0.5f, 0.f, 100}},
      {"bottom-up kept", 90, "[[0, -0.5], [0, 0.5]]", true, {0.f, -0.5f, 0.f, 0.5f, 100}},
      {"no referring scenario", 90, "[[0, 0.5], [0, -0.5]]", false, {0.f, 0.5f, 0.f, -0.5f, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json doc = json::parse(document(Base::Motion, c.referred ? R"({"perspectives": [1]})" : "{}"));
    // Set on the parsed document rather than through the patch, because a merge patch would have
    // to replace the whole device array.
    doc["devices"][0]["rotation"] = c.rotation;
    // The first bar is bottom-up and only fills the minimum of two; the bar under test is the
    // second, which is why index 1 is read below.
    doc["perspectives"] = json::parse(R"([{"id": 1, "bars": [{"height": 180, "points": [[0, -0.9], [0, -0.8]]},
                                           {"height": 100, "points": )" + std::string(c.points) + "}]}]");
    const ConfigParseResult result = parse(doc.dump());
    ASSERT_FALSE(result.validation.hasError(Config::Parser::ValidationError::ParsingFailed))
        << result.validation.message;
    // The parse result keeps only perspectives a scenario uses.
    const Configuration unpruned = result.configuration;
    // A perspective no scenario uses is pruned, so there is no bar left to compare for this row.
    if (!c.referred) {
      EXPECT_TRUE(unpruned.getPerspectives().empty());
      continue;
    }
    const Config::PerspectiveBar& bar = unpruned.getPerspectives().at(1).bars.at(1);
    EXPECT_EQ(bar.x1, c.second.x1);
    EXPECT_EQ(bar.y1, c.second.y1);
    EXPECT_EQ(bar.x2, c.second.x2);
    EXPECT_EQ(bar.y2, c.second.y2);
    // EXPECT_EQ takes -0 and 0 as equal, so the sign of a zero is checked apart. Turning x = 0 at
    // 90 degrees gives -0, and this pins that exact result.
    EXPECT_EQ(std::signbit(bar.y1), std::signbit(c.second.y1));
    EXPECT_EQ(bar.height, 100);
  }
}

// Device 3 is inactive, and the scenarios are arranged around it: B has it as second device, C as
// first, and D has no device at all. What runs is decided by a scenario's first device.
TEST(ConfigParser, PruningKeepsTheActiveDevicesTheirScenariosAndPerspectives) {
  const std::string text = R"({
    "devices": [{"id": 1, "type": "camera", "rotation": 0}, {"id": 2, "type": "camera", "rotation": 0},
                {"id": 3, "type": "camera", "rotation": 0, "isActive": false}],
    "metadataOverlay": [{"id": 3, "drawOnAllResolutions": true}],
    "perspectives": [
      {"id": 1, "bars": [{"height": 180, "points": [[0, -0.5], [0, -0.1]]}, {"height": 180, "points": [[0, 0.2], [0, 0.4]]}]},
      {"id": 2, "bars": [{"height": 180, "points": [[0, -0.5], [0, -0.1]]}, {"height": 180, "points": [[0, 0.2], [0, 0.4]]}]}],
    "scenarios": [
      {"id": 1, "name": "A", "type": "motion", "devices": [{"id": 2}], "filters": [], "perspectives": [1],
       "triggers": [{"type": "includeArea", "vertices": [[0, 0], [0, 1], [1, 1]]}]},
      {"id": 2, "name": "B", "type": "motion", "devices": [{"id": 1}, {"id": 3}], "filters": [], "perspectives": [5],
       "triggers": [{"type": "includeArea", "vertices": [[0, 0], [0, 1], [1, 1]]}]},
      {"id": 3, "name": "C", "type": "fence", "devices": [{"id": 3}, {"id": 1}], "filters": [], "perspectives": [2],
       "triggers": [{"type": "fence", "vertices": [[0, 0], [0, 1]], "alarmDirection": "leftToRight"}]},
      {"id": 4, "name": "D", "type": "fence", "devices": [], "filters": [],
       "triggers": [{"type": "fence", "vertices": [[0, 0], [0, 1]], "alarmDirection": "leftToRight"}]}]})";
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot;
  // All three devices need a video source, the inactive one included, since the document lists
  // each of them.
  for (int id : {1, 2, 3}) {
    snapshot.get<VideoCapabilities>().sources[id].isFisheye = false;
    snapshot.get<VideoCapabilities>().sources[id].isPtz = false;
  }
  snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
  const Json::Ptr decoded = Json::decode(text.c_str());
  const ConfigParseResult result =
      ConfigParser(snapshot, ClassificationConfigurationPolicy({"human"})).parse(decoded.get());
  ASSERT_FALSE(result.validation.hasError(Config::Parser::ValidationError::ParsingFailed));
  const Configuration& configuration = result.configuration;
  ASSERT_EQ(configuration.getDevices().size(), 2u);
  EXPECT_EQ(configuration.getDevices()[0].getId(), 1);
  EXPECT_EQ(configuration.getDevices()[1].getId(), 2);
  // Grouped by first device; the scenario on no device and those whose first
  // device is inactive do not run: they are set aside, still stored.
  EXPECT_EQ(configuration.getScenarioIds(), (std::vector<int>{2, 1}));
  EXPECT_EQ(configuration.getInactiveScenarioIds(ConfigScenarioUtility::Type::Fence), (std::vector<int>{3, 4}));
  EXPECT_TRUE(configuration.getInactiveScenarioIds(ConfigScenarioUtility::Type::Motion).empty());
  // The inactive device 3 stays in the list: pruning drops whole scenarios from the running set
  // but does not edit the device list of those it keeps.
  EXPECT_EQ(configuration.getScenarios().motionScenarios[0].devices, (std::vector<int>{1, 3}));
  // No perspective 5 exists in the document, yet the number stays on the scenario. Users of it
  // must be ready for a lookup that finds nothing.
  EXPECT_EQ(configuration.getScenarios().motionScenarios[0].perspective, 5);
  // Perspective 2 is used only by scenario 3, which does not run, so it is pruned along with it.
  ASSERT_EQ(configuration.getPerspectives().size(), 1u);
  EXPECT_EQ(configuration.getPerspectives().count(1), 1u);
  // Stream drawings are not pruned, even when they belong to an inactive device.
  EXPECT_TRUE(configuration.getStreamDrawing(3).has_value());
}

// A file that cannot be opened gives an empty string and no error, so callers that need the file
// must check for that themselves.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A simulated product as the program sees it, from its dumped parameters.
struct SimulatedProduct {
  // The parser and the capabilities document are both built from this one pair. That is what makes
  // it fair to hold one against the other.
  FullParamSnapshot snapshot;
  ClassificationConfigurationPolicy policy;

  ConfigParser parser() const { return ConfigParser(snapshot, policy); }
  json capabilities() const { return json::parse(ConfigCapabilities(snapshot, policy).get()); }
};

SimulatedProduct productOf(const std::string& kind) {
  // The document is const, and indexing a const JSON object with an absent key has no fallback, so
  // each key read below must be present in the parameter file.
  const json params = json::parse(readFile(std::string(SW_SOURCE_DIR) + "/tests/expected/params_" + kind + ".json"));
  FullParamSnapshot snapshot;
  for (const json& source : params["video"]["sources"]) {
    VideoSourceParams& video = snapshot.get<VideoCapabilities>().sources[source["id"].get<int>()];
    video.id = source["id"].get<int>();
    video.index = source["index"].get<int>();
    video.name = source["name"].get<std::string>();
    video.sensorAspectRatio = source["sensorAspectRatio"].get<float>();
    video.isFisheye = source["isFisheye"].get<bool>();
    video.isPanoramic = source["isPanoramic"].get<bool>();
    video.isPtz = source["isPtz"].get<bool>();
    video.rotation = source["rotation"].get<int>();
    for (const json& resolution : source["resolutions"]) {
      const std::string text = resolution.get<std::string>();
      // Splits "1920x1080" at the x: the four characters before it become the width, and the text
      // from position 5 on becomes the height.
      const auto x = text.find('x');
      video.resolutions.push_back({std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))});
    }
  }
  for (const json& source : params["radar"]["sources"]) {
    RadarSourceParams& radar = snapshot.get<RadarCapabilities>().sources[source["radar-id"].get<int>()];
    radar.radarId = source["radar-id"].get<int>();
    radar.name = source["name"].get<std::string>();
  }
  AnalyticsCapabilities& analytics = snapshot.get<AnalyticsCapabilities>();
  for (const json& name : params["analytics"]["availableClasses"]) analytics.availableClasses.value.insert(name);
  analytics.maxConcurrentDetectorChannels = params["analytics"]["maxConcurrentDetectorChannels"].get<int>();
  analytics.subclassesAvailable = params["analytics"]["subclassesAvailable"].get<bool>();
  ApplicationCapabilities& application = snapshot.get<ApplicationCapabilities>();
  // Each parameter knows its own JSON name, so the loop looks it up by that name. A parameter left
  // out of this list keeps its default, whatever the file says.
  for (auto* value : {&application.canDrawInSpecifiedResolutions, &application.supportPerspective,
                      &application.supportSubclasses, &application.supportVisualConfirmationTrails,
                      &application.supportObjectInArea, &application.supportTimeInArea, &application.supportLineCrossing,
                      &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    *value = params["application"][value->name].get<bool>();
  }
  FeatureFlags& flags = snapshot.get<FeatureFlags>();
  for (auto* flag : {&flags.isObjectCountingEnabled, &flags.isOccupancyInAreaEnabled, &flags.isTimeInAreaEnabled}) {
    flag->value = params["flags"][flag->name].get<bool>();
  }
  // Subclass support comes from the application section, not from subclassesAvailable in the
  // analytics section. The PPE flag goes only to the policy here and is not copied into the
  // snapshot's flags.
  const ClassificationConfigurationPolicy policy(analytics.availableClasses.value,
                                                 params["application"]["supportSubclasses"].get<bool>(),
                                                 params["flags"]["isPPEMonitoringEnabled"].get<bool>());
  return {snapshot, policy};
}

ConfigParser parserOf(const std::string& kind) { return productOf(kind).parser(); }

// The program's parser for a one-camera product: "lite" tells only humans
// from vehicles (no subclasses), "plain" has vehicle subclasses, "hardhat"
// monitors hard hats; the two counting flags as given.
enum class Offer { Lite, Plain, Hardhat };

// Builds the capabilities by hand, so product and flags can be combined in ways no dumped
// parameter file has to match.
ConfigParser productParser(Offer product, bool counting, bool occupancy) {
  FullParamSnapshot snapshot;
  VideoSourceParams& source = snapshot.get<VideoCapabilities>().sources[1];
  source.isFisheye = false;
  source.isPtz = false;
  source.resolutions = {{1920, 1080}};
  AnalyticsCapabilities& analytics = snapshot.get<AnalyticsCapabilities>();
  analytics.maxConcurrentDetectorChannels = 1;
  analytics.subclassesAvailable = product != Offer::Lite;
  ApplicationCapabilities& application = snapshot.get<ApplicationCapabilities>();
  for (auto* value : {&application.canDrawInSpecifiedResolutions, &application.supportObjectInArea,
                      &application.supportTimeInArea, &application.supportLineCrossing,
                      &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    *value = true;
  }
  // The application supports both kinds in every combination, so switching a flag off is what
  // withdraws a kind.
  snapshot.get<FeatureFlags>().isObjectCountingEnabled.value = counting;
  snapshot.get<FeatureFlags>().isOccupancyInAreaEnabled.value = occupancy;
  // Two products return from inside the switch; Hardhat leaves it and uses the return at the end,
  // which also gives the function a value on every path.
  switch (product) {
    case Offer::Lite:
      return ConfigParser(snapshot, ClassificationConfigurationPolicy({"human", "vehicle"}, false, false));
    case Offer::Plain:
      return ConfigParser(snapshot, ClassificationConfigurationPolicy(
                                        {"human", "car", "bus", "truck", "motorcycle_bicycle", "vehicle_other"}, true, false));
    case Offer::Hardhat:
      break;
  }
  return ConfigParser(snapshot, ClassificationConfigurationPolicy({"human", "human_head"}, true, true));
}

// What the capabilities document does not offer is refused, naming the
// scenario and the kind or class; a stored document that does so still
// reads and runs, with the finding logged once.
TEST(ConfigParser, ScenarioKindsAndClassesAreHeldToWhatTheProductOffers) {
  struct Case {
    Offer product;
    bool counting, occupancy;
    Base base;
    // A raw JSON array, pasted into the patch as it is.
    const char* classes;  // the scenario's "objectClassifications"
    const char* refusal;  // null: taken
  };
  const char* human = R"([{"type": "human"}])";
  const char* humanAndVehicle = R"([{"type": "human"}, {"type": "vehicle"}])";
  // A name is judged by its place in the hierarchy as well as by itself. Even the product with
  // subclasses refuses "car" as a top-level class and accepts it as a subtype of "vehicle".
  // Likewise the hard hat product takes "missing_hardhat" but refuses "human_head" written below
  // it.
  const Case cases[] = {
      {Offer::Lite, true, false, Base::Occupancy, human,
       "Scenario 4 (Room) has the type occupancyInArea, which this product does not offer"},
      {Offer::Lite, true, true, Base::Occupancy, human, nullptr},
      {Offer::Plain, true, false, Base::Occupancy, human,
       "Scenario 4 (Room) has the type occupancyInArea, which this product does not offer"},
      {Offer::Plain, true, true, Base::Occupancy, humanAndVehicle, nullptr},
      {Offer::Plain, false, true, Base::Crossline, human,
       "Scenario 3 (Door) has the type crosslinecounting, which this product does not offer"},
      {Offer::Lite, true, false, Base::Crossline, humanAndVehicle, nullptr},
      {Offer::Lite, true, false, Base::Motion, humanAndVehicle, nullptr},
      {Offer::Lite, true, false, Base::Fence, humanAndVehicle, nullptr},
      {Offer::Lite, true, false, Base::Motion, R"([{"type": "car"}])",
       "Scenario 1 (Area) names the class car, which this product does not offer"},
      {Offer::Lite, true, false, Base::Fence, R"([{"type": "human"}, {"type": "bus"}])",
       "Scenario 2 (Gate) names the class bus, which this product does not offer"},
      {Offer::Lite, true, true, Base::Occupancy, R"([{"type": "car"}])",
       "Scenario 4 (Room) names the class car, which this product does not offer"},
      {Offer::Lite, true, false, Base::Motion, R"([{"type": "missing_hardhat"}])",
       "Scenario 1 (Area) names the class missing_hardhat, which this product does not offer"},
      {Offer::Lite, true, false, Base::Crossline, R"([{"type": "vehicle", "subTypes": [{"type": "car"}]}])",
       "Scenario 3 (Door) names the subclass car of vehicle, which this product does not offer"},
      {Offer::Plain, true, false, Base::Motion,
       R"([{"type": "vehicle", "subTypes": [{"type": "car"}, {"type": "motorcycle/bicycle"}, {"type": "unknown"}]}])",
       nullptr},
      {Offer::Plain, true, false, Base::Motion, R"([{"type": "car"}])",
       "Scenario 1 (Area) names the class car, which this product does not offer"},
      {Offer::Plain, true, false, Base::Motion, R"([{"type": "vehicle", "subTypes": [{"type": "tractor"}]}])",
       "Scenario 1 (Area) names the subclass tractor of vehicle, which this product does not offer"},
      {Offer::Plain, true, false, Base::Fence, R"([{"type": "missing_hardhat"}])",
       "Scenario 2 (Gate) names the class missing_hardhat, which this product does not offer"},
      {Offer::Hardhat, true, true, Base::Motion, R"([{"type": "missing_hardhat"}])", nullptr},
      {Offer::Hardhat, true, true, Base::Motion, R"([{"type": "missing_hardhat", "subTypes": [{"type": "human_head"}]}])",
       "Scenario 1 (Area) names the subclass human_head of missing_hardhat, which this product does not offer"},
  };
  for (const Case& c : cases) {
    const std::string text = document(c.base, std::string(R"({"objectClassifications": )") + c.classes + "}");
    // The flags are not visible in the document text, so they are added to the trace to tell
    // otherwise equal rows apart.
    SCOPED_TRACE(text + (c.occupancy ? " occupancy on" : " occupancy off") + (c.counting ? "" : " counting off"));
    const Json::Ptr decoded = Json::decode(text.c_str());
    ovk::log::CaptureForTest log;
    const ConfigParseResult result = productParser(c.product, c.counting, c.occupancy).parse(decoded.get());
    // Holds for refused rows too: a finding about what the product offers leaves the configuration
    // read and usable, with its one scenario in place.
    ASSERT_TRUE(runsAsStored(result));
    EXPECT_EQ(result.configuration.getAllScenarios().size(), 1u);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.validation.isOk()) << result.validation.message;
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_TRUE(result.validation.hasError(Config::Parser::ValidationError::RuleViolated));
    EXPECT_EQ(result.validation.status, 8);
    EXPECT_EQ(result.validation.message, c.refusal);
    EXPECT_EQ(log.count(LOG_WARNING, std::string(c.refusal) + "\n"), 1);
    // Together with the count before it, this shows that the refusal is the only thing logged.
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// A one-camera document holding the entry.
std::string documentWith(const json& entry) {
  // Takes a finished entry, without the merge patch of document(), so the classes arrive exactly
  // as the generated case has them.
  return json({{"devices", json::parse(R"([{"id": 1, "type": "camera", "rotation": 0}])")},
               {"scenarios", json::array({entry})}})
      .dump();
}

// The entry of a scenario of the kind, as the capabilities document names
// it, with its classes (null: none given).
json entryOf(const std::string& kind, const json& classes) {
  const std::map<std::string, Base> bases = {{"motion", Base::Motion},
                                             {"fence", Base::Fence},
                                             {"crosslinecounting", Base::Crossline},
                                             {"occupancyInArea", Base::Occupancy}};
  // A kind that is not in the map, such as "loitering", borrows the motion body. The type is
  // overwritten next, so the unknown kind is the only thing wrong with the entry.
  const auto base = bases.find(kind);
  json entry = baseEntry(base == bases.end() ? Base::Motion : base->second);
  entry["type"] = kind;
  // The counting and occupancy bodies bring their own classes. They go first, so that null really
  // means an entry without the key.
  entry.erase("objectClassifications");
  if (!classes.is_null()) entry["objectClassifications"] = classes;
  return entry;
}

json classList(const std::string& className, const std::vector<std::string>& subTypes = {}) {
  json element = {{"type", className}};
  // With no subtypes the key is not created at all. That matters because the parser refuses an
  // empty subtype list but takes a missing one as the whole class. The first push_back turns the
  // absent value into an array.
  for (const std::string& subType : subTypes) element["subTypes"].push_back({{"type", subType}});
  return json::array({element});
}

// What each simulated product's capabilities document offers is taken:
// every kind with every class and every subtype; everything else (a kind,
// class or subtype it does not list, or that exists nowhere) is refused
// with "2004" and a message that names the scenario and what it does not
// offer, the kind before anything else of the entry.
TEST(ConfigParser, EachProductTakesWhatItsCapabilitiesOfferAndRefusesTheRest) {
  // The last word is a kind that none of the base entries has, to cover unknown kinds beside those
  // a product merely lacks.
  const std::vector<std::string> kindWords = {"motion", "fence", "crosslinecounting", "occupancyInArea",
                                              "loitering"};
  // Mixes configuration, internal and CGI spellings on purpose: a name such as "bike" or
  // "vehicle_other" must not slip in as a class just because another part of the program uses it.
  const std::vector<std::string> classWords = {
      "human",   "vehicle", "missing_hardhat", "human_head", "bus",     "car",   "truck",  "motorcycle_bicycle",
      "vehicle_other", "animal", "bike", "otherVehicle", "unknown", "motorcycle/bicycle", "tractor"};
  const std::vector<std::string> subTypeWords = {"bus",  "car",         "truck",      "motorcycle/bicycle",
                                                 "unknown", "motorcycle_bicycle", "vehicle_other", "bike",
                                                 "otherVehicle", "human_head", "human", "tractor"};
  std::set<std::string> kinds;
  // The products are found by listing the directory, so a newly added one is tested without a
  // change here.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SW_SOURCE_DIR) + "/sim/devices")) {
    kinds.insert(entry.path().filename().string());
  }
  // Guards against a wrong path or an emptied directory, with which the loop below would run too
  // few times and still pass.
  ASSERT_GE(kinds.size(), 7u);
  for (const std::string& product : kinds) {
    SCOPED_TRACE(product);
    // readFile() gives an empty string for an absent file, so a product without dumped parameters
    // is reported here, before productOf() tries to parse the text.
    ASSERT_FALSE(readFile(std::string(SW_SOURCE_DIR) + "/tests/expected/params_" + product + ".json").empty());
    const SimulatedProduct simulated = productOf(product);
    const json capabilities = simulated.capabilities();
    const json& offeredKinds = capabilities["scenarios"]["supportedScenarios"];
    // Maps each offered class to its subtypes. A class offered without subtypes keeps an empty
    // set, which is still different from a class that is not in the map.
    std::map<std::string, std::set<std::string>> offeredClasses;
    for (const json& offered : capabilities["objectClassifications"]) {
      std::set<std::string>& subTypes = offeredClasses[offered["type"].get<std::string>()];
      for (const json& subType : offered.value("subTypes", json::array())) subTypes.insert(subType["type"].get<std::string>());
    }
    // Without kinds or classes hardly any case would be generated. The first class is also taken
    // from the map below, which needs at least one entry.
    ASSERT_FALSE(offeredKinds.empty());
    ASSERT_FALSE(offeredClasses.empty());

    struct Case {
      json entry;
      std::string refusal;  // empty: taken
    };
    std::vector<Case> cases;
    // Builds the opening of the expected message from the entry itself, for example "Scenario 1
    // (Area)", so it follows the base entry that was used.
    const auto named = [](const json& entry) {
      return "Scenario " + std::to_string(entry["id"].get<int>()) + " (" + entry["name"].get<std::string>() + ")";
    };
    const std::string notOffered = ", which this product does not offer";
    for (const std::string& kind : kindWords) {
      const bool kindOffered = std::find(offeredKinds.begin(), offeredKinds.end(), kind) != offeredKinds.end();
      if (!kindOffered) {
        // Refused for its kind whatever its classes, also none.
        for (const json& classes : {classList(offeredClasses.begin()->first), classList("human_head"), json()}) {
          // Three variants: a class the product offers, "human_head", and no classes at all. All
          // expect the message about the kind, even where a counting or occupancy entry without
          // classes would have a fault of its own.
          const json entry = entryOf(kind, classes);
          cases.push_back({entry, named(entry) + " has the type " + kind + notOffered});
        }
        continue;
      }
      for (const std::string& className : classWords) {
        const auto offered = offeredClasses.find(className);
        // The bare class, without subtypes, stands for the whole class.
        const json entry = entryOf(kind, classList(className));
        if (offered == offeredClasses.end()) {
          cases.push_back({entry, named(entry) + " names the class " + className + notOffered});
          continue;
        }
        cases.push_back({entry, ""});
        // The subtypes are judged alike for every kind: refusals on the first.
        const bool firstKind = kind == offeredKinds.front().get<std::string>();
        for (const std::string& subType : subTypeWords) {
          const json withSubType = entryOf(kind, classList(className, {subType}));
          // Acceptance is tried for every offered kind, refusal only for the first, which keeps
          // the number of generated documents down.
          if (offered->second.count(subType) != 0) {
            cases.push_back({withSubType, ""});
          } else if (firstKind) {
            cases.push_back(
                {withSubType, named(withSubType) + " names the subclass " + subType + " of " + className + notOffered});
          }
        }
        if (!offered->second.empty()) {
          // All offered subtypes in one list, since taking them one at a time does not show that
          // they may be combined.
          const std::vector<std::string> all(offered->second.begin(), offered->second.end());
          cases.push_back({entryOf(kind, classList(className, all)), ""});
        }
      }
    }

    // One parser serves all cases of the product. It is const, so a refused document cannot
    // influence the next one.
    const ConfigParser parser = simulated.parser();
    for (const Case& c : cases) {
      const std::string text = documentWith(c.entry);
      SCOPED_TRACE(text);
      ovk::log::CaptureForTest log;
      // The decoded document is a temporary that lives until the end of this statement, long
      // enough for the parse.
      const ConfigParseResult result = parser.parse(Json::decode(text.c_str()).get());
      if (c.refusal.empty()) {
        EXPECT_TRUE(result.validation.isOk()) << result.validation.message;
        continue;
      }
      EXPECT_TRUE(result.validation.hasErrors());
      // The status is turned into the code a client of the API sees, so a change in either the
      // status or the conversion shows up.
      EXPECT_EQ(CGI_Conversion::convertStatusToJsonCode(result.validation.status), "2004");
      EXPECT_EQ(result.validation.message, c.refusal);
    }
  }
}

// Every product's default and the configuration its simulated camera's
// walk-through sends fit what the product offers.
TEST(ConfigParser, EachDefaultDocumentParsesWithoutFindingsOnItsProduct) {
  // The product and its document are named apart because they differ in one case: "plain" uses
  // default_scw_config.json.
  struct Case {
    const char* kind;
    const char* document;
  };
  const Case cases[] = {{"plain", "default"},           {"fisheye", "fisheye"}, {"two_channel", "two_channel"},
                        {"four_channel", "four_channel"}, {"radar", "radar"},     {"missing_hardhat", "missing_hardhat"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // If this file could not be read the text would be empty, and the checks on the validation and
    // on the scenarios below would fail rather than pass unnoticed.
    const std::string text =
        readFile(std::string(SW_SOURCE_DIR) + "/package/resources/scenarios/" + c.document + "_scw_config.json");
    const Json::Ptr decoded = Json::decode(text.c_str());
    ovk::log::CaptureForTest log;
    const ConfigParseResult result = parserOf(c.kind).parse(decoded.get());
    EXPECT_TRUE(result.validation.isOk()) << result.validation.message;
    EXPECT_FALSE(result.configuration.getAllScenarios().empty());
    // A shipped default must not even cause a warning, which is stricter than merely being
    // accepted.
    EXPECT_TRUE(log.lines().empty());
    const json walkthrough =
        json::parse(readFile(std::string(SW_SOURCE_DIR) + "/sim/devices/" + c.kind + "/walkthrough.json"));
    // The configuration sits inside a larger walk-through document, so it is written out again as
    // text and takes the same path through the decoder as the default did.
    const std::string configuration = walkthrough["configuration"].dump();
    const ConfigParseResult walked = parserOf(c.kind).parse(Json::decode(configuration.c_str()).get());
    EXPECT_TRUE(walked.validation.isOk()) << walked.validation.message;
  }
}

}  // namespace
}  // namespace scw
