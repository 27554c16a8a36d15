// Constants shared by nearly every source file of scenewatch: where the
// package keeps its files, the keys and texts of the configuration and
// capabilities documents, display texts, class names, feature-flag names and
// the supported API versions.
//
// Namespace-scope constants have internal linkage, so each source file holds
// its own copy, built before main. Paths are the device's real paths: wrap
// them in ovk::devicePath() where a file is opened.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace scw {

// Package paths. No base ends with a slash and every suffix begins with one.
const std::string packagePath = "/usr/local/packages/scenewatch";
// The derived paths are joined at start-up from bases defined above them. Within one source file
// these constants are initialised in the order they are written, so a base moved below a path that
// uses it would be read before it is built. This one comes to
// /usr/local/packages/scenewatch/localdata.
const std::string localDataPath = packagePath + "/localdata";
// constants_test.cpp spells this path out in full, so a change to any of its three parts has to be
// made there too.
const std::string configFilePath = localDataPath + "/config.json";
const std::string dataFilePath = localDataPath + "/data.txt";
// Named in camel case like the key Keys::metadataOverlayOptions, unlike neighbours such as
// idd_data.json. File names are case-sensitive on Linux, so the spelling counts.
const std::string metadataOverlayOptionsFilePath = localDataPath + "/metadataOverlayOptions.json";
const std::string iddDataFilePath = localDataPath + "/idd_data.json";
const std::string paramsFilePath = localDataPath + "/params.json";
const std::string analyzedScenesFilePath = localDataPath + "/analyzed_scenes.xml";
// Both a directory and the base of the two prefixes below, so changing it moves the crossline and
// the occupancy history together.
const std::string objectCountingHistoryPath = localDataPath + "/object_counting_history";
// A prefix and not a full path: it ends in an underscore, so text appended to it continues the
// file name inside object_counting_history. A slash put in between would turn the prefix into a
// directory name.
const std::string crosslineCountingHistoryPrefix = objectCountingHistoryPath + "/crossline_counting_history_";
const std::string occupancyInAreaHistoryPrefix = objectCountingHistoryPath + "/occupancy_in_area_history_";
const std::string accumulatedCountsPath = localDataPath + "/accumulated_counts";
// Lies in accumulated_counts, a directory beside the histories and not within them, so clearing
// object_counting_history leaves the accumulated counts in place.
const std::string crosslineCountingAccumulationPrefix =
    accumulatedCountsPath + "/crossline_counting_accumulation_";
const std::string calibrationJsonFilePath = localDataPath + "/calibration.json";
// Shares its base name with the JSON file above; only the extension tells the two apart.
const std::string calibrationScfFilePath = localDataPath + "/calibration.scf";
const std::string featureFlagsFilePath = localDataPath + "/feature_flags.json";
// Which setup of each stored counting scenario its files belong to.
const std::string scenarioSetupsFilePath = localDataPath + "/scenario_setups.json";
// Its copy, so that no one damaged file decides.
const std::string scenarioSetupsCopyFilePath = localDataPath + "/scenario_setups.copy.json";
// The alarm states that consumers of the metadata broker may still hold.
const std::string brokerAlarmsFilePath = localDataPath + "/broker_alarms.json";
// Starts a second tree beside localdata. The paths from here to the visual-log configuration hang
// from it, so clearing localdata does not touch them.
const std::string resourcesPath = packagePath + "/resources";
const std::string modelsPath = resourcesPath + "/models";
const std::string modelJsonFilePath = modelsPath + "/model.json";
// The suffix adds a directory as well as a file name, which puts this model one level below
// model.json: resources/models/re-id/model.nb.
const std::string reIdModelFilePath = modelsPath + "/re-id/model.nb";
const std::string productManifestFilePath = resourcesPath + "/product/product_manifest.json";
const std::string debugSettingsFilePath = resourcesPath + "/debug_settings.json";
// This and the next three paths each spell out the fusion directory, which has no constant of its
// own, so moving it means editing all four lines.
const std::string defaultFusionConfigFilePath = resourcesPath + "/fusion/default_config.json";
const std::string cnnLiteFusionConfigFilePath = resourcesPath + "/fusion/cnnlite_config.json";
const std::string fisheyeFusionConfigFilePath = resourcesPath + "/fusion/fisheye_config.json";
const std::string rvfConfigFilePath = resourcesPath + "/fusion/rvf_config.json";
const std::string visualLogConfigFilePath = resourcesPath + "/visual_log_config.json";
// Interval files live in the temporary directory: they must not survive a reboot.
const std::string objectCountingIntervalPath = "/tmp/object_counting_interval";
// Comes to /tmp/object_counting_interval/occupancy_in_area_interval_. It differs from the history
// prefix in the directory and in the last word, so the same ending can be appended to both without
// the names colliding.
const std::string occupancyInAreaIntervalPrefix = objectCountingIntervalPath + "/occupancy_in_area_interval_";
const std::string crosslineCountingIntervalPrefix = objectCountingIntervalPath + "/crossline_counting_interval_";

