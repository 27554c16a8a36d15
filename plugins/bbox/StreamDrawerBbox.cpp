/*
 * Draws renderables as box overlays through the bbox library. setup creates the box object; render
 * lets each renderable draw on a temporary BboxCanvas and then commits the result; clearData
 * destroys the object. The canvas turns pixels of a fixed 1920 by 1080 surface into fractions and
 * ignores fills, masks and lines. The palette belongs to the drawer rather than the canvas, so
 * converted colors are kept from one render to the next.
 */
#include "plugins/bbox/StreamDrawerBbox.h"

#include <stdexcept>
#include <utility>

#include "ovk/sys/Log.h"

namespace scw {
namespace {

StreamDrawerBbox* instance = nullptr;

constexpr int canvasWidth = 1920;
constexpr int canvasHeight = 1080;

// Packs the four components into one byte each: r 255, g 128, b 0, a 255 gives 0xff8000ff. The
// masks keep a negative or sign-extended component from spilling into its neighbours; for r the
// shift drops the upper bits.
std::uint32_t keyOf(const ovk::Color& color) {
  return (static_cast<std::uint32_t>(color.r) << 24) | ((static_cast<std::uint32_t>(color.g) & 0xffu) << 16) |
         ((static_cast<std::uint32_t>(color.b) & 0xffu) << 8) | (static_cast<std::uint32_t>(color.a) & 0xffu);
}

}  // namespace

// Converts a color on its first use only and returns the stored value after that.
bbox_color_t BboxPalette::update(const ovk::Color& color) {
  const std::uint32_t key = keyOf(color);
  const auto found = colors_.find(key);
  if (found != colors_.end()) return found->second;
  const bbox_color_t value =
      bbox_color_from_rgba(static_cast<std::uint8_t>(color.r), static_cast<std::uint8_t>(color.g),
                           static_cast<std::uint8_t>(color.b), static_cast<std::uint8_t>(color.a));
  colors_.emplace(key, value);
  return value;
}

namespace StreamDrawer {

BboxCanvas::BboxCanvas(bbox_t* bbox, BboxPalette& palette) : bbox_(bbox), palette_(palette) { capabilities = 1; }

// Offsets add up until resetTranslation: 10 and then 5 give 15.
void BboxCanvas::translate(int dx, int dy) {
  translation_[0] += dx;
  translation_[1] += dy;
}

void BboxCanvas::setColor(const ovk::Color& color) { bbox_color(bbox_, palette_.update(color)); }

void BboxCanvas::fillRect(int, int, int, int) {}

// Passes two opposite corners as fractions, not a size: x 480 with width 960 gives 0.25 and 0.75.
void BboxCanvas::drawRect(int x, int y, int width, int height) {
  const float w = static_cast<float>(getWidth());
  const float h = static_cast<float>(getHeight());
  bbox_rectangle(bbox_, static_cast<float>(x) / w, static_cast<float>(y) / h, static_cast<float>(x + width) / w,
                 static_cast<float>(y + height) / h);
}

void BboxCanvas::mask(const PngImageMask&, int, int, int, int, int, int) {}

int BboxCanvas::getWidth() const { return canvasWidth; }

int BboxCanvas::getHeight() const { return canvasHeight; }

void BboxCanvas::drawLine(int, int, int, int) {}

void BboxCanvas::setLineWidth(int) {}

// Solid becomes a thick full outline and dashed thin corners; another style leaves the current
// setting unchanged.
void BboxCanvas::setLineStyle(LineStyle style) {
  if (style == LineStyle::Solid) {
    bbox_thickness_thick(bbox_);
    bbox_style_outline(bbox_);
  } else if (style == LineStyle::Dashed) {
    bbox_thickness_thin(bbox_);
    bbox_style_corners(bbox_);
  }
}

void BboxCanvas::resetTranslation() { translation_[0] = translation_[1] = 0; }

}  // namespace StreamDrawer

StreamDrawerBbox::StreamDrawerBbox() {
  // Throwing here means the destructor does not run, so instance keeps pointing at the first
  // drawer.
  if (instance != nullptr) throw std::runtime_error("Only one instance is allowed of StreamDrawerBbox");
  instance = this;
}

StreamDrawerBbox::~StreamDrawerBbox() {
  clearData();
  instance = nullptr;
}

bool StreamDrawerBbox::setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) {
  streamObserver_ = ovk::StreamObserverFactory().makeStreamObserver(1);
  // Destroys the box object of an earlier setup before its pointer is overwritten.
  clearData();
  bbox_ = bbox_new(1, 1);
  // A failed creation is only logged and setup still returns true; render then does nothing.
  if (bbox_ == nullptr) {
    ovk::log::write(LOG_WARNING, "Could not create bbox object\n");
  } else {
    bbox_video_output(bbox_, true);
  }
  return true;
}

// Wraps the single renderable in a list, which destroys it on return.
void StreamDrawerBbox::render(std::unique_ptr<StreamDrawer::Renderable> renderable, int) {
  std::vector<std::unique_ptr<StreamDrawer::Renderable>> renderables;
  renderables.push_back(std::move(renderable));
  render(renderables, 1, true);
}

void StreamDrawerBbox::render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int) {
  render(renderables, 1, true);
}

void StreamDrawerBbox::render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int, bool clear) {
  // Without a box object (a failed creation) there is nothing to draw on.
  if (bbox_ == nullptr) return;
  if (clear) bbox_clear(bbox_);
  // Restores the solid look, so that a dashed style set during the previous render does not carry
  // over.
  bbox_style_outline(bbox_);
  bbox_thickness_thick(bbox_);
  StreamDrawer::BboxCanvas canvas(bbox_, palette_);
  int rotation = streamObserver_ ? streamObserver_->getRotation() : 0;
  // On an unmirrored stream 90 becomes 270 and 270 becomes 90 below; 0 and 180 are the same both
  // ways round.
  const bool mirrored = streamObserver_ ? streamObserver_->isMirrored() : false;
  // The box library counts rotation the other way round on an unmirrored stream.
  if (!mirrored && (rotation == 90 || rotation == 270)) rotation = (rotation + 180) % 360;
  for (const auto& renderable : renderables) {
    // Null entries are skipped, and the reset below keeps one renderable's offset from reaching
    // the next.
    if (renderable) renderable->render(canvas, rotation, mirrored, 1.0f);
    canvas.resetTranslation();
  }
  if (!bbox_commit(bbox_, -1)) ovk::log::write(LOG_WARNING, "Failed to commit bbox.\n");
}

bool StreamDrawerBbox::canDrawInSpecifiedResolutions() { return false; }

// Can be called repeatedly: the pointer is nulled even when destroying fails, so setup and the
// destructor need not check first.
void StreamDrawerBbox::clearData() {
  if (bbox_ == nullptr) return;
  bbox_video_output(bbox_, false);
  bbox_clear(bbox_);
  if (!bbox_destroy(bbox_)) ovk::log::write(LOG_ERR, "Could not destroy the bbox object.\n");
  bbox_ = nullptr;
}

}  // namespace scw
