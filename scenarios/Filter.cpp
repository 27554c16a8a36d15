/*
 * Decides, filter by filter, whether an object's alarm is held back. Some filters judge the object
 * as it is now; others judge a record kept on the object, which updateFilterData creates or
 * refreshes and the const isStoppingAlarm only reads. The update therefore has to run before the
 * question is asked, and an object without its record counts as stopped. What a filter does with a
 * missing measurement differs from one to the next.
 */
#include "scenarios/Filter.h"

#include <algorithm>
#include <cstdint>

#include "ovk/geometry/Operations.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Compares class names only and ignores their scores; an object without classes, or an empty set,
// gives false.
bool hasAnyClass(const TrackingObject& object, const std::set<std::string>& classes) {
  for (const auto& entry : object.getClassifications()) {
    if (classes.count(entry.first) != 0) return true;
  }
  return false;
}

// The record under key, made by create and attached when there is none.
template <typename Record, typename Create>
Record& recordOf(TrackingObject& object, const std::string& key, Create create) {
  // The cast also gives null for a record of another type, in which case a fresh one is inserted
  // under the same key.
  if (auto* existing = dynamic_cast<Record*>(object.getData(key))) return *existing;
  Record* fresh = create();
  object.insertData(key, fresh);
  return *fresh;
}

// Null when the record is missing or of another type; unlike recordOf it never creates one.
template <typename Record>
const Record* findRecord(const TrackingObject& object, const std::string& key) {
  return dynamic_cast<const Record*>(object.getData(key));
}

}  // namespace

bool anyFilterStops(const std::vector<std::unique_ptr<Filter>>& filters, const TrackingObject& object) {
  for (const auto& filter : filters)
    if (filter->isStoppingAlarm(object)) return true;
  return false;
}

std::vector<std::string> namesOfFiltersStopping(const std::vector<std::unique_ptr<Filter>>& filters,
                                                const TrackingObject& object) {
  std::vector<std::string> names;
  for (const auto& filter : filters)
    if (filter->isStoppingAlarm(object)) names.push_back(filter->name());
  return names;
}

bool LowConfidenceFilter::isStoppingAlarm(const TrackingObject& object) const { return !object.isConfident(); }

bool SpeedFilter::isStoppingAlarm(const TrackingObject& object) const {
  // An unknown speed stops the alarm, whereas AutoPerspectiveFilter lets an unknown height
  // through.
  if (!object.getSpeed()) return true;
  const double speed = *object.getSpeed();
  // The range is the one that is stopped, bounds included: with 0 to 5, a speed of 5 is stopped
  // and 5.1 passes.
  return static_cast<double>(minimum_) <= speed && speed <= static_cast<double>(maximum_);
}

bool AutoPerspectiveFilter::isStoppingAlarm(const TrackingObject& object) const {
  if (!object.getRealWorldHeight()) return false;
  const float height = *object.getRealWorldHeight();
  // The bounds themselves pass: 100 and 250 do not stop the alarm, 99.9 does.
  return height < 100.0f || height > 250.0f;
}

bool ObjectClassificationFilter::isStoppingAlarm(const TrackingObject& object) const {
  // An object without classes is stopped too, and an empty class set stops every object.
  return !hasAnyClass(object, classes_);
}

bool RequireAnyOfTagsFilter::isStoppingAlarm(const TrackingObject& object) const {
  if (!object.getTags()) return true;
  for (const auto& tag : *object.getTags()) {
    if (tags_.count(tag) != 0) return false;
  }
  return true;
}

bool ConfirmedMotionFilter::isStoppingAlarm(const TrackingObject& object) const {
  // Unclassified objects pass even without confirmed motion, so this test has to come before the
  // class checks.
  if (object.getClassifications().empty()) return false;
  // "unknown" needs confirmed motion even when it is not in the configured set.
  if (object.getClassifications().count("unknown") != 0 || hasAnyClass(object, classes_)) {
    return !object.hasConfirmedMotion();
  }
  return false;
}

void HasHadMotionFilter::updateFilterData(TrackingObject& object) {
  // A new record starts from the object's own motion history, so motion from before this filter
  // first saw it counts.
  auto& data = recordOf<HasHadMotionFilterData>(
      object, dataKey_, [&] { return new HasHadMotionFilterData(object.hasHadConfirmedMotion()); });
  // A single non-confident update clears the memory: after motion, then a non-confident scene,
  // then a confident one without motion, hadMotion is false until motion is confirmed again.
  data.hadMotion = object.isConfident() && (data.hadMotion || object.hasConfirmedMotion());
}

bool HasHadMotionFilter::isStoppingAlarm(const TrackingObject& object) const {
  const auto* data = findRecord<HasHadMotionFilterData>(object, dataKey_);
  if (data == nullptr) {
    ovk::log::write(LOG_WARNING, "HasHadMotionFilter received a TrackingObject that is missing data at: %s.\n",
                    dataKey_.c_str());
    return true;
  }
  if (object.getClassifications().empty()) return false;
  if (hasAnyClass(object, classes_)) return !data->hadMotion;
  return false;
}

void ShortLivedFilter::updateFilterData(TrackingObject& object) {
  // The first-seen time is stored once, when the record is made, and later updates leave it alone.
  recordOf<ShortLivedFilterData>(object, dataKey_,
                                 [&] { return new ShortLivedFilterData(object.getFirstSeen()); });
}

