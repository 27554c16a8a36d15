/*
 * Turns one scenario entry of a JSON configuration into a typed motion, fence, crossline counting
 * or occupancy scenario, and throws at the first fault it finds. The four creators share one path:
 * head, devices, the single trigger and the filters array are read in that order, then come the
 * parts of the kind, and unpackTail finishes. No state is kept between calls; the entry and its
 * filters array are passed down by reference, while the video snapshot and the policy decide on
 * presets and classes. Filters a kind cannot use are refused by name, and where such a refusal
 * stands among the other checks decides which message a document with several faults gives.
 */
#include <climits>
#include "config/ScenarioEntries.h"

#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "config/ConfigValidation.h"
#include "config/ProductOffer.h"

namespace scw::Config::Parser {
namespace {

// Chosen at each check, not derived from the message: absent keys mostly give missing, but some of
// them, such as the width of a size filter, give invalid. Contradiction is kept for presets on a
// device without PTZ.
constexpr CGI_StatusCode missing = CGI_Status::MissingParameter;
constexpr CGI_StatusCode invalid = CGI_Status::InvalidParameter;
constexpr CGI_StatusCode contradiction = CGI_Status::Contradiction;

// The message becomes a string only for a fault: the parse runs at every
// start-up, several times for a large stored document.
void failIf(bool condition, const char* message, CGI_StatusCode status) {
  // Callers dereference the optional or pointer they have just tested, so this must leave by the
  // exception and never return when the condition holds.
  if (condition) throwCgiException(CGI_Exception(message, status));
}

// Read as 64-bit: a value outside int fails like a missing one, instead of
// coming back as some other number.
std::optional<int> unpackInt(const json_t* object, const char* key) {
  return Json::getInt(object, key);
}

// For values that may exceed int: 3000000000 is returned here, where unpackInt gives nullopt. The
// "I" format takes JSON integers only, so 5.0 or "5" gives nullopt as well.
std::optional<long long> unpackInt64(const json_t* object, const char* key) {
  json_int_t value = 0;
  // The cast only satisfies json_unpack, which takes a non-const pointer; unpacking does not
  // change the object.
  if (object == nullptr || json_unpack(const_cast<json_t*>(object), "{s:I}", key, &value) != 0) return std::nullopt;
  return static_cast<long long>(value);
}

// The array entry as an int, when it is an integer that fits.
std::optional<int> intEntry(const json_t* number) {
  // A null pointer, as json_array_get returns for an index out of range, also fails this test and
  // gives nullopt.
  if (!json_is_integer(number)) return std::nullopt;
  const json_int_t value = json_integer_value(number);
  // The range is checked before the cast, since 4294967297 narrowed to a 32-bit int would
  // otherwise come back as 1.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// The "F" format takes both integers and reals, so a speed written as 5 is read like 5.0. A string
// or an absent key gives nullopt.
std::optional<double> unpackNumber(const json_t* object, const char* key) {
  double value = 0;
  if (object == nullptr || json_unpack(const_cast<json_t*>(object), "{s:F}", key, &value) != 0) return std::nullopt;
  return value;
}

// Gives an empty string for a null object, an absent key and a value that is no string alike, so
// callers cannot tell these from a text that is really empty. The result is a copy, because
// jansson's pointer belongs to the JSON value.
std::string unpackText(const json_t* object, const char* key) {
  const char* value = nullptr;
  if (object == nullptr || json_unpack(const_cast<json_t*>(object), "{s:s}", key, &value) != 0) return {};
  return value;
}

// The three fields every scenario constructor starts with. It owns its strings, and
// unpackClassifications also takes it to name the scenario in a refusal.
struct Head {
  int id = 0;
  std::string name;
  std::string type;
};

// One message covers a bad id, name or type. The check has to come before the return, as building
// a std::string from a pointer still null would be undefined.
Head unpackScenarioHead(json_t& entry) {
  const std::optional<int> id = unpackInt(&entry, "id");
  const char* name = nullptr;
  const char* type = nullptr;
  failIf(!id || json_unpack(&entry, "{s:s, s:s}", "name", &name, "type", &type) != 0,
         "Cannot unpack the head of a scenario", invalid);
  return Head{*id, name, type};
}

// Keeps the order and any duplicates of the array. An empty array is accepted and gives an empty
// list; an absent array, or one entry without a usable id, ends the parse.
std::vector<int> unpackDeviceIds(json_t& entry) {
  const json_t* devices = Json::getArray(&entry, "devices");
  failIf(devices == nullptr, "Could not unpack referenced devices from scenario in config", missing);
  std::vector<int> ids;
  for (std::size_t i = 0; i < json_array_size(devices); ++i) {
    const std::optional<int> id = unpackInt(json_array_get(devices, i), "id");
    failIf(!id, "Could not unpack referenced device id from config", missing);
    ids.push_back(*id);
  }
  return ids;
}

// Returns a reference into the entry, so it stays valid only as long as the entry does. An absent
// "triggers" is reported as missing, while an empty array or one of two triggers is reported as
// invalid. The messages are built inside the branches, so a good entry pays for no string.
json_t& unpackTrigger(json_t& entry, const std::string& kindName) {
  json_t* triggers = json_object_get(&entry, "triggers");
  if (!json_is_array(triggers)) {
    throwCgiException(CGI_Exception("Cannot find any trigger for a " + kindName, missing));
  }
  if (json_array_size(triggers) != 1) {
    throwCgiException(CGI_Exception("There must be one trigger for a " + kindName, invalid));
  }
  return *json_array_get(triggers, 0);
}

// The filters texts all say "a", also before "Occupancy".
json_t& unpackFilters(json_t& entry, const std::string& kindName) {
  json_t* filters = Json::getArray(&entry, "filters");
  if (filters == nullptr) {
    throwCgiException(CGI_Exception("Cannot find the filters array for a " + kindName, missing));
  }
  return *filters;
}

// Gives nullopt for an absent or empty list, and the caller decides what that means: motion and
// fence scenarios accept it, the counting kinds refuse it. Otherwise the policy turns the
// configured hierarchy into the classes, and the hierarchy as written is kept beside its result.
std::optional<Classifications> unpackClassifications(json_t& entry, const Head& head,
                                                     const ClassificationConfigurationPolicy& policy) {
  const json_t* list = json_object_get(&entry, "objectClassifications");
  if (list == nullptr) return std::nullopt;
  failIf(!json_is_array(list), "Expected objectClassifications to be an array", invalid);
  ClassHierarchy hierarchy;
  for (std::size_t i = 0; i < json_array_size(list); ++i) {
    const json_t* element = json_array_get(list, i);
    const std::string word = unpackText(element, "type");
    // A part of hard-hat monitoring, never a class of its own on any product.
    if (word == "human_head") {
      throwCgiException(CGI_Exception(classNotOffered(head.id, head.name, word), invalid));
    }
    std::set<std::string>& subclasses = hierarchy[word];
    // A class listed twice keeps only its last entry: "vehicle" with "car" followed by "vehicle"
    // with "bus" leaves just "bus", and a second "vehicle" without subTypes leaves no subclass at
    // all.
    subclasses.clear();
    const json_t* subTypes = Json::getArray(element, "subTypes");
    // No subTypes means the class alone, with an empty set of subclasses. An empty subTypes array
    // is a fault instead, so the two spellings are not interchangeable.
    if (subTypes == nullptr) continue;
    failIf(json_array_size(subTypes) == 0, "Subtype can not be an empty list", missing);
    for (std::size_t j = 0; j < json_array_size(subTypes); ++j) {
      subclasses.insert(unpackText(json_array_get(subTypes, j), "type"));
    }
  }
  if (hierarchy.empty()) return std::nullopt;
  Classifications classes = policy.createClassificationsFromConfigHierarchy(hierarchy);
  // Moved only after the policy has read it; in the opposite order the policy would work on an
  // emptied map.
  classes.configured = std::move(hierarchy);
  return classes;
}

// Gives nullopt when the key is absent, is no array or is an empty array. [3] gives 3, [1, 2] is
// refused for its length, and ["3"] is refused because the entry is no integer.
std::optional<int> unpackPerspective(json_t& entry) {
  const json_t* list = json_object_get(&entry, "perspectives");
  if (!json_is_array(list) || json_array_size(list) == 0) return std::nullopt;
  failIf(json_array_size(list) > 1, "Too many perspectives for a scenario", invalid);
  const std::optional<int> number = intEntry(json_array_get(list, 0));
  failIf(!number, "Found an invalid perspective nbr", invalid);
  return number;
}

// The result depends on the device first. Without PTZ the list must be empty or absent and the
// result is empty too. With PTZ the result holds exactly one number: [4] gives {4}, and an empty
// or absent list gives {-2}.
std::vector<int> unpackPresets(json_t& entry, const VideoSnapshot& video) {
  const json_t* list = Json::getArray(&entry, "presets");
  // The size of a null list is 0 in jansson, so an absent "presets" needs no branch of its own.
  const std::size_t count = json_array_size(list);
  const bool ptz = hasPtzVideoSource(video.get<VideoCapabilities>());
  failIf(!ptz && count > 0, "This is a non-PTZ device and the configuration should not contain presets",
         contradiction);
  if (!ptz) return {};
  failIf(count > 1, "The configuration contains too many presets for a scenario", invalid);
  if (count == 0) return {-2};
  const std::optional<int> preset = intEntry(json_array_get(list, 0));
  failIf(!preset, "Found an invalid preset number", invalid);
  return {*preset};
}

// An absent rate, an empty one and one that is no string all become nullopt; any other word is
// passed on as it stands.
std::optional<std::string> unpackAlarmRate(json_t& entry) {
  std::string rate = unpackText(&entry, "alarmRate");
  if (rate.empty()) return std::nullopt;
  return rate;
}

// Absent means off. Once the object is there, "enabled" must be a JSON boolean: 1 or "true" is
// refused, not converted.
bool unpackEventInterval(const json_t* eventInterval) {
  if (eventInterval == nullptr) return false;
  // An int because the "b" format of json_unpack writes through an int pointer; a bool here would
  // be overwritten past its end.
  int enabled = 0;
  failIf(json_unpack(const_cast<json_t*>(eventInterval), "{s:b}", "enabled", &enabled) != 0,
         "Could not unpack if time based events is enabled", invalid);
  return enabled != 0;
}

// The steps every kind ends with.
void unpackTail(Scenario& scenario, json_t& entry, const VideoSnapshot& video) {
  // The order decides which fault is reported: an entry with two perspectives and two presets
  // fails on the perspectives.
  scenario.perspective = unpackPerspective(entry);
  scenario.metadataOverlay = unpackInt(&entry, "metadataOverlay");
  scenario.presets = unpackPresets(entry, video);
  scenario.alarmRate = unpackAlarmRate(entry);
}

// An entry without a usable type reads as an empty text and so matches none of the filter words
// used here.
bool hasType(const json_t* entry, const char* type) { return unpackText(entry, "type") == type; }

// Only the first entry of the type is parsed. Later ones are skipped unread, so a fault in a
// second "sizePercentage" entry raises nothing. Entries of other types are passed over as well.
template <typename Result, typename Create>
std::optional<Result> firstOf(json_t& filters, const char* type, Create create) {
  for (std::size_t i = 0; i < json_array_size(&filters); ++i) {
    json_t* entry = json_array_get(&filters, i);
    if (hasType(entry, type)) return create(*entry);
  }
  return std::nullopt;
}

// Keeps every entry of the type in document order, and an empty result means there was none. The
// explicit Result(...) is there because a creator may return another type: createExcludeArea gives
// a VertexList, from which the ExcludeArea is built.
template <typename Result, typename Create>
std::vector<Result> allOf(json_t& filters, const char* type, Create create) {
  std::vector<Result> results;
  for (std::size_t i = 0; i < json_array_size(&filters); ++i) {
    json_t* entry = json_array_get(&filters, i);
    if (hasType(entry, type)) results.push_back(Result(create(*entry)));
  }
  return results;
}

// Looks only at the type, so an unsupported filter is refused even when its other fields are
// unusable. The type is the word in the JSON, while displayWord is the one shown in the message.
void reject(json_t& filters, const char* type, const std::string& displayWord, const std::string& kind) {
  for (std::size_t i = 0; i < json_array_size(&filters); ++i) {
    if (!hasType(json_array_get(&filters, i), type)) continue;
    throwCgiException(
        CGI_Exception(displayWord + " filter is not supported in a " + kind + " scenario config", invalid));
  }
}

// Expects a non-empty array, which createIncludeArea ensures before the call. It takes exactly one
// condition of type "individualTimeInArea", whose data holds one or two entries, and returns them
// in document order.
std::vector<IndividualCondition> unpackConditions(json_t& conditions) {
  failIf(json_array_size(&conditions) > 1, "Too many conditions in conditions array", invalid);
  const json_t* condition = json_array_get(&conditions, 0);
  const std::string type = Json::getString(condition, "type");
  failIf(type.empty(), "Cannot find the condition type for a motion scenario", missing);
  failIf(type != "individualTimeInArea", "Unknown condition type for a motion scenario", invalid);
  const json_t* data = Json::getArray(condition, "data");
  failIf(data == nullptr, "Cannot find the conditions in the individual conditions array", missing);
  failIf(json_array_size(data) == 0, "Cannot find condition in data array", invalid);
  failIf(json_array_size(data) > 2, "Too many conditions in data array", invalid);
  std::vector<IndividualCondition> result;
  for (std::size_t i = 0; i < json_array_size(data); ++i) {
    const json_t* item = json_array_get(data, i);
    IndividualCondition one;
    one.classification = Json::getString(item, "type");
    failIf(one.classification.empty(), "Cannot find the classification for a condition", missing);
    const std::optional<int> time = unpackInt(item, "time");
    failIf(!time, "Cannot find the time in area for an include area condition", missing);
    one.time = *time;
    // The alarm time is optional and becomes 1 when it cannot be read as an int, unlike the time
    // above, whose absence ends the parse.
    one.alarmTime = unpackInt(item, "alarmTime").value_or(1);
    result.push_back(one);
  }
  return result;
}

// An absent configuration gives a disabled threshold with level 0 and delay 0. A present one must
// be complete, even when "enabled" is false: the level, type and delay are still required and
// kept.
OccupancyThreshold unpackThreshold(const json_t* configuration) {
  if (configuration == nullptr) return OccupancyThreshold(false, 0, OccupancyThresholdOperator::MoreThan, 0);
  int enabled = 0;
  failIf(json_unpack(const_cast<json_t*>(configuration), "{s:b}", "enabled", &enabled) != 0,
         "Invalid threshold configuration, key 'enabled' missing or invalid", invalid);
  const json_t* thresholds = Json::getArray(configuration, "thresholds");
  failIf(thresholds == nullptr, "Invalid threshold configuration, key 'thresholds' missing or invalid", invalid);
  failIf(json_array_size(thresholds) != 1, "There can only be one threshold for an Occupancy in area scenario",
         invalid);
  const json_t* threshold = json_array_get(thresholds, 0);
  const std::optional<int> level = Json::getInt(threshold, "level");
  failIf(!level, "Invalid threshold configuration, key 'level' missing or invalid", invalid);
  const std::string type = Json::getString(threshold, "type");
  failIf(type.empty(), "Invalid threshold configuration, key 'type' missing or invalid", invalid);
  // The word is mapped to an operator here, so an unknown one is refused during the parse and
  // never reaches the scenario.
  const std::optional<OccupancyThresholdOperator> op = getThresholdOperatorType(type);
  failIf(!op, "Invalid threshold configuration, 'type' is invalid", invalid);
  const std::optional<int> delay = Json::getInt(configuration, "triggerDelay");
  failIf(!delay, "Invalid threshold configuration, key 'triggerDelay' missing or invalid", invalid);
  return OccupancyThreshold(enabled != 0, *level, *op, *delay);
}

}  // namespace

// Serves motion and occupancy scenarios alike; occupancy passes false for readConditions, so any
// conditions in its trigger are ignored. Both area types give the same IncludeArea, and the type
// word itself is not kept.
IncludeArea createIncludeArea(json_t& trigger, bool readConditions) {
  const std::string type = Json::getString(&trigger, "type");
  failIf(type.empty(), "Cannot find the trigger type for a Motion scenario", missing);
  failIf(type != "includeArea" && type != "loiteringArea", "Invalid trigger config for a Motion scenario", invalid);
  json_t* conditions = Json::getArray(&trigger, "conditions");
  if (!readConditions || json_array_size(conditions) == 0) return IncludeArea(unpackVertices(trigger));
  // Read before the vertices, so a trigger with faults in both reports the condition.
  const std::vector<IndividualCondition> read = unpackConditions(*conditions);
  return IncludeArea(unpackVertices(trigger), read);
}

// The checks run from type to vertices to direction, and a trigger with bad vertices and no
// direction reports the vertices. Only an empty direction is refused here; any other word goes on
// to Fence as written.
Fence createFence(json_t& trigger) {
  const std::string type = Json::getString(&trigger, "type");
  failIf(type.empty(), "Cannot find the trigger type for a Fence scenario", missing);
  failIf(type != "fence", "Unknown trigger type for a Fence scenario", invalid);
  const VertexList vertices = unpackVertices(trigger);
  const std::string direction = Json::getString(&trigger, "alarmDirection");
  failIf(direction.empty(), "Cannot find the alarm direction for a Fence scenario", missing);
  return Fence(vertices, direction);
}

// Follows the same order as createFence, but reads "countingDirection" where a fence has
// "alarmDirection", so the two triggers cannot stand in for each other.
CountingLine createCountingLine(json_t& trigger) {
  const std::string type = Json::getString(&trigger, "type");
  failIf(type.empty(), "Cannot find the trigger type for a Crossline counting scenario", missing);
  failIf(type != "countingLine", "Unknown trigger type for a Crossline counting scenario", invalid);
  const VertexList vertices = unpackVertices(trigger);
  const std::string direction = Json::getString(&trigger, "countingDirection");
  failIf(direction.empty(), "Cannot find the direction for a Crossline counting scenario", missing);
  return CountingLine(vertices, direction);
}

namespace Filters {

VertexList createExcludeArea(json_t& entry) { return unpackVertices(entry); }

// The one filter read with 64 bits; the widths, heights and distances of the others must fit an
// int.
ShortLivedFilter createShortLivedFilter(json_t& entry) {
  const std::optional<long long> time = unpackInt64(&entry, "time");
  failIf(!time, "Cannot find the time for the short lived filter", missing);
  return ShortLivedFilter(*time);
}

// Serves both the percentage and the perspective filter, which differ only in the type word they
// are found by. With both sides absent the width is reported, as it is checked first.
SizeFilter createSizeFilter(json_t& entry) {
  const std::optional<int> width = unpackInt(&entry, "width");
  const std::optional<int> height = unpackInt(&entry, "height");
  failIf(!width, "Cannot find the width for the size filter", invalid);
  failIf(!height, "Cannot find the height for the size filter", invalid);
  return SizeFilter(*width, *height);
}

SwayingFilter createSwayingFilter(json_t& entry) {
  const std::optional<int> distance = unpackInt(&entry, "distance");
  failIf(!distance, "Cannot find the distance for the distanceSwayingObject", missing);
  return SwayingFilter(*distance);
}

// The limits are read as double and narrowed to float, so a value such as 0.1 is kept only to
// float precision. Both are required; neither has a default.
SpeedFilter createSpeedFilter(json_t& entry) {
  const std::optional<double> minSpeed = unpackNumber(&entry, "minSpeed");
  const std::optional<double> maxSpeed = unpackNumber(&entry, "maxSpeed");
  failIf(!minSpeed, "Cannot find min speed for the include speed filter", missing);
  failIf(!maxSpeed, "Cannot find max speed for the include speed filter", missing);
  return SpeedFilter(static_cast<float>(*minSpeed), static_cast<float>(*maxSpeed));
}

std::vector<ExcludeArea> unpackExcludeAreas(json_t& filters) {
  return allOf<ExcludeArea>(filters, "excludeArea", createExcludeArea);
}

// Speed filters and exclude areas may occur several times and are all kept, while the other filter
// types take the first entry only.
std::vector<SpeedFilter> unpackSpeedFilters(json_t& filters) {
  return allOf<SpeedFilter>(filters, "speed", createSpeedFilter);
}

std::optional<ShortLivedFilter> unpackShortLivedFilter(json_t& filters) {
  return firstOf<ShortLivedFilter>(filters, "timeShortLivedLimit", createShortLivedFilter);
}

std::optional<SizeFilter> unpackSizePercentageFilter(json_t& filters) {
  return firstOf<SizeFilter>(filters, "sizePercentage", createSizeFilter);
}

std::optional<SizeFilter> unpackSizePerspectiveFilter(json_t& filters) {
  return firstOf<SizeFilter>(filters, "sizePerspective", createSizeFilter);
}

std::optional<SwayingFilter> unpackSwayingFilter(json_t& filters) {
  return firstOf<SwayingFilter>(filters, "distanceSwayingObject", createSwayingFilter);
}

void rejectSwayingFilter(json_t& filters, const std::string& kind) {
  reject(filters, "distanceSwayingObject", "Swaying", kind);
}
void rejectShortLivedFilter(json_t& filters, const std::string& kind) {
  reject(filters, "timeShortLivedLimit", "Short lived", kind);
}
void rejectSpeedFilter(json_t& filters, const std::string& kind) { reject(filters, "speed", "Speed", kind); }
void rejectSizePercentageFilter(json_t& filters, const std::string& kind) {
  reject(filters, "sizePercentage", "Size percentage", kind);
}
void rejectExcludeAreaFilter(json_t& filters, const std::string& kind) {
  reject(filters, "excludeArea", "Exclude area", kind);
}

}  // namespace Filters

// Accepts every filter type known here, so nothing is rejected. Trigger and filters array are
// checked before the classes, which means an entry with no filters array and an unknown class
// reports the filters.
MotionScenario createMotionScenario(json_t& entry, const VideoSnapshot& video,
                                    const ClassificationConfigurationPolicy& policy, bool readConditions) {
  const Head head = unpackScenarioHead(entry);
  const std::vector<int> devices = unpackDeviceIds(entry);
  json_t& trigger = unpackTrigger(entry, "Motion scenario");
  const IncludeArea includeArea = createIncludeArea(trigger, readConditions);
  json_t& filters = unpackFilters(entry, "Motion scenario");
  MotionScenario scenario(head.id, head.name, head.type, devices, includeArea);
  scenario.objectClassifications = unpackClassifications(entry, head, policy);
  scenario.excludeAreas = Filters::unpackExcludeAreas(filters);
  scenario.shortLivedFilter = Filters::unpackShortLivedFilter(filters);
  scenario.sizePercentageFilter = Filters::unpackSizePercentageFilter(filters);
  scenario.sizePerspectiveFilter = Filters::unpackSizePerspectiveFilter(filters);
  scenario.swayingFilter = Filters::unpackSwayingFilter(filters);
  scenario.speedFilters = Filters::unpackSpeedFilters(filters);
  unpackTail(scenario, entry, video);
  return scenario;
}

// Refuses swaying filters before the classes are looked at. An exclude area entry is neither read
// nor refused here, unlike in a crossline counting scenario.
FenceScenario createFenceScenario(json_t& entry, const VideoSnapshot& video,
                                  const ClassificationConfigurationPolicy& policy) {
  const Head head = unpackScenarioHead(entry);
  const std::vector<int> devices = unpackDeviceIds(entry);
  json_t& trigger = unpackTrigger(entry, "Fence scenario");
  const Fence fence = createFence(trigger);
  json_t& filters = unpackFilters(entry, "Fence scenario");
  Filters::rejectSwayingFilter(filters, "Fence");
  FenceScenario scenario(head.id, head.name, head.type, devices, fence);
  scenario.objectClassifications = unpackClassifications(entry, head, policy);
  scenario.shortLivedFilter = Filters::unpackShortLivedFilter(filters);
  scenario.sizePercentageFilter = Filters::unpackSizePercentageFilter(filters);
  scenario.sizePerspectiveFilter = Filters::unpackSizePerspectiveFilter(filters);
  scenario.speedFilters = Filters::unpackSpeedFilters(filters);
  unpackTail(scenario, entry, video);
  return scenario;
}

// Of the filters only "sizePerspective" can be used; five other types are refused. At least one
// class is required, and it is checked before the event interval and the passthrough settings are
// read.
CrosslineCountingScenario createCrosslineCountingScenario(json_t& entry, const VideoSnapshot& video,
                                                          const ClassificationConfigurationPolicy& policy) {
  const Head head = unpackScenarioHead(entry);
  const std::vector<int> devices = unpackDeviceIds(entry);
  json_t& trigger = unpackTrigger(entry, "Crossline counting scenario");
  const CountingLine line = createCountingLine(trigger);
  // Keeps its default when the entry has no "accumulatedCounts"; when the object is there,
  // "timedResetEnabled" must be a readable boolean.
  AccumulatedCounts accumulated;
  if (const json_t* counts = json_object_get(&entry, "accumulatedCounts")) {
    const std::optional<bool> timedReset = Json::getBool(counts, "timedResetEnabled");
    failIf(!timedReset, "Could not unpack if timed reset of accumulated counts is enabled", invalid);
    accumulated.timedResetEnabled = *timedReset;
  }
  json_t& filters = unpackFilters(entry, "Crossline counting scenario");
  const std::string kind = "Crossline counting";
  // The order of the refusals shows in the message: an entry with a speed and a swaying filter is
  // reported for swaying, wherever the two stand in the array.
  Filters::rejectSwayingFilter(filters, kind);
  Filters::rejectShortLivedFilter(filters, kind);
  Filters::rejectSpeedFilter(filters, kind);
  Filters::rejectSizePercentageFilter(filters, kind);
  Filters::rejectExcludeAreaFilter(filters, kind);
  const std::optional<Classifications> classes = unpackClassifications(entry, head, policy);
  failIf(!classes, "Crossline counting scenario requires at least one object classification to be active",
         invalid);
  const bool eventInterval = unpackEventInterval(json_object_get(&entry, "eventInterval"));
  // Stands as disabled with period 5 only when the configuration is absent. A present one replaces
  // it whole and must give both keys, so the 5 never fills in for a missing period.
  PassthroughThresholdConfiguration passthrough(false, 5);
  if (const json_t* configuration = json_object_get(&entry, "passthroughConfiguration")) {
    const std::optional<bool> enabled = Json::getBool(configuration, "enabled");
    failIf(!enabled, "Invalid passthrough configuration, key 'enabled' missing or invalid", invalid);
    const std::optional<int> period = Json::getInt(configuration, "period");
    failIf(!period, "Invalid passthrough configuration, key 'period' missing or invalid", invalid);
    passthrough = PassthroughThresholdConfiguration(*enabled, *period);
  }
  CrosslineCountingScenario scenario(head.id, head.name, head.type, devices, line, passthrough, accumulated,
                                     EventInterval(eventInterval));
  scenario.objectClassifications = classes;
  scenario.sizePerspectiveFilter = Filters::unpackSizePerspectiveFilter(filters);
  unpackTail(scenario, entry, video);
  return scenario;
}

// Differs from motion in taking a threshold and an event interval and in requiring a class. Both
// are read before the filter refusals, so a bad threshold is reported ahead of a swaying filter.
OccupancyInAreaScenario createOccupancyInAreaScenario(json_t& entry, const VideoSnapshot& video,
                                                      const ClassificationConfigurationPolicy& policy) {
  const Head head = unpackScenarioHead(entry);
  const std::vector<int> devices = unpackDeviceIds(entry);
  json_t& trigger = unpackTrigger(entry, "Occupancy in area scenario");
  const IncludeArea includeArea = createIncludeArea(trigger, false);
  json_t& filters = unpackFilters(entry, "Occupancy in area scenario");
  const OccupancyThreshold threshold = unpackThreshold(json_object_get(&entry, "thresholdConfiguration"));
  const bool eventInterval = unpackEventInterval(json_object_get(&entry, "eventInterval"));
  const std::string kind = "Occupancy in area";
  Filters::rejectSwayingFilter(filters, kind);
  Filters::rejectShortLivedFilter(filters, kind);
  Filters::rejectSpeedFilter(filters, kind);
  Filters::rejectSizePercentageFilter(filters, kind);
  OccupancyInAreaScenario scenario(head.id, head.name, head.type, devices, includeArea, threshold,
                                   EventInterval(eventInterval));
  scenario.objectClassifications = unpackClassifications(entry, head, policy);
  // An absent and an empty class list both arrive here as nullopt and are refused with the same
  // message.
  failIf(!scenario.objectClassifications,
         "Occupancy in area scenario requires at least one object classification to be active", invalid);
  scenario.excludeAreas = Filters::unpackExcludeAreas(filters);
  scenario.sizePerspectiveFilter = Filters::unpackSizePerspectiveFilter(filters);
  unpackTail(scenario, entry, video);
  return scenario;
}

}  // namespace scw::Config::Parser
