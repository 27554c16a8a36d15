/*
 * Builds the JSON text that announces what a configuration may contain, from a snapshot of
 * capabilities and feature flags and from the classification policy. Each create method returns
 * one freshly built value that the caller owns, and get moves those values into the root object or
 * into its filters and triggers arrays. The methods change nothing in the object, so they can be
 * called in any order. Ranges come from ConfigLimits.h, while defaults such as 120 or 75 stand
 * here as literals and have to be kept inside those ranges by hand. A value that could not be
 * built travels as a null pointer until an insertion, which carries the message for that piece,
 * reports it.
 */
#include "config/ConfigCapabilities.h"

#include <cmath>
#include <utility>
#include <vector>

#include "app/constants/Constants.h"
#include "config/ConfigLimits.h"
#include "config/ProductOffer.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

namespace Limits = Config::Limits;

// Reals are single-precision constants widened, so that they print with
// their own digits at four significant digits.
constexpr float sceneEdge = Limits::sceneEdge;
// Half the side of the default exclude area, a square centred on the origin that runs from -0.2 to
// 0.2 on both axes.
constexpr float excludeAreaCorner = 0.2f;
// The default include area stays just inside sceneEdge (0.97 against 1.0), so it spans nearly the
// whole scene while its corners keep off the border.
constexpr float includeAreaCorner = 0.97f;
// The default fence and counting line run from (0, -0.7) to (0, 0.7), a vertical line through the
// middle of the scene.
constexpr float lineEnd = 0.7f;
// The x coordinate of both ends of the default line. It has to be a floating-point constant:
// json_pack reads a double for each f, and a plain 0 would be passed as an int.
constexpr float noLine = 0.0f;
constexpr float defaultMaxSpeed = 11.2f;
constexpr int maxOverlayResolutionSide = 4096;
constexpr float aspectRatioTolerance = 1e-5f;

// Written both as the default condition type and as the one valid type, so the default is always
// among the types offered.
const char* const individualTimeInArea = "individualTimeInArea";
// The order matters: createIncludeAreaConditions pairs each class with the message at the same
// index. A class added here needs a message there, or the lookup runs past the end of that array.
const std::vector<std::string> conditionClasses = {"human", "missing_hardhat", "vehicle"};

// A failed json_pack gives null, which the insertion that follows reports.
Json::Ptr own(json_t* value) {
  // The jansson constructors return a new reference, and the pointer takes over exactly that one.
  // Passing a borrowed reference, such as the result of json_object_get, would release it once too
  // often.
  return Json::Ptr(value, &Json::decref);
}

Json::Ptr text(const std::string& value) {
  // json_string copies the characters and returns null when they are not valid UTF-8, so a badly
  // encoded name shows up as a failed insertion.
  return own(json_string(value.c_str()));
}
// The parameter is as wide as long long so that ids, indexes and rotations all fit without
// narrowing on the way to jansson's integer type.
Json::Ptr integer(long long value) {
  return own(json_integer(value));
}
Json::Ptr boolean(bool value) {
  return own(json_boolean(value));
}

// Width comes first, as in "1920x1080". The parser splits overlay resolutions at the same 'x', so
// the two forms have to change together.
std::string resolutionText(const ovk::Resolution& resolution) {
  return std::to_string(resolution.width) + "x" + std::to_string(resolution.height);
}

// The set decides the order of the words, not the way its initializer is written: the alarm rates
// come out as automatic, maximizeDetections, minimizeFalseAlarms. The same message serves the
// creation of the array and each append.
Json::Ptr textArray(const std::set<std::string>& words, const std::string& message) {
  Json::Ptr array = Json::createArray(message);
  for (const auto& word : words) Json::appendToArray(array, text(word), message);
  return array;
}