// API versions the HTTP API speaks, iterated "1.0" to "1.6".
const std::set<std::string> supportedApiVersions = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};

// Keys and enumeration texts of the configuration and capabilities documents.
namespace Keys {
// Metadata overlay options.
const std::string metadataOverlayOptions = "metadataOverlayOptions";
// In this namespace each constant is spelled like its text, so a mistyped key fails to compile
// where a mistyped literal would not. Renaming a constant leaves the documents as they are;
// changing its text changes their format.
const std::string trail = "trail";
const std::string boundingBox = "boundingBox";
const std::string isActive = "isActive";
// Document structure.
const std::string devices = "devices";
const std::string scenarios = "scenarios";
const std::string metadataOverlay = "metadataOverlay";
const std::string perspectives = "perspectives";
// Singular and plural are separate keys, as with alarmRate and alarmRates further down. Both are
// plain strings, so the compiler does not notice when one is used for the other.
const std::string perspective = "perspective";
const std::string presets = "presets";
const std::string filters = "filters";
const std::string triggers = "triggers";
const std::string objectClassifications = "objectClassifications";
const std::string type = "type";
const std::string subTypes = "subTypes";
const std::string id = "id";
// Area and line limits.
const std::string minPosX = "minPosX";
const std::string maxPosX = "maxPosX";
const std::string minPosY = "minPosY";
const std::string maxPosY = "maxPosY";
const std::string minNbrVertices = "minNbrVertices";
const std::string maxNbrVertices = "maxNbrVertices";
const std::string minNbrInstances = "minNbrInstances";
const std::string maxNbrInstances = "maxNbrInstances";
const std::string defaultInstance = "defaultInstance";
// Stream drawings and cameras.
const std::string drawOnAllResolutions = "drawOnAllResolutions";
const std::string canDrawInSpecifiedResolutions = "canDrawInSpecifiedResolutions";
const std::string resolutions = "resolutions";
const std::string minNbrActiveCameras = "minNbrActiveCameras";
const std::string maxNbrActiveCameras = "maxNbrActiveCameras";
const std::string cameras = "cameras";
const std::string imageIndex = "imageIndex";
const std::string name = "name";
const std::string rotation = "rotation";
const std::string camera = "camera";
const std::string radar = "radar";
const std::string tags = "tags";
const std::string maxResolutionInCaptureModeAspectRatio = "maxResolutionInCaptureModeAspectRatio";
const std::string primary = "primary";
const std::string secondary = "secondary";
const std::string fisheye = "fisheye";
const std::string panoramic = "panoramic";
// Device and scenario limits.
const std::string minNbrScenariosPerCamera = "minNbrScenariosPerCamera";
const std::string maxNbrScenariosPerCamera = "maxNbrScenariosPerCamera";
const std::string minNbrActiveDevices = "minNbrActiveDevices";
const std::string maxNbrActiveDevices = "maxNbrActiveDevices";
const std::string minNbrDevices = "minNbrDevices";
const std::string maxNbrDevices = "maxNbrDevices";
const std::string minLengthName = "minLengthName";
const std::string maxLengthName = "maxLengthName";
const std::string supportedScenarios = "supportedScenarios";
const std::string defaultScenario = "defaultScenario";
const std::string defaultDeviceId = "defaultDeviceId";
// Alarm rates and counting.
const std::string alarmRate = "alarmRate";
const std::string alarmRates = "alarmRates";
const std::string defaultAlarmRate = "defaultAlarmRate";
const std::string accumulatedCounts = "accumulatedCounts";
const std::string passthroughConfiguration = "passthroughConfiguration";
const std::string thresholdConfiguration = "thresholdConfiguration";
// Scenario types, fusion profiles and directions.
const std::string motion = "motion";
const std::string fence = "fence";
const std::string crosslinecounting = "crosslinecounting";
const std::string occupancyInArea = "occupancyInArea";
const std::string eventInterval = "eventInterval";
const std::string video = "video";
const std::string radarVideo = "radarVideo";
const std::string leftToRight = "leftToRight";
const std::string rightToLeft = "rightToLeft";
const std::string both = "both";
// Time in area.
const std::string individual = "individual";
const std::string group = "group";
const std::string time = "time";
// The limits for individual time have keys of their own beside minTime, maxTime and defaultTime
// below, so the two sets can hold different values.
const std::string minIndividualTime = "minIndividualTime";
const std::string maxIndividualTime = "maxIndividualTime";
const std::string defaultIndividualTime = "defaultIndividualTime";
const std::string defaultConditionType = "defaultConditionType";
const std::string validConditionTypes = "validConditionTypes";
const std::string individualTimeInArea = "individualTimeInArea";
const std::string classifications = "classifications";
const std::string minTime = "minTime";
const std::string maxTime = "maxTime";
const std::string defaultTime = "defaultTime";
const std::string data = "data";
const std::string alarmTime = "alarmTime";
const std::string defaultAlarmTime = "defaultAlarmTime";
// Filters.
const std::string excludeArea = "excludeArea";
const std::string height = "height";
const std::string sizePercentage = "sizePercentage";
const std::string sizePerspective = "sizePerspective";
const std::string timeShortLivedLimit = "timeShortLivedLimit";
const std::string distanceSwayingObject = "distanceSwayingObject";
const std::string speed = "speed";
const std::string vertices = "vertices";
const std::string width = "width";
const std::string distance = "distance";
const std::string points = "points";
const std::string minWidth = "minWidth";
const std::string maxWidth = "maxWidth";
const std::string minHeight = "minHeight";
const std::string maxHeight = "maxHeight";
const std::string defaultWidth = "defaultWidth";
const std::string defaultHeight = "defaultHeight";
const std::string minSpeed = "minSpeed";
const std::string maxSpeed = "maxSpeed";
// Speed has two defaults, one for each end of a range, whereas width, height and distance each
// have a single default key. Code that derives key names from a common min, max and default
// pattern would miss this.
const std::string defaultMinSpeed = "defaultMinSpeed";
const std::string defaultMaxSpeed = "defaultMaxSpeed";
const std::string minDistance = "minDistance";
const std::string maxDistance = "maxDistance";
const std::string defaultDistance = "defaultDistance";
// Triggers and counting lines.
const std::string alarmDirection = "alarmDirection";
const std::string countingDirection = "countingDirection";
const std::string conditions = "conditions";
const std::string countingLine = "countingLine";
const std::string includeArea = "includeArea";
const std::string validAlarmDirections = "validAlarmDirections";
// Alarms and counting have separate lists of valid directions, and separate defaults below, so a
// direction can be offered for one and left out for the other.
const std::string validCountingDirections = "validCountingDirections";
const std::string defaultAlarmDirection = "defaultAlarmDirection";
const std::string defaultCountingDirection = "defaultCountingDirection";
const std::string loiteringArea = "loiteringArea";
// Perspectives and presets.
const std::string bars = "bars";
const std::string minNbrBars = "minNbrBars";
const std::string maxNbrBars = "maxNbrBars";
const std::string minNbrPerspectives = "minNbrPerspectives";
const std::string maxNbrPerspectives = "maxNbrPerspectives";
const std::string minNbrPerspectivesPerScenario = "minNbrPerspectivesPerScenario";
const std::string maxNbrPerspectivesPerScenario = "maxNbrPerspectivesPerScenario";
const std::string minNbrPresetsPerScenario = "minNbrPresetsPerScenario";
const std::string maxNbrPresetsPerScenario = "maxNbrPresetsPerScenario";
const std::string defaultPreset = "defaultPreset";
// Classification modes.
const std::string automatic = "automatic";
const std::string minimizeFalseAlarms = "minimizeFalseAlarms";
const std::string maximizeDetections = "maximizeDetections";
// Timed reset, event intervals and occupancy thresholds.
const std::string timedResetEnabled = "timedResetEnabled";
const std::string defaultTimedResetEnabled = "defaultTimedResetEnabled";
const std::string defaultEnabled = "defaultEnabled";
const std::string minPeriod = "minPeriod";
const std::string maxPeriod = "maxPeriod";
const std::string enabled = "enabled";
const std::string defaultLevel = "defaultLevel";
const std::string defaultType = "defaultType";
const std::string defaultTriggerDelay = "defaultTriggerDelay";
// The lower limit of the level has one key for each threshold type, while the upper limit is
// shared as maxLevel. A check of a level therefore has to know the type before it can pick the
// minimum.
const std::string minLevelWithMoreThanType = "minLevelWithMoreThanType";
const std::string minLevelWithLessThanType = "minLevelWithLessThanType";
const std::string maxLevel = "maxLevel";
const std::string minTriggerDelay = "minTriggerDelay";
const std::string maxTriggerDelay = "maxTriggerDelay";
}  // namespace Keys

