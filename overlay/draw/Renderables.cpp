/*
 * Turns boxes, polygons, lines, trails and count tables into canvas calls. Each renderable holds
 * its own copy or shared reference of what it draws, and at render time projects its points for
 * the canvas, rotation, mirroring and scale it is given. Since a canvas keeps its colour, line
 * width and line style between renderables, each render sets the ones it depends on. Count tables
 * also need to avoid one another: layOutCountTables gives those of one batch a shared immutable
 * layout, from which each table works out its place while drawing. It has to run before the batch
 * is handed over for drawing.
 */
#include "overlay/draw/Renderables.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "app/regional/RegionalSettings.h"
#include "overlay/draw/StreamDrawerUtils.h"
#include "ovk/String.h"

namespace scw {
namespace {

using Point = ovk::Geometry::PointType<float>;
using Canvas = StreamDrawer::Canvas;

// Float to pixel toward zero; a coordinate that is not a number or beyond
// int gives no undefined conversion.
int truncated(double value) {
  // Only a NaN differs from itself. It must be caught first, because it would also fail both range
  // checks below and reach the cast.
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

// Half away from zero.
int rounded(double value) { return truncated(std::round(value)); }

int thickness(const Canvas& canvas, int lineThickness) {
  return StreamDrawerUtils::scale1920x1080LineThickness(lineThickness, canvas.getWidth(), canvas.getHeight());
}

// Bundles the view arguments of one render call so that points can be projected with a single
// argument. It refers to the canvas without owning it, so it must not outlive that call.
class Projection {
 public:
  Projection(const Canvas& canvas, int rotation, bool mirrored, float scale)
      : canvas_(canvas), rotation_(rotation), mirrored_(mirrored), scale_(scale) {}
  Point operator()(const Point& point) const {
    return StreamDrawerUtils::projectPoint(point, canvas_, rotation_, mirrored_, scale_);
  }

 private:
  const Canvas& canvas_;
  int rotation_;
  bool mirrored_;
  float scale_;
};

void drawTruncatedLine(Canvas& canvas, const Point& a, const Point& b) {
  canvas.drawLine(truncated(a.x), truncated(a.y), truncated(b.x), truncated(b.y));
}

// A closed path joins the last point to the first, so one point draws a
// line of length zero.
void drawPath(Canvas& canvas, const Projection& project, const std::vector<Point>& points, bool closed) {
  // An open path of n points has n - 1 lines, a closed one n. The check for an empty list matters
  // because size() is unsigned: 0 - 1 would wrap to a huge count.
  const std::size_t lines = closed ? points.size() : (points.size() > 0 ? points.size() - 1 : 0);
  for (std::size_t i = 0; i < lines; ++i) {
    // The remainder only takes effect on the closing line: with 4 points, i = 3 joins point 3 to
    // point (3 + 1) % 4 = 0.
    drawTruncatedLine(canvas, project(points[i]), project(points[(i + 1) % points.size()]));
  }
}

}  // namespace

// Reads the list as x, y pairs. A last value without a partner is dropped, so 5 numbers give 2
// points. Writing the test as i + 1 < size() also keeps an empty list from wrapping below zero.
std::vector<Point> pointsFromCoordinates(const std::vector<float>& coordinates) {
  std::vector<Point> points;
  for (std::size_t i = 0; i + 1 < coordinates.size(); i += 2) points.push_back({coordinates[i], coordinates[i + 1]});
  return points;
}

RenderableBox::RenderableBox(BoxLinearPredictor predictor, int lineThickness, const ovk::Color& color,
                             std::shared_ptr<StreamDrawerIcon> icon, MetadataAlarmState state, bool boundingBoxShown,
                             std::optional<float> progress, TextRendererPtr textRenderer, std::optional<double> speed,
                             std::optional<double> distance)
    : predictor_(predictor),
      lineThickness_(lineThickness),
      color_(color),
      icon_(std::move(icon)),
      state_(state),
      boundingBoxShown_(boundingBoxShown),
      progress_(progress),
      textRenderer_(std::move(textRenderer)),
      speed_(speed),
      distance_(distance) {}

void RenderableBox::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  // The position is predicted for the moment of drawing, not of creation, so a box drawn again
  // later follows its predictor.
  const ovk::Geometry::Box predicted = predictor_.predict(BoxLinearPredictor::now());
  const ovk::Geometry::Box pixels = StreamDrawerUtils::projectBox(predicted, canvas, rotation, mirrored, scale);
  const int x = truncated(pixels.left);
  const int y = truncated(pixels.top);
  // The size is truncated from the exact difference, not taken between truncated edges, so it does
  // not change with the box's sub-pixel position. Edges at 10.6 and 20.4 give 9, where the
  // truncated edges 10 and 20 would give 10.
  const int w = truncated(pixels.right - pixels.left);
  const int h = truncated(pixels.bottom - pixels.top);

