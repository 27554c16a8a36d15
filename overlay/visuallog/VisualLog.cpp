/*
 * Turns a producer's drawing calls into one bus message per scene. beginScene creates a builder,
 * the drawing calls add to it, and postScene sends it and drops it; drawing calls outside such a
 * pair do nothing. Beginning a scene does not check its tag, so a producer asks isTagConsumed
 * first to save the work.
 */
#include "overlay/visuallog/VisualLog.h"

#include <optional>

#include "app/bus/Channel.h"
#include "overlay/visuallog/VisualLogConsumers.h"

namespace scw {

namespace {

// Fills a builder per scene and posts a copy of it when the scene is done.
class PostingVisualLog : public VisualLog {
 public:
  bool isTagConsumed(const std::string& tag) override {
    return VisualLogConsumerList::getInstance()->isTagConsumed(tag);
  }
  void beginScene(int sourceId, const std::string& sceneTag, long long time) override {
    // A scene begun before the previous one was posted replaces it, and the entries drawn so far
    // are lost.
    builder_.emplace(sourceId, sceneTag);
    builder_->setActiveTime(time);
  }
  void setActiveName(const std::string& name) override {
    if (builder_) builder_->setActiveName(name);
  }
  void setActiveColor(const ovk::Color& color) override {
    if (builder_) builder_->setActiveColor(color);
  }
  void setActiveVelocity(float vx, float vy) override {
    if (builder_) builder_->setActiveVelocity(vx, vy);
  }
  void addPolygon(const ovk::Geometry::Polygon& polygon) override {
    if (builder_) builder_->addPolygon(polygon);
  }
  void addLine(float x0, float y0, float x1, float y1) override {
    if (builder_) builder_->addLine(x0, y0, x1, y1);
  }
  void addText(const std::string& text, const VisualLogAnchorPoint& anchor) override {
    if (builder_) builder_->addText(text, anchor);
  }
  void postScene() override {
    if (!builder_) return;
    Channel::sendMessage(std::make_shared<VisualLogSceneMessage>(*builder_));
    // Without this, a second postScene would send the same scene again and late drawing calls
    // would still be accepted.
    builder_.reset();
  }

 private:
  std::optional<VisualLogSceneBuilder> builder_;
};

}  // namespace

std::shared_ptr<VisualLog> makeVisualLog() { return std::make_shared<PostingVisualLog>(); }

}  // namespace scw
