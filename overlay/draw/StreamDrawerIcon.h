// An icon drawn from 1-bit masks of several sizes: the largest mask strictly
// smaller than the wanted edge is used, loaded on first use and kept.
//
//   auto icon = std::make_shared<StreamDrawerIcon>(0.05, ovk::Color::Red, 3);
//   icon->addIconMaskSource(dir + "/icon_masks/icon_human_mask_48x48.png", 48, 48);
//   icon->render(canvas, pixelBox);   // framed, standing on the box's top edge
//
// Not thread-safe: the cache changes on lookups, and the one thread that
// renders for an implementation is its only user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

class StreamDrawerIcon {
 public:
  // scale: the icon's edge as a fraction of the canvas's shorter side;
  // lineThickness: the frame at 1920 pixels.
  StreamDrawerIcon(double scale, const ovk::Color& color, int lineThickness);

  void addIconMaskSource(std::string path, int width, int height);
  // The cached (or newly loaded) mask of the largest source strictly
  // smaller than width x height; null when none fits or it fails to load
  // (a failing path is logged once and dropped).
  const PngImageMask* lookupImageMask(int width, int height);
  // The icon's edge in pixels at this factor; when no mask fits, the edge at
  // which the smallest mask would; none without sources.
  std::optional<int> getSize(StreamDrawer::Canvas& canvas, double factor);
  // In a frame standing on the top-left corner of a box in canvas pixels.
  void render(StreamDrawer::Canvas& canvas, const ovk::Geometry::Box& pixelBox);
  // On a light square at (x, y).
  void render(StreamDrawer::Canvas& canvas, int x, int y, double factor);
  // Height and width of the source with the smallest height.
  std::optional<std::pair<int, int>> getSmallestImageMaskSize() const;

  double getScale() const { return scale_; }
  const ovk::Color& getColor() const { return color_; }
  int getLineThickness() const { return lineThickness_; }

  struct Source {
    std::string path;
    int width;
    int height;
  };
  const std::vector<Source>& getSourcesForTest() const { return sources_; }

 private:
  double scale_;
  ovk::Color color_;
  int lineThickness_;
  std::vector<Source> sources_;
  std::map<std::string, PngImageMask> cache_;
};

}  // namespace scw