// The widest resolution with the sensor's aspect ratio, or 0x0.
ovk::Resolution widestSensorResolution(const VideoSourceParams& source) {
  ovk::Resolution best;
  for (const ovk::Resolution& resolution : source.resolutions) {
    // A zero height would make the division below meaningless, so the entry is logged and skipped
    // and the search goes on with the rest.
    if (resolution.height == 0) {
      ovk::log::write(LOG_WARNING, "Resolution height can't be 0\n");
      continue;
    }
    const float ratio = static_cast<float>(resolution.width) / static_cast<float>(resolution.height);
    // The ratios are compared with a tolerance because both are rounded floats. For a sensor ratio
    // of 16:9, 1920x1080 and 1280x720 both match, while 1366x768 (about 1.7786 against 1.7778)
    // does not. The strict comparison of widths keeps the first of two equally wide matches, here
    // giving 1920x1080.
    if (std::fabs(ratio - source.sensorAspectRatio.get()) < aspectRatioTolerance &&
        resolution.width > best.width) {
      best = resolution;
    }
  }
  return best;
}

}  // namespace

ConfigCapabilities::ConfigCapabilities(Snapshot snapshot, const ClassificationConfigurationPolicy& policy)
    : snapshot_(std::move(snapshot)), policy_(policy) {}

// The pieces are built first and joined at the end. The filters array in particular has to stay in
// this method's hands until the fisheye and perspective branches have added to it, because
// inserting it moves it away.
std::string ConfigCapabilities::get() const {
  const RadarCapabilities& radar = snapshot_.get<RadarCapabilities>();
  const VideoCapabilities& video = snapshot_.get<VideoCapabilities>();

  // The exclude area is the one filter offered on every device, so it goes in before any condition
  // is tested and comes first in the array.
  Json::Ptr filters =
      Json::createArray("Cannot insert the excludeArea into the default config filters array");
  Json::appendToArray(filters, createExcludeArea(),
                      "Cannot insert the excludeArea into the default config filters array");

  Json::Ptr triggers =
      Json::createArray("Cannot insert the includeArea into the default config triggers array");
  Json::appendToArray(triggers, createIncludeArea(),
                      "Cannot insert the includeArea into the default config triggers array");
  Json::appendToArray(triggers, createFence(),
                      "Cannot insert the fence into the default config triggers array");
  Json::appendToArray(triggers, createCountingLine(),
                      "Cannot insert the counting line into the default config triggers array");

  Json::Ptr scenarios = createScenarios();
  Json::Ptr metadataOverlay = createMetadataOverlay();
  // The subclassesAvailable capability decides whether subclasses are asked for. The policy is
  // passed explicitly because the method works on its parameter and not on the stored member.
  Json::Ptr classifications =
      createObjectClassifications(snapshot_.get<AnalyticsCapabilities>().subclassesAvailable.get(), policy_);
  Json::Ptr devices = createDevices();

  Json::Ptr capabilities = Json::createObject("Cannot insert the filters array into the capabilities object");
  // Without a PTZ source the presets key is left out altogether, so a client can take its absence
  // as no support.
  if (hasPtzVideoSource(video)) {
    Json::insertInObject(capabilities, createPtzPresets(), Keys::presets,
                         "Cannot insert the PTZ presets into the capabilities object");
  }
  // With a fisheye source the filters array holds the exclude area alone and no perspective is
  // announced. This agrees with checkFisheyeRestriction in the parser, which refuses size,
  // short-lived and swaying filters as well as perspectives in such a configuration.
  const bool fisheye = hasFisheyeVideoSource(video);
  if (!fisheye) {
    Json::appendToArray(filters, createTimeShortLivedFilter(),
                        "Cannot insert the shortLivedFilter into the default config filters array");
    Json::appendToArray(filters, createSwayingFilter(),
                        "Cannot insert the swayingFilter into the default config filters array");
    // The speed filter is offered only when at least one radar source exists.
    if (!radar.sources.empty()) {
      Json::appendToArray(filters, createSpeedFilter(),
                          "Cannot insert the speedFilter into the default config filters array");
    }
    Json::appendToArray(filters, createSizePercentFilter(),
                        "Cannot insert the sizePercentFilter into the default config filters array");
  }
  // The perspective object and the filter that measures by perspective appear together or not at
  // all, since the filter is of no use to a client that cannot define a perspective.
  if (!fisheye && snapshot_.get<ApplicationCapabilities>().supportPerspective.get()) {
    Json::insertInObject(capabilities, createPerspective(), Keys::perspective,
                         "Cannot insert the perspective object into the capabilities object");
    Json::appendToArray(filters, createSizePerspectiveFilter(),
                        "Cannot insert the sizePerspectiveFilter into the default config filters array");
  }
  // From here on the local pointers are given away one by one. Anything that still has to be added
  // to filters or triggers must come before these insertions.
  Json::insertInObject(capabilities, std::move(filters), Keys::filters,
                       "Cannot insert the filters array into the capabilities object");
  Json::insertInObject(capabilities, std::move(triggers), Keys::triggers,
                       "Cannot insert the triggers array into the capabilities object");
  Json::insertInObject(capabilities, std::move(scenarios), Keys::scenarios,
                       "Cannot insert the scenarios array into the capabilities object");
  Json::insertInObject(capabilities, std::move(metadataOverlay), Keys::metadataOverlay,
                       "Cannot insert the metadataOverlay array into the capabilities object");
  Json::insertInObject(capabilities, std::move(classifications), Keys::objectClassifications,
                       "Cannot insert the classifications array into the capabilities object");
  Json::insertInObject(capabilities, std::move(devices), Keys::devices,
                       "Cannot insert the supported devices object into the capabilities object");
  return Json::dumpToString(capabilities);
}

