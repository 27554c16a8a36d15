// Judges the frames of one input stream (a detector channel, a motion
// tracker's source) by their latency: how long after the time it carries a
// frame reaches us on the steady clock.
//
//   StreamClockJudge judge;  // one per stream
//   if (judge.judge(now - frameTime) == StreamClockJudge::Verdict::ahead) drop();
//
// Both inputs stamp the steady clock, yet a stream may run late (a detector
// warming up, a backlog) and its clock may sit off ours by a steady amount
// or jump (a glitch, a clock set forward or back). The clock the stream has
// shown is the median latency of its last kWindow frames, leaving out those
// found ahead unless they are more than half of them. A frame whose time
// lies more than kAheadMargin beyond that clock and beyond ours as well is
// from the future: `ahead`. A frame no later than our clock is never ahead:
// it is a late stream catching up. Of the window's frames that are not
// ahead, the promptest gives the best latency; a frame 0.5 s or more later
// than it is `late`. So one glitch costs at most itself, a stream that
// catches up keeps every frame, and a clock that really moved is learned
// within a window of frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace scw {

class StreamClockJudge {
 public:
  enum class Verdict { onTime, late, ahead };

  static constexpr std::size_t kWindow = 50;
  static constexpr std::chrono::nanoseconds kAheadMargin = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kMaxExtraLatency = std::chrono::nanoseconds(499'999'999);

  // Takes the frame into the window and judges it against it.
  Verdict judge(std::chrono::nanoseconds latency);

 private:
  struct Frame {
    std::int64_t latency;  // nanoseconds
    bool ahead;            // as judged when it came
  };
  std::deque<Frame> frames_;  // the window, oldest first
};

}  // namespace scw
