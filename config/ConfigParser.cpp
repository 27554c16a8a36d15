/*
 * Turns a JSON configuration document into a Configuration together with a validation result.
 * ConfigParser::parse drives the work in a fixed order: devices, scenarios, overlays, then
 * perspectives, which need the first two to find their rotation, and after them the fisheye rule
 * and the general validation. The helpers stop at the first fault by throwing a CGI_Exception,
 * which parse catches and turns into an empty configuration marked ParsingFailed. The document is
 * only borrowed; no reference to it is released here.
 */
#include "config/ConfigParser.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "config/ScenarioEntries.h"
#include "ovk/String.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace Config::Parser {
namespace {

constexpr CGI_StatusCode missing = CGI_Status::MissingParameter;
constexpr CGI_StatusCode invalid = CGI_Status::InvalidParameter;

// The message becomes a string only for a fault (see ScenarioEntries.cpp).
void failIf(bool condition, const char* message, CGI_StatusCode status) {
  // Callers rely on this not returning when the condition holds: the lines after a call
  // dereference optionals and pointers without testing them again.
  if (condition) throwCgiException(CGI_Exception(message, status));
}

std::vector<Device> unpackDevices(const json_t& devices) {
  // json_array_size gives 0 for an empty array, so a configuration needs at least one device.
  failIf(json_array_size(&devices) == 0, "Could not find any device for a scenario", missing);
  std::vector<Device> result;
  for (std::size_t i = 0; i < json_array_size(&devices); ++i) {
    json_t* device = json_array_get(&devices, i);
    failIf(json_is_null(device), "Could not unpack device from config", missing);
    const std::optional<int> id = Json::getInt(device, "id");
    failIf(!id, "Could not unpack the id for a device", missing);
    const char* type = nullptr;
    // The order of the two tests matters, since type still is null when json_unpack fails. The
    // pointer it sets belongs to the document and must not be freed.
    failIf(json_unpack(device, "{s:s}", "type", &type) != 0 || *type == '\0',
           "Could not unpack the type for a device", missing);
    const std::optional<int> unpacked = Json::getInt(device, "rotation");
    failIf(!unpacked, "Could not unpack the rotation for a device", missing);
    const int rotation = *unpacked;
    // Only quarter turns are accepted, the same values that rotate below knows how to apply.
    failIf(rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270,
           "Found an invalid rotation for a device", invalid);
    int active = 1;
    // isActive is optional: a device without it, or with a value that is not a boolean, counts as
    // active.
    if (json_unpack(device, "{s:b}", "isActive", &active) != 0) active = 1;
    result.emplace_back(*id, rotation, type, active != 0);
  }
  return result;
}

int toResolutionNumber(const std::string& text) {
  try {
    // stoi throws invalid_argument for text without a number and out_of_range for one too large
    // for an int. Both derive from logic_error, so one handler covers them.
    return std::stoi(text);
  } catch (const std::logic_error&) {
    throwCgiException(CGI_Exception("An overlay resolution is not an integer", invalid));
  }
}

std::vector<StreamDrawing> unpackMetadataOverlay(const json_t& document) {
  std::vector<StreamDrawing> drawings;
  // The section is optional: without it the loop does not run and the list of drawings stays
  // empty.
  const json_t* list = Json::getArray(&document, "metadataOverlay");
  for (std::size_t i = 0; i < json_array_size(list); ++i) {
    json_t* drawing = json_array_get(list, i);
    failIf(json_is_null(drawing), "Could not unpack streamDrawing from metadataOverlay", missing);
    const std::optional<int> id = Json::getInt(drawing, "id");
    failIf(!id, "Could not unpack id for a streamDrawing in metadataOverlay", missing);
    int onAll = 0;
    if (json_unpack(drawing, "{s:b}", "drawOnAllResolutions", &onAll) != 0) onAll = 0;
    std::vector<ovk::Resolution> resolutions;
    const json_t* texts = Json::getArray(drawing, "resolutions");
    for (std::size_t j = 0; j < json_array_size(texts); ++j) {
      const json_t* text = json_array_get(texts, j);
      failIf(!json_is_string(text), "Could not unpack a resolution for metadataOverlay", invalid);
      // "1920x1080" gives the two parts 1920 and 1080, while "1920" gives one and is refused.
      const std::vector<std::string> parts = ovk::String::split(json_string_value(text), 'x');
      failIf(parts.size() != 2, "Found an invalid resolution for metadataOverlay", invalid);
      const int width = toResolutionNumber(parts[0]);
      const int height = toResolutionNumber(parts[1]);
      resolutions.push_back(ovk::Resolution{width, height});
    }
    drawings.emplace_back(*id, onAll != 0, resolutions);
    // Exactly one of the two forms is allowed: drawOnAllResolutions, or a list with at least one
    // resolution. Neither is reported as missing, both together as invalid.
    failIf(onAll == 0 && resolutions.empty(), "Could not unpack the resolutions array for metadataOverlay", missing);
    failIf(onAll != 0 && !resolutions.empty(),
           "Resolutions array should be empty when drawOnAllResolutions is true in metadataOverlay", invalid);
  }
  return drawings;
}

// For each perspective, the rotation of the first device that a scenario
// using it names (scenarios in fence, motion, crossline, occupancy order); a
// perspective no scenario names a device of the document for is absent.
// One pass over the scenarios, so the parse stays linear in the document.
std::map<int, int> perspectiveRotations(const Scenarios& scenarios, const std::vector<Device>& devices) {
  std::map<int, int> rotationOfDevice;
  // emplace keeps the first entry, so if two devices share an id the rotation of the earlier one
  // counts.
  for (const Device& device : devices) rotationOfDevice.emplace(device.getId(), device.getRotation());
  std::map<int, int> rotations;
  // A generic lambda, because the four lists hold different scenario types that are read through
  // their common Scenario part.
  const auto visit = [&](const auto& list) {
    for (const Scenario& scenario : list) {
      if (!scenario.perspective || rotations.count(*scenario.perspective) != 0) continue;
      for (int id : scenario.devices) {
        const auto found = rotationOfDevice.find(id);
        // An id that no device in the document has is passed over and the next one is tried. With
        // device 2 rotated by 180 and a scenario that names devices 7 and 2, the perspective gets
        // 180.
        if (found == rotationOfDevice.end()) continue;
        rotations.emplace(*scenario.perspective, found->second);
        break;
      }
    }
  };
  visit(scenarios.fenceScenarios);
  visit(scenarios.motionScenarios);
  visit(scenarios.crosslineCountingScenarios);
  visit(scenarios.occupancyInAreaScenarios);
  return rotations;
}

// Turns a point about the origin in place. (0.5, 0.2) becomes (0.2, -0.5) for 90, (-0.5, -0.2) for
// 180 and (-0.2, 0.5) for 270; for 0 it stays as it is. The old values are saved first because y
// is computed after x has been overwritten.
void rotate(float& x, float& y, int rotation) {
  const float oldX = x;
  const float oldY = y;
  if (rotation == 90) {
    x = oldY;
    y = -oldX;
  } else if (rotation == 180) {
    x = -oldX;
    y = -oldY;
  } else if (rotation == 270) {
    x = -oldY;
    y = oldX;
  }
}

PerspectiveBar unpackBar(json_t* bar, int rotation) {
  const std::optional<int> height = Json::getInt(bar, "height");
  failIf(!height, "Cannot unpack the height for a perspective bar", missing);
  const json_t* points = json_object_get(bar, "points");
  failIf(!json_is_array(points), "Cannot find an array containing the vertices for a bar", missing);
  failIf(json_array_size(points) != 2, "A perspective bar should contain two vertices", invalid);
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // F accepts integers as well as reals and stores a double, and the exclamation mark refuses
  // extra elements: [0, 1] passes, [0, 1, 2] does not.
  failIf(json_unpack(json_array_get(points, 0), "[FF!]", &x1, &y1) != 0,
         "Cannot unpack the first vertex for a perspective bar", invalid);
  failIf(json_unpack(json_array_get(points, 1), "[FF!]", &x2, &y2) != 0,
         "Cannot unpack the second vertex for a perspective bar", invalid);
  PerspectiveBar result{static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                        static_cast<float>(y2), *height};
  // A bar drawn top-down was stored in sensor coordinates; turn it into the view.
  if (!(result.y1 < result.y2)) {
    // Equal y values also lead here, so a horizontal bar is turned as well. At rotation 180 the
    // bar (0.5, 0.8) to (0.5, 0.2) becomes (-0.5, -0.8) to (-0.5, -0.2), whose first point is now
    // the lower one.
    rotate(result.x1, result.y1, rotation);
    rotate(result.x2, result.y2, rotation);
  }
  return result;
}

std::map<int, Perspective> unpackPerspectives(const json_t& document, const Scenarios& scenarios,
                                              const std::vector<Device>& devices) {
  std::map<int, Perspective> perspectives;
  const std::map<int, int> rotations = perspectiveRotations(scenarios, devices);
  const json_t* list = Json::getArray(&document, "perspectives");
  for (std::size_t i = 0; i < json_array_size(list); ++i) {
    json_t* entry = json_array_get(list, i);
    failIf(json_is_null(entry), "Could not unpack a perspective", invalid);
    const std::optional<int> unpackedId = Json::getInt(entry, "id");
    failIf(!unpackedId, "Could not unpack the id for a perspective", invalid);
    const int id = *unpackedId;
    // Scenarios refer to a perspective by its id, and the assignment into the map below would
    // silently replace an earlier entry with the same one.
    failIf(perspectives.count(id) != 0, "An id for a perspective must be unique", invalid);
    const json_t* bars = json_object_get(entry, "bars");
    failIf(bars == nullptr, "Could not unpack the bars for a perspective", invalid);
    // A perspective without a known rotation gets 0, which leaves its bars as they were read.
    const auto rotation = rotations.count(id) != 0 ? rotations.at(id) : 0;
    // A bars value that is not an array has size 0 and is refused here too.
    failIf(json_array_size(bars) < 2, "The perspective needs to contain at least two bars", invalid);
    Perspective perspective;
    for (std::size_t j = 0; j < json_array_size(bars); ++j) {
      perspective.bars.push_back(unpackBar(json_array_get(bars, j), rotation));
    }
    perspectives[id] = perspective;
  }
  return perspectives;
}

bool isNonFisheyeFilter(const std::string& type) {
  return type == "sizePercentage" || type == "sizePerspective" || type == "timeShortLivedLimit" ||
         type == "distanceSwayingObject";
}

void checkFisheyeRestriction(const json_t& document, const VideoCapabilities& video,
                             const std::map<int, Perspective>& perspectives) {
  for (const auto& [number, source] : video.sources) {
    // One fisheye source is enough to restrict the whole document. The checks do not depend on
    // which source it is, so the function returns after the first one.
    if (!source.isFisheye.get()) continue;
    const json_t* scenarios = Json::getArray(&document, "scenarios");
    for (std::size_t i = 0; i < json_array_size(scenarios); ++i) {
      const json_t* filters = Json::getArray(json_array_get(scenarios, i), "filters");
      for (std::size_t j = 0; j < json_array_size(filters); ++j) {
        const char* type = "";
        // A filter whose type cannot be read passes this check, since an empty name matches none
        // of the restricted ones.
        if (json_unpack(json_array_get(filters, j), "{s:s}", "type", &type) != 0) type = "";
        failIf(isNonFisheyeFilter(type), "Fisheye should not have non-fisheye filters or perspectives.", invalid);
      }
    }
    failIf(!perspectives.empty(), "Fisheye should not have non-fisheye filters or perspectives.", invalid);
    return;
  }
}

// Appends the scenario to the list of its kind. The create function runs before push_back, so an
// entry that is refused leaves the lists unchanged. Only motion scenarios are told whether time in
// area is supported.
void readScenario(json_t& entry, const std::string& kind, const VideoSnapshot& video,
                  const ClassificationConfigurationPolicy& policy, const ApplicationCapabilities& application,
                  Scenarios& scenarios) {
  switch (ConfigScenarioUtility::getEnum(kind)) {
    case ConfigScenarioUtility::Type::Motion:
      scenarios.motionScenarios.push_back(
          createMotionScenario(entry, video, policy, application.supportTimeInArea.get()));
      break;
    case ConfigScenarioUtility::Type::Fence:
      scenarios.fenceScenarios.push_back(createFenceScenario(entry, video, policy));
      break;
    case ConfigScenarioUtility::Type::CrosslineCounting:
      scenarios.crosslineCountingScenarios.push_back(createCrosslineCountingScenario(entry, video, policy));
      break;
    case ConfigScenarioUtility::Type::OccupancyInArea:
      scenarios.occupancyInAreaScenarios.push_back(createOccupancyInAreaScenario(entry, video, policy));
      break;
    case ConfigScenarioUtility::Type::Unknown:
      throwCgiException(CGI_Exception("Unknown scenario type", invalid));
  }
}

// Throws the kind's refusal when the entry names its scenario; returns when
// it does not (its own fault is then the finding).
void refuseKind(const json_t& entry, const std::string& kind) {
  const std::optional<int> id = Json::getInt(&entry, "id");
  const char* name = nullptr;
  // The const_cast is needed because json_unpack takes a non-const pointer, though this format
  // only reads.
  if (!id || json_unpack(const_cast<json_t*>(&entry), "{s:s}", "name", &name) != 0) return;
  throwCgiException(CGI_Exception(kindNotOffered(*id, name, kind), invalid));
}

}  // namespace
}  // namespace Config::Parser