  const int lt = thickness(canvas, lineThickness_);
  canvas.setLineWidth(lt);
  // Set every time: the canvas keeps a style from the renderable before.
  canvas.setLineStyle(state_ == MetadataAlarmState::Flagged ? Canvas::LineStyle::Dashed : Canvas::LineStyle::Solid);
  canvas.setColor(color_);
  if (boundingBoxShown_) {
    canvas.drawRect(x, y, w, h);
    // Icons are drawn as masks, so a canvas without that capability gets the bare rectangle. The
    // distance and speed texts are placed by the icon's size and are therefore left out with it.
    if (icon_ && (canvas.capabilities & Canvas::CanDrawMasks) != 0) {
      icon_->render(canvas, pixels);
      if (distanceAndSpeedShown_) renderDistanceAndSpeed(canvas, x, y, lt);
    }
  }
  // The progress bar does not depend on boundingBoxShown_: it appears below the box's place even
  // when the outline is hidden.
  if (progress_) {
    const float p = *progress_;
    // A Flagged box has left the style dashed, which would break up the bar.
    canvas.setLineStyle(Canvas::LineStyle::Solid);
    const int bar = thickness(canvas, 5);
    const int gap = thickness(canvas, 10);
    canvas.setLineWidth(bar);
    // The bar is split at one pixel position so that its two parts meet without a gap. With w =
    // 200 and p = 0.25, red covers 50 pixels from x and yellow the remaining 150 from x + 50. At p
    // = 0 only yellow is drawn, at p = 1 only red.
    const int filled = truncated(static_cast<double>(w) * static_cast<double>(p));
    if (p > 0) {
      canvas.setColor(ovk::Color::Red);
      canvas.drawRect(x, y + h + gap, filled, bar);
    }
    if (p < 1) {
      canvas.setColor(ovk::Color::Yellow);
      canvas.drawRect(x + filled, y + h + gap, w - filled, bar);
    }
  }
}

// Writes the texts relative to the box's top left corner (x, y), using the icon's size s and the
// line thickness lt as units. Nothing is drawn without a text renderer, an icon of known size and
// at least one value.
void RenderableBox::renderDistanceAndSpeed(Canvas& canvas, int x, int y, int lineThickness) {
  // Both sides must reach the limit: a 1440 × 2560 portrait canvas does not count as large.
  const bool large = canvas.getWidth() >= 2560 && canvas.getHeight() >= 1440;
  if (!textRenderer_ || !icon_) return;
  const std::optional<int> size = icon_->getSize(canvas, 1.0);
  if (!size) return;
  const int s = *size;
  const int lt = lineThickness;
  if (!distance_ && !speed_) return;
  // Read on every draw, so a change of unit reaches the next frame.
  const bool metric = RegionalSettings::getLengthUnit() == "metric";
  // On a large canvas the text starts near the box's left edge, otherwise it is moved right by the
  // icon's width. With x = 100, s = 32 and lt = 2 that is 104 or 136.
  const int textX = large ? x + 2 * lt : x + s + 2 * lt;
  // Distances are held in metres and converted only for display: 10 becomes 32.808 feet before
  // formatting to no decimals.
  if (distance_) {
    const std::string text = metric ? ovk::String::toString(*distance_, 0) + " m"
                                    : ovk::String::toString(*distance_ * 3.2808, 0) + " ft";
    textRenderer_->renderTextOnCanvas(canvas, textX, y + lt - s, text);
  }
  // Speeds are held in metres per second: 10 becomes 36 km/h or 22.369 mph before formatting. The
  // text has its own height above the box, so it stays in place when there is no distance.
  if (speed_) {
    const std::string text = metric ? ovk::String::toString(*speed_ * 3.6, 0) + " km/h"
                                    : ovk::String::toString(*speed_ * 2.2369, 0) + " mph";
    textRenderer_->renderTextOnCanvas(canvas, textX, y - 4 * lt, text);
  }
}

RenderablePolygon::RenderablePolygon(const std::vector<float>& coordinates, int lineThickness, const ovk::Color& color,
                                     MetadataAlarmState state, float vx, float vy, std::int64_t time)
    : points_(pointsFromCoordinates(coordinates)),
      lineThickness_(lineThickness),
      color_(color),
      state_(state),
      vx_(vx),
      vy_(vy),
      time_(time) {}

void RenderablePolygon::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  canvas.setLineWidth(thickness(canvas, lineThickness_));
  canvas.setLineStyle(Canvas::LineStyle::Solid);
  // Closed, so the coordinates need not repeat the first point at the end.
  drawPath(canvas, project, points_, true);
}

