// Consolidated tracks cut into JSON batches of at most 800000 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"
#include "trackmerge/outputs/SelectedMetadataBatches.h"

namespace trackmerge {

namespace {

// The prefix is 35 bytes long and the closing "]}" adds 2, so a batch with one track is 37 bytes
// longer than that track's text.
const std::string kPrefix = R"({"version":"1.0.0-beta1","tracks":[)";

// A track whose JSON text is exactly `size` bytes long (size >= its bare text).
kse::ConsolidatedTrack trackOfSize(std::size_t size, char tag) {
  kse::ConsolidatedTrack track;
  track.start_time = "2026-12-14T10:00:00.000000Z";
  const std::size_t bare = dumpJson(nlohmann::json(track)).size();
  // Padding the id with a letter adds one byte per character, as letters need no escaping in JSON.
  // The subtraction is unsigned, so a size below the bare text would wrap to a huge length.
  track.id = std::string(size - bare, tag);
  return track;
}

struct Case {
  const char* name;
  std::vector<std::size_t> sizes;            // of each track's text
  std::vector<std::vector<int>> batches;     // track indexes per batch
  std::vector<std::size_t> oversizeLengths;  // batches logged as too long
};

TEST(SelectedMetadataBatches, KeepTracksInOrderWithinTheLimit) {
  // Two tracks fill a batch exactly when 35 + a + 1 + b + 2 == 800000.
  const std::size_t half = (800000 - 38) / 2;
  // With half = 399981 the batch is 35 + 399981 + 1 + 399981 + 2 = 800000 bytes, which still fits.
  // Of the 300000-byte tracks two take 600038 bytes and a third would make 900039, so they go in
  // pairs.
  const std::vector<Case> cases = {
      {"no tracks", {}, {{}}, {}},
      {"small tracks share one batch", {100, 200, 300}, {{0, 1, 2}}, {}},
      {"two fill the limit exactly", {half, half}, {{0, 1}}, {}},
      {"one byte more needs a second batch", {half, half + 1}, {{0}, {1}}, {}},
      {"tracks spread over batches", {300000, 300000, 300000, 300000, 300000}, {{0, 1}, {2, 3}, {4}}, {}},
      {"a single track at the limit", {800000 - 37}, {{0}}, {}},
      {"an oversize track goes alone", {100, 800000, 100}, {{0}, {1}, {2}}, {800037}},
      {"an oversize track first", {900000, 100, 100}, {{0}, {1, 2}}, {900037}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ovk::log::CaptureForTest log;
    std::vector<kse::ConsolidatedTrack> tracks;
    // A different letter per track keeps the ids distinct, so a swapped order shows up in the id
    // check below.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) tracks.push_back(trackOfSize(c.sizes[i], static_cast<char>('a' + i)));

    const auto batches = toSelectedMetadataBatches(tracks);

    // Stops here on a wrong count, since the loop indexes c.batches by the same number.
    ASSERT_EQ(batches.size(), c.batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const auto& batch = batches[b];
      EXPECT_EQ(batch.rfind(kPrefix, 0), 0u);
      const auto json = nlohmann::json::parse(batch);
      ASSERT_EQ(json.at("tracks").size(), c.batches[b].size());
      for (std::size_t t = 0; t < c.batches[b].size(); ++t) {
        EXPECT_EQ(json.at("tracks")[t].at("id"), tracks[c.batches[b][t]].id);
      }
      // A lone track may pass the limit because it cannot be split, so its batch length is checked
      // through the logged lines instead.
      if (c.batches[b].size() != 1) {
        EXPECT_LE(batch.size(), 800000u);
      }
    }
    std::vector<ovk::log::Line> expected;
    for (std::size_t length : c.oversizeLengths) {
      expected.push_back({LOG_ERR, "Sending track of size " + std::to_string(length) + ", exceeding the limit of 800000\n"});
    }
    // The whole log is compared, so a warning for a batch that fits fails the case too.
    EXPECT_EQ(log.lines(), expected);
  }
}

// An empty input still gives one batch with an empty track list, not an empty vector.
TEST(SelectedMetadataBatches, NoTracksGiveOneEmptyBatch) {
  EXPECT_EQ(toSelectedMetadataBatches({}), std::vector<std::string>{R"({"version":"1.0.0-beta1","tracks":[]})"});
}

}  // namespace

}  // namespace trackmerge