// The format string and the arguments have to match one to one, because json_pack is variadic and
// its argument types are not checked: f takes a double, to which the floats are promoted, and i
// takes an int. The default instance lists its corners in the order (-0.2, -0.2), (-0.2, 0.2),
// (0.2, 0.2), (0.2, -0.2). A configuration may hold from none to five such areas.
Json::Ptr ConfigCapabilities::createExcludeArea() const {
  return own(json_pack("{s:s, s:f, s:f, s:f, s:f, s:i, s:i, s:i, s:i, s:[[f,f],[f,f],[f,f],[f,f]]}", "type",
                       Keys::excludeArea.c_str(), "minPosX", -sceneEdge, "maxPosX", sceneEdge, "minPosY",
                       -sceneEdge, "maxPosY", sceneEdge, "minNbrVertices", Limits::minExcludeAreaVertices,
                       "maxNbrVertices", Limits::maxExcludeAreaVertices, "minNbrInstances", 0,
                       "maxNbrInstances", Limits::maxExcludeAreas, "defaultInstance", -excludeAreaCorner,
                       -excludeAreaCorner, -excludeAreaCorner, excludeAreaCorner, excludeAreaCorner,
                       excludeAreaCorner, excludeAreaCorner, -excludeAreaCorner));
}

// The minimum and maximum instance counts are both 1, so a client has to supply exactly one
// include area. Its default corners follow the same order as those of the exclude area.
Json::Ptr ConfigCapabilities::createIncludeArea() const {
  Json::Ptr area = own(
      json_pack("{s:s, s:f, s:f, s:f, s:f, s:i, s:i, s:i, s:i, s:[[f,f],[f,f],[f,f],[f,f]]}", "type",
                Keys::includeArea.c_str(), "minPosX", -sceneEdge, "maxPosX", sceneEdge, "minPosY", -sceneEdge,
                "maxPosY", sceneEdge, "minNbrVertices", Limits::minIncludeAreaVertices, "maxNbrVertices",
                Limits::maxIncludeAreaVertices, "minNbrInstances", 1, "maxNbrInstances", 1, "defaultInstance",
                -includeAreaCorner, -includeAreaCorner, -includeAreaCorner, includeAreaCorner,
                includeAreaCorner, includeAreaCorner, includeAreaCorner, -includeAreaCorner));
  // Conditions need both the application's support and the enabled feature flag. If either is off
  // the key is absent, not empty.
  if (snapshot_.get<ApplicationCapabilities>().supportTimeInArea.get() &&
      snapshot_.get<FeatureFlags>().isTimeInAreaEnabled.isEnabled()) {
    Json::insertInObject(area, createIncludeAreaConditions(), Keys::conditions,
                         "Cannot insert the conditions into the includeArea");
  }
  return area;
}