RenderablePolyline::RenderablePolyline(const std::vector<float>& coordinates, int lineThickness,
                                       const ovk::Color& color, MetadataAlarmState state)
    : points_(pointsFromCoordinates(coordinates)), lineThickness_(lineThickness), color_(color), state_(state) {}

void RenderablePolyline::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  canvas.setLineWidth(thickness(canvas, lineThickness_));
  canvas.setLineStyle(Canvas::LineStyle::Solid);
  drawPath(canvas, project, points_, false);
}

RenderableTrail::RenderableTrail(const StreamDrawerTrail& trail, std::int64_t time)
    : trail_(trail.trail), color_(trail.color), time_(time) {}

void RenderableTrail::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setLineWidth(thickness(canvas, 2));
  canvas.setLineStyle(Canvas::LineStyle::Solid);
  // Keeps the trail's red, green and blue but replaces the fourth component with a fixed one, so
  // all trails share it whatever their colour carries.
  canvas.setColor(ovk::Color(color_.r, color_.g, color_.b, 153));
  // Joins neighbouring points only. A trail of one point or none draws nothing.
  for (std::size_t i = 0; i + 1 < trail_.size(); ++i) {
    drawTruncatedLine(canvas, project(trail_[i].point), project(trail_[i + 1].point));
  }
}

RenderableCountingLine::RenderableCountingLine(const std::vector<float>& coordinates, int lineThickness,
                                               const ovk::Color& color, FenceAlarmDirection direction)
    : points_(pointsFromCoordinates(coordinates)), lineThickness_(lineThickness), color_(color), direction_(direction) {}

// Draws each segment of the line with its own arrowhead, which shows the counted direction. The
// head is two strokes meeting at a tip set off from the segment's middle along its normal; no
// shaft is drawn.
void RenderableCountingLine::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  canvas.setLineWidth(thickness(canvas, lineThickness_));
  canvas.setLineStyle(Canvas::LineStyle::Solid);
  // Serves both as the tip's distance from the segment and as the length of each stroke. A 1920 ×
  // 1080 canvas gives 3000 * 0.025 = 75 pixels.
  const double a = (canvas.getWidth() + canvas.getHeight()) * 0.025;
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
    const Point A = project(points_[i]);
    const Point B = project(points_[i + 1]);
    canvas.drawLine(rounded(std::roundf(A.x)), rounded(std::roundf(A.y)), rounded(std::roundf(B.x)),
                    rounded(std::roundf(B.y)));
    // Reversing the segment's direction turns the normal round, and with it the side the arrow
    // points to. The line itself stays the same.
    const bool reversed = direction_ == FenceAlarmDirection::RightToLeft;
    const double dx = reversed ? A.x - B.x : B.x - A.x;
    const double dy = reversed ? A.y - B.y : B.y - A.y;
    // A quarter turn of (dx, dy). With y running downwards, A = (0, 0) and B = (100, 0) give (0,
    // 100), which points down the screen; reversed, it points up.
    const double vx = -dy;
    const double vy = dx;
    const double length = std::sqrt(vx * vx + vy * vy);
    // Two equal vertices have no normal to point along.
    if (!(length > 0)) continue;
    // The unit normal times a, added to the midpoint. In the example above with a = 75 the tip is
    // at (50, 75).
    const double tipX = vx / length * a + (A.x + B.x) / 2.0;
    const double tipY = vy / length * a + (A.y + B.y) / 2.0;
    for (const double degrees : {-45.0, 45.0}) {
      // Turns the normal by 45 degrees to either side and steps back from the tip along the
      // result. In the example the strokes start near (-3, 22) and (103, 22) and both end at (50,
      // 75).
      const double theta = degrees * pi / 180.0;
      double rx = std::cos(theta) * vx - std::sin(theta) * vy;
      double ry = std::sin(theta) * vx + std::cos(theta) * vy;
      const double rLength = std::sqrt(rx * rx + ry * ry);
      rx /= rLength;
      ry /= rLength;
      canvas.drawLine(rounded(tipX - rx * a), rounded(tipY - ry * a), rounded(tipX), rounded(tipY));
    }
  }
}