// Names of filters and settings as users see them.
namespace DisplayTexts {
// Several names here also exist in Keys with another value: Keys::excludeArea is "excludeArea",
// this one "Exclude area". Both are strings, so the wrong namespace still compiles, and would show
// a key to the user or write a display text into a document.
const std::string excludeArea = "Exclude area";
const std::string sizePercentage = "Size percentage";
const std::string sizePerspective = "Size perspective";
// Differs from Keys::perspective only in the capital letter; string comparison is case-sensitive,
// so the two do not match.
const std::string perspective = "Perspective";
// This text and "Swaying" have no namesake in Keys, where the nearest are timeShortLivedLimit and
// distanceSwayingObject, and FilterNames differs again with shortLivedFilter and swayingFilter.
// Going from one to another takes an explicit mapping, not a change of case.
const std::string shortLived = "Short lived";
const std::string speed = "Speed";
const std::string swaying = "Swaying";
const std::string objectClassifications = "Object classifications";
const std::string occupancyThreshold = "Occupancy threshold";
const std::string moreThan = "More than";
const std::string lessThan = "Less than";
}  // namespace DisplayTexts

// The detector's and the configuration's class vocabulary.
namespace ClassNames {
const std::string human = "human";
// Class names join words with underscores, not in the camel case of the keys. The top class of
// this one is missing_hardhat and not human, so grouping by top class keeps heads apart from
// humans.
const std::string humanHead = "human_head";
const std::string missingHardhat = "missing_hardhat";
// Both a class and the top class of others. vehicleSubclasses does not contain it, which is why
// countsVehicles tests for it before going through that set.
const std::string vehicle = "vehicle";
const std::string car = "car";
const std::string truck = "truck";
const std::string bus = "bus";
const std::string motorcycleBicycle = "motorcycle_bicycle";
const std::string vehicleOther = "vehicle_other";
// Not a vehicle subclass either: countsVehicles on a set holding only this name returns false.
const std::string bike = "bike";
const std::string animal = "animal";
const std::string unknown = "unknown";
// The hat names from here on have no entry in classToTopClass, so at() throws std::out_of_range
// for them; use find or count where a name may be one of these.
const std::string noHat = "no_hat";
const std::string hardHat = "hard_hat";
const std::string hatOther = "hat_other";
const std::string hatTypeAttribute = "hat_type";
}  // namespace ClassNames