// Nests three levels: the conditions object holds the default type and a list of valid types, the
// single valid type holds its classes, and each class carries its own time limits and defaults.
Json::Ptr ConfigCapabilities::createIncludeAreaConditions() const {
  Json::Ptr conditions = Json::createObject("Cannot insert default condition type in conditions object");
  Json::insertInObject(conditions, text(individualTimeInArea), Keys::defaultConditionType,
                       "Cannot insert default condition type in conditions object");

  Json::Ptr conditionType = Json::createObject("Unable to insert condition type name in condition type");
  Json::insertInObject(conditionType, text(individualTimeInArea), Keys::type,
                       "Unable to insert condition type name in condition type");
  const char* const classMessages[] = {
      "Unable to insert human classification type in valid condition types",
      "Unable to insert missing hardhat classification type in valid condition types",
      "Unable to insert vehicle classification type in valid condition types",
  };
  // The first class message also covers a failure to create the array itself.
  Json::Ptr classes = Json::createArray(classMessages[0]);
  for (std::size_t i = 0; i < conditionClasses.size(); ++i) {
    // Both defaults, 1 and 120, lie within the limits of 1 to 7200. The entries are alike for the
    // three classes but are written per class, so that one can get other values without changing
    // the format.
    Json::appendToArray(classes,
                        own(json_pack("{s:s, s:i, s:i, s:i, s:i}", "type", conditionClasses[i].c_str(),
                                      "minTime", Limits::minConditionTime, "maxTime",
                                      Limits::maxConditionTime, "defaultAlarmTime", 1, "defaultTime", 120)),
                        classMessages[i]);
  }
  Json::insertInObject(conditionType, std::move(classes), Keys::classifications,
                       "Unable to insert classifications array in valid condition types");

  // An array with one element, so that further condition types can be appended without changing
  // the document's structure.
  Json::Ptr validTypes = Json::createArray("Unable to insert condition type in valid condition types");
  Json::appendToArray(validTypes, std::move(conditionType),
                      "Unable to insert condition type in valid condition types");
  Json::insertInObject(conditions, std::move(validTypes), Keys::validConditionTypes,
                       "Cannot insert the valid condition types into the conditions");
  return conditions;
}

// One fence with 2 to 10 vertices. The default direction comes from Keys and the valid ones from
// Limits::fenceAlarmDirections, so a change to either has to keep the default among the valid
// words.
Json::Ptr ConfigCapabilities::createFence() const {
  Json::Ptr fence = own(
      json_pack("{s:s, s:f, s:f, s:f, s:f, s:i, s:i, s:i, s:i, s:s, s:[[f,f],[f,f]]}", "type",
                Keys::fence.c_str(), "minPosX", -sceneEdge, "maxPosX", sceneEdge, "minPosY", -sceneEdge,
                "maxPosY", sceneEdge, "minNbrVertices", Limits::minLineVertices, "maxNbrVertices",
                Limits::maxLineVertices, "minNbrInstances", 1, "maxNbrInstances", 1, "defaultAlarmDirection",
                Keys::leftToRight.c_str(), "defaultInstance", noLine, -lineEnd, noLine, lineEnd));
  Json::insertInObject(
      fence, textArray(Limits::fenceAlarmDirections, "Cannot insert the alarm directions into the fence"),
      Keys::validAlarmDirections, "Cannot insert the alarm directions into the fence");
  return fence;
}