namespace {

// The number of characters in the widest count, but at least 3, so a table keeps its width while
// its counts stay below 1000. A count of 1234 widens it to 4.
int countDigits(const std::map<std::string, int>& counts) {
  int digits = 3;
  for (const auto& count : counts) digits = std::max(digits, static_cast<int>(std::to_string(count.second).size()));
  return digits;
}

// Apart: a gap of at least `gap` pixels between them on one axis.
bool apart(const CountTablePlace& a, const CountTablePlace& b, int gap) {
  return a.x + a.width + gap <= b.x || b.x + b.width + gap <= a.x || a.y + a.height + gap <= b.y ||
         b.y + b.height + gap <= a.y;
}

// Touching the border still counts as inside: a table may end exactly at the canvas's width or
// height.
bool inside(const CountTablePlace& place, int width, int height) {
  return place.x >= 0 && place.y >= 0 && place.x + place.width <= width && place.y + place.height <= height;
}

// The table's own place when it keeps clear of the placed ones, else the
// nearest place beside one of them that is clear of all and inside.
std::optional<CountTablePlace> clearPlace(const CountTablePlace& own, const std::vector<CountTablePlace>& placed,
                                          int width, int height) {
  // The same quarter row that ownPlace keeps between a table and its anchor.
  const int gap = own.rowHeight / 4;
  const auto clear = [&](const CountTablePlace& place) {
    return inside(place, width, height) &&
           std::all_of(placed.begin(), placed.end(), [&](const CountTablePlace& other) { return apart(place, other, gap); });
  };
  if (clear(own)) return own;
  std::optional<CountTablePlace> best;
  long bestDistance = 0;
  // Each placed table offers four candidates that just keep the gap. A candidate moves on one axis
  // and keeps the table's own coordinate on the other. Beside a table at x = 100 and 80 wide, an
  // 80 wide table with gap 6 is tried at x = 14 and x = 186.
  for (const CountTablePlace& other : placed) {
    CountTablePlace left = own, right = own, above = own, under = own;
    left.x = other.x - own.width - gap;
    right.x = other.x + other.width + gap;
    above.y = other.y - own.height - gap;
    under.y = other.y + other.height + gap;
    for (const CountTablePlace& candidate : {left, right, above, under}) {
      // A spot beside one table may still hit another or leave the canvas, so every candidate is
      // tested against all of them.
      if (!clear(candidate)) continue;
      const long distance = std::labs(static_cast<long>(candidate.x) - own.x) + std::labs(static_cast<long>(candidate.y) - own.y);
      // Distance is the sum of the x and y shifts. The strict comparison lets the first of equal
      // candidates win, which keeps the choice the same on repeated calls.
      if (!best || distance < bestDistance) {
        best = candidate;
        bestDistance = distance;
      }
    }
  }
  // Empty when no candidate is clear; the table is then not drawn.
  return best;
}

}  // namespace

