/*
 * Decides where an object's trigger box lies relative to the include and exclude areas, and turns
 * the time spent inside into progress towards a class condition. A cheap bounding-box test settles
 * clear cases, and the exact polygon overlay handles the rest. The gathered time is kept in a
 * record on the tracking object, so callers update it once per scene and then read the progress
 * from it. Time of lost tracks survives in two ways: handed directly to an overlapping new track,
 * or stored here for a while and picked up by a young track nearby.
 */
#include "scenarios/ProtectionArea.h"

#include <algorithm>
#include <memory>

#include "ovk/geometry/Operations.h"
#include "scenarios/ClassIds.h"
#include "ovk/sys/Log.h"

namespace scw {

// Labels with the same id count as one class, so a track that changes from "car" to "truck" still
// matches its old time. Ids must stay within 0 to 31, because they are also used as bit positions.
const std::map<std::string, int> classIdTable = {
    {"human", 0}, {"human_head", 1}, {"missing_hardhat", 1}, {"car", 2},    {"truck", 2},   {"vehicle", 2},
    {"bus", 2},   {"motorcycle_bicycle", 2},                 {"vehicle_other", 2}, {"animal", 3}, {"unknown", 4},
};

namespace {

constexpr long long kDroppedTimeLifetimeUs = 10'000'000;
constexpr long long kRetroactiveAlarmUs = 10'000'000;
// Tracks of this age or older take over no time, neither by handover nor from the stored entries.
constexpr long long kYoungObjectUs = 5'000'000;
constexpr float kPickUpDistance = 0.2f;

// Pulls coordinates close to the image edge onto it: 0.98 becomes 1.0, while 0.96 stays. This
// closes the thin strip between an area drawn almost to the edge and the edge itself.
float snap(float value) {
  if (value >= 0.97f) return 1.0f;
  if (value <= -0.97f) return -1.0f;
  return value;
}

ovk::Geometry::Polygon snapped(const ovk::Geometry::Polygon& polygon) {
  std::vector<ovk::Geometry::PointType<float>> points;
  points.reserve(static_cast<std::size_t>(polygon.getSize()));
  for (int i = 0; i < polygon.getSize(); ++i) points.push_back({snap(polygon[i].x), snap(polygon[i].y)});
  return ovk::Geometry::Polygon(std::move(points));
}

std::vector<ovk::Geometry::Polygon> snapped(const std::vector<ovk::Geometry::Polygon>& polygons) {
  std::vector<ovk::Geometry::Polygon> out;
  out.reserve(polygons.size());
  for (const auto& polygon : polygons) out.push_back(snapped(polygon));
  return out;
}

void logMissingData() { ovk::log::write(LOG_ERR, "Could not get loitering data from object.\n"); }

}  // namespace

// One label outside the table discards the ids already collected, so such an object shares no
// class with anything.
std::set<int> toClassIdMap(const std::map<std::string, float>& classScores) {
  std::set<int> ids;
  for (const auto& entry : classScores) {
    const auto it = classIdTable.find(entry.first);
    if (it == classIdTable.end()) {
      ovk::log::write(LOG_ERR, "Encountered unknown class label: %s\n", entry.first.c_str());
      return {};
    }
    ids.insert(it->second);
  }
  return ids;
}

// Builds the same ids as a bit mask, without logging: "human" and "car" give 1 + 4 = 5. No labels
// give 0, while a label outside the table gives no value, so callers can tell the two apart.
std::optional<unsigned> knownClassIdBits(const std::map<std::string, float>& classScores) {
  unsigned bits = 0;
  for (const auto& entry : classScores) {
    const auto it = classIdTable.find(entry.first);
    if (it == classIdTable.end()) return std::nullopt;
    bits |= 1u << it->second;
  }
  return bits;
}

bool haveCommonClass(const std::map<std::string, float>& a, const std::map<std::string, float>& b) {
  const std::set<int> idsA = toClassIdMap(a);
  const std::set<int> idsB = toClassIdMap(b);
  for (int id : idsA) {
    if (idsB.count(id) != 0) return true;
  }
  return false;
}

bool ProtectionAreaExternalData::hasRetroactiveAlarm(long long now) const {
  return hasFilteredAlarm_ && now - filteredAlarmTime_ < kRetroactiveAlarmUs;
}

// The overlap tests use the snapped polygons, but the border grid is built from the include area
// as configured. Members are initialised in the order the class declares them, so the snapped
// include area must stay declared before the prepared one, and includeArea_ before the grid.
ProtectionArea::ProtectionArea(int id, const ovk::Geometry::Polygon& includeArea,
                               const std::vector<ovk::Geometry::Polygon>& excludeAreas,
                               const Properties& properties)
    : includeArea_(*includeArea.clone()),
      snappedIncludeArea_(snapped(includeArea)),
      excludeAreas_(snapped(excludeAreas)),
      preparedInclude_(snappedIncludeArea_),
      properties_(properties),
      key_("protectionArea" + std::to_string(id)),
      borderGrid_(-1.0f, 1.0f, -1.0f, 1.0f, 100, 100, 3, 3, includeArea_) {
  preparedExcludes_.reserve(excludeAreas_.size());
  for (const auto& exclude : excludeAreas_) preparedExcludes_.emplace_back(exclude);
}

// Works on the bounds of the trigger box. Bounds outside the include area settle the case for any
// shape, but bounds inside it are enough only for an upright rectangle, which fills them. No value
// sends the caller to the exact overlay, for instance when a box is covered only by two exclude
// areas together.
std::optional<ProtectionArea::Result> ProtectionArea::quickInAreaStatus(const TrackingObject& object) const {
  using ovk::Geometry::Placement;
  const auto& box = object.getIntersectionAnchorPolygon();
  const float minX = box.getMinX(), maxX = box.getMaxX(), minY = box.getMinY(), maxY = box.getMaxY();
  const Placement include = preparedInclude_.placeBox(minX, maxX, minY, maxY);
  // An unsure object gets Undecided, so a doubtful detection does not wipe the time it has
  // gathered.
  if (include == Placement::Outside) return object.isConfident() ? Result::OutsideArea : Result::Undecided;
  // Inside, the overlap is the trigger box itself.
  if (include != Placement::Inside || !ovk::Geometry::isUprightRectangle(box)) return std::nullopt;
  for (const auto& exclude : preparedExcludes_) {
    switch (exclude.placeBox(minX, maxX, minY, maxY)) {
      case Placement::Outside:
        continue;
      case Placement::Inside:
        return Result::Undecided;
      case Placement::Unknown:
        return std::nullopt;
    }
  }
  return Result::InArea;
}

// The shortcut and the overlay must give the same answers, so a change to the rules of one belongs
// in both. The overlap can have several pieces, and a single piece not fully excluded is enough
// for InArea.
ProtectionArea::Result ProtectionArea::objectInAreaStatus(const TrackingObject& object) const {
  if (const auto quick = quickInAreaStatus(object)) return *quick;
  std::vector<std::unique_ptr<ovk::Geometry::Polygon>> overlap;
  ovk::Geometry::intersect(snappedIncludeArea_, object.getIntersectionAnchorPolygon(), overlap);
  if (overlap.empty()) return object.isConfident() ? Result::OutsideArea : Result::Undecided;
  for (const auto& piece : overlap) {
    if (!isExcluded(*piece)) return Result::InArea;
  }
  // An object wholly under exclude areas is Undecided, not outside: its time stands still and is
  // not reset.
  return Result::Undecided;
}

// Takes the exclude areas away one after another and checks whether anything is left. If one
// covers the left half and another the right, the first leaves the right half and the second
// removes it, so the polygon is excluded although neither covers it alone. Without exclude areas
// the answer is false.
bool ProtectionArea::isExcluded(const ovk::Geometry::Polygon& polygon) const {
  std::vector<std::unique_ptr<ovk::Geometry::Polygon>> pieces;
  pieces.push_back(polygon.clone());
  for (const auto& exclude : excludeAreas_) {
    std::vector<std::unique_ptr<ovk::Geometry::Polygon>> next;
    for (auto& piece : pieces) {
      if (ovk::Geometry::isInside(exclude, *piece)) continue;
      if (ovk::Geometry::doesIntersect(*piece, exclude)) {
        ovk::Geometry::cutOff(*piece, exclude, next);
        continue;
      }
      next.push_back(std::move(piece));
    }
    pieces = std::move(next);
  }
  return pieces.empty();
}

// Tests the four sides of the bounds of the object's whole polygon, not of its trigger box.
bool ProtectionArea::isObjectCloseToBorder(const TrackingObject& object) const {
  const auto& p = object.getPolygon();
  const ovk::Geometry::PointType<float> lowLeft{p.getMinX(), p.getMinY()};
  const ovk::Geometry::PointType<float> topLeft{p.getMinX(), p.getMaxY()};
  const ovk::Geometry::PointType<float> topRight{p.getMaxX(), p.getMaxY()};
  const ovk::Geometry::PointType<float> lowRight{p.getMaxX(), p.getMinY()};
  return borderGrid_.isAnyCellMarked(lowLeft, topLeft) || borderGrid_.isAnyCellMarked(topLeft, topRight) ||
         borderGrid_.isAnyCellMarked(topRight, lowRight) || borderGrid_.isAnyCellMarked(lowRight, lowLeft);
}

ProtectionAreaExternalData* ProtectionArea::findData(TrackingObject& object) const {
  return object.findData<ProtectionAreaExternalData>(key_);
}

// For a dwell-enabled object this only reads the stored time and does not look at the present
// position, so updateLoiteringTime has to run first in each scene.
ProtectionArea::Result ProtectionArea::analyze(TrackingObject& object) {
  if (!isDwellEnabled(object)) return objectInAreaStatus(object);
  const auto* data = findData(object);
  if (data == nullptr) {
    logMissingData();
    return Result::OutsideArea;
  }
  return progressOf(object, *data) >= 1.0f ? Result::InArea : Result::OutsideArea;
}

bool ProtectionArea::doesTriggerAlarm(TrackingObject& object) {
  const auto* data = findData(object);
  if (data == nullptr) {
    logMissingData();
    return false;
  }
  return progressOf(object, *data) >= 1.0f;
}

// A new record takes now as its last update, so the first updateLoiteringTime adds nothing for the
// time before it.
ProtectionAreaExternalData* ProtectionArea::getData(TrackingObject& object, long long now) const {
  if (auto* data = findData(object)) return data;
  auto* data = new ProtectionAreaExternalData(now, key_.name(), object.getFirstSeen());
  object.insertData(key_, data);
  return data;
}

// Updates in the area at 0, 1 and 2 s give 0, 1 and 2 s in total. A pause only stops the growth:
// leaving the area still resets the time while paused.
ProtectionArea::Result ProtectionArea::updateLoiteringTime(TrackingObject& object, long long now, bool paused) {
  auto* data = getData(object, now);
  const Result status = objectInAreaStatus(object);
  if (status == Result::InArea && !paused) {
    data->setIndividualConditionTime(data->getIndividualConditionTime() + now -
                                     data->getPreviousLoiteringTimestamp());
  } else if (status == Result::OutsideArea) {
    data->setIndividualConditionTime(0);
  }
  // Set on every call, also when paused or Undecided; otherwise the next counted scene would add
  // the whole pause at once.
  data->setPreviousLoiteringTimestamp(now);
  return status;
}

// For a 30 s condition, 15 s inside gives 0.5 and 45 s gives 1. An object with several classes
// gets the best value among them.
float ProtectionArea::progressOf(const TrackingObject& object, const ProtectionAreaExternalData& data) const {
  float best = 0.0f;
  const auto consider = [&](int classId) {
    const auto it = properties_.individualConditions.find(classId);
    // Also avoids a division by zero; a condition without a positive time contributes no progress.
    if (it == properties_.individualConditions.end() || it->second.time <= 0) return;
    float progress = static_cast<float>(data.getIndividualConditionTime()) / static_cast<float>(it->second.time);
    progress = std::min(progress, 1.0f);
    if (!(progress > 0.0f)) progress = 0.0f;
    best = std::max(best, progress);
  };
  // The bit mask spares building a set of ids for each object; the label lookup is the fallback
  // when there is no mask.
  if (const auto bits = object.getClassIdBits()) {
    for (int id = 0; id < 32; ++id)
      if ((*bits >> id) & 1u) consider(id);
    return best;
  }
  for (int classId : toClassIdMap(object.getClassifications())) consider(classId);
  return best;
}

// Creates the record when it is missing, so a new object simply has progress 0.
float ProtectionArea::getLoiteringProgress(TrackingObject& object, long long now) const {
  return progressOf(object, *getData(object, now));
}

bool ProtectionArea::isDwellEnabled(const TrackingObject& object) const {
  if (const auto bits = object.getClassIdBits()) {
    // The range check comes before the shift, because shifting a 32-bit value by a negative count
    // or by 32 or more is undefined.
    for (const auto& [classId, condition] : properties_.individualConditions)
      if (classId >= 0 && classId < 32 && ((*bits >> classId) & 1u)) return true;
    return false;
  }
  for (int classId : toClassIdMap(object.getClassifications())) {
    if (properties_.individualConditions.count(classId) != 0) return true;
  }
  return false;
}

int ProtectionArea::getAlarmDurationLimitInSec(const TrackingObject& object) const {
  const auto& scores = object.getClassifications();
  // With no scores max_element would return the end iterator, which must not be dereferenced
  // below.
  if (scores.empty()) return 0;
  // The first label in label order wins a tie.
  const auto top = std::max_element(scores.begin(), scores.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  // A top label without an id or condition happens when a lower-scored
  // label makes the object dwell enabled: no limit then.
  const auto classId = classIdTable.find(top->first);
  if (classId == classIdTable.end()) return 0;
  const auto condition = properties_.individualConditions.find(classId->second);
  if (condition == properties_.individualConditions.end()) return 0;
  return condition->second.alarmTime;
}

// An entry exactly 10 s old stays. The others keep their order, so the oldest is still offered
// first.
void ProtectionArea::removeExpiredDroppedTime(long long now) {
  droppedTimes_.erase(std::remove_if(droppedTimes_.begin(), droppedTimes_.end(),
                                     [now](const DroppedTime& entry) {
                                       return now - entry.droppedAt > kDroppedTimeLifetimeUs;
                                     }),
                      droppedTimes_.end());
}

void ProtectionArea::addNewDroppedTime(const std::vector<TrackingObject*>& lost, long long now) {
  for (TrackingObject* object : lost) {
    if (objectInAreaStatus(*object) != Result::InArea) continue;
    // Objects that left through the border take their time with them.
    if (isObjectCloseToBorder(*object)) continue;
    // The entry holds copies of the values, so it does not depend on the lost object afterwards.
    droppedTimes_.push_back({getData(*object, now)->getIndividualConditionTime(), now, object->getPosition(),
                             object->getClassifications(), object->getId()});
  }
}

void ProtectionArea::updateDroppedLoiteringTimes(const std::vector<TrackingObject*>& lost, long long now) {
  removeExpiredDroppedTime(now);
  addNewDroppedTime(lost, now);
}

// Takes the first match in storage order, not the nearest one, and replaces the object's own time.
// The age of the entries is not checked here, so expired ones must be removed beforehand.
void ProtectionArea::pickUpDroppedTimeForNewObjects(const ParsedScene& scene) {
  for (TrackingObject* object : scene.objects) {
    if (!isDwellEnabled(*object) || scene.timestamp - object->getFirstSeen() >= kYoungObjectUs) continue;
    for (auto entry = droppedTimes_.begin(); entry != droppedTimes_.end(); ++entry) {
      if (!haveCommonClass(object->getClassifications(), entry->classifications)) continue;
      if (!(ovk::Geometry::distance(entry->position, object->getPosition()) < kPickUpDistance)) continue;
      auto* data = getData(*object, scene.timestamp);
      data->setIndividualConditionTime(entry->individualTime);
      // Dates the start back by the gathered time: 20 s dropped at 100 s gives a first-seen time
      // of 80 s.
      data->setFirstSeen(entry->droppedAt - entry->individualTime);
      // Each entry serves one track only. Erasing invalidates the iterator, so the loop must end
      // right here.
      droppedTimes_.erase(entry);
      break;
    }
  }
}

// The new track must have strictly less time than the lost one, so a handover never shortens its
// time, and two tracks at zero exchange nothing. Both records are created if missing, even when
// the answer is false.
bool ProtectionArea::shouldInheritLoiteringTime(TrackingObject& lost, TrackingObject& fresh, long long now) const {
  const auto* lostData = getData(lost, now);
  const auto* freshData = getData(fresh, now);
  return haveCommonClass(lost.getClassifications(), fresh.getClassifications()) &&
         now - fresh.getFirstSeen() < kYoungObjectUs &&
         freshData->getIndividualConditionTime() < lostData->getIndividualConditionTime() &&
         ovk::Geometry::doesIntersect(lost.getPolygon(), fresh.getPolygon());
}

// Replaces the new track's time instead of adding to it. Its last-update stamp stays its own, so
// the next update counts only from there, and the lost record is left unchanged.
ProtectionAreaExternalData* ProtectionArea::handOverLoiteringTime(TrackingObject& lost, TrackingObject& fresh,
                                                                  long long now) const {
  const auto* lostData = getData(lost, now);
  auto* freshData = getData(fresh, now);
  freshData->setIndividualConditionTime(lostData->getIndividualConditionTime());
  freshData->setFirstSeen(lostData->getFirstSeen());
  return freshData;
}

}  // namespace scw