// Has the same geometry and limits as the fence, but its direction keys speak of counting and its
// words come from countingDirections, so the two can diverge without affecting each other.
Json::Ptr ConfigCapabilities::createCountingLine() const {
  Json::Ptr line = own(json_pack(
      "{s:s, s:f, s:f, s:f, s:f, s:i, s:i, s:i, s:i, s:s, s:[[f,f],[f,f]]}", "type",
      Keys::countingLine.c_str(), "minPosX", -sceneEdge, "maxPosX", sceneEdge, "minPosY", -sceneEdge,
      "maxPosY", sceneEdge, "minNbrVertices", Limits::minLineVertices, "maxNbrVertices",
      Limits::maxLineVertices, "minNbrInstances", 1, "maxNbrInstances", 1, "defaultCountingDirection",
      Keys::leftToRight.c_str(), "defaultInstance", noLine, -lineEnd, noLine, lineEnd));
  Json::insertInObject(
      line, textArray(Limits::countingDirections, "Cannot insert direction into directions array"),
      Keys::validCountingDirections, "Cannot insert the counting directions into the counting line");
  return line;
}

// The default of 3 for width and height equals minSizePercentage, so it is the smallest size the
// filter accepts. Raising that limit means raising the default too.
Json::Ptr ConfigCapabilities::createSizePercentFilter() const {
  return own(json_pack("{s:s, s:i, s:i, s:i, s:i, s:i, s:i}", "type", Keys::sizePercentage.c_str(),
                       "minWidth", Limits::minSizePercentage, "maxWidth", Limits::maxSizePercentage,
                       "minHeight", Limits::minSizePercentage, "maxHeight", Limits::maxSizePercentage,
                       "defaultHeight", 3, "defaultWidth", 3));
}

// Uses the same keys as the percentage filter with another range, 10 to 9999, so a client has to
// read the type before it interprets the numbers.
Json::Ptr ConfigCapabilities::createSizePerspectiveFilter() const {
  return own(json_pack("{s:s, s:i, s:i, s:i, s:i, s:i, s:i}", "type", Keys::sizePerspective.c_str(),
                       "minWidth", Limits::minSizePerspective, "maxWidth", Limits::maxSizePerspective,
                       "minHeight", Limits::minSizePerspective, "maxHeight", Limits::maxSizePerspective,
                       "defaultHeight", 75, "defaultWidth", 75));
}

// The default time of 1 is also the lower limit; the upper one is 180.
Json::Ptr ConfigCapabilities::createTimeShortLivedFilter() const {
  return own(json_pack("{s:s, s:i, s:i, s:i}", "type", Keys::timeShortLivedLimit.c_str(), "minTime",
                       Limits::minShortLivedTime, "maxTime", Limits::maxShortLivedTime, "defaultTime", 1));
}

Json::Ptr ConfigCapabilities::createSwayingFilter() const {
  return own(json_pack("{s:s, s:i, s:i, s:i}", "type", Keys::distanceSwayingObject.c_str(), "minDistance",
                       Limits::minSwayingDistance, "maxDistance", Limits::maxSwayingDistance,
                       "defaultDistance", 5));
}

// The default range starts at the lower limit and ends at 11.2, well below the maximum of 55.6.
// The values are floats and therefore packed with f, unlike those of the other filters.
Json::Ptr ConfigCapabilities::createSpeedFilter() const {
  return own(json_pack("{s:s, s:f, s:f, s:f, s:f}", "type", Keys::speed.c_str(), "minSpeed", Limits::minSpeed,
                       "maxSpeed", Limits::maxSpeed, "defaultMinSpeed", Limits::minSpeed, "defaultMaxSpeed",
                       defaultMaxSpeed));
}

// Each scenario uses exactly one perspective, while the configuration as a whole may hold 0 to 10.
// The minimum of two bars is the same number that unpackPerspectives enforces when a configuration
// is read.
Json::Ptr ConfigCapabilities::createPerspective() const {
  return own(json_pack("{s:i, s:i, s:i, s:i, s:i, s:i, s:i, s:i, s:i}", "minNbrBars", Limits::minBars,
                       "maxNbrBars", Limits::maxBars, "minNbrPerspectivesPerScenario", 1,
                       "maxNbrPerspectivesPerScenario", 1, "minHeight", Limits::minBarHeight, "maxHeight",
                       Limits::maxBarHeight, "defaultHeight", 180, "minNbrPerspectives", 0,
                       "maxNbrPerspectives", Limits::maxPerspectives));
}