// Works out size and position for this table alone, ignoring all others. An empty result means it
// cannot be drawn: the canvas is too small in both directions, or the icon, its size or the text
// renderer is not available.
std::optional<CountTablePlace> CountTableShape::ownPlace(Canvas& canvas, int rotation, bool mirrored,
                                                         float scale) const {
  const int width = canvas.getWidth();
  const int height = canvas.getHeight();
  if (!(height >= 360 || width >= 640)) return std::nullopt;
  if (!rowIcon || !textRenderer) return std::nullopt;
  // The icon's size sets the row height, so the factor 0.8 has to match the one used when render
  // draws the icons.
  const std::optional<int> iconSize = rowIcon->getSize(canvas, 0.8);
  if (!iconSize) return std::nullopt;
  CountTablePlace place;
  place.rowHeight = *iconSize;
  const int gw = textRenderer->getWidth();
  // Across a row come the icon, half a glyph of space, the digits and another half glyph. With 3
  // digits, gw = 12 and a row height of 24 that is 36 + 24 + 12 = 72. Halving before doubling
  // matches the hw used in render when gw is odd.
  place.width = digits * gw + place.rowHeight + 2 * (gw / 2);
  place.height = rows * place.rowHeight;
  const int m = place.rowHeight / 4;
  const Point anchor = Projection(canvas, rotation, mirrored, scale)(position);
  // The table sits at a margin m from the anchor, on the side chosen by toTheLeft and below. With
  // an anchor at x = 500, width 72 and m = 6 it starts at 506, or at 422 to the left.
  int x = toTheLeft ? truncated(anchor.x) - (place.width + m) : truncated(anchor.x) + m;
  int y = below ? truncated(anchor.y) + m : truncated(anchor.y) - (place.height + m);
  // Pushes the table back into the picture: on a canvas 640 wide, x = 606 with width 72 becomes
  // 568. A table wider than the canvas gets a negative x here, which the later inside test
  // rejects.
  place.x = x + place.width > width ? width - place.width : std::max(x, 0);
  place.y = y + place.height > height ? height - place.height : std::max(y, 0);
  return place;
}

// Replays the placement of the tables up to the index, in order, and returns the last result.
// Nothing is stored between calls: with the same shapes and view each table reaches the same
// answer by itself. Earlier tables have priority, and a table that found no place takes up no room
// for those after it.
std::optional<CountTablePlace> CountTableLayout::place(std::size_t index, Canvas& canvas, int rotation,
                                                       bool mirrored, float scale) const {
  std::vector<CountTablePlace> placed;
  for (std::size_t i = 0; i <= index && i < tables_.size(); ++i) {
    std::optional<CountTablePlace> own = tables_[i].ownPlace(canvas, rotation, mirrored, scale);
    if (own) own = clearPlace(*own, placed, canvas.getWidth(), canvas.getHeight());
    if (i == index) return own;
    if (own) placed.push_back(*own);
  }
  return std::nullopt;
}

// The shape is built from the members, not the parameters, because icons and textRenderer have
// been moved from by then. It therefore relies on those members being declared before shape_. A
// direction adds one row above the counts.
RenderableCountTable::RenderableCountTable(Icons icons, const Point& position, bool toTheLeft, bool below,
                                           const ovk::Color& color, TextRendererPtr textRenderer,
                                           const std::map<std::string, int>& counts,
                                           std::optional<ovk::Geometry::MathVector> direction)
    : icons_(std::move(icons)),
      color_(color),
      textRenderer_(std::move(textRenderer)),
      counts_(counts),
      direction_(direction),
      shape_{position,
             toTheLeft,
             below,
             static_cast<int>(counts_.size()) + (direction_ ? 1 : 0),
             countDigits(counts_),
             icons_.human,
             textRenderer_} {}

// Until this is called the table uses its own place, without regard to others. The index must be
// this table's position among the layout's shapes.
void RenderableCountTable::placeWith(std::shared_ptr<const CountTableLayout> layout, std::size_t index) {
  layout_ = std::move(layout);
  layoutIndex_ = index;
}

std::shared_ptr<StreamDrawerIcon> RenderableCountTable::iconFor(const std::string& className) const {
  if (className == "truck") return icons_.truck;
  if (className == "bus") return icons_.bus;
  if (className == "car") return icons_.car;
  if (className == "motorcycle_bicycle") return icons_.motorcycleBicycle;
  if (className == "vehicle_other" || className == "vehicle") return icons_.vehicle;
  // A class without an icon still gets its row and count, so the number of rows drawn agrees with
  // the height in the shape.
  return nullptr;
}

