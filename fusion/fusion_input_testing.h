// Doubles for the video input adapters: what they post, the stream
// orientation of each channel, and a visual log that writes down what it is
// asked to draw.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fusion/FusionReceivers.h"

namespace scw::fusion_testing {

// Messages posted, from any thread, in order.
class Posted {
 public:
  void add(std::shared_ptr<Message> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
  }
  template <typename T>
  std::vector<std::shared_ptr<T>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<T>> found;
    for (const auto& message : messages_) {
      if (auto typed = std::dynamic_pointer_cast<T>(message)) found.push_back(typed);
    }
    messages_.clear();
    return found;
  }
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& message : messages_) names.push_back(message->getType());
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Message>> messages_;
};

class FixedObserver : public ovk::StreamObserver {
 public:
  FixedObserver(int rotation, bool mirrored) : rotation_(rotation), mirrored_(mirrored) {}
  int getRotation() const override { return rotation_; }
  ovk::Resolution getResolution() const override { return {1920, 1080}; }
  bool isMirrored() const override { return mirrored_; }

 private:
  int rotation_;
  bool mirrored_;
};

// Writes down every drawing call as text.
class RecordingVisualLog : public VisualLog {
 public:
  explicit RecordingVisualLog(std::set<std::string> consumed) : consumed_(std::move(consumed)) {}
  bool isTagConsumed(const std::string& tag) override { return consumed_.count(tag) != 0; }
  void beginScene(int sourceId, const std::string& tag, long long time) override {
    add("begin " + std::to_string(sourceId) + " " + tag + " " + std::to_string(time));
  }
  void setActiveColor(const ovk::Color& color) override { add("color " + color.toSvgString()); }
  void setActiveVelocity(float vx, float vy) override { add("velocity " + text(vx) + " " + text(vy)); }
  void addPolygon(const ovk::Geometry::Polygon& polygon) override { add("polygon " + std::to_string(polygon.getSize())); }
  void addLine(float x0, float y0, float x1, float y1) override {
    add("line " + text(x0) + " " + text(y0) + " " + text(x1) + " " + text(y1));
  }
  void addText(const std::string& label, const VisualLogAnchorPoint& anchor) override {
    // A point anchor shows as a box of that one point.
    const auto* box = boost::get<ovk::Geometry::Box>(&anchor.target);
    const auto* point = boost::get<ovk::Geometry::PointType<float>>(&anchor.target);
    const float left = box != nullptr ? box->left : point->x;
    const float top = box != nullptr ? box->top : point->y;
    add("text " + label + " " + std::to_string(anchor.type) + " " + text(left) + " " + text(top));
  }
  void postScene() override { add("post"); }
  // Lets a test put its own marks between the drawings.
  void note(std::string entry) { add(std::move(entry)); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(entries_);
  }

 private:
  static std::string text(float value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
    return buffer;
  }
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }

  std::set<std::string> consumed_;
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Hooks posting into `posted`, with the channel orientations of `orientations`
// (rotation, mirrored; missing channels are upright) and the given log.
struct InputDoubles {
  Posted posted;
  std::map<int, std::pair<int, bool>> orientations;
  std::shared_ptr<RecordingVisualLog> log = std::make_shared<RecordingVisualLog>(std::set<std::string>{});
  std::mutex mutex;
  std::vector<int> observersMade;  // guarded by mutex

  VideoInputHooks hooks() {
    VideoInputHooks hooks;
    hooks.post = [this](std::shared_ptr<Message> message) { posted.add(std::move(message)); };
    hooks.makeStreamObserver = [this](int channel) -> std::unique_ptr<ovk::StreamObserver> {
      std::lock_guard<std::mutex> lock(mutex);
      observersMade.push_back(channel);
      const auto found = orientations.find(channel);
      if (found == orientations.end()) return std::make_unique<FixedObserver>(0, false);
      return std::make_unique<FixedObserver>(found->second.first, found->second.second);
    };
    hooks.visualLog = log;
    return hooks;
  }
};

}  // namespace scw::fusion_testing
