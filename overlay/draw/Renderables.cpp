#include "overlay/draw/Renderables.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <utility>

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
  const std::size_t lines = closed ? points.size() : (points.size() > 0 ? points.size() - 1 : 0);
  for (std::size_t i = 0; i < lines; ++i) {
    drawTruncatedLine(canvas, project(points[i]), project(points[(i + 1) % points.size()]));
  }
}

}  // namespace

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
  const ovk::Geometry::Box predicted = predictor_.predict(BoxLinearPredictor::now());
  const ovk::Geometry::Box pixels = StreamDrawerUtils::projectBox(predicted, canvas, rotation, mirrored, scale);
  const int x = truncated(pixels.left);
  const int y = truncated(pixels.top);
  const int w = truncated(pixels.right - pixels.left);
  const int h = truncated(pixels.bottom - pixels.top);

  const int lt = thickness(canvas, lineThickness_);
  canvas.setLineWidth(lt);
  // Set every time: the canvas keeps a style from the renderable before.
  canvas.setLineStyle(state_ == MetadataAlarmState::Flagged ? Canvas::LineStyle::Dashed : Canvas::LineStyle::Solid);
  canvas.setColor(color_);
  if (boundingBoxShown_) {
    canvas.drawRect(x, y, w, h);
    if (icon_ && (canvas.capabilities & Canvas::CanDrawMasks) != 0) {
      icon_->render(canvas, pixels);
      if (distanceAndSpeedShown_) renderDistanceAndSpeed(canvas, x, y, lt);
    }
  }
  if (progress_) {
    const float p = *progress_;
    canvas.setLineStyle(Canvas::LineStyle::Solid);
    const int bar = thickness(canvas, 5);
    const int gap = thickness(canvas, 10);
    canvas.setLineWidth(bar);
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

void RenderableBox::renderDistanceAndSpeed(Canvas& canvas, int x, int y, int lineThickness) {
  const bool large = canvas.getWidth() >= 2560 && canvas.getHeight() >= 1440;
  if (!textRenderer_ || !icon_) return;
  const std::optional<int> size = icon_->getSize(canvas, 1.0);
  if (!size) return;
  const int s = *size;
  const int lt = lineThickness;
  if (!distance_ && !speed_) return;
  // Read on every draw, so a change of unit reaches the next frame.
  const bool metric = RegionalSettings::getLengthUnit() == "metric";
  const int textX = large ? x + 2 * lt : x + s + 2 * lt;
  if (distance_) {
    const std::string text = metric ? ovk::String::toString(*distance_, 0) + " m"
                                    : ovk::String::toString(*distance_ * 3.2808, 0) + " ft";
    textRenderer_->renderTextOnCanvas(canvas, textX, y + lt - s, text);
  }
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
  canvas.setColor(ovk::Color(color_.r, color_.g, color_.b, 153));
  for (std::size_t i = 0; i + 1 < trail_.size(); ++i) {
    drawTruncatedLine(canvas, project(trail_[i].point), project(trail_[i + 1].point));
  }
}

RenderableCountingLine::RenderableCountingLine(const std::vector<float>& coordinates, int lineThickness,
                                               const ovk::Color& color, FenceAlarmDirection direction)
    : points_(pointsFromCoordinates(coordinates)), lineThickness_(lineThickness), color_(color), direction_(direction) {}

void RenderableCountingLine::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  canvas.setLineWidth(thickness(canvas, lineThickness_));
  canvas.setLineStyle(Canvas::LineStyle::Solid);
  const double a = (canvas.getWidth() + canvas.getHeight()) * 0.025;
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
    const Point A = project(points_[i]);
    const Point B = project(points_[i + 1]);
    canvas.drawLine(rounded(std::roundf(A.x)), rounded(std::roundf(A.y)), rounded(std::roundf(B.x)),
                    rounded(std::roundf(B.y)));
    const bool reversed = direction_ == FenceAlarmDirection::RightToLeft;
    const double dx = reversed ? A.x - B.x : B.x - A.x;
    const double dy = reversed ? A.y - B.y : B.y - A.y;
    const double vx = -dy;
    const double vy = dx;
    const double length = std::sqrt(vx * vx + vy * vy);
    // Two equal vertices have no normal to point along.
    if (!(length > 0)) continue;
    const double tipX = vx / length * a + (A.x + B.x) / 2.0;
    const double tipY = vy / length * a + (A.y + B.y) / 2.0;
    for (const double degrees : {-45.0, 45.0}) {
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

RenderableCountTable::RenderableCountTable(Icons icons, const Point& position, bool toTheLeft, bool below,
                                           const ovk::Color& color, TextRendererPtr textRenderer,
                                           const std::map<std::string, int>& counts,
                                           std::optional<ovk::Geometry::MathVector> direction)
    : icons_(std::move(icons)),
      position_(position),
      color_(color),
      textRenderer_(std::move(textRenderer)),
      toTheLeft_(toTheLeft),
      below_(below),
      counts_(counts),
      direction_(direction) {}

std::shared_ptr<StreamDrawerIcon> RenderableCountTable::iconFor(const std::string& className) const {
  if (className == "truck") return icons_.truck;
  if (className == "bus") return icons_.bus;
  if (className == "car") return icons_.car;
  if (className == "motorcycle_bicycle") return icons_.motorcycleBicycle;
  if (className == "vehicle_other" || className == "vehicle") return icons_.vehicle;
  return nullptr;
}

void RenderableCountTable::render(Canvas& canvas, int rotation, bool mirrored, float scale) {
  const int width = canvas.getWidth();
  const int height = canvas.getHeight();
  if (!(height >= 360 || width >= 640)) return;
  const Projection project(canvas, rotation, mirrored, scale);
  canvas.setColor(color_);
  const Point anchor = project(position_);
  if (!icons_.human || !textRenderer_) return;
  const std::optional<int> iconSize = icons_.human->getSize(canvas, 0.8);
  if (!iconSize) return;
  const int S = *iconSize;
  const int gw = textRenderer_->getWidth();
  const int gh = textRenderer_->getHeight();
  const int hw = gw / 2;
  int c = 3;
  for (const auto& count : counts_) c = std::max(c, static_cast<int>(std::to_string(count.second).size()));
  const int tableW = c * gw + S + 2 * hw;
  const int rows = static_cast<int>(counts_.size()) + (direction_ ? 1 : 0);
  const int tableH = rows * S;
  const int m = S / 4;
  int x = toTheLeft_ ? truncated(anchor.x) - (tableW + m) : truncated(anchor.x) + m;
  int y = below_ ? truncated(anchor.y) + m : truncated(anchor.y) - (tableH + m);
  x = x + tableW > width ? width - tableW : std::max(x, 0);
  y = y + tableH > height ? height - tableH : std::max(y, 0);
  canvas.fillRect(x, y, tableW, tableH);

  if (direction_) {
    const Point d1 = project({direction_->x, direction_->y});
    const Point d0 = project({0.0f, 0.0f});
    // The x difference first: the table's arrows are named for this order.
    const float degrees = std::atan2(d1.x - d0.x, d1.y - d0.y) * 180.0f / static_cast<float>(M_PI);
    canvas.setColor(ovk::Color(255, 255, 255, 190));
    canvas.fillRect(x, y, tableW, S);
    canvas.setColor(color_);
    std::shared_ptr<StreamDrawerIcon> arrow = icons_.arrowLeft;
    if (!(degrees == degrees) || (degrees >= -45 && degrees < 45)) {
      arrow = icons_.arrowRight;
    } else if (degrees >= 45 && degrees < 135) {
      arrow = icons_.arrowUp;
    } else if (degrees >= -135 && degrees < -45) {
      arrow = icons_.arrowDown;
    }
    if (arrow) arrow->render(canvas, x + tableW / 2 - S / 2, y, 0.8);
    y += S;
  }

  const auto row = [&](const std::shared_ptr<StreamDrawerIcon>& icon, int count) {
    if (icon) icon->render(canvas, x, y, 0.8);
    const std::string text = std::to_string(count);
    const int length = static_cast<int>(text.size());
    textRenderer_->renderTextOnCanvas(canvas, x + S + hw + gw * (c - length), y + (S - gh) / 2, text);
    y += S;
  };
  const auto human = counts_.find("human");
  if (human != counts_.end()) row(icons_.human, human->second);
  for (const auto& count : counts_) {
    if (count.first != "human") row(iconFor(count.first), count.second);
  }
}

}  // namespace scw