void RenderableCountTable::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const int width = canvas.getWidth();
  const int height = canvas.getHeight();
  if (!(height >= 360 || width >= 640)) return;
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  const std::optional<CountTablePlace> place =
      layout_ ? layout_->place(layoutIndex_, canvas, rotation, mirrored, scale)
              : shape_.ownPlace(canvas, rotation, mirrored, scale);
  // A table larger than the picture would be cut: it is left out.
  if (!place || !inside(*place, width, height)) return;
  const int S = place->rowHeight;
  // The text renderer is not null here: ownPlace gives no place without one.
  const int gw = textRenderer_->getWidth();
  const int gh = textRenderer_->getHeight();
  const int hw = gw / 2;
  const int c = shape_.digits;
  const int tableW = place->width;
  int x = place->x;
  int y = place->y;
  canvas.fillRect(x, y, tableW, place->height);

  if (direction_) {
    // Projecting the vector and the origin and taking the difference cancels any offset, leaving
    // the direction as it appears after rotation and mirroring.
    const Point d1 = project({direction_->x, direction_->y});
    const Point d0 = project({0.0f, 0.0f});
    // The x difference first: the table's arrows are named for this order.
    const float degrees = std::atan2(d1.x - d0.x, d1.y - d0.y) * 180.0f / static_cast<float>(M_PI);
    canvas.setColor(ovk::Color(255, 255, 255, 190));
    canvas.fillRect(x, y, tableW, S);
    canvas.setColor(color_);
    // The left arrow is the starting value because its range wraps round the half turn: 135 and
    // above, or below -135. The other three are single ranges that include their lower bound and
    // exclude the upper one, so each angle selects one arrow. An angle that is not a number takes
    // the right arrow.
    std::shared_ptr<StreamDrawerIcon> arrow = icons_.arrowLeft;
    if (!(degrees == degrees) || (degrees >= -45 && degrees < 45)) {
      arrow = icons_.arrowRight;
    } else if (degrees >= 45 && degrees < 135) {
      arrow = icons_.arrowUp;
    } else if (degrees >= -135 && degrees < -45) {
      arrow = icons_.arrowDown;
    }
    // Centred in the row: with tableW = 72 and S = 24 the arrow starts 24 pixels from the left
    // edge.
    if (arrow) arrow->render(canvas, x + tableW / 2 - S / 2, y, 0.8);
    y += S;
  }

  // Draws one row at the current y and moves y down, so the order of calls is the order of rows.
  const auto row = [&](const std::shared_ptr<StreamDrawerIcon>& icon, int count) {
    if (icon) icon->render(canvas, x, y, 0.8);
    const std::string text = std::to_string(count);
    const int length = static_cast<int>(text.size());
    // Right-aligns the count by skipping the unused digits, which cannot be negative because c
    // covers the longest count. With S = 24, gw = 12 and c = 3, the text "7" starts at x + 24 + 6
    // + 24 = x + 54 and ends half a glyph before the edge.
    textRenderer_->renderTextOnCanvas(canvas, x + S + hw + gw * (c - length), y + (S - gh) / 2, text);
    y += S;
  };
  // People come first whatever the key order; the loop then leaves them out so that they are not
  // listed twice. The other classes follow in the map's sorted order.
  const auto human = counts_.find("human");
  if (human != counts_.end()) row(icons_.human, human->second);
  for (const auto& count : counts_) {
    if (count.first != "human") row(iconFor(count.first), count.second);
  }
}

// Finds the count tables among the renderables and ties them to one layout. Their order in the
// vector decides which table keeps its own place when two would collide.
void layOutCountTables(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables) {
  std::vector<RenderableCountTable*> tables;
  for (auto& renderable : renderables) {
    if (auto* table = dynamic_cast<RenderableCountTable*>(renderable.get())) tables.push_back(table);
  }
  // A single table has nothing to avoid and keeps using its own place.
  if (tables.size() < 2) return;
  std::vector<CountTableShape> shapes;
  for (const RenderableCountTable* table : tables) shapes.push_back(table->shape());
  // The layout holds copies of the shapes and is shared as const, so each table can be drawn or
  // destroyed independently of the others, even on another thread.
  const auto layout = std::make_shared<const CountTableLayout>(std::move(shapes));
  for (std::size_t i = 0; i < tables.size(); ++i) tables[i]->placeWith(layout, i);
}

}  // namespace scw
