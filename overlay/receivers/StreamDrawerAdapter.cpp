/*
 * Draws overlays on camera streams from bus messages. Configuration messages decide which devices
 * have an overlay and set up the drawer, while option, debug and visual log messages change what
 * later frames show. A render message gathers renderables from its objects, its render data,
 * stored visual log scenes and stored trails, and draws them in one call. Scenes and trails are
 * kept by device between messages. A device is drawn only once a configuration has listed it, and
 * objects must be handled before trails, since they update what the trail step reads.
 */
#include "overlay/receivers/StreamDrawerAdapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <utility>
#include <variant>

#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "overlay/StreamDrawer.h"
#include "overlay/draw/RenderableVisualLogScene.h"
#include "overlay/draw/Renderables.h"
#include "overlay/draw/StreamDrawerTextRenderer.h"
#include "overlay/draw/TrailUtils.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const fontAtlasPath = "/usr/local/packages/scenewatch/resources/icon_masks/font_9x12_16x16.png";
constexpr int trailMaxAgeSeconds = 10;
constexpr float trailTolerance = 0.0025f;
// Loitering progress smaller than this counts as none, so rounding noise around zero does not turn
// an object InProgress.
constexpr float progressEpsilon = 0.00001f;

std::int64_t monotonicMicros() {
  // Must stay on the clock and unit of the render timestamps, as objectRenderables subtracts one
  // from the other.
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
      .count();
}

// The lowest-scored label (the first of equal ones), "unknown" for none.
std::string styleKey(const std::map<std::string, float>& classes) {
  if (classes.empty()) return "unknown";
  auto lowest = classes.begin();
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (it->second < lowest->second) lowest = it;
  }
  return lowest->first;
}

// trailEligible is set only together with Alarming, so objects in other states store no new trail.
struct ObjectView {
  MetadataAlarmState state = MetadataAlarmState::Normal;
  bool trailEligible = false;
};

ObjectView viewOf(const AnalyzedSceneObject& object) {
  // The first match wins: a filtered-out object stays so even while alarming, and one past its
  // alarm duration is Flagged without a trail. A progress of 0.5 gives InProgress; 0.000001 is
  // under the epsilon and gives Normal, as does an unset progress.
  if (object.alarmDetectionState.filteredOut) return {MetadataAlarmState::FilteredOut, false};
  if (object.alarmDurationExceeded) return {MetadataAlarmState::Flagged, false};
  if (object.alarmDetectionState.isAlarming()) return {MetadataAlarmState::Alarming, true};
  if (object.loiteringProgress && std::fabs(*object.loiteringProgress) >= progressEpsilon) {
    return {MetadataAlarmState::InProgress, false};
  }
  return {MetadataAlarmState::Normal, false};
}

ObjectView viewOf(const CountSceneObject& object) {
  if (object.isCounted) return {MetadataAlarmState::Alarming, true};
  return {MetadataAlarmState::Normal, false};
}

const std::map<std::string, float>& classesOf(const AnalyzedSceneObject& object) {
  return object.classScores;
}
const std::map<std::string, float>& classesOf(const CountSceneObject& object) {
  return object.classifications;
}
// The entries in place, whichever form the object keeps them in.
struct TrailView {
  // Points into the object's own storage, so it is valid only while the object lives and its trail
  // is unchanged.
  const TrailEntry* first;
  std::size_t size;
};
TrailView trailOf(const AnalyzedSceneObject& object) { return {object.trail.begin(), object.trail.size()}; }
TrailView trailOf(const CountSceneObject& object) { return {object.trail.data(), object.trail.size()}; }

}  // namespace

bool StreamDrawerAdapterDevice::operator==(const StreamDrawerAdapterDevice& other) const {
  return std::all_of(scenarioIds.begin(), scenarioIds.end(), [&](int id) {
    return std::find(other.scenarioIds.begin(), other.scenarioIds.end(), id) != other.scenarioIds.end();
  });
}

void StreamDrawerAdapterDevices::insert(int device, int scenarioId,
                                        const std::vector<ovk::Resolution>& resolutions) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) {
    devices_.emplace(device, StreamDrawerAdapterDevice{{scenarioId}, resolutions});
  } else {
    // A device that is already listed gains only the id; the resolutions given with its first
    // scenario stand.
    found->second.scenarioIds.push_back(scenarioId);
  }
}

