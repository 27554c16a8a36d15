/*
 * Turns scene objects into SVG text in one pass per frame: each object gets a class name, the
 * styling found for that name decides whether and how it is drawn, and the resulting elements are
 * packed into chunks. The scene kinds share one memory, the trails keyed by object id. updateTrail
 * writes to it while the objects are walked, and presentTrail then ages, prunes and renders it, so
 * it has to run after the object loop. Count and occupancy scenes both draw their objects through
 * serializeCountObjects and then add their own table, label and area on top.
 */
#include "overlay/svg/VisualConfirmationSvgSerializer.h"

#include <algorithm>
#include <utility>

#include "app/regional/RegionalSettings.h"
#include "overlay/draw/TrailUtils.h"

namespace scw {

namespace vcu = VisualConfirmationUtils;

namespace {

// The viewBox spans -1 to 1 on both axes and is stretched to the frame, so a shape with equal
// sides in these units is not square on a wide frame; that is why icons and the count table need
// aspectRatio. The svg element stays open here, and SvgDoc::toString closes it.
const char* const kFrameHeader =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" baseProfile=\"full\" \n"
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" \n"
    "width=\"100%\" height=\"100%\" \n"
    "viewBox=\"-1 -1 2 2 \" \n"
    "preserveAspectRatio=\"none\" >\n";

// Used for lookups that belong to no single object, such as the count table, the occupancy label
// and the include area.
const AlarmDetectionState kAlarming{true, false};

// Role names can stand in classScores where a class name would. They pass even when nobody
// requested them, and also when the scenario asks for no classes.
bool isRole(const std::string& name) { return name == "includeArea" || name == "fence" || name == "unknown"; }

// Looks at the first key alone. With {"human"} requested and "car" as first key the result is
// "unknown", even if "human" is a later key.
std::string analyzedClass(const AnalyzedSceneObject& object, const std::set<std::string>& requested) {
  if (object.classScores.empty()) return "unknown";
  const std::string& first = object.classScores.begin()->first;
  return requested.count(first) > 0 || isRole(first) ? first : "unknown";
}

// Unlike analyzedClass this makes no exception for roles: "fence" becomes "unknown" unless it was
// requested.
std::string countClass(const CountSceneObject& object, const std::set<std::string>& requested) {
  if (object.classifications.empty()) return "unknown";
  const std::string& first = object.classifications.begin()->first;
  return requested.count(first) > 0 ? first : "unknown";
}

// Chunks that leave out elements longer than a chunk.
void appendElement(VisualConfirmationSvgSerializer::Chunks& chunks, const std::string& element) {
  // appendToChunks does not check this itself; it would put an oversized element into a chunk of
  // its own. An element of exactly 0x8000 characters still passes.
  if (element.size() > VisualConfirmationSvgSerializer::kMaxChunkLength) return;
  VisualConfirmationSvgSerializer::appendToChunks(chunks, element);
}

// The fallback covers both a missing table entry and an entry whose style has no readable stroke.
std::string strokeOr(const std::optional<SVG_Styling>& styling, const std::string& fallback) {
  if (!styling) return fallback;
  return styling->lookupAttribute("stroke").value_or(fallback);
}

const std::string& whiteStyle() {
  static const std::string style = vcu::createSvgStyle("#FFFFFF", "#FFFFFF", 1.0f, 1.0f, 1.0f, false);
  return style;
}

}  // namespace

// The body goes through operator+=, so an empty one leaves parts_ empty and toString gives the
// placeholder document although a header is set.
SvgDoc::SvgDoc(const std::string& transform, const std::string& body) : header_(kFrameHeader + transform) {
  *this += body;
}

SvgDoc& SvgDoc::operator+=(const std::string& part) {
  if (!part.empty()) parts_.push_back(part);
  return *this;
}

std::string SvgDoc::toString() const {
  if (parts_.empty()) return "<svg><desc></desc></svg>";
  std::string text = header_;
  for (const std::string& part : parts_) text += part;
  // The closing g has its opening tag in the transform given to the constructor, so that text must
  // open exactly one g.
  return text + "</g></svg>";
}

VisualConfirmationSvgSerializer::VisualConfirmationSvgSerializer(VisualConfirmationStyling styling,
                                                                 VisualConfirmationIconFactory icons,
                                                                 VisualConfirmationIconFactory allIcons)
    : styling_(std::move(styling)), icons_(std::move(icons)), allIcons_(std::move(allIcons)) {}

void VisualConfirmationSvgSerializer::appendToChunks(Chunks& chunks, const std::string& element) {
  // Elements are never split, so each chunk can be wrapped into a document by itself. With 32000
  // characters in the last chunk, an element of 800 would make 32800, more than 32768, and starts
  // a new one. An empty element added to an empty list still creates one empty chunk.
  if (chunks.empty() || chunks.back().size() + element.size() > kMaxChunkLength) chunks.emplace_back();
  chunks.back() += element;
}

// Metres and metres per second are converted for display, and any length unit other than "metric"
// gives feet and mph. Distance 12.4 and speed 5 give "12m  18km/h" or "41ft  11mph"; a missing
// value just drops its part.
std::string VisualConfirmationSvgSerializer::attributeText(const AnalyzedSceneObject& object) const {
  if (!object.distance && !object.speed) return "";
  const bool metric = RegionalSettings::getLengthUnit() == "metric";
  std::string text;
  if (object.distance) {
    text += metric ? vcu::toWholeNumberString(*object.distance) + "m  "
                   : vcu::toWholeNumberString(*object.distance * 3.2808) + "ft  ";
  }
  if (object.speed) {
    text += metric ? vcu::toWholeNumberString(*object.speed * 3.6) + "km/h"
                   : vcu::toWholeNumberString(*object.speed * 2.2369) + "mph";
  }
  return text;
}

VisualConfirmationSvgSerializer::Chunks VisualConfirmationSvgSerializer::serialize(
    const std::vector<AnalyzedSceneObject>& objects, long long timestamp, VisualConfirmationState state, int rotation,
    float aspectRatio, const std::set<std::string>& requestedClasses) {
  Chunks chunks;
  std::set<int> drawn;
  for (const AnalyzedSceneObject& object : objects) {
    // Without requested classes, one key that is not a role is enough to skip the object. An
    // object with no scores at all stays and is styled as "unknown".
    if (state == VisualConfirmationState::noClasses &&
        std::any_of(object.classScores.begin(), object.classScores.end(),
                    [](const auto& score) { return !isRole(score.first); })) {
      continue;
    }
    const std::string className = analyzedClass(object, requestedClasses);
    const auto styling =
        styling_.getStyling(state, className, object.alarmDetectionState, object.alarmDurationExceeded);
    // No styling means the object is not drawn and its remembered trail is not refreshed either.
    if (!styling) continue;
    appendElement(chunks, vcu::convertPolygonToSvg(object.polygon, styling->style, styling->element, ""));
    // An object past its alarm duration gets no icon or text. It is also kept out of drawn, so
    // presentTrail does not remove blocked points from its trail.
    if (!object.alarmDurationExceeded) {
      drawn.insert(object.id);
      float iconWidth = 0.0f;
      // The image's width moves the attribute text to the right of the icon; without an icon the
      // text starts at the object's left edge.
      if (const auto icon = icons_.makeIcon(className, *styling)) {
        appendElement(chunks, vcu::convertIconToSvg(*icon, object.polygon, rotation, aspectRatio));
        iconWidth = icon->size * icon->imageScale;
      }
      const std::string text = attributeText(object);
      if (!text.empty()) {
        if (const auto textStyling = styling_.getStyling(state, "attributeText", object.alarmDetectionState,
                                                         object.alarmDurationExceeded)) {
          appendElement(chunks, vcu::convertTextToSvg(text, {object.polygon->getMinX() + iconWidth,
                                                             object.polygon->getMaxY()},
                                                      textStyling->style));
        }
      }
    }
    if (object.loiteringProgress) {
      const auto track = styling_.getStyling(state, "timeInAreaProgressTrack", object.alarmDetectionState,
                                             object.alarmDurationExceeded);
      const auto indicator = styling_.getStyling(state, "timeInAreaProgressIndicator", object.alarmDetectionState,
                                                 object.alarmDurationExceeded);
      appendElement(chunks, vcu::convertProgressToSvg(*object.loiteringProgress, object.polygon,
                                                      strokeOr(track, "darkblue"), strokeOr(indicator, "red")));
    }
    // Has to come before presentTrail below, so that this frame's positions and stroke colour are
    // already in the trail shown.
    updateTrail(object, *styling, trails_);
  }
  if (trailsEnabled) appendElement(chunks, presentTrail(timestamp, drawn));
  return chunks;
}

std::vector<std::string> VisualConfirmationSvgSerializer::serializeCountObjects(
    const std::vector<CountSceneObject>& objects, long long timestamp, VisualConfirmationState state, int rotation,
    float aspectRatio, const std::set<std::string>& requestedClasses) {
  std::vector<std::string> elements;
  std::set<int> drawn;
  // Without classes no object is drawn or remembered, but trails from earlier frames are still
  // presented below.
  if (state == VisualConfirmationState::classes) {
    for (const CountSceneObject& object : objects) {
      if (!object.isVisible) continue;
      const std::string className = countClass(object, requestedClasses);
      const auto styling = styling_.getCountingStyling(state, className, object.alarmDetectionState);
      if (!styling) continue;
      drawn.insert(object.id);
      std::string element = vcu::convertPolygonToSvg(object.polygon, styling->style, styling->element, "");
      // Outline and icon form one element here, so they share a chunk or are left out together;
      // serialize appends them separately.
      if (const auto icon = icons_.makeIcon(className, *styling))
        element += vcu::convertIconToSvg(*icon, object.polygon, rotation, aspectRatio);
      elements.push_back(std::move(element));
      updateTrail(object, *styling, trails_);
    }
  }
  if (trailsEnabled) elements.push_back(presentTrail(timestamp, drawn));
  return elements;
}

std::vector<std::pair<VisualConfirmationIcon, std::string>> VisualConfirmationSvgSerializer::countRows(
    VisualConfirmationState state, const std::map<std::string, int>& counts) const {
  std::vector<std::pair<VisualConfirmationIcon, std::string>> rows;
  for (const auto& [className, count] : counts) {
    const auto styling = styling_.getCountingStyling(state, className, kAlarming);
    if (!styling) continue;
    // Taken from allIcons_ and not icons_, so the table can show icons even when none are drawn
    // beside objects. A class without a styling or a recipe gets no row.
    auto icon = allIcons_.makeIcon(className, *styling);
    if (!icon) continue;
    auto row = std::make_pair(std::move(*icon), std::to_string(count));
    // "human" goes to the top and the rest keep the map's alphabetical order: bike, car, human
    // becomes human, bike, car.
    if (className == "human") {
      rows.insert(rows.begin(), std::move(row));
    } else {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

VisualConfirmationSvgSerializer::Chunks VisualConfirmationSvgSerializer::serializeCountScene(
    const std::vector<CountSceneObject>& objects, long long timestamp, VisualConfirmationState state, int rotation,
    float aspectRatio, const std::set<std::string>& requestedClasses, const std::map<std::string, int>& counts,
    std::optional<std::reference_wrapper<const Segments>> segments, std::optional<FenceAlarmDirection> direction) {
  Chunks chunks;
  for (const std::string& element :
       serializeCountObjects(objects, timestamp, state, rotation, aspectRatio, requestedClasses))
    appendElement(chunks, element);
  if (!segments || !direction) return chunks;
  const Segments& lines = segments->get();
  const auto rows = countRows(state, counts);
  if (rows.empty() || lines.empty()) return chunks;
  // The table hangs on one end of the fence: the first point of the first line for LeftToRight,
  // otherwise the second point of the last line.
  const ovk::Geometry::Polyline& segment =
      *direction != FenceAlarmDirection::LeftToRight ? lines.back() : lines.front();
  // Both points are indexed below, so a shorter line gives no table.
  if (segment.getSize() < 2) return chunks;
  const auto point = *direction != FenceAlarmDirection::LeftToRight ? segment[0] : segment[1];
  const auto anchor = *direction != FenceAlarmDirection::LeftToRight ? segment[1] : segment[0];
  // The table is placed away from the line. For LeftToRight with a segment from (0,0) to
  // (0.5,-0.3) the anchor is (0,0); the line runs right and down, so the table goes left and up.
  appendElement(chunks, vcu::renderCountTable(aspectRatio, rotation, rows, whiteStyle(), anchor,
                                              point.x >= anchor.x, point.y >= anchor.y));
  return chunks;
}

VisualConfirmationSvgSerializer::Chunks VisualConfirmationSvgSerializer::serializeOccupancyInAreaScene(
    const std::vector<CountSceneObject>& objects, long long timestamp, VisualConfirmationState state, int rotation,
    float aspectRatio, const std::set<std::string>& requestedClasses, const std::map<std::string, int>& occupancies,
    const ovk::Geometry::Polygon& includeArea, OccupancyInArea::AlarmStatus status, std::optional<float> progress,
    std::optional<Threshold> threshold) {
  Chunks chunks;
  for (const std::string& element :
       serializeCountObjects(objects, timestamp, state, rotation, aspectRatio, requestedClasses))
    appendElement(chunks, element);
  const auto rows = countRows(state, occupancies);
  if (!rows.empty()) {
    ovk::Geometry::PointType<float> anchor{0.0f, 0.0f};
    // An area without a top point leaves the anchor at the centre of the frame.
    if (const auto top = includeArea.getTopPoint()) anchor = *top;
    appendElement(chunks, vcu::renderCountTable(aspectRatio, rotation, rows, whiteStyle(), anchor, true, false));
  }
  if (status != OccupancyInArea::AlarmStatus::alarm && status != OccupancyInArea::AlarmStatus::pending) return chunks;
  const auto text = styling_.getStyling(state, "attributeText", kAlarming, false);
  const auto background = styling_.getStyling(state, "textBackground", kAlarming, false);
  // Without a progress value the bar takes the background's colour and so blends into the label
  // box.
  auto track = background;
  auto indicator = background;
  if (progress) {
    track = styling_.getStyling(state, "occupancyAlarmProgress", kAlarming, false);
    indicator = styling_.getStyling(state, "occupancyAlarmProgressIndicator", kAlarming, false);
  }
  if (text && background && track && indicator && threshold) {
    const std::string label = "Occupancy threshold: " +
                              Config::getThresholdOperatorTypeNiceName(std::get<0>(*threshold)) + " " +
                              std::to_string(std::get<1>(*threshold));
    appendElement(chunks, vcu::convertProgressAndTextToSvgBottomCorner(
                              progress.value_or(0.0f), strokeOr(track, ""), strokeOr(indicator, ""), label,
                              text->style, strokeOr(background, "")));
  }
  // A pending status ends with the label. On alarm the area comes last, and SVG paints later
  // elements over earlier ones.
  if (status == OccupancyInArea::AlarmStatus::alarm) {
    if (const auto area = styling_.getStyling(state, "includeArea", kAlarming, false))
      appendElement(chunks, vcu::convertPolygonToSvg(includeArea, area->style, area->element, ""));
  }
  return chunks;
}

void VisualConfirmationSvgSerializer::updateTrail(const std::variant<AnalyzedSceneObject, CountSceneObject>& object,
                                                  const SVG_Styling& styling, Trails& trails) {
  std::vector<TrailEntry> points;
  int id = 0;
  // Points at the object's own polygon instead of copying it. The trail points are copied, because
  // they are sorted below and the object is const.
  const ovk::Geometry::Polygon* polygon = nullptr;
  if (const auto* analyzed = std::get_if<AnalyzedSceneObject>(&object)) {
    points = analyzed->trail.entries();
    id = analyzed->id;
    polygon = &analyzed->polygon.get();
  } else {
    const auto& counted = std::get<CountSceneObject>(object);
    points = counted.trail;
    id = counted.id;
    polygon = &counted.polygon;
  }
  std::sort(points.begin(), points.end(),
            [](const TrailEntry& a, const TrailEntry& b) { return a.timestamp < b.timestamp; });
  // Here, and when there is no stroke below, the trail remembered earlier for this id stays as it
  // was.
  if (points.size() <= 1) return;
  auto cut = TrailUtils::cropTrail(points, *polygon);
  const auto colour = styling.lookupAttribute("stroke");
  if (!colour) return;
  // Replaces the whole trail and its colour; points from earlier frames are not merged in.
  trails[id] = vcu::VisualConfirmationTrail{std::move(cut), *colour};
}

std::string VisualConfirmationSvgSerializer::presentTrail(long long now, const std::set<int>& drawnIds) {
  std::string text;
  std::vector<int> emptied;
  for (auto& [id, trail] : trails_) {
    // The shortened trail is stored back, so points that have aged out are gone for later frames
    // too. A trail whose object has left the scene keeps showing until it runs empty.
    trail.points = TrailUtils::simplifyTrail(
        TrailUtils::trimTrail(std::move(trail.points), now, static_cast<int>(trailDuration.count())), 0.0025f);
    if (trail.points.empty()) {
      // Erasing here would invalidate the iterator of the running loop, so the ids are collected
      // and erased afterwards.
      emptied.push_back(id);
      continue;
    }
    // Blocked points are removed from a copy, so they can show again once the object is no longer
    // drawn.
    vcu::VisualConfirmationTrail copy{drawnIds.count(id) > 0 ? TrailUtils::removeBlockedItems(trail.points)
                                                             : trail.points,
                                      trail.colour};
    if (!copy.points.empty()) text += vcu::convertTrailToSvg(copy);
  }
  for (int id : emptied) trails_.erase(id);
  return text;
}

}  // namespace scw
