/*
 * Checks the figures that FusionStatistics reports as JSON, by feeding it hand-made scenes and
 * score events and comparing the text or single values. The fixture tests each work on a fresh
 * instance under a manual clock, which makes latencies exact; the last test uses the process-wide
 * instance, which counts messages as they are constructed. summarizeAndReset closes one reporting
 * period and opens the next, so a second summary covers later events only.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/Clock.h"
#include "trackmerge/tracking/FusedScene.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

// Coordinates run from -1 to 1, so the whole frame measures 2 by 2 and an object's area is width
// times height over 4: 0.04 by 0.02 gives 0.0002.
FusedSceneObject object(int id, float minX, float maxX, float minY, float maxY) {
  FusedSceneObject o;
  o.id = id;
  o.shape = ovk::Geometry::Polygon(minX, maxX, minY, maxY);
  return o;
}

FusedScene scene(int channel, std::int64_t timestamp, std::vector<FusedSceneObject> objects = {},
                 std::set<int> deleted = {}) {
  FusedScene s;
  s.channel = channel;
  s.timestamp = timestamp;
  s.objects = std::move(objects);
  s.deletedIds = std::move(deleted);
  return s;
}

// The figures without the histogram edges, which the edge test checks.
json figures(const std::string& text) {
  json j = json::parse(text);
  // The histogram is a pair of arrays, edges then counts. With the edges gone the counts stay
  // inside the outer array, hence the double brackets in the expected texts.
  j["bounding_box_area_histogram"].erase(0);
  return j;
}

// One count for each of the 21 edges: an edge is the lower bound of its bin, and the last bin
// takes what lies above about 0.66485.
std::string zeroCounts() { return "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"; }

class FusionStatisticsTest : public ::testing::Test {
 protected:
  // Declared before the statistics, so it is in place when they are constructed and outlives them.
  ovk::clock::ManualClockForTest clock;
  FusionStatistics statistics;
};

TEST_F(FusionStatisticsTest, NothingRecorded) {
  const std::string empty = statistics.summarizeAndReset(false);
  const json parsed = json::parse(empty);
  ASSERT_EQ(parsed.size(), 7u);
  // dump() sorts the keys and tells 0 from 0.0: with nothing recorded the averages are the integer
  // 0, while computed ones carry a decimal point.
  EXPECT_EQ(figures(empty).dump(),
            "{\"bounding_box_area_histogram\":[" + zeroCounts() +
                "],\"completed_tracks_count_samples\":[],\"concurrent_tracks_count_samples\":[],"
                "\"fusion_latency_average_us\":0,\"fusion_latency_variance_us\":0,\"fusion_messages_total\":0,"
                "\"track_durations_us_samples\":[]}");
  // figures() leads to a fresh dump, so stray spaces would show only in the raw text.
  EXPECT_EQ(empty.find(' '), std::string::npos) << "compact";

  const json everything = json::parse(statistics.summarizeAndReset(true));
  ASSERT_EQ(everything.size(), 15u);
  for (const char* key : {"snapshot_score_average", "snapshot_score_max_average", "completed_tracks",
                          "unused_buffered_images", "buffered_images", "encoded_crop_total", "yuv_to_jpeg_retries",
                          "jpeg_size_after_retry_average_bytes"}) {
    EXPECT_EQ(everything.at(key).dump(), "0") << key;
  }
}

TEST_F(FusionStatisticsTest, HistogramEdges) {
  const json edges = json::parse(statistics.toJson(false))["bounding_box_area_histogram"][0];
  ASSERT_EQ(edges.size(), 21u);
  EXPECT_EQ(edges[0].get<double>(), 0.0);
  // Bin widths start at 0.0001 and grow by half each time: 0.0001 + 0.00015 + 0.000225 puts edge 3
  // at 0.000475. Edge 20 is 0.0002 * (1.5^20 - 1), about 0.66485.
  EXPECT_DOUBLE_EQ(edges[1].get<double>(), 0.0001);
  EXPECT_DOUBLE_EQ(edges[2].get<double>(), 0.00025);
  EXPECT_DOUBLE_EQ(edges[3].get<double>(), 0.000475);
  EXPECT_NEAR(edges[20].get<double>(), 0.66485, 1e-5);
}

TEST_F(FusionStatisticsTest, AreasLatencyAndChannels) {
  const std::int64_t now = nowUs();
  // Full frame (area 1.0: last bin), a tiny box (first bin), one of 0.0002
  // (bin 1), and an object with id -1 that is not counted.
  statistics.addFusedScene(scene(2, now - 1000,
                                 {object(1, -1, 1, -1, 1), object(2, 0, 0.01f, 0, 0.01f),
                                  object(3, 0, 0.04f, 0, 0.02f), object(-1, -1, 1, -1, 1)},
                                 {1}));
  statistics.addFusedScene(scene(2, now - 3000));
  // Latencies of 1000 and 3000 average 2000, and the variance divides by the number of messages:
  // (1000^2 + 1000^2) / 2 = 1000000.
  EXPECT_EQ(figures(statistics.summarizeAndReset(false)).dump(),
            "{\"bounding_box_area_histogram\":[[1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]],"
            "\"completed_tracks_count_samples\":[],\"concurrent_tracks_count_samples\":[],"
            "\"fusion_latency_average_us\":2000.0,\"fusion_latency_variance_us\":1000000.0,\"fusion_messages_total\":2,"
            "\"track_durations_us_samples\":[]}")
      << "channel 2 takes no track samples";
  // A second summary reports only what came after the first.
  statistics.addFusedScene(scene(1, now));
  // Channel 1 does take samples, the first one with its first scene, when no track is known yet.
  EXPECT_EQ(figures(statistics.summarizeAndReset(false)).dump(),
            "{\"bounding_box_area_histogram\":[" + zeroCounts() +
                "],\"completed_tracks_count_samples\":[0],\"concurrent_tracks_count_samples\":[0],"
                "\"fusion_latency_average_us\":0.0,\"fusion_latency_variance_us\":0.0,\"fusion_messages_total\":1,"
                "\"track_durations_us_samples\":[]}");
}

TEST_F(FusionStatisticsTest, SnapshotFigures) {
  statistics.addCompletedTrackScores(0.5, 1.0);
  statistics.addCompletedTrackScores(0.25, 0.5);
  statistics.addBufferedImage();
  statistics.addBufferedImage();
  statistics.addUnusedBufferedImage();
  statistics.addEncodedCrop();
  statistics.addJpegRetry();
  statistics.addJpegRetry();
  statistics.addJpegSizeAfterRetry(1000);
  // The mean of 1000 and 1001 is 1000.5; the figure is a whole number with the fraction dropped,
  // so 1000 is expected.
  statistics.addJpegSizeAfterRetry(1001);
  json all = figures(statistics.summarizeAndReset(true));
  for (const char* key : {"bounding_box_area_histogram", "completed_tracks_count_samples",
                          "concurrent_tracks_count_samples", "track_durations_us_samples", "fusion_latency_average_us",
                          "fusion_latency_variance_us", "fusion_messages_total"}) {
    all.erase(key);
  }
  EXPECT_EQ(all.dump(),
            "{\"buffered_images\":2,\"completed_tracks\":2,\"encoded_crop_total\":1,"
            "\"jpeg_size_after_retry_average_bytes\":1000,\"snapshot_score_average\":0.375,"
            "\"snapshot_score_max_average\":0.75,\"unused_buffered_images\":1,\"yuv_to_jpeg_retries\":2}");
}

// 61 minutes of channel-1 scenes, one every 10 s: a track appears at the
// start of each minute and ends 30 s later; one track lives throughout.
TEST_F(FusionStatisticsTest, SixtyOneMinutesOfChannelOne) {
  // The manual clock is not moved in this test: the minutes come from the scenes' own timestamps.
  const std::int64_t start = 1000000000;
  for (int step = 0; step < 61 * 6; ++step) {
    const std::int64_t t = start + step * 10000000LL;
    const int minute = step / 6;
    std::vector<FusedSceneObject> objects = {object(1, 0, 0.1f, 0, 0.1f)};
    std::set<int> deleted;
    // Steps 0 to 2 of a minute show the track and step 3 lists it as deleted, so it is first seen
    // at 0 s and ends at 30 s, a duration of 30000000 us.
    if (step % 6 < 3) objects.push_back(object(100 + minute, 0, 0.1f, 0, 0.1f));
    if (step % 6 == 3) deleted.insert(100 + minute);
    statistics.addFusedScene(scene(1, t, objects, deleted));
  }
  const json j = json::parse(statistics.toJson(false));
  // There are 61 minute starts, at steps 0, 6 and so on up to 360, but only 60 samples remain, the
  // opening one among them.
  ASSERT_EQ(j["concurrent_tracks_count_samples"].size(), 60u);
  ASSERT_EQ(j["completed_tracks_count_samples"].size(), 60u);
  EXPECT_EQ(j["concurrent_tracks_count_samples"][0], 0u) << "the first sample comes before the first scene's tracks";
  EXPECT_EQ(j["concurrent_tracks_count_samples"][1], 1u) << "the minute's track has ended when the next minute starts";
  EXPECT_EQ(j["completed_tracks_count_samples"][1], 0u);
  // A duration measured in minute k is sampled at the start of minute k+1.
  ASSERT_EQ(j["track_durations_us_samples"].size(), 60u);
  EXPECT_EQ(j["track_durations_us_samples"][0], 30000000u);
  EXPECT_EQ(j["fusion_messages_total"], 366u);

  // A reset empties the samples but keeps the tracked ids.
  statistics.summarizeAndReset(false);
  // Only track 1 is left after the loop. A sample counts the ids known before its scene, so the 1
  // expected here was carried over the reset.
  statistics.addFusedScene(scene(1, start + 400 * 10000000LL, {object(1, 0, 0.1f, 0, 0.1f)}));
  EXPECT_EQ(json::parse(statistics.toJson(false))["concurrent_tracks_count_samples"].dump(), "[1]");
  // Dropping channel 2 must leave channel 1's tracks alone; dropping channel 1 further down
  // forgets them, so the sample after that is 0.
  statistics.removeChannel(2);
  statistics.summarizeAndReset(false);
  statistics.addFusedScene(scene(1, start + 500 * 10000000LL));
  EXPECT_EQ(json::parse(statistics.toJson(false))["concurrent_tracks_count_samples"].dump(), "[1]");
  statistics.removeChannel(1);
  statistics.summarizeAndReset(false);
  statistics.addFusedScene(scene(1, start + 600 * 10000000LL));
  EXPECT_EQ(json::parse(statistics.toJson(false))["concurrent_tracks_count_samples"].dump(), "[0]");
}

// A summary between the steps of recording a completed track would count
// the track without its scores.
TEST_F(FusionStatisticsTest, CompletedTrackAndItsScoresAreOneStep) {
  constexpr int kTracks = 20000;
  // Every track has the same scores, so wherever a summary cuts the stream, a consistent one
  // averages exactly 2.0 and 4.0.
  std::thread recorder([&] {
    for (int i = 0; i < kTracks; ++i) statistics.addCompletedTrackScores(2.0, 4.0);
  });
  std::uint64_t counted = 0;
  for (;;) {
    const json j = json::parse(statistics.summarizeAndReset(true));
    const std::uint64_t tracks = j["completed_tracks"];
    counted += tracks;
    // A summary that catches no track has averages of 0, which would fail the checks without any
    // step having been split.
    if (tracks > 0) {
      ASSERT_EQ(j["snapshot_score_average"].get<double>(), 2.0);
      ASSERT_EQ(j["snapshot_score_max_average"].get<double>(), 4.0);
    }
    // Each track has to fall into exactly one summary for the counts to add up to kTracks; the
    // loop relies on that to end.
    if (counted == kTracks) break;
  }
  recorder.join();
}

TEST(FusedSceneMessage, EveryMessageIsCountedOnceAndCopiesOwnTheirMembers) {
  ovk::clock::ManualClockForTest clock;
  FusionStatistics::instance().summarizeAndReset(false);
  FusedScene empty = scene(1, nowUs(), {}, {4, 5});
  const FusedSceneMessage message(empty);
  EXPECT_TRUE(message.getScene().objects.empty());
  EXPECT_EQ(message.getScene().deletedIds, (std::set<int>{4, 5}));
  // Reading the scene through getScene() adds nothing to the count; the construction alone made it
  // 1.
  EXPECT_EQ(json::parse(FusionStatistics::instance().summarizeAndReset(false))["fusion_messages_total"], 1u);

  FusedSceneObject original = object(3, 0, 1, 0, 1);
  original.classes = {{"car", 80.0f}};
  original.tags = std::set<std::string>{"trackIsConfident"};
  // A copy that shared its classes or tags with the original would make the changes below show up
  // there as "truck" or a second tag.
  FusedSceneObject copy = original;
  copy.classes[0].name = "truck";
  copy.tags->insert("other");
  EXPECT_EQ(original.classes[0].name, "car");
  EXPECT_EQ(original.tags->size(), 1u);
}

}  // namespace

}  // namespace trackmerge