namespace {

// Order and duplicates do not matter, and an empty wanted list gives true. The device comparison
// therefore calls this in both directions: {A, B} lists all of {A}, but not the reverse.
bool listsAll(const std::vector<ovk::Resolution>& list, const std::vector<ovk::Resolution>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const ovk::Resolution& resolution) {
    return std::find(list.begin(), list.end(), resolution) != list.end();
  });
}

}  // namespace

// Both ways: an overlay narrowed to fewer streams (an empty list stands for
// all of them) must be set up again, or the streams it left keep drawing.
bool StreamDrawerAdapterDevices::operator==(const StreamDrawerAdapterDevices& other) const {
  // With equal sizes, finding each device of one map in the other proves that the keys are the
  // same. Scenario ids are not compared, so a change of ids alone does not count as a difference.
  if (devices_.size() != other.devices_.size()) return false;
  for (const auto& [device, entry] : devices_) {
    const auto theirs = other.devices_.find(device);
    if (theirs == other.devices_.end()) return false;
    if (!listsAll(entry.resolutions, theirs->second.resolutions) ||
        !listsAll(theirs->second.resolutions, entry.resolutions)) {
      return false;
    }
  }
  return true;
}

std::map<int, std::vector<ovk::Resolution>> StreamDrawerAdapterDevices::getResolutions() const {
  std::map<int, std::vector<ovk::Resolution>> resolutions;
  for (const auto& [device, entry] : devices_) resolutions.emplace(device, entry.resolutions);
  return resolutions;
}

std::vector<int> StreamDrawerAdapterDevices::getScenarioIds(int device) const {
  const auto found = devices_.find(device);
  return found == devices_.end() ? std::vector<int>{} : found->second.scenarioIds;
}

// styles_ is built from stylingFactory_, so the class must declare the factory first: members are
// initialised in declaration order, whatever the order here.
StreamDrawerAdapter::StreamDrawerAdapter(const std::string& visualLogConfigPath, bool iconsOnBoxes,
                                         const ParamSnapshot<VideoCapabilities>& videoSources)
    : MessageReceiver("StreamDrawerAdapter"),
      stylingFactory_(iconsOnBoxes),
      videoSources_(videoSources),
      styles_(stylingFactory_.createStreamDrawerStyles(true)),
      visualLogConfigPath_(visualLogConfigPath) {
  // Read before parsing, so that a file edited in between shows a later time at the next check and
  // is parsed again.
  configModificationTime_ = configModificationTime();
  visualLogConfig_ = VisualLogConfigParser(visualLogConfigPath_).parse();
  textRenderer_ = std::make_shared<const StreamDrawerTextRenderer>(fontAtlasPath, 9, 12, 16, 16);
  // Active only from the first render message on.
  if (visualLogConfig_.isEnabledByDefault) {
    consumerId_ = VisualLogConsumerList::getInstance()->addConsumer(visualLogConfig_.tagFilter);
  }
}

StreamDrawerAdapter::~StreamDrawerAdapter() {
  // StreamDrawer is reached through static calls with no instance, so a second adapter would share
  // the state that this tears down.
  StreamDrawer::deinitialize();
}

void StreamDrawerAdapter::receive(std::shared_ptr<Message> message) {
  const std::string type = message->getType();
  // The type string alone backs the static_casts below; a class that reused one of these strings
  // would be read as the wrong type.
  if (type == NewConfigurationMessage::type) {
    handleConfiguration(static_cast<const NewConfigurationMessage&>(*message).getConfiguration());
  } else if (type == NewMetadataOverlayOptionsMessage::type) {
    const MetadataOverlayOptions& options =
        static_cast<const NewMetadataOverlayOptionsMessage&>(*message).getOptions();
    trailActive_ = options.trail;
    boundingBoxActive_ = options.boundingBox;
    // Styles depend on the bounding box option, so they are rebuilt at once, while trailActive_ is
    // read at draw time.
    styles_ = stylingFactory_.createStreamDrawerStyles(boundingBoxActive_);
  } else if (type == "toggleDebugMode") {
    toggleDebugMode();
  } else if (type == VisualLogSceneMessage::type) {
    handleVisualLogScene(static_cast<const VisualLogSceneMessage&>(*message).getBuilder());
  } else if (message->toString() == RenderMessage::type) {
    const auto* render = dynamic_cast<const RenderMessage*>(message.get());
    if (render == nullptr) return;
    // The frame is drawn first, with the scenes and filter in force, and the consumer is renewed
    // afterwards. Removing it before checkVisualLogConfig and adding it again after lets the tag
    // filter of a reloaded file take effect; it stays removed when neither the file nor debug mode
    // asks for it.
    handleRenderMessage(*render);
    VisualLogConsumerList* consumers = VisualLogConsumerList::getInstance();
    consumers->removeConsumer(consumerId_);
    checkVisualLogConfig(render->getTimestamp());
    visualLogActive_ = visualLogConfig_.isEnabledByDefault || debugMode_;
    if (visualLogActive_) consumerId_ = consumers->addConsumer(visualLogConfig_.tagFilter);
  }
}

