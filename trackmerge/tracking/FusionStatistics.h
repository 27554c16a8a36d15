// The process-wide figures of the fusion output and the best-snapshot work
// since the last summary: message count, latency, box sizes, per-minute
// track samples of channel 1, snapshot scores, frame buffering and JPEG
// encoding. Every operation holds one lock for its whole duration.
//
//   FusionStatistics::instance().addFusedScene(scene);
//   std::string json = FusionStatistics::instance().summarizeAndReset(false);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace trackmerge {

struct FusedScene;

class FusionStatistics {
 public:
  // Created on first use, destroyed at process exit.
  static FusionStatistics& instance();

  void addFusedScene(const FusedScene& scene);
  // Channel 1 forgets its tracked ids; other channels change nothing.
  void removeChannel(int channel);
  // One completed track with its snapshot scores, in one step.
  void addCompletedTrackScores(double score, double maxScore);
  void addUnusedBufferedImage();
  void addBufferedImage();
  void addEncodedCrop();
  void addJpegRetry();
  void addJpegSizeAfterRetry(std::uint64_t bytes);

  // Compact JSON; the snapshot figures only when includeEverything.
  std::string toJson(bool includeEverything);
  // toJson, then every figure back to its start, in one step; the tracked
  // ids and a pending duration stay.
  std::string summarizeAndReset(bool includeEverything);

  FusionStatistics();

 private:
  static constexpr std::size_t kMaxSamples = 60;
  static constexpr std::int64_t kSamplePeriodUs = 60000000;

  std::string toJsonLocked(bool includeEverything) const;
  void resetLocked();
  void addAreaToHistogram(double area);

  std::mutex mutex;
  double latencySum = 0.0;
  double latencySquareSum = 0.0;
  std::uint64_t fusedMessages = 0;
  std::uint64_t unusedBufferedImages = 0;
  std::uint64_t bufferedImages = 0;
  std::uint64_t completedTracks = 0;
  double scoreSum = 0.0;
  double maxScoreSum = 0.0;
  std::uint64_t encodedCrops = 0;
  std::uint64_t jpegRetries = 0;
  std::uint64_t jpegAfterRetryCount = 0;
  std::uint64_t jpegAfterRetryBytes = 0;
  std::vector<double> histogramEdges;
  std::vector<std::uint64_t> histogramCounts;
  std::vector<std::uint64_t> concurrentTrackSamples;
  std::vector<std::int64_t> trackDurationSamples;
  std::vector<std::uint64_t> completedTrackSamples;
  std::int64_t nextSampleTime = 0;
  bool samplingStarted = false;
  std::map<int, std::int64_t> trackedIds;  // channel 1: id to first-seen time
  std::int64_t pendingDuration = 0;
  bool pendingDurationValid = false;
};

}  // namespace trackmerge
