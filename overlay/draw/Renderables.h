// The drawable objects scenewatch hands to the stream-drawer plug-in. Each
// keeps copies of its geometry (normalised image space) and shares only
// read-only icons and the font, since the plug-in may draw it later, more
// than once and on another thread.
//
//   std::unique_ptr<StreamDrawer::Renderable> line =
//       std::make_unique<RenderablePolyline>(std::vector<float>{-0.5f, 0, 0.5f, 0}, 3, ovk::Color::Red,
//                                            MetadataAlarmState::Alarming);
//   line->render(canvas, 0, false, 1.0f);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counting/scene/FenceAlarmDirection.h"
#include "counting/scene/TrailEntry.h"
#include "fusion/boxes/BoxUtility.h"
#include "overlay/StreamDrawer.h"
#include "overlay/draw/MetadataAlarmState.h"
#include "overlay/draw/StreamDrawerIcon.h"
#include "overlay/draw/StreamDrawerTextRenderer.h"
#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

// The icons of the overlays, in this order.
struct Icons {
  std::shared_ptr<StreamDrawerIcon> human;
  std::shared_ptr<StreamDrawerIcon> vehicle;
  std::shared_ptr<StreamDrawerIcon> motorcycleBicycle;
  std::shared_ptr<StreamDrawerIcon> bus;
  std::shared_ptr<StreamDrawerIcon> car;
  std::shared_ptr<StreamDrawerIcon> truck;
  std::shared_ptr<StreamDrawerIcon> missingHardHat;
  std::shared_ptr<StreamDrawerIcon> arrowRight;
  std::shared_ptr<StreamDrawerIcon> arrowUp;
  std::shared_ptr<StreamDrawerIcon> arrowLeft;
  std::shared_ptr<StreamDrawerIcon> arrowDown;
};

// One object's trail and the colour it is drawn in.
struct StreamDrawerTrail {
  std::vector<TrailEntry> trail;
  ovk::Color color;
};

using TextRendererPtr = std::shared_ptr<const StreamDrawerTextRenderer>;

// Points from x, y pairs; a trailing odd coordinate is ignored.
std::vector<ovk::Geometry::PointType<float>> pointsFromCoordinates(const std::vector<float>& coordinates);

class RenderableBox : public StreamDrawer::Renderable {
 public:
  RenderableBox(BoxLinearPredictor predictor, int lineThickness, const ovk::Color& color,
                std::shared_ptr<StreamDrawerIcon> icon, MetadataAlarmState state, bool boundingBoxShown,
                std::optional<float> progress, TextRendererPtr textRenderer, std::optional<double> speed,
                std::optional<double> distance);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;
  // The distance and speed texts beside the box whose top-left pixel is (x, y).
  void renderDistanceAndSpeed(StreamDrawer::Canvas& canvas, int x, int y, int lineThickness);

 private:
  BoxLinearPredictor predictor_;
  int lineThickness_;
  ovk::Color color_;
  std::shared_ptr<StreamDrawerIcon> icon_;
  MetadataAlarmState state_;
  bool boundingBoxShown_;
  bool distanceAndSpeedShown_ = true;
  std::optional<float> progress_;
  TextRendererPtr textRenderer_;
  std::optional<double> speed_;     // metres per second
  std::optional<double> distance_;  // metres
};

class RenderablePolygon : public StreamDrawer::Renderable {
 public:
  RenderablePolygon(const std::vector<float>& coordinates, int lineThickness, const ovk::Color& color,
                    MetadataAlarmState state, float vx, float vy, std::int64_t time);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;

 private:
  std::vector<ovk::Geometry::PointType<float>> points_;
  int lineThickness_;
  ovk::Color color_;
  // Kept with the drawing's data; they do not change how it is drawn.
  [[maybe_unused]] MetadataAlarmState state_;
  [[maybe_unused]] float vx_;
  [[maybe_unused]] float vy_;
  [[maybe_unused]] std::int64_t time_;
};

