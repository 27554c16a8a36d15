/*
 * Gathers the observations of successive scenes into tracks, and posts a track once it has both a
 * class and an image, and once more when it ends. receive passes a scene to handleScene,
 * consolidate updates the channel's state and collects what is due, and buildConsolidatedTrack
 * gives it the published form. Scenes count only between onStart and onStop of their channel, and
 * onStop discards what was gathered. When there is nothing to report, an empty message goes out at
 * intervals as a heartbeat.
 */
#include "trackmerge/tracking/Consolidation.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cmath>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/tracking/KseFrame.h"
#include "trackmerge/tracking/Snapshots.h"

namespace trackmerge {

namespace {

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

void addColors(std::map<kse::ColorName, double>& sums, const std::optional<std::vector<kse::Color>>& colors) {
  if (!colors) return;
  for (const auto& color : *colors) sums[color.name] += color.score;
}

// Best first; equal scores keep ascending colour order (the map's).
std::optional<std::vector<kse::Color>> averageColors(const std::map<kse::ColorName, double>& sums, int count) {
  // Leaves the field unset instead of writing an empty list. Where there are sums, count is at
  // least 1, because consolidate raises it before it adds colours.
  if (sums.empty()) return std::nullopt;
  std::vector<kse::Color> colors;
  for (const auto& [name, sum] : sums) colors.push_back(kse::Color{name, round4(sum / count)});
  std::stable_sort(colors.begin(), colors.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return colors;
}

}  // namespace

std::string generateTrackUuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // A UUID in text form has 36 characters, and the closing zero makes 37.
  char text[37];
  uuid_unparse(uuid, text);
  return text;
}

std::vector<kse::ObjectClassification> averageClasses(const ConsolidatedTrackState& track) {
  std::vector<kse::ObjectClassification> result;
  for (const auto& [type, accumulator] : track.classes) {
    kse::ObjectClassification c;
    // Divides by all updates of the track that had classes, not by those naming this class. A
    // class scored 0.9 in one of three updates gets 0.3, so a rare misreading ranks low.
    c.score = round4(accumulator.scoreSum / track.classUpdates);
    c.type = type;
    // Colours are averaged over the times this class was seen, including those without colours,
    // which pull the average down.
    c.colors = averageColors(accumulator.colorSums, accumulator.count);
    c.upper_clothing_colors = averageColors(accumulator.upperClothingColorSums, accumulator.count);
    c.lower_clothing_colors = averageColors(accumulator.lowerClothingColorSums, accumulator.count);
    result.push_back(std::move(c));
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return result;
}

kse::ConsolidatedTrack buildConsolidatedTrack(ConsolidatedTrackState& track, const std::optional<TimeText>& reportTime) {
  kse::ConsolidatedTrack result;
  result.start_time = track.start.text;
  result.id = track.id;
  // Microseconds become seconds: 2500000 gives 2.5.
  result.duration = round4(static_cast<double>(track.lastSeen.microseconds - track.start.microseconds) / 1e6);
  // A report time means that the track is still active, so it gets no end time.
  if (!reportTime) result.end_time = track.lastSeen.text;
  if (!track.classes.empty()) result.classes = averageClasses(track);
  result.image = track.image;
  if (!track.observations.empty()) result.observations = track.observations;
  // Changes the caller's state: consolidate tests this mark, so a track is sent as active no more
  // than once.
  track.reported = reportTime;
  return result;
}

SelectedMetadataAdapter::SelectedMetadataAdapter(bool boundingBoxesEnabled, bool removeUnclassifiedObjects,
                                                 std::function<std::string(std::int64_t)> formatTime,
                                                 std::function<std::string()> newTrackId)
    : boundingBoxesEnabled(boundingBoxesEnabled),
      removeUnclassifiedObjects(removeUnclassifiedObjects),
      formatTime(std::move(formatTime)),
      newTrackId(std::move(newTrackId)) {}

void SelectedMetadataAdapter::onStart(int channel) {
  // A repeated start keeps the tracks gathered so far.
  if (channels.count(channel) == 0)
    channels.emplace(channel, ConsolidationChannelState{{}, formatTime, newTrackId, boundingBoxesEnabled,
                                                        removeUnclassifiedObjects});
}

void SelectedMetadataAdapter::onStop(int channel) {
  // Forgetting the last post lets a restarted channel post on its first scene.
  lastPostTime.erase(channel);
  channels.erase(channel);
}

std::vector<ReceiverType> SelectedMetadataAdapter::dependencies() const { return {typeid(SnapshotAdapter)}; }

void SelectedMetadataAdapter::receive(const std::shared_ptr<Message>& message) {
  if (auto scene = std::dynamic_pointer_cast<SnapshotFusedSceneMessage>(message)) {
    handleScene(scene->getScene());
  } else if (auto config = std::dynamic_pointer_cast<ConfigurationMessage>(message)) {
    const auto& c = config->getConfiguration();
    // A channel started later starts from the settings of now.
    boundingBoxesEnabled = c.boundingBoxesEnabled;
    removeUnclassifiedObjects = c.removeUnclassifiedObjects;
    for (auto& [channel, state] : channels) {
      state.boundingBoxesEnabled = c.boundingBoxesEnabled;
      state.removeUnclassifiedObjects = c.removeUnclassifiedObjects;
    }
  }
}

void SelectedMetadataAdapter::post(std::shared_ptr<TracksMessage> message) { Channel::sendMessage(std::move(message)); }

void SelectedMetadataAdapter::handleScene(const FusedScene& scene) {
  auto state = channels.find(scene.channel);
  if (state == channels.end()) return;
  auto result = consolidate(state->second, scene);
  if (!result) {
    auto last = lastPostTime.find(scene.channel);
    // An empty message is held back until more than kHeartbeatUs has passed since the last post of
    // either kind. A channel that has not posted yet sends one at once.
    if (last != lastPostTime.end() && scene.timestamp - last->second <= kHeartbeatUs) return;
    result.emplace();
  }
  // Scene times are in microseconds and the message gets nanoseconds: 1500000 becomes 1500000000.
  post(std::make_shared<TracksMessage>(std::move(*result), scene.timestamp * 1000, scene.channel));
  lastPostTime[scene.channel] = scene.timestamp;
}

std::optional<ConsolidatedTracks> SelectedMetadataAdapter::consolidate(ConsolidationChannelState& state,
                                                                      const FusedScene& scene) {
  const kse::Frame frame = toKseFrame(scene, state.formatTime, true);
  const TimeText now{state.formatTime(scene.timestamp), scene.timestamp};
  for (const auto& observation : frame.observations) {
    if (!observation.track_id) continue;
    auto found = state.tracks.find(*observation.track_id);
    if (found == state.tracks.end()) {
      ConsolidatedTrackState track;
      track.start = now;
      track.id = state.newTrackId();
      // The scene's track id is just the key here; the published id is the new one. If a key
      // returns after its track was erased, it opens a new track with a new id and start.
      found = state.tracks.emplace(*observation.track_id, std::move(track)).first;
    }
    ConsolidatedTrackState& track = found->second;
    track.lastSeen = now;
    if (state.boundingBoxesEnabled) {
      kse::Observation box;
      box.bounding_box = observation.bounding_box;
      box.timestamp = observation.timestamp;
      track.observations.push_back(std::move(box));
    }
    // Keeps the latest image; an observation without one leaves the earlier image in place.
    if (observation.image) track.image = observation.image;
    if (observation.classes) {
      // Raised once per observation however many classes it names, since averageClasses uses it as
      // the common divisor.
      ++track.classUpdates;
      for (const auto& c : *observation.classes) {
        ClassScoreAccumulator& accumulator = track.classes[c.type];
        accumulator.type = c.type;
        ++accumulator.count;
        accumulator.scoreSum += c.score;
        addColors(accumulator.colorSums, c.colors);
        addColors(accumulator.upperClothingColorSums, c.upper_clothing_colors);
        addColors(accumulator.lowerClothingColorSums, c.lower_clothing_colors);
      }
    }
  }

  ConsolidatedTracks result;
  // Deletions come after the observations, so a last sighting in the same scene still counts
  // towards the finished track.
  for (const auto& operation : frame.operations) {
    if (operation.type != kse::OperationType::DeleteOperation) continue;
    auto track = state.tracks.find(operation.id);
    if (track == state.tracks.end()) continue;
    // With removeUnclassifiedObjects set, a track that never got a class is erased without being
    // reported.
    if (!track->second.classes.empty() || !state.removeUnclassifiedObjects)
      result.completed.push_back(buildConsolidatedTrack(track->second, std::nullopt));
    state.tracks.erase(track);
  }
  for (auto it = state.tracks.begin(); it != state.tracks.end();) {
    ConsolidatedTrackState& track = it->second;
    const std::int64_t age = now.microseconds - track.start.microseconds;
    // The age runs from the start of the track, so one that is still being seen is completed here
    // as well. This bounds how long its observations pile up.
    if (age > kEvictionAgeUs) {
      // long is 32 bits on the camera; the age in seconds fits.
      ovk::log::write(LOG_INFO, "Track with uuid %s, last seen %ld seconds ago, evicted for passing %ld seconds.\n",
                      track.id.c_str(), static_cast<long>(age / 1000000), static_cast<long>(kEvictionAgeUs / 1000000));
      if (!track.classes.empty() || !state.removeUnclassifiedObjects)
        result.completed.push_back(buildConsolidatedTrack(track, std::nullopt));
      // erase returns the next element, so the loop must not advance again.
      it = state.tracks.erase(it);
      continue;
    }
    // Class and image may arrive in different scenes; the track waits here until it has both. One
    // that ends earlier is reported just as completed.
    if (!track.classes.empty() && track.image && !track.reported)
      result.active.push_back(buildConsolidatedTrack(track, now));
    ++it;
  }
  // No value, rather than two empty lists, tells handleScene to apply the heartbeat rule.
  if (result.active.empty() && result.completed.empty()) return std::nullopt;
  return result;
}

}  // namespace trackmerge
