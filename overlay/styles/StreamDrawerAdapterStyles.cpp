/*
 * Turns a name and an alarm state into something drawable. The factory fills a
 * StreamDrawerAdapterStyles with styles, getStyle() returns the first that accepts the name and
 * state, and that style converts normalized geometry, velocity and time into a renderable of its
 * own kind. Counting lines and count tables need other input, so they have separate creation
 * methods and answer the general one with an empty polyline. Styles keep colour, width and icons
 * and are not changed by drawing, so one style can serve many objects.
 */
#include "overlay/styles/StreamDrawerAdapterStyles.h"

#include <chrono>
#include <utility>

#include "ovk/sys/Clock.h"

namespace scw {
namespace {

using Point = ovk::Geometry::PointType<float>;

// Interleaves the corners as x, y, x, y and shifts each by (dx, dy). With dx = 0.1, the corners
// (0, 0) and (0.5, 0.2) become 0.1, 0, 0.6, 0.2. The first corner is not repeated at the end, and
// an empty polygon gives an empty list.
std::vector<float> flatten(const ovk::Geometry::Polygon& polygon, float dx = 0.0f, float dy = 0.0f) {
  std::vector<float> coordinates;
  for (int i = 0; i < polygon.getSize(); ++i) {
    coordinates.push_back(polygon[i].x + dx);
    coordinates.push_back(polygon[i].y + dy);
  }
  return coordinates;
}

RenderablePtr emptyPolyline(const ovk::Color& color, MetadataAlarmState state) {
  return std::make_unique<RenderablePolyline>(std::vector<float>{}, 0, color, state);
}

// Must be the same monotonic clock, in the same unit, as the times passed to
// createRenderableObject(), since the two are subtracted.
std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

}  // namespace

StreamDrawerAdapterStyle::StreamDrawerAdapterStyle(const std::string& name, const ovk::Color& color,
                                                   MetadataAlarmState state)
    : name_(name), color_(color), state_(state) {}

StreamDrawerAdapterStyleBox::StreamDrawerAdapterStyleBox(const std::string& name, const ovk::Color& color,
                                                         double width, const std::shared_ptr<StreamDrawerIcon>& icon,
                                                         bool boundingBox, MetadataAlarmState state)
    : StreamDrawerAdapterStyle(name, color, state), width_(width), boundingBox_(boundingBox), icon_(icon) {}

// Reduces the polygon to its extremes, so any slant or notch in the outline is lost. Velocity and
// time are handed on to the predictor rather than applied here. The state argument goes into the
// renderable, not the state the style was built with.
RenderablePtr StreamDrawerAdapterStyleBox::createRenderableObject(
    const ovk::Geometry::Polygon& polygon, const Point& velocity, std::int64_t time, MetadataAlarmState state,
    const std::optional<float>& progress, const std::optional<double>& speed, const std::optional<double>& distance,
    const TextRendererPtr& textRenderer) const {
  // The larger y goes in before the smaller one: corners spanning x -0.2 to 0.1 and y 0.3 to 0.6
  // give {-0.2, 0.6, 0.1, 0.3}.
  const ovk::Geometry::Box box{polygon.getMinX(), polygon.getMaxY(), polygon.getMaxX(), polygon.getMinY()};
  return std::make_unique<RenderableBox>(BoxLinearPredictor(box, velocity.x, velocity.y, std::chrono::microseconds(time)),
                                         static_cast<int>(width_), color_, icon_, state, boundingBox_, progress,
                                         textRenderer, speed, distance);
}

StreamDrawerAdapterStylePolygon::StreamDrawerAdapterStylePolygon(const std::string& name, const ovk::Color& color,
                                                                 double width, MetadataAlarmState state)
    : StreamDrawerAdapterStyle(name, color, state), width_(width) {}

// Passes the outline unshifted together with velocity and time, so the renderable has what it
// needs to account for motion; the polyline style instead shifts its points here. Progress, speed,
// distance and text are ignored.
RenderablePtr StreamDrawerAdapterStylePolygon::createRenderableObject(
    const ovk::Geometry::Polygon& polygon, const Point& velocity, std::int64_t time, MetadataAlarmState state,
    const std::optional<float>&, const std::optional<double>&, const std::optional<double>&,
    const TextRendererPtr&) const {
  return std::make_unique<RenderablePolygon>(flatten(polygon), static_cast<int>(width_), color_, state, velocity.x,
                                             velocity.y, time);
}

StreamDrawerAdapterStylePolyline::StreamDrawerAdapterStylePolyline(const std::string& name, const ovk::Color& color,
                                                                   double width, MetadataAlarmState state)
    : StreamDrawerAdapterStyle(name, color, state), width_(width) {}

RenderablePtr StreamDrawerAdapterStylePolyline::createRenderableObject(
    const ovk::Geometry::Polygon& polygon, const Point& velocity, std::int64_t time, MetadataAlarmState state,
    const std::optional<float>&, const std::optional<double>&, const std::optional<double>&,
    const TextRendererPtr&) const {
  // Moves the line once to where it should be now, as the renderable gets no velocity. For a time
  // 200000 microseconds ago and velocity.x 0.5, the shift is 0.2 * 0.5 = 0.1. Subtracting as
  // integers before converting matters: a float can't hold large microsecond counts exactly.
  const float seconds = static_cast<float>(steadyMicroseconds() - time) / 1000000.0f;
  return std::make_unique<RenderablePolyline>(flatten(polygon, seconds * velocity.x, seconds * velocity.y),
                                              static_cast<int>(width_), color_, state);
}

StreamDrawerAdapterStyleCountingLine::StreamDrawerAdapterStyleCountingLine(const std::string& name,
                                                                           const ovk::Color& color, double width,
                                                                           MetadataAlarmState state)
    : StreamDrawerAdapterStyle(name, color, state), width_(width) {}

RenderablePtr StreamDrawerAdapterStyleCountingLine::createRenderableObject(
    const ovk::Geometry::Polygon&, const Point&, std::int64_t, MetadataAlarmState state, const std::optional<float>&,
    const std::optional<double>&, const std::optional<double>&, const TextRendererPtr&) const {
  return emptyPolyline(color_, state);
}

// Takes a direction instead of an alarm state, and the points as a flat list that is passed on
// unchanged.
RenderablePtr StreamDrawerAdapterStyleCountingLine::createRenderableCountingLine(const std::vector<float>& points,
                                                                                 FenceAlarmDirection direction) const {
  return std::make_unique<RenderableCountingLine>(points, static_cast<int>(width_), color_, direction);
}

StreamDrawerAdapterStyleCountTable::StreamDrawerAdapterStyleCountTable(const std::string& name,
                                                                       const ovk::Color& color,
                                                                       MetadataAlarmState state, Icons icons)
    : StreamDrawerAdapterStyle(name, color, state), icons_(std::move(icons)) {}

RenderablePtr StreamDrawerAdapterStyleCountTable::createRenderableObject(
    const ovk::Geometry::Polygon&, const Point&, std::int64_t, MetadataAlarmState state, const std::optional<float>&,
    const std::optional<double>&, const std::optional<double>&, const TextRendererPtr&) const {
  return emptyPolyline(color_, state);
}

// Returns null for a crossline scenario without a usable segment, so callers must check the
// result. An occupancy table is always created.
RenderablePtr StreamDrawerAdapterStyleCountTable::createRenderableCountTable(const RenderData& data,
                                                                             TextRendererPtr textRenderer) const {
  if (const auto* occupancy = std::get_if<OccupancyInAreaScenarioRenderData>(&data)) {
    // An area without a top point puts the table at the origin instead of dropping it.
    const Point position = occupancy->includeArea.getTopPoint().value_or(Point{0.0f, 0.0f});
    return std::make_unique<RenderableCountTable>(icons_, position, true, false, color_, std::move(textRenderer),
                                                  occupancy->occupancies, std::nullopt);
  }
  // RenderData has just two alternatives, so after the occupancy check this get can't throw for a
  // variant that holds a value.
  const auto& crossline = std::get<CrosslineCountingScenarioRenderData>(data);
  if (crossline.segments.empty()) return nullptr;
  // Anchors the table at the end where the line starts for the alarm direction. LeftToRight uses
  // points 0 and 1 of the first segment; otherwise the last segment is read backwards. A last
  // segment (0.2, 0.4), (0.6, 0.1) then gives r = (0.6, 0.1) and s = (0.2, 0.4), so the flags are
  // false for x and true for y.
  const bool fromFirst = crossline.alarmDirection == FenceAlarmDirection::LeftToRight;
  const ovk::Geometry::Polyline& segment = fromFirst ? crossline.segments.front() : crossline.segments.back();
  if (segment.getSize() < 2) return nullptr;
  const Point r = fromFirst ? segment[0] : segment[1];
  const Point s = fromFirst ? segment[1] : segment[0];
  return std::make_unique<RenderableCountTable>(icons_, r, s.x >= r.x, s.y >= r.y, color_, std::move(textRenderer),
                                                crossline.accumulatedCounts, ovk::Geometry::MathVector(s, r));
}

StreamDrawerAdapterStyles::StreamDrawerAdapterStyles(std::unique_ptr<StreamDrawerAdapterStyle> defaultStyle)
    : defaultStyle_(std::move(defaultStyle)) {}

// Insertion order is lookup order. The pointer must not be null, because getStyle() dereferences
// each entry.
void StreamDrawerAdapterStyles::insertStyle(std::unique_ptr<StreamDrawerAdapterStyle> style) {
  styles_.push_back(std::move(style));
}

// The first match wins, so a later style for the same name and state is never reached. The
// returned pointer stays owned by this object and must not outlive it; inserting more styles
// doesn't invalidate it. Without a match or a default the result is nullopt, not a null pointer.
std::optional<const StreamDrawerAdapterStyle*> StreamDrawerAdapterStyles::getStyle(const std::string& name,
                                                                                   MetadataAlarmState state) const {
  for (const auto& style : styles_) {
    if (style->canHandle(name, state)) return style.get();
  }
  if (defaultStyle_) return defaultStyle_.get();
  return std::nullopt;
}

Icons DefaultStreamDrawerStylingFactory::createIcons() {
  const ovk::Color red(255, 0, 0, 255);
  const ovk::Color blue(0, 0, 255, 255);
  // One icon carries masks in several sizes; stem "human" and size 48 add
  // icon_human_mask_48x48.png. A size listed here needs its file among the resources.
  const auto make = [](const std::string& stem, const ovk::Color& color, std::vector<int> sizes) {
    auto icon = std::make_shared<StreamDrawerIcon>(0.05, color, 3);
    for (const int size : sizes) {
      const std::string edge = std::to_string(size);
      icon->addIconMaskSource("/usr/local/packages/scenewatch/resources/icon_masks/icon_" + stem + "_mask_" + edge +
                                  "x" + edge + ".png",
                              size, size);
    }
    return icon;
  };
  const std::vector<int> sizes{140, 106, 48, 32};
  // Filled by position, so this order must follow the member order of Icons; a swap would compile
  // and show wrong icons.
  return Icons{make("human", red, sizes),
               make("vehicle", blue, sizes),
               make("bike_mc", blue, sizes),
               make("bus", blue, sizes),
               make("car", blue, sizes),
               make("truck", blue, sizes),
               make("mhh", red, {140, 106, 71, 48, 39, 32}),
               make("arrow_right", blue, sizes),
               make("arrow_up", blue, sizes),
               make("arrow_left", blue, sizes),
               make("arrow_down", blue, sizes)};
}

std::unique_ptr<StreamDrawerAdapterStyles> DefaultStreamDrawerStylingFactory::createStreamDrawerStyles(
    bool boundingBox) const {
  const Icons icons = createIcons();
  // Only the boxes lose their icons when iconsOnBoxes_ is off; the count table below still
  // receives the full set.
  const Icons boxIcons = iconsOnBoxes_ ? icons : Icons{};
  const ovk::Color red(255, 0, 0, 255);
  const ovk::Color blue(0, 0, 255, 255);
  const ovk::Color grey(102, 102, 102, 255);
  const ovk::Color translucentGrey(102, 102, 102, 190);
  const ovk::Color& yellow = ovk::Color::Yellow;
  constexpr double width = 3.0;
  using State = MetadataAlarmState;

  // With no default style, a name and state that no entry accepts yield nullopt from getStyle().
  auto styles = std::make_unique<StreamDrawerAdapterStyles>(nullptr);
  const auto box = [&](const char* name, const ovk::Color& color, const std::shared_ptr<StreamDrawerIcon>& icon,
                       State state) {
    styles->insertStyle(std::make_unique<StreamDrawerAdapterStyleBox>(name, color, width, icon, boundingBox, state));
  };
  const std::shared_ptr<StreamDrawerIcon> none;
  // The styles that are not boxes are registered for Alarming alone. An alarming counting area is
  // told apart by its own name, countingAreaAlarming, rather than by a state.
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStylePolyline>("fence", red, width, State::Alarming));
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStyleCountingLine>("countingLine", grey, width, State::Alarming));
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStylePolygon>("countingArea", grey, width, State::Alarming));
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStylePolygon>("countingAreaAlarming", red, width, State::Alarming));
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStylePolygon>("includeArea", red, width, State::Alarming));
  styles->insertStyle(std::make_unique<StreamDrawerAdapterStyleCountTable>("countTable", translucentGrey, State::Alarming, icons));

  box("human", red, boxIcons.human, State::Alarming);
  box("motorcycle_bicycle", blue, boxIcons.motorcycleBicycle, State::Alarming);
  box("human_head", red, boxIcons.missingHardHat, State::Alarming);
  box("missing_hardhat", red, boxIcons.missingHardHat, State::Alarming);
  box("bus", blue, boxIcons.bus, State::Alarming);
  box("car", blue, boxIcons.car, State::Alarming);
  box("truck", blue, boxIcons.truck, State::Alarming);
  box("vehicle_other", blue, boxIcons.vehicle, State::Alarming);
  box("vehicle", blue, boxIcons.vehicle, State::Alarming);
  box("unknown", red, none, State::Alarming);

  // Yellow replaces the class colour while in progress. There are no entries for human_head and
  // missing_hardhat in this state.
  box("human", yellow, boxIcons.human, State::InProgress);
  box("vehicle", yellow, boxIcons.vehicle, State::InProgress);
  box("bus", yellow, boxIcons.bus, State::InProgress);
  box("car", yellow, boxIcons.car, State::InProgress);
  box("motorcycle_bicycle", yellow, boxIcons.motorcycleBicycle, State::InProgress);
  box("truck", yellow, boxIcons.truck, State::InProgress);
  box("vehicle_other", yellow, boxIcons.vehicle, State::InProgress);
  box("unknown", yellow, none, State::InProgress);

  // Flagged boxes keep the colours of the alarming ones but carry no icon, whatever iconsOnBoxes_
  // says.
  box("human", red, none, State::Flagged);
  box("motorcycle_bicycle", blue, none, State::Flagged);
  box("bus", blue, none, State::Flagged);
  box("human_head", red, none, State::Flagged);
  box("missing_hardhat", red, none, State::Flagged);
  box("car", blue, none, State::Flagged);
  box("truck", blue, none, State::Flagged);
  box("vehicle_other", blue, none, State::Flagged);
  box("vehicle", blue, none, State::Flagged);
  box("unknown", red, none, State::Flagged);
  return styles;
}

}  // namespace scw