void StreamDrawerAdapter::toggleDebugMode() {
  debugMode_ = !debugMode_;
  // Scenes stay if the file enables the log by default, as they are still drawn then.
  if (!debugMode_ && !visualLogConfig_.isEnabledByDefault) visualLogScenes_.clear();
}

void StreamDrawerAdapter::handleVisualLogScene(const VisualLogSceneBuilder& builder) {
  // The consumer stays registered until the next render message, so scenes
  // still arrive after debug mode went off; kept, nothing would clear them.
  if (!visualLogActive_ || !(debugMode_ || visualLogConfig_.isEnabledByDefault)) return;
  if (!drawsForConfiguredScenario(builder.getSourceId(), builder.getSceneTag())) return;
  auto& scenes = visualLogScenes_[builder.getSourceId()];
  // emplace leaves an existing entry alone, so the old scene is erased first and each tag holds
  // its newest scene.
  scenes.erase(builder.getSceneTag());
  scenes.emplace(builder.getSceneTag(), builder);
}

// A scenario draws under "scenario.<type>.<id>" (an id of two digits or
// more); other producers' tags belong to no scenario.
bool StreamDrawerAdapter::drawsForConfiguredScenario(int device, const std::string& tag) const {
  static const std::regex scenarioTag(R"(scenario\.([^.]+)\.(-?[0-9]+))");
  std::smatch parts;
  // The whole tag must match. "scenario.motion.07" gives type motion and id 7, as stoi accepts
  // leading zeros. A tag that starts with "scenario." but does not fit the pattern is refused, and
  // one such as "radar.3" is let through.
  if (!std::regex_match(tag, parts, scenarioTag)) return tag.rfind("scenario.", 0) != 0;
  try {
    return configuredScenarios_.count({device, parts[1].str(), std::stoi(parts[2].str())}) != 0;
  } catch (const std::out_of_range&) {
    // The pattern sets no limit on the digits, so stoi can overflow; no configured int id can
    // equal such a number.
    return false;
  }
}

void StreamDrawerAdapter::forgetScenesOfRemovedScenarios() {
  for (auto& [device, scenes] : visualLogScenes_) {
    for (auto it = scenes.begin(); it != scenes.end();) {
      // erase returns the iterator after the removed entry, so the loop goes on without touching
      // an invalid one.
      it = drawsForConfiguredScenario(device, it->first) ? std::next(it) : scenes.erase(it);
    }
  }
}