// Holds neither vehicle nor bike. A class added here also needs an entry in classToTopClass that
// leads to vehicle, because constants_test.cpp looks up each member with at(). As a std::set it
// iterates by text and not in the order written: bus, car, motorcycle_bicycle, truck,
// vehicle_other.
const std::set<std::string> vehicleSubclasses = {ClassNames::car, ClassNames::truck, ClassNames::bus,
                                                 ClassNames::motorcycleBicycle, ClassNames::vehicleOther};

// "bike" is a class name but has no top class.
const std::map<std::string, std::string> classToTopClass = {
    {ClassNames::car, ClassNames::vehicle},
    {ClassNames::truck, ClassNames::vehicle},
    {ClassNames::vehicle, ClassNames::vehicle},
    {ClassNames::bus, ClassNames::vehicle},
    {ClassNames::motorcycleBicycle, ClassNames::vehicle},
    {ClassNames::vehicleOther, ClassNames::vehicle},
    {ClassNames::human, ClassNames::human},
    {ClassNames::humanHead, ClassNames::missingHardhat},
    {ClassNames::missingHardhat, ClassNames::missingHardhat},
    {ClassNames::animal, ClassNames::animal},
    {ClassNames::unknown, ClassNames::unknown},
};

// First topic level of the program's device events.
const std::string platformTopic = "ZentoSuite";

const std::string totalText = "total";
const std::string maxText = "max";
const std::string minText = "min";
const std::string averageText = "average";

// IPv4 loopback in numeric form: it needs no name lookup, and a socket bound to it can be reached
// only from the device itself.
const std::string loopbackAddress = "127.0.0.1";

// Regional settings.
const std::string lengthUnitKey = "LengthUnit";
// The values are in lower case while the key above is capitalised; exact comparisons need each as
// it is spelled here.
const std::string metricUnit = "metric";
const std::string usCustomaryUnit = "us_customary";

// Feature flags, in the order the parameter dump and the providers use.
const std::vector<std::string> featureFlagNames = {
    "isTimeInAreaEnabled",        "isObjectCountingEnabled", "isOccupancyInAreaEnabled",
    "isUsingNextGenArchitecture", "isAutocalibrationEnabled", "isPPEMonitoringEnabled",
    "isVodRegionOfInterestEnabled"};

}  // namespace scw