// Leaves offerSnapshot_ empty, so parse neither refuses a kind for not being offered nor passes an
// offer to validate.
ConfigParser::ConfigParser(
    ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot,
    const ClassificationConfigurationPolicy& policy)
    : snapshot_(std::move(snapshot)), policy_(policy) {}

// Keeps the full snapshot next to the narrower one, because working out the product offer also
// needs the feature flags.
ConfigParser::ConfigParser(const FullParamSnapshot& snapshot, const ClassificationConfigurationPolicy& policy)
    : snapshot_(snapshot), policy_(policy), offerSnapshot_(snapshot) {}

// Only CGI_Exception is turned into a result; an exception of another type leaves this method and
// reaches the caller.
ConfigParseResult ConfigParser::parse(const json_t* document, Config::Parser::Findings findings) const {
  using namespace Config::Parser;
  ConfigParseResult result;
  try {
    const json_t* deviceList = Json::getArray(document, "devices");
    failIf(deviceList == nullptr, "Could not unpack devices from config", missing);
    const std::vector<Config::Device> devices = unpackDevices(*deviceList);
    const json_t* scenarioList = Json::getArray(document, "scenarios");
    failIf(scenarioList == nullptr, "Could not unpack scenarios from config", missing);

    const VideoSnapshot video(snapshot_);
    std::optional<ProductOffer> offer;
    if (offerSnapshot_) {
      offer = productOffer(offerSnapshot_->get<ApplicationCapabilities>(),
                           offerSnapshot_->get<AnalyticsCapabilities>(), offerSnapshot_->get<FeatureFlags>(), policy_);
    }
    Config::Scenarios scenarios;
    for (std::size_t i = 0; i < json_array_size(scenarioList); ++i) {
      json_t* entry = json_array_get(scenarioList, i);
      failIf(json_is_null(entry), "Could not unpack scenario from config", missing);
      const char* kind = "";
      if (json_unpack(entry, "{s:s}", "type", &kind) != 0) kind = "";
      try {
        readScenario(*entry, kind, video, policy_, snapshot_.get<ApplicationCapabilities>(), scenarios);
      } catch (const CGI_Exception&) {
        // A kind the product does not offer is refused for its kind,
        // whatever else its entry holds.
        if (offer && !offer->offersKind(kind)) refuseKind(*entry, kind);
        // Reached when there is no offer, when the kind is offered, or when refuseKind found no id
        // or name to report. The original fault then goes on to the outer handler.
        throw;
      }
    }

    const std::vector<Config::StreamDrawing> drawings = unpackMetadataOverlay(*document);
    const std::map<int, Config::Perspective> perspectives = unpackPerspectives(*document, scenarios, devices);
    checkFisheyeRestriction(*document, snapshot_.get<VideoCapabilities>(), perspectives);

    result.configuration = Configuration(devices, scenarios, drawings, perspectives);
    result.validation = offer ? validate(result.configuration, snapshot_, policy_, *offer, findings)
                              : validate(result.configuration, snapshot_, policy_, findings);
    // Pruning follows validation, so the inactive devices are still present when the rules are
    // checked.
    result.configuration.pruneInactiveDevices();
  } catch (const CGI_Exception& e) {
    if (findings == Findings::Logged) ovk::log::write(LOG_WARNING, "%s\n", e.what());
    // Drops whatever had been read before the fault, so the caller gets an empty configuration and
    // never a partial one.
    result.configuration = Configuration();
    result.validation = ValidationResult();
    result.validation.setError(ValidationError::ParsingFailed);
    result.validation.status = e.getStatus();
    result.validation.message = e.getMessage();
  }
  return result;
}

// Only a parsing failure prevents running; a configuration with other validation errors still
// counts as usable, because its content was read completely.
bool runsAsStored(const ConfigParseResult& result) {
  return !result.validation.hasError(Config::Parser::ValidationError::ParsingFailed);
}

}  // namespace scw
