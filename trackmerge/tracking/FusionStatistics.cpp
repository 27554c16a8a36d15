/*
 * Gathers sums, counters and capped sample lists from fused scenes, completed tracks and JPEG
 * work, and renders them as JSON. A scene first feeds the message count, the box-area histogram
 * and the latency sums; scenes of channel 1 go on to the periodic samples and the map of live
 * track ids. Operations that touch the figures from outside take the mutex, while the private
 * helpers expect it to be held. A summary renders and resets under one lock, so no update is lost
 * between the two steps.
 */
#include "trackmerge/tracking/FusionStatistics.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "ovk/sys/Clock.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

namespace {

constexpr std::size_t kHistogramSize = 21;

}  // namespace

FusionStatistics& FusionStatistics::instance() {
  static FusionStatistics statistics;
  return statistics;
}

FusionStatistics::FusionStatistics() { resetLocked(); }

// Leaves trackedIds and the pending duration alone, so a track that lives across a summary is
// still measured from its first sighting.
void FusionStatistics::resetLocked() {
  latencySum = latencySquareSum = 0.0;
  fusedMessages = unusedBufferedImages = bufferedImages = completedTracks = 0;
  scoreSum = maxScoreSum = 0.0;
  encodedCrops = jpegRetries = jpegAfterRetryCount = jpegAfterRetryBytes = 0;
  // Edges grow by an increment that starts at 0.0001 and grows by half each
  // step, added up in this order.
  histogramEdges.assign(1, 0.0);
  // The edges run 0, 0.0001, 0.00025, 0.000475 and so on up to about 0.665.
  double increment = 0.0001;
  for (std::size_t k = 1; k < kHistogramSize; ++k) {
    histogramEdges.push_back(histogramEdges.back() + increment);
    increment *= 1.5;
  }
  // As many counts as edges: count k covers areas from edge k up to edge k + 1, and the last one
  // has no upper end.
  histogramCounts.assign(kHistogramSize, 0);
  concurrentTrackSamples.clear();
  trackDurationSamples.clear();
  completedTrackSamples.clear();
  nextSampleTime = 0;
  samplingStarted = false;
}

void FusionStatistics::addAreaToHistogram(double area) {
  if (area >= histogramEdges.back()) {
    ++histogramCounts.back();
    return;
  }
  for (std::size_t k = 1; k < histogramEdges.size(); ++k) {
    if (histogramEdges[k] > area) {
      ++histogramCounts[k - 1];
      return;
    }
  }
  // Not a number: compares with no edge.
}

void FusionStatistics::addFusedScene(const FusedScene& scene) {
  std::lock_guard<std::mutex> lock(mutex);
  ++fusedMessages;
  for (const FusedSceneObject& object : scene.objects) {
    if (object.id == -1) continue;
    const ovk::Geometry::Polygon& shape = object.shape;
    // Coordinates from -1 to 1 span 2 each way, so the quarter gives a share of the frame: 0.4
    // wide and 0.5 high is 0.05. This measures the bounding box, not the polygon's own area.
    const float area = (shape.getMaxX() - shape.getMinX()) * (shape.getMaxY() - shape.getMinY()) * 0.25f;
    addAreaToHistogram(static_cast<double>(area));
  }
  const std::int64_t nowUs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count() / 1000;
  // Meaningful only when scene.timestamp counts microseconds on the same steady clock.
  const double latency = static_cast<double>(nowUs - scene.timestamp);
  latencySum += latency;
  latencySquareSum += latency * latency;

  if (scene.channel != 1) return;
  if (!samplingStarted) {
    nextSampleTime = scene.timestamp;
    samplingStarted = true;
  }
  if (scene.timestamp >= nextSampleTime) {
    // Steps from the due time, not from the scene's time, so samples keep to a 60 second grid.
    // After a long gap, successive scenes take a sample each until the due time has caught up.
    nextSampleTime += kSamplePeriodUs;
    if (trackDurationSamples.size() < kMaxSamples && pendingDurationValid) {
      trackDurationSamples.push_back(pendingDuration);
      pendingDurationValid = false;
    }
    // Counts the ids as the previous scene left them, because this scene's objects and deletions
    // are applied further down.
    if (concurrentTrackSamples.size() < kMaxSamples) concurrentTrackSamples.push_back(trackedIds.size());
    if (completedTrackSamples.size() < kMaxSamples) completedTrackSamples.push_back(scene.deletedIds.size());
  }
  // Holds one duration at a time, taken from the first deleted id alone; later ones are passed
  // over until a sample has stored it. This must run before the erase below, which drops the
  // first-seen time.
  if (!pendingDurationValid && !scene.deletedIds.empty()) {
    auto tracked = trackedIds.find(*scene.deletedIds.begin());
    if (tracked != trackedIds.end()) {
      pendingDuration = scene.timestamp - tracked->second;
      pendingDurationValid = true;
    }
  }
  for (const FusedSceneObject& object : scene.objects) {
    // emplace keeps an existing entry, so the time stays that of the first sighting.
    if (object.id != -1) trackedIds.emplace(object.id, scene.timestamp);
  }
  // Comes after the insertions, so an id both present and deleted in one scene ends up untracked.
  for (int id : scene.deletedIds) trackedIds.erase(id);
}

