/*
 * Draws a visual-log scene by acting as the visitor of its entries. Each render call stores the
 * canvas and view settings in members, builds the scene for the current time and lets it call back
 * the visit methods, which read those members to project points and scale sizes. The visit methods
 * and helpers therefore work only during render, and one object must not render on two threads at
 * once.
 */
#include "overlay/draw/RenderableVisualLogScene.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "overlay/draw/StreamDrawerTextRenderer.h"
#include "overlay/draw/StreamDrawerUtils.h"
#include "ovk/sys/Clock.h"

namespace scw {

RenderableVisualLogScene::RenderableVisualLogScene(const VisualLogSceneBuilder& builder,
                                                   const VisualLogTagFilter& filter,
                                                   const TextRendererPtr& textRenderer)
    : builder_(builder), filter_(filter), textRenderer_(textRenderer) {}

void RenderableVisualLogScene::render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) {
  canvas_ = &canvas;
  rotation_ = rotation;
  mirrored_ = mirrored;
  scale_ = scale;
  // The canvas keeps a style from the renderable before.
  canvas.setLineStyle(StreamDrawer::Canvas::LineStyle::Solid);
  // Microseconds on the steady clock, so a change of the wall clock does not make the records
  // jump.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  builder_.build(now, rotation, mirrored, filter_, scale).accept(*this);
  // The canvas belongs to the caller and is not kept beyond this call.
  canvas_ = nullptr;
}

// Sizes are given for a longer side of 1920 pixels, so portrait and landscape agree. For t = 2,
// 3840 gives 4 and 1280 gives 1.33, rounded to 1; the floor of 1 keeps lines visible on small
// canvases.
int RenderableVisualLogScene::thickness(float t) const {
  const float longer = static_cast<float>(std::max(canvas_->getWidth(), canvas_->getHeight()));
  return std::max(1, static_cast<int>(std::lroundf(longer / 1920.0f * t)));
}

ovk::Geometry::PointType<float> RenderableVisualLogScene::project(const ovk::Geometry::PointType<float>& point) const {
  return StreamDrawerUtils::projectPoint(point, *canvas_, rotation_, mirrored_, scale_);
}

// Canvas has no operation for circles, so these entries are passed over.
void RenderableVisualLogScene::visitCircle(const VisualLogCircleEntry&) {}

void RenderableVisualLogScene::visitLine(const VisualLogLineEntry& entry) {
  const auto a = project(entry.getP0());
  const auto b = project(entry.getP1());
  canvas_->setColor(entry.getColor());
  canvas_->setLineWidth(thickness(2.0f));
  canvas_->drawLine(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x), static_cast<int>(b.y));
}

void RenderableVisualLogScene::visitPoint(const VisualLogPointEntry& entry) {
  const auto a = project(entry.getPoint());
  const int size = thickness(3.0f);
  canvas_->setColor(entry.getColor());
  canvas_->fillRect(static_cast<int>(a.x) + size / 2, static_cast<int>(a.y) + size / 2, size, size);
}

void RenderableVisualLogScene::visitText(const VisualLogTextEntry& entry) {
  if (entry.getText().empty() || !textRenderer_) return;
  const auto a = project(entry.getPosition());
  canvas_->setColor(entry.getColor());
  textRenderer_->renderTextOnCanvas(*canvas_, static_cast<int>(a.x), static_cast<int>(a.y), entry.getText());
}

}  // namespace scw