// A scenario may name one preset at most, and the minimum of 0 makes naming one optional.
Json::Ptr ConfigCapabilities::createPtzPresets() const {
  return own(json_pack("{s:i, s:i, s:i}", "minNbrPresetsPerScenario", 0, "maxNbrPresetsPerScenario", 1,
                       "defaultPreset", -2));
}

Json::Ptr ConfigCapabilities::createScenarios() const {
  const int channels = snapshot_.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels.get();
  // The cast matters: json_pack reads an int for i, and a size_t passed in its place would be
  // misread on platforms where it is wider.
  const int radars = static_cast<int>(snapshot_.get<RadarCapabilities>().sources.size());
  const ApplicationCapabilities& application = snapshot_.get<ApplicationCapabilities>();
  const FeatureFlags& flags = snapshot_.get<FeatureFlags>();

  // Two counts depend on the product. With 4 detector channels and 1 radar, a camera may have 10 /
  // 4 = 2 scenarios, 4 + 1 = 5 devices may be active, and one scenario may use up to 1 + 1 = 2
  // devices. With 0 channels the scenario limit is 0.
  Json::Ptr scenarios =
      own(json_pack("{s:i, s:i, s:i, s:i, s:i, s:i, s:i, s:i, s:i, s:s}", "minNbrScenariosPerCamera", 0,
                    "maxNbrScenariosPerCamera", Limits::maxScenariosPerCamera(channels),
                    "minNbrActiveDevices", 0, "maxNbrActiveDevices", channels + radars, "minNbrDevices", 1,
                    "maxNbrDevices", radars + 1, "minLengthName", Limits::minNameLength, "maxLengthName",
                    Limits::maxNameLength, "defaultDeviceId", 1, "defaultScenario", Keys::motion.c_str()));

  Json::Ptr supported = Json::createArray("Cannot insert the supported scenarios");
  // The kinds follow from the application capabilities and the feature flags, so a kind that is
  // switched off does not reach the client.
  for (const std::string& word : supportedScenarioKinds(application, flags)) {
    Json::appendToArray(supported, text(word), "Cannot insert the supported scenarios");
  }
  Json::insertInObject(scenarios, std::move(supported), Keys::supportedScenarios,
                       "Cannot insert the supported scenarios");

  // Alarm rates and their default are announced only on a device with a radar. Both keys are
  // written in the same branch, so a default never appears without its list.
  if (radars > 0) {
    Json::insertInObject(scenarios, textArray(Limits::alarmRates, "Cannot insert the alarm rates"),
                         Keys::alarmRates, "Cannot insert the alarm rates");
    Json::insertInObject(scenarios, text(Keys::automatic), Keys::defaultAlarmRate,
                         "Unable to insert default alarm rate");
  }
  // Object counting brings three blocks at once: passthrough limits, accumulated counts and event
  // interval. With the flag off none of their keys is present.
  if (flags.isObjectCountingEnabled.isEnabled()) {
    Json::insertInObject(scenarios, createPassthroughThresholdConfiguration(), Keys::passthroughConfiguration,
                         "Cannot insert the passthrough configuration object into the capabilities object");
    Json::insertInObject(scenarios, createAccumulatedCounts(), Keys::accumulatedCounts,
                         "Cannot insert the default accumulated counts value into the capabilities object");
    Json::insertInObject(scenarios, createEventInterval(), Keys::eventInterval,
                         "Cannot insert the default time based events value into the capabilities object");
  }
  if (flags.isOccupancyInAreaEnabled.isEnabled()) {
    Json::insertInObject(scenarios, createOccupancyThresholdConfiguration(), Keys::thresholdConfiguration,
                         "Cannot insert the default occupancy threshold value into the capabilities object");
  }
  return scenarios;
}

