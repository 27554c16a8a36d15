// How each kind of thing is drawn on the overlay: a style per name (an
// object class, an area label or a counting overlay) and alarm state makes
// the renderable for it. Only what the table holds is drawn.
//
//   auto styles = DefaultStreamDrawerStylingFactory(true).createStreamDrawerStyles(true);
//   if (auto style = styles->getStyle("human", MetadataAlarmState::Alarming))
//     renderables.push_back((*style)->createRenderableObject(polygon, velocity, time, state, {}, {}, {}, font));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "counting/scene/FenceAlarmDirection.h"
#include "overlay/StreamDrawer.h"
#include "overlay/draw/MetadataAlarmState.h"
#include "overlay/draw/Renderables.h"
#include "overlay/render/RenderMessage.h"
#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

using RenderablePtr = std::unique_ptr<StreamDrawer::Renderable>;

class StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStyle(const std::string& name, const ovk::Color& color, MetadataAlarmState state);
  virtual ~StreamDrawerAdapterStyle() = default;

  // time: monotonic microseconds of the scene; geometry normalised, velocity
  // in units per second.
  virtual RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                               const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                               MetadataAlarmState state, const std::optional<float>& progress,
                                               const std::optional<double>& speed,
                                               const std::optional<double>& distance,
                                               const TextRendererPtr& textRenderer) const = 0;

  bool canHandle(std::string name, MetadataAlarmState state) const { return name == name_ && state == state_; }
  const std::string& getName() const { return name_; }
  const ovk::Color& getColor() const { return color_; }
  MetadataAlarmState getState() const { return state_; }

 protected:
  std::string name_;
  ovk::Color color_;
  MetadataAlarmState state_;
};

class StreamDrawerAdapterStyleBox : public StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStyleBox(const std::string& name, const ovk::Color& color, double width,
                              const std::shared_ptr<StreamDrawerIcon>& icon, bool boundingBox,
                              MetadataAlarmState state);
  RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                       const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                       MetadataAlarmState state, const std::optional<float>& progress,
                                       const std::optional<double>& speed, const std::optional<double>& distance,
                                       const TextRendererPtr& textRenderer) const override;
  const std::shared_ptr<StreamDrawerIcon>& getIcon() const { return icon_; }
  bool getBoundingBox() const { return boundingBox_; }

 private:
  double width_;
  bool boundingBox_;
  std::shared_ptr<StreamDrawerIcon> icon_;
};

class StreamDrawerAdapterStylePolygon : public StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStylePolygon(const std::string& name, const ovk::Color& color, double width,
                                  MetadataAlarmState state);
  RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                       const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                       MetadataAlarmState state, const std::optional<float>& progress,
                                       const std::optional<double>& speed, const std::optional<double>& distance,
                                       const TextRendererPtr& textRenderer) const override;

 private:
  double width_;
};

class StreamDrawerAdapterStylePolyline : public StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStylePolyline(const std::string& name, const ovk::Color& color, double width,
                                   MetadataAlarmState state);
  // The points moved by the velocity to the present.
  RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                       const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                       MetadataAlarmState state, const std::optional<float>& progress,
                                       const std::optional<double>& speed, const std::optional<double>& distance,
                                       const TextRendererPtr& textRenderer) const override;

 private:
  double width_;
};

class StreamDrawerAdapterStyleCountingLine : public StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStyleCountingLine(const std::string& name, const ovk::Color& color, double width,
                                       MetadataAlarmState state);
  // A polyline without points: counting lines come from the call below.
  RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                       const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                       MetadataAlarmState state, const std::optional<float>& progress,
                                       const std::optional<double>& speed, const std::optional<double>& distance,
                                       const TextRendererPtr& textRenderer) const override;
  RenderablePtr createRenderableCountingLine(const std::vector<float>& points, FenceAlarmDirection direction) const;

 private:
  double width_;
};

class StreamDrawerAdapterStyleCountTable : public StreamDrawerAdapterStyle {
 public:
  StreamDrawerAdapterStyleCountTable(const std::string& name, const ovk::Color& color, MetadataAlarmState state,
                                     Icons icons);
  // A polyline without points: count tables come from the call below.
  RenderablePtr createRenderableObject(const ovk::Geometry::Polygon& polygon,
                                       const ovk::Geometry::PointType<float>& velocity, std::int64_t time,
                                       MetadataAlarmState state, const std::optional<float>& progress,
                                       const std::optional<double>& speed, const std::optional<double>& distance,
                                       const TextRendererPtr& textRenderer) const override;
  // Null for crossline data whose first or last segment has fewer than two
  // points.
  RenderablePtr createRenderableCountTable(const RenderData& data, TextRendererPtr textRenderer) const;
  const Icons& getIcons() const { return icons_; }

 private:
  Icons icons_;
};

class StreamDrawerAdapterStyles {
 public:
  using StreamDrawerTrail = scw::StreamDrawerTrail;

  explicit StreamDrawerAdapterStyles(std::unique_ptr<StreamDrawerAdapterStyle> defaultStyle);

  void insertStyle(std::unique_ptr<StreamDrawerAdapterStyle> style);
  // The first style of that name and state, in insertion order, else the
  // default style, else none.
  std::optional<const StreamDrawerAdapterStyle*> getStyle(const std::string& name, MetadataAlarmState state) const;
  std::size_t size() const { return styles_.size(); }
  const StreamDrawerAdapterStyle& at(std::size_t index) const { return *styles_.at(index); }

 private:
  std::unique_ptr<StreamDrawerAdapterStyle> defaultStyle_;
  std::vector<std::unique_ptr<StreamDrawerAdapterStyle>> styles_;
};

class StylingFactory {
 public:
  virtual ~StylingFactory() = default;
};

class StreamDrawerStylingFactory : public StylingFactory {
 public:
  virtual std::unique_ptr<StreamDrawerAdapterStyles> createStreamDrawerStyles(bool boundingBox) const = 0;
};

// The product's table of styles; reads no file (icons load when drawn).
class DefaultStreamDrawerStylingFactory : public StreamDrawerStylingFactory {
 public:
  explicit DefaultStreamDrawerStylingFactory(bool iconsOnBoxes) : iconsOnBoxes_(iconsOnBoxes) {}
  std::unique_ptr<StreamDrawerAdapterStyles> createStreamDrawerStyles(bool boundingBox) const override;

  // The eleven icons with their mask files under the package's resources.
  static Icons createIcons();

 private:
  bool iconsOnBoxes_;
};

}  // namespace scw