bool ShortLivedFilter::isStoppingAlarm(const TrackingObject& object) const {
  const auto* data = findRecord<ShortLivedFilterData>(object, dataKey_);
  if (data == nullptr) return true;
  // Age is measured between the object's own timestamps, not against a clock; with a minimum of
  // 2000000, an age of 1999999 is stopped and 2000000 passes.
  return object.getLastSeen() - data->firstSeen < minimumLifetime_;
}

void SizeFilterPercent::updateFilterData(TrackingObject& object) {
  auto& data = recordOf<SizeFilterPercentData>(object, dataKey_, [] { return new SizeFilterPercentData(); });
  // The maxima only grow, so an object that once exceeded a limit keeps passing after its box
  // shrinks.
  data.maxWidth = std::max(data.maxWidth, object.getWidth());
  data.maxHeight = std::max(data.maxHeight, object.getHeight());
}

bool SizeFilterPercent::isStoppingAlarm(const TrackingObject& object) const {
  const auto* data = findRecord<SizeFilterPercentData>(object, dataKey_);
  if (data == nullptr) {
    ovk::log::write(LOG_WARNING, "SizeFilterPercent received a TrackingObject that is missing data at: %s.\n",
                    dataKey_.c_str());
    return true;
  }
  // Exceeding one limit is enough to pass: with limits of 10 wide and 20 high, a box 12 wide and 5
  // high is not stopped.
  return data->maxHeight <= heightLimit_ && data->maxWidth <= widthLimit_;
}

void SizeFilterRealWorld::updateFilterData(TrackingObject& object) {
  auto& data = recordOf<SizeFilterRealWorldData>(object, dataKey_, [] { return new SizeFilterRealWorldData(); });
  // The scale is linear in the foot position: offset 2, slope 0.5 and foot position 10 give 7, so
  // a height of 21 becomes 3.
  const float ratio = perspective_.getOffset() + object.getFootPosition() * perspective_.getSlope();
  float width = 0.0f;
  float height = 0.0f;
  // A zero ratio would divide by zero; the sizes then stay 0, which cannot raise a maximum already
  // above that.
  if (ratio != 0.0f) {
    width = object.getWidth() / ratio * widthScale_;
    height = object.getHeight() / ratio;
  }
  data.maxWidth = std::max(data.maxWidth, width);
  data.maxHeight = std::max(data.maxHeight, height);
}

bool SizeFilterRealWorld::isStoppingAlarm(const TrackingObject& object) const {
  const auto* data = findRecord<SizeFilterRealWorldData>(object, dataKey_);
  if (data == nullptr) {
    ovk::log::write(LOG_WARNING, "SizeFilterRealWorld received a TrackingObject that is missing data at: %s.\n",
                    dataKey_.c_str());
    return true;
  }
  return data->maxHeight <= heightLimit_ && data->maxWidth <= widthLimit_;
}

void SwayingFilter::updateFilterData(TrackingObject& object) {
  auto& data = recordOf<SwayingFilterData>(object, dataKey_,
                                            [&] { return new SwayingFilterData(object.getPosition()); });
  const float distance = ovk::Geometry::distance(data.anchor, object.getPosition());
  // The sum over 10 is a fifth of the largest distance: after moving 10 away, coming back to less
  // than 2 makes the current position the new anchor. Once maxDistance exceeds the limit this
  // branch is closed, so the object is no longer stopped, even if it returns.
  if (data.maxDistance <= distanceLimit_ && distance < (data.maxDistance + data.maxDistance) / 10.0f) {
    data.anchor = object.getPosition();
    data.maxDistance = 0.0f;
  } else if (distance > data.maxDistance) {
    data.maxDistance = distance;
  }
}

bool SwayingFilter::isStoppingAlarm(const TrackingObject& object) const {
  const auto* data = findRecord<SwayingFilterData>(object, dataKey_);
  if (data == nullptr) {
    ovk::log::write(LOG_WARNING, "SwayingFilter received a TrackingObject that is missing data at: %s.\n",
                    dataKey_.c_str());
    return true;
  }
  // A fresh record has distance 0, so with a limit of 0 or more an object starts out stopped.
  return data->maxDistance <= distanceLimit_;
}

bool HardHatFilter::isStoppingAlarm(const TrackingObject& object) const {
  const auto attributes = object.getAttributes();
  if (attributes.empty()) return true;
  std::uint32_t hardHat = 0;
  std::uint32_t noHat = 0;
  std::uint32_t otherHat = 0;
  for (const auto& attribute : attributes) {
    // Attributes lacking a class or score are skipped, because both are dereferenced below.
    if (attribute.type != "hat_type" || !attribute.className || !attribute.score) continue;
    // The cast drops any fraction, so 59.9 becomes 59 and misses the threshold of 60. If a class
    // appears twice, the later score replaces the earlier one.
    const auto score = static_cast<std::uint32_t>(*attribute.score);
    if (*attribute.className == "hard_hat") {
      hardHat = score;
    } else if (*attribute.className == "no_hat") {
      noHat = score;
    } else if (*attribute.className == "hat_other") {
      otherHat = score;
    }
  }
  // A tie passes: no_hat 70 against hard_hat 70 is not stopped, against 71 it is. Without a usable
  // hat attribute all scores are 0 and the object is stopped.
  return noHat < std::max(hardHat, otherHat) || noHat < 60u;
}

}  // namespace scw