// The lowest level depends on the type. More than 0 is a useful threshold, but a count can never
// be less than 0, so the less-than type starts at 1. The default level of 0 is valid because the
// default type is moreThan; changing one of them means checking the other.
Json::Ptr ConfigCapabilities::createOccupancyThresholdConfiguration() const {
  return own(json_pack("{s:b, s:i, s:s, s:i, s:i, s:i, s:i, s:i, s:i}", "defaultEnabled", false,
                       "defaultLevel", 0, "defaultType", "moreThan", "defaultTriggerDelay", 0,
                       "minLevelWithMoreThanType", Limits::minLevelWithMoreThan, "minLevelWithLessThanType",
                       Limits::minLevelWithLessThan, "maxLevel", Limits::maxLevel, "minTriggerDelay",
                       Limits::minTriggerDelay, "maxTriggerDelay", Limits::maxTriggerDelay));
}

Json::Ptr ConfigCapabilities::createEventInterval() const {
  return own(json_pack("{s:b}", "defaultEnabled", false));
}

Json::Ptr ConfigCapabilities::createAccumulatedCounts() const {
  return own(json_pack("{s:b}", "defaultTimedResetEnabled", false));
}

// Only the period limits are announced, 1 to 10000. There is no default period, and the feature
// starts disabled.
Json::Ptr ConfigCapabilities::createPassthroughThresholdConfiguration() const {
  return own(json_pack("{s:b, s:i, s:i}", "defaultEnabled", false, "minPeriod", Limits::minPassthroughPeriod,
                       "maxPeriod", Limits::maxPassthroughPeriod));
}

// From none up to as many cameras as there are detector channels may have an active overlay. The
// cameras array lists each video source, whatever that number is.
Json::Ptr ConfigCapabilities::createMetadataOverlay() const {
  const int channels = snapshot_.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels.get();
  Json::Ptr overlay = own(json_pack("{s:i, s:i}", "minNbrActiveCameras", 0, "maxNbrActiveCameras", channels));

  Json::Ptr cameras = Json::createArray("Cannot insert the cameras array into metadataOverlay");
  for (const auto& [number, source] : snapshot_.get<VideoCapabilities>().sources) {
    Json::Ptr camera = Json::createObject("Cannot insert camera into the cameras array");
    // Overlays are not drawn on streams larger than this on either side.
    Json::Ptr resolutions = Json::createArray("Cannot insert the metadataOverlay resolutions");
    for (const ovk::Resolution& resolution : source.resolutions) {
      // Either side alone is enough to drop a resolution: 5120x2880 goes because of its width,
      // while 3840x2160 stays and a side of exactly 4096 is still accepted. If none is left, the
      // camera is listed with an empty array.
      if (resolution.width > maxOverlayResolutionSide || resolution.height > maxOverlayResolutionSide)
        continue;
      Json::appendToArray(resolutions, text(resolutionText(resolution)),
                          "Cannot insert the metadataOverlay resolutions");
    }
    Json::insertInObject(camera, std::move(resolutions), Keys::resolutions,
                         "Cannot insert the metadataOverlay resolutions");
    // This capability belongs to the application and not to a source, so each camera gets the same
    // value.
    Json::insertInObject(
        camera, boolean(snapshot_.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions.get()),
        Keys::canDrawInSpecifiedResolutions,
        "Cannot insert the canDrawInSpecifiedResolutions bool in metadataOverlay");
    // The id written here is the key of the sources map, whereas createDevices takes source.id.
    Json::insertInObject(camera, integer(number), Keys::id,
                         "Cannot insert the id of the camera in metadataOverlay");
    Json::appendToArray(cameras, std::move(camera), "Cannot insert camera into the cameras array");
  }
  Json::insertInObject(overlay, std::move(cameras), Keys::cameras,
                       "Cannot insert the cameras array into metadataOverlay");
  return overlay;
}

