/*
 * Gathers the classified objects of a frame as drawable entries and replays them as one visual log
 * scene. Colour, name and label are settled from the fusion state when an object is added, so
 * posting merely walks the stored entries. The scene time is the largest object time added so far.
 * Posting leaves the entries in place, so a second post repeats them.
 */
#include "fusion/FusionFrameLogger.h"

#include <algorithm>
#include <cstdio>

namespace scw {
namespace {

// An absent age yields an empty string, and an age of zero or less yields the capital. Kinet age
// 0, velocity age 5 ns and no distance age therefore read "motion: Mv".
std::string letter(const std::optional<std::chrono::nanoseconds>& age, char confirmedNow, char remembered) {
  if (!age) return "";
  return std::string(1, age->count() <= 0 ? confirmedNow : remembered);
}

}  // namespace

void FusionFrameLogger::addBox(int id, const std::string& text, const ovk::Geometry::Box& box,
                               const FusedObjectState& state) {
  std::string label = text + ":" + std::to_string(id);
  // Tests whether an age is present, not its size, so an age of zero still counts as motion.
  const bool motion = state.kinetOverlapAge || state.velocityMotionAge || state.distanceMotionAge;
  ovk::Color color(255, 255, 0, 255);
  if (motion) {
    color = ovk::Color(0, 255, 0, 255);
    label += "\nmotion: " + letter(state.kinetOverlapAge, 'M', 'm') + letter(state.velocityMotionAge, 'V', 'v') +
             letter(state.distanceMotionAge, 'D', 'd');
  } else {
    label += "\nno motion";
  }
  // Missing confidence overrides the motion colour, but the motion line stays in the label. An
  // unconfident track also hides a low score, as only the first reason is shown.
  if (!state.trackIsConfident) {
    color = ovk::Color(0, 0, 0, 255);
    label += "\nnot confident";
  } else if (!state.classificationIsConfident) {
    color = ovk::Color(51, 51, 0, 255);
    label += "\ntoo low score";
  }
  char figures[64];
  std::snprintf(figures, sizeof figures, "\n %d, %.2f", state.overlapCount,
                static_cast<double>(state.intersectionOverArea));
  label += figures;
  if (state.calibrationValue) label += "\n rwh: " + std::to_string(*state.calibrationValue);

  char number[16];
  // Pads 42 to "00042"; longer ids keep all their digits, and 16 bytes hold any 32-bit int.
  std::snprintf(number, sizeof number, "%05d", id);
  const char* verdict = !state.trackIsConfident || !state.classificationIsConfident ? "not_confident"
                        : motion                                                    ? "confident_with_motion"
                                                                                    : "confident";
  // Nanoseconds become whole microseconds, dropping the remainder: 1999 gives 1.
  const long long time = state.timestamp / 1000;
  latestTime = std::max(latestTime, time);
  entries.push_back({color, std::string(number) + "." + verdict + "." + text, time, state.velocity, box, label});
}

void FusionFrameLogger::postTo(VisualLog& log) const {
  log.beginScene(sourceId, "fusion", latestTime);
  for (const Entry& entry : entries) {
    log.setActiveColor(entry.color);
    log.setActiveName(entry.name);
    log.setActiveVelocity(entry.velocity.x, entry.velocity.y);
    const ovk::Geometry::Box& box = entry.box;
    log.addLine(box.left, box.top, box.right, box.top);
    log.addLine(box.left, box.top, box.left, box.bottom);
    log.addLine(box.left, box.bottom, box.right, box.bottom);
    log.addLine(box.right, box.bottom, box.right, box.top);
    log.addText(entry.label, VisualLogAnchorPoint::topLeftOf(box));
  }
  log.postScene();
}

}  // namespace scw