void FusionStatistics::removeChannel(int channel) {
  std::lock_guard<std::mutex> lock(mutex);
  if (channel == 1) trackedIds.clear();
}

void FusionStatistics::addCompletedTrackScores(double score, double maxScore) {
  // One step, so that a summary never sees the track without its scores.
  std::lock_guard<std::mutex> lock(mutex);
  ++completedTracks;
  scoreSum += score;
  maxScoreSum += maxScore;
}

void FusionStatistics::addUnusedBufferedImage() {
  std::lock_guard<std::mutex> lock(mutex);
  ++unusedBufferedImages;
}

void FusionStatistics::addBufferedImage() {
  std::lock_guard<std::mutex> lock(mutex);
  ++bufferedImages;
}

void FusionStatistics::addEncodedCrop() {
  std::lock_guard<std::mutex> lock(mutex);
  ++encodedCrops;
}

void FusionStatistics::addJpegRetry() {
  std::lock_guard<std::mutex> lock(mutex);
  ++jpegRetries;
}

void FusionStatistics::addJpegSizeAfterRetry(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  ++jpegAfterRetryCount;
  jpegAfterRetryBytes += bytes;
}

std::string FusionStatistics::toJson(bool includeEverything) {
  std::lock_guard<std::mutex> lock(mutex);
  return toJsonLocked(includeEverything);
}

std::string FusionStatistics::summarizeAndReset(bool includeEverything) {
  std::lock_guard<std::mutex> lock(mutex);
  // toJson would lock the mutex a second time, which std::mutex does not allow.
  std::string text = toJsonLocked(includeEverything);
  resetLocked();
  return text;
}

std::string FusionStatistics::toJsonLocked(bool includeEverything) const {
  // An average over nothing is the integer 0.
  auto average = [](double sum, std::uint64_t count) -> nlohmann::json {
    if (count == 0) return 0;
    return sum / static_cast<double>(count);
  };
  nlohmann::json json = nlohmann::json::object();
  const nlohmann::json latencyAverage = average(latencySum, fusedMessages);
  json["fusion_latency_average_us"] = latencyAverage;
  if (fusedMessages == 0) {
    json["fusion_latency_variance_us"] = 0;
  } else {
    const double mean = latencyAverage.get<double>();
    // Mean of the squares minus the square of the mean: latencies 100 and 300 give 50000 - 40000 =
    // 10000.
    json["fusion_latency_variance_us"] = latencySquareSum / static_cast<double>(fusedMessages) - mean * mean;
  }
  json["fusion_messages_total"] = fusedMessages;
  json["bounding_box_area_histogram"] = nlohmann::json::array({histogramEdges, histogramCounts});
  json["concurrent_tracks_count_samples"] = concurrentTrackSamples;
  nlohmann::json durations = nlohmann::json::array();
  for (std::int64_t duration : trackDurationSamples) durations.push_back(static_cast<std::uint64_t>(duration));
  json["track_durations_us_samples"] = durations;
  json["completed_tracks_count_samples"] = completedTrackSamples;
  if (includeEverything) {
    json["snapshot_score_average"] = average(scoreSum, completedTracks);
    json["snapshot_score_max_average"] = average(maxScoreSum, completedTracks);
    json["completed_tracks"] = completedTracks;
    json["unused_buffered_images"] = unusedBufferedImages;
    json["buffered_images"] = bufferedImages;
    json["encoded_crop_total"] = encodedCrops;
    json["yuv_to_jpeg_retries"] = jpegRetries;
    // Whole-number division, unlike the averages above: 5 bytes over 2 images is 2. The divisor is
    // the number of sizes reported, not jpegRetries.
    json["jpeg_size_after_retry_average_bytes"] =
        jpegAfterRetryCount == 0 ? 0 : jpegAfterRetryBytes / jpegAfterRetryCount;
  }
  return json.dump();
}

}  // namespace trackmerge