Json::Ptr ConfigCapabilities::createObjectClassifications(
    bool withSubTypes, const ClassificationConfigurationPolicy& policy) const {
  Json::Ptr classes = Json::createArray("");
  for (const auto& [className, subclasses] : offeredClasses(policy, withSubTypes)) {
    Json::Ptr entry = Json::createObject("");
    Json::insertInObject(entry, text(className), Keys::type, "");
    // A class without subclasses gets no subTypes key at all, so a client has to treat the key as
    // optional.
    if (!subclasses.empty()) {
      Json::Ptr subTypes = Json::createArray("");
      for (const auto& subclass : subclasses) {
        Json::Ptr subType = Json::createObject("");
        Json::insertInObject(subType, text(subclass), Keys::type, "");
        Json::appendToArray(subTypes, std::move(subType), "");
      }
      Json::insertInObject(entry, std::move(subTypes), Keys::subTypes, "");
    }
    Json::appendToArray(classes, std::move(entry), "");
  }
  return classes;
}

// Lists the cameras first and then the radars in one array. The type and the primary or secondary
// tag tell them apart. A single message covers the whole array, so a failure does not show which
// device caused it.
Json::Ptr ConfigCapabilities::createDevices() const {
  const std::string message = "Cannot insert the supported devices object into the capabilities object";
  Json::Ptr devices = Json::createArray(message);
  for (const auto& [number, source] : snapshot_.get<VideoCapabilities>().sources) {
    (void)number;
    Json::Ptr device = Json::createObject(message);
    Json::insertInObject(device, integer(source.id.get()), Keys::id, message);
    Json::insertInObject(device, text(Keys::camera), Keys::type, message);
    Json::insertInObject(device, integer(source.index.get()), Keys::imageIndex, message);
    Json::insertInObject(device, integer(source.rotation.get()), Keys::rotation, message);
    Json::insertInObject(device, text(source.name.get()), Keys::name, message);
    Json::Ptr resolutions = Json::createArray(message);
    // Unlike the overlay list, this one holds each of the source's resolutions, including those
    // too large for overlays.
    for (const ovk::Resolution& resolution : source.resolutions) {
      Json::appendToArray(resolutions, text(resolutionText(resolution)), message);
    }
    Json::insertInObject(device, std::move(resolutions), Keys::resolutions, message);
    Json::Ptr tags = Json::createArray(message);
    Json::appendToArray(tags, text(Keys::primary), message);
    // The two tags are tested independently, so a source can carry both, one or neither next to
    // primary.
    if (source.isFisheye.get()) Json::appendToArray(tags, text(Keys::fisheye), message);
    if (source.isPanoramic.get()) Json::appendToArray(tags, text(Keys::panoramic), message);
    Json::insertInObject(device, std::move(tags), Keys::tags, message);
    // When no resolution has the sensor's aspect ratio the text is "0x0"; the key is still
    // written.
    Json::insertInObject(device, text(resolutionText(widestSensorResolution(source))),
                         Keys::maxResolutionInCaptureModeAspectRatio, message);
    Json::appendToArray(devices, std::move(device), message);
  }
  for (const auto& [number, source] : snapshot_.get<RadarCapabilities>().sources) {
    (void)number;
    Json::Ptr device = Json::createObject(message);
    Json::insertInObject(device, integer(source.radarId.get()), Keys::id, message);
    Json::insertInObject(device, text(Keys::radar), Keys::type, message);
    Json::insertInObject(device, text(source.name.get()), Keys::name, message);
    Json::Ptr tags = Json::createArray(message);
    Json::appendToArray(tags, text(Keys::secondary), message);
    Json::insertInObject(device, std::move(tags), Keys::tags, message);
    // A radar is announced with the fixed rotation 0. The key has to be there because
    // unpackDevices in the parser refuses a device without a rotation.
    Json::insertInObject(device, integer(0), Keys::rotation, message);
    Json::appendToArray(devices, std::move(device), message);
  }
  return devices;
}

}  // namespace scw
