#include "fusion/StreamClockJudge.h"

#include <algorithm>
#include <vector>

namespace scw {
namespace {

// a - b, held at the ends of the 64-bit range rather than overflowing.
std::int64_t saturatedDifference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return a < b ? INT64_MIN : INT64_MAX;
}

}  // namespace

StreamClockJudge::Verdict StreamClockJudge::judge(std::chrono::nanoseconds latency) {
  const std::int64_t own = latency.count();
  if (frames_.size() == kWindow) frames_.pop_front();

  // The clock the stream has shown: the upper median (of a glitch and a good
  // frame, the good one) of this frame and those of the window not found
  // ahead, unless frames found ahead make up more than half a window: then
  // the stream's clock moved, and all of them count.
  const auto aheadFrames = std::count_if(frames_.begin(), frames_.end(), [](const Frame& f) { return f.ahead; });
  const bool all = static_cast<std::size_t>(aheadFrames + 1) > kWindow / 2;
  std::vector<std::int64_t> shown{own};
  for (const Frame& frame : frames_) {
    if (all || !frame.ahead) shown.push_back(frame.latency);
  }
  const auto middle = shown.begin() + static_cast<std::ptrdiff_t>(shown.size() / 2);
  std::nth_element(shown.begin(), middle, shown.end());
  // Below this a frame is from the future: ahead of the stream's clock by
  // more than the margin, and of ours.
  const std::int64_t lowest = std::min<std::int64_t>(saturatedDifference(*middle, kAheadMargin.count()), 0);
  const bool ahead = own < lowest;
  frames_.push_back({own, ahead});
  if (ahead) return Verdict::ahead;

  std::int64_t best = own;
  for (const Frame& frame : frames_) {
    if (frame.latency >= lowest) best = std::min(best, frame.latency);
  }
  return saturatedDifference(own, best) > kMaxExtraLatency.count() ? Verdict::late : Verdict::onTime;
}

}  // namespace scw