std::int64_t StreamDrawerAdapter::configModificationTime() const {
  struct stat status {};
  // A failed stat gives back the stored time, so checkVisualLogConfig sees no change and the
  // parsed settings stay in use while the file is missing.
  if (::stat(ovk::devicePath(visualLogConfigPath_).c_str(), &status) != 0) return configModificationTime_;
  // In nanoseconds: 2 s and 5 ns give 2000000005. The cast comes before the multiplication to keep
  // it in 64 bits.
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

void StreamDrawerAdapter::checkVisualLogConfig(std::int64_t sceneTime) {
  // Microseconds to nanoseconds. The file is looked at only when scene time has moved past the
  // last check, so cameras rendering the same timestamp cause one stat between them.
  const std::int64_t now = sceneTime * 1000;
  if (!(lastConfigCheck_ < now)) return;
  lastConfigCheck_ = now;
  const std::int64_t modified = configModificationTime();
  if (!(configModificationTime_ < modified)) return;
  configModificationTime_ = modified;
  // Scenes gathered under the old settings are dropped; new ones come in through the consumer that
  // receive registers after this call.
  visualLogScenes_.clear();
  visualLogConfig_ = VisualLogConfigParser(visualLogConfigPath_).parse();
}

std::map<int, float> StreamDrawerAdapter::aspectRatios() const {
  std::map<int, float> ratios;
  for (const auto& [number, source] : videoSources_.get<VideoCapabilities>().sources) {
    if (!source.sensorAspectRatio.isSet()) {
      // Left out rather than ending the program; the drawer assumes no stretch.
      ovk::log::write(LOG_WARNING,
                      "Video source %d has no sensor aspect ratio, its overlay is not stretched\n", number);
      continue;
    }
    ratios.emplace(number, source.sensorAspectRatio.get());
  }
  return ratios;
}

void StreamDrawerAdapter::handleConfiguration(const Configuration& configuration) {
  // Rebuilt in full before forgetScenesOfRemovedScenarios, which tests tags against this set. All
  // devices of a scenario go in, with or without a metadata overlay, whereas the overlay below is
  // given to the first device only.
  configuredScenarios_.clear();
  for (const Config::Scenario* scenario : configuration.getAllScenarios()) {
    for (int device : scenario->devices) configuredScenarios_.insert({device, scenario->type, scenario->id});
  }
  // A scenario's drawing would stay on the overlay after the scenario went.
  forgetScenesOfRemovedScenarios();

  StreamDrawerAdapterDevices devices;
  for (const Config::Scenario* scenario : configuration.getAllScenarios()) {
    if (!scenario->metadataOverlay) continue;
    const std::optional<Config::StreamDrawing> drawing =
        configuration.getStreamDrawing(*scenario->metadataOverlay);
    if (!drawing) {
      ovk::log::write(
          LOG_WARNING,
          "Scenario overlay reference and overlay resolution configuration is inconsistent, overlay "
          "disabled\n");
      continue;
    }
    // Without a device there is nothing to draw on.
    if (scenario->devices.empty()) continue;
    devices.insert(scenario->devices.front(), scenario->id, drawing->getResolutions());
  }
  // Setup runs only when devices or resolutions differ, so an unrelated configuration change
  // leaves running overlays alone. devices_ is replaced either way, because equal ones can still
  // differ in their scenario ids.
  if (devices != devices_) StreamDrawer::setup(aspectRatios(), devices.getResolutions());
  devices_ = std::move(devices);
}

void StreamDrawerAdapter::handleRenderMessage(const RenderMessage& message) {
  const int device = message.getDeviceNbr();
  if (!devices_.hasDevice(device)) return;
  std::vector<int> seen;
  // Fills seen and refreshes trails_, both of which appendTrails reads, so this has to come first.
  std::vector<RenderablePtr> renderables = objectRenderables(message, seen);
  appendRenderData(message, renderables);
  const auto scenes = visualLogScenes_.find(device);
  if (scenes != visualLogScenes_.end()) {
    for (const auto& [name, builder] : scenes->second) {
      renderables.push_back(
          std::make_unique<RenderableVisualLogScene>(builder, visualLogConfig_.tagFilter, textRenderer_));
    }
  }
  appendTrails(message, seen, renderables);
  // Two counting scenarios on one camera would otherwise put their tables
  // over each other on a small stream.
  layOutCountTables(renderables);
  StreamDrawer::render(renderables, device);
}

std::vector<RenderablePtr> StreamDrawerAdapter::objectRenderables(const RenderMessage& message,
                                                                  std::vector<int>& seen) {
  const int device = message.getDeviceNbr();
  const std::int64_t time = message.getTimestamp();
  std::map<int, StreamDrawerAdapterStyles::StreamDrawerTrail>& trails = trails_[device];
  std::vector<RenderablePtr> renderables;
  for (const RenderObject& item : message.getObjects()) {
    // One generic lambda serves both kinds of object through the overloads of viewOf, classesOf
    // and trailOf; a new kind in the variant needs all three.
    std::visit(
        [&](const auto& object) {
          using Object = std::decay_t<decltype(object)>;
          const ObjectView view = viewOf(object);
          const auto style = styles_->getStyle(styleKey(classesOf(object)), view.state);
          // Without a style the object is not drawn, stores no trail and is not listed as seen.
          if (!style) return;
          if constexpr (std::is_same_v<Object, AnalyzedSceneObject>) {
            renderables.push_back((*style)->createRenderableObject(
                object.polygon, object.velocity, time, view.state, object.loiteringProgress, object.speed,
                object.distance, textRenderer_));
          } else {
            renderables.push_back((*style)->createRenderableObject(object.polygon, object.velocity, time,
                                                                   view.state, std::nullopt, std::nullopt,
                                                                   std::nullopt, nullptr));
          }
          const TrailView trail = trailOf(object);
          // A line needs two points. An object that stops alarming stores nothing new, but its
          // earlier trail remains until appendTrails lets it expire.
          if (view.trailEligible && trailActive_ && trail.size >= 2) {
            std::vector<TrailEntry> copy(trail.first, trail.first + trail.size);
            std::vector<TrailEntry> cropped = TrailUtils::cropTrail(copy, object.polygon);
            // Crossing points are carried forward to the present: a scene 200000 microseconds old
            // gives 0.2 s, and at a velocity.x of 0.1 the point moves by 0.02. Each frame starts
            // from a fresh copy of the object's trail, so the shifts do not add up.
            const float seconds = static_cast<float>(monotonicMicros() - time) / 1000000.0f;
            for (TrailEntry& entry : cropped) {
              if (entry.state != TrailUtils::crossing) continue;
              entry.point.x += object.velocity.x * seconds;
              entry.point.y += object.velocity.y * seconds;
            }
            trails.insert_or_assign(object.id, StreamDrawerAdapterStyles::StreamDrawerTrail{
                                                   std::move(cropped), (*style)->getColor()});
          }
          seen.push_back(object.id);
        },
        item);
  }
  return renderables;
}

void StreamDrawerAdapter::appendRenderData(const RenderMessage& message,
                                           std::vector<RenderablePtr>& renderables) const {
  for (const RenderData& item : message.getRenderData()) {
    // Another kind of style under these names draws nothing.
    if (const auto style = styles_->getStyle("countTable", MetadataAlarmState::Alarming)) {
      if (const auto* table = dynamic_cast<const StreamDrawerAdapterStyleCountTable*>(*style)) {
        // A null result means there is no table for this item, and it is kept out of the list.
        if (RenderablePtr renderable = table->createRenderableCountTable(item, textRenderer_)) {
          renderables.push_back(std::move(renderable));
        }
      }
    }
    if (const auto* occupancy = std::get_if<OccupancyInAreaScenarioRenderData>(&item)) {
      // The style name carries the alarm here; the state passed is Alarming in both cases.
      const auto style = styles_->getStyle(occupancy->alarming ? "countingAreaAlarming" : "countingArea",
                                           MetadataAlarmState::Alarming);
      if (style) {
        renderables.push_back((*style)->createRenderableObject(
            occupancy->includeArea, {0.0f, 0.0f}, message.getTimestamp(), MetadataAlarmState::Alarming,
            std::nullopt, std::nullopt, std::nullopt, nullptr));
      }
    } else if (const auto* crossline = std::get_if<CrosslineCountingScenarioRenderData>(&item)) {
      // Flattened to x, y pairs over all segments: the points (0.1, 0.2) and (0.3, 0.4) become
      // 0.1, 0.2, 0.3, 0.4.
      std::vector<float> points;
      for (const auto& segment : crossline->segments) {
        for (int i = 0; i < segment.getSize(); ++i) {
          points.push_back(segment[i].x);
          points.push_back(segment[i].y);
        }
      }
      if (const auto style = styles_->getStyle("countingLine", MetadataAlarmState::Alarming)) {
        if (const auto* line = dynamic_cast<const StreamDrawerAdapterStyleCountingLine*>(*style)) {
          renderables.push_back(line->createRenderableCountingLine(points, crossline->alarmDirection));
        }
      }
    }
  }
}

void StreamDrawerAdapter::appendTrails(const RenderMessage& message, const std::vector<int>& seen,
                                       std::vector<RenderablePtr>& renderables) {
  std::map<int, StreamDrawerAdapterStyles::StreamDrawerTrail>& trails = trails_[message.getDeviceNbr()];
  std::vector<int> expired;
  for (const auto& [id, record] : trails) {
    // Trimming and simplifying make a new list for each frame, and the stored trail stays whole.
    // This also runs while trails are switched off, so that old ones still expire.
    std::vector<TrailEntry> trail =
        TrailUtils::trimTrail(record.trail, message.getTimestamp(), trailMaxAgeSeconds);
    trail = TrailUtils::simplifyTrail(trail, trailTolerance);
    // Decided before removeBlockedItems, so a trail that is merely blocked in this frame is kept
    // for later ones.
    if (trail.empty()) expired.push_back(id);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) trail = TrailUtils::removeBlockedItems(trail);
    if (!trail.empty() && trailActive_) {
      renderables.push_back(
          std::make_unique<RenderableTrail>(StreamDrawerTrail{trail, record.color}, message.getTimestamp()));
    }
  }
  // Erasing inside the loop would invalidate the iterator it stands on, hence the separate list of
  // ids.
  for (int id : expired) trails.erase(id);
}

}  // namespace scw
