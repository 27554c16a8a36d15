// Draws one visual-log builder's scene on every frame, built afresh at the
// frame's time so its records move on with their velocities. Lines, points
// (3 × 3 squares at 1920 pixels) and texts are drawn; circles are not.
#pragma once

#include "overlay/StreamDrawer.h"
#include "overlay/draw/Renderables.h"
#include "overlay/visuallog/VisualLogScene.h"

namespace scw {

class RenderableVisualLogScene : public StreamDrawer::Renderable, public VisualLogEntryVisitor {
 public:
  RenderableVisualLogScene(const VisualLogSceneBuilder& builder, const VisualLogTagFilter& filter,
                           const TextRendererPtr& textRenderer);
  void render(StreamDrawer::Canvas& canvas, int rotation, bool mirrored, float scale) override;
  void visitCircle(const VisualLogCircleEntry& entry) override;
  void visitLine(const VisualLogLineEntry& entry) override;
  void visitPoint(const VisualLogPointEntry& entry) override;
  void visitText(const VisualLogTextEntry& entry) override;

 private:
  int thickness(float t) const;
  ovk::Geometry::PointType<float> project(const ovk::Geometry::PointType<float>& point) const;

  VisualLogSceneBuilder builder_;
  VisualLogTagFilter filter_;
  StreamDrawer::Canvas* canvas_ = nullptr;
  int rotation_ = 0;
  bool mirrored_ = false;
  TextRendererPtr textRenderer_;
  float scale_ = 1.0f;
};

}  // namespace scw