class RenderablePolyline : public StreamDrawer::Renderable {
 public:
  RenderablePolyline(const std::vector<float>& coordinates, int lineThickness, const ovk::Color& color,
                     MetadataAlarmState state);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;

 private:
  std::vector<ovk::Geometry::PointType<float>> points_;
  int lineThickness_;
  ovk::Color color_;
  [[maybe_unused]] MetadataAlarmState state_;  // does not change the drawing
};

class RenderableTrail : public StreamDrawer::Renderable {
 public:
  RenderableTrail(const StreamDrawerTrail& trail, std::int64_t time);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;

 private:
  std::vector<TrailEntry> trail_;
  ovk::Color color_;
  [[maybe_unused]] std::int64_t time_;  // does not change the drawing
};

class RenderableCountingLine : public StreamDrawer::Renderable {
 public:
  RenderableCountingLine(const std::vector<float>& coordinates, int lineThickness, const ovk::Color& color,
                         FenceAlarmDirection direction);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;

 private:
  std::vector<ovk::Geometry::PointType<float>> points_;
  int lineThickness_;
  ovk::Color color_;
  FenceAlarmDirection direction_;
};

// Where a count table stands on a canvas, in pixels, with its row height.
struct CountTablePlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int rowHeight = 0;
};

// What places a count table: its anchor and side, its size in rows and in
// count digits, and the icon and font whose sizes make its cells.
struct CountTableShape {
  ovk::Geometry::PointType<float> position;
  bool toTheLeft = false;
  bool below = false;
  int rows = 0;
  int digits = 3;
  std::shared_ptr<StreamDrawerIcon> rowIcon;
  TextRendererPtr textRenderer;

  // The table's own place: beside its anchor, moved inside the canvas; none
  // on a canvas below 640 x 360 or without a row height.
  std::optional<CountTablePlace> ownPlace(StreamDrawer::Canvas& canvas, int rotation, bool mirrored,
                                          float scale) const;
};

// The count tables of one camera's frame, placed together so that all are
// whole and none covers another: a table stands at its own place unless
// that lies within a quarter row of a table placed before it; then beside
// that table, at the nearest place clear of every earlier one and inside the
// canvas. A table that finds no such place, or is larger than the canvas, is
// left out. Read only while the tables render.
class CountTableLayout {
 public:
  explicit CountTableLayout(std::vector<CountTableShape> tables) : tables_(std::move(tables)) {}
  std::optional<CountTablePlace> place(std::size_t index, StreamDrawer::Canvas& canvas, int rotation,
                                       bool mirrored, float scale) const;

 private:
  std::vector<CountTableShape> tables_;
};

class RenderableCountTable : public StreamDrawer::Renderable {
 public:
  RenderableCountTable(Icons icons, const ovk::Geometry::PointType<float>& position, bool toTheLeft, bool below,
                       const ovk::Color& color, TextRendererPtr textRenderer, const std::map<std::string, int>& counts,
                       std::optional<ovk::Geometry::MathVector> direction);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;

  const CountTableShape& shape() const { return shape_; }
  // Places the table as number index of the layout's tables; alone, it
  // stands at its own place.
  void placeWith(std::shared_ptr<const CountTableLayout> layout, std::size_t index);

 private:
  std::shared_ptr<StreamDrawerIcon> iconFor(const std::string& className) const;

  Icons icons_;
  ovk::Color color_;
  TextRendererPtr textRenderer_;
  std::map<std::string, int> counts_;
  std::optional<ovk::Geometry::MathVector> direction_;
  CountTableShape shape_;
  std::shared_ptr<const CountTableLayout> layout_;
  std::size_t layoutIndex_ = 0;
};

// Lays out the count tables among the renderables together (the other
// renderables are left as they are).
//
//   layOutCountTables(renderables);  // before the drawer gets them
void layOutCountTables(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables);

}  // namespace scw
