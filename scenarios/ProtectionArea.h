// The protection area: the geometric and time-in-area core of the area
// scenarios. It tells whether an object's trigger box lies in the include
// area and outside every exclude area, whether the object touches the
// include border, how long the object has been inside and how far it has come
// towards its class's time-in-area condition; and it keeps, for ten
// seconds, the time of objects the tracker lost inside the area, so that a
// new track in the same place takes it over.
//
// The class-id table and `toClassIdMap` / `haveCommonClass` over it are
// here too; the motion and occupancy scenarios call them directly.
//
//   ProtectionArea area(3, include, {}, ProtectionArea::Properties{{{0, {30'000'000, 60}}}});
//   area.updateLoiteringTime(object, now, false);
//   area.getLoiteringProgress(object, now) reaches 1.0 after 30 s inside for a "human"
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/geometry/Grid.h"
#include "ovk/geometry/Prefilter.h"
#include "scenarios/ParsedScene.h"
#include "scenarios/TrackingObject.h"

namespace scw {

// Class label to class id; labels outside it have no id.
extern const std::map<std::string, int> classIdTable;

// The class ids of the labels, whatever their scores. Any label outside the
// table logs "Encountered unknown class label: %s\n" and gives the empty set.
std::set<int> toClassIdMap(const std::map<std::string, float>& classScores);
// The two class-id sets share an id.
bool haveCommonClass(const std::map<std::string, float>& a, const std::map<std::string, float>& b);

// The area's memory of one object, under the area's key.
class ProtectionAreaExternalData : public TrackingObjectExternalData {
 public:
  ProtectionAreaExternalData(long long previousLoiteringTimestamp, const std::string& key, long long firstSeen)
      : TrackingObjectExternalData(key),
        previousLoiteringTimestamp_(previousLoiteringTimestamp),
        firstSeen_(firstSeen) {}

  void setPreviousLoiteringTimestamp(long long time) { previousLoiteringTimestamp_ = time; }
  long long getPreviousLoiteringTimestamp() const { return previousLoiteringTimestamp_; }
  // Where the object's age in the area counts from; moves with handed-over time.
  void setFirstSeen(long long time) { firstSeen_ = time; }
  long long getFirstSeen() const { return firstSeen_; }
  // Accumulated time in the area, microseconds.
  void setIndividualConditionTime(long long time) { individualConditionTime_ = time; }
  long long getIndividualConditionTime() const { return individualConditionTime_; }

  // A filter stopped an in-area alarm at that time.
  void setFilteredAlarm(long long time) {
    filteredAlarmTime_ = time;
    hasFilteredAlarm_ = true;
  }
  void resetFilteredAlarm() { hasFilteredAlarm_ = false; }
  // A stopped in-area alarm less than 10 s before now.
  bool hasRetroactiveAlarm(long long now) const;

 private:
  long long previousLoiteringTimestamp_;
  long long firstSeen_;
  long long individualConditionTime_ = 0;
  long long filteredAlarmTime_ = 0;
  bool hasFilteredAlarm_ = false;
};

class ProtectionArea {
 public:
  struct ClassCondition {
    long long time;  // microseconds in the area that complete the condition
    int alarmTime;   // seconds an alarm of the class may last; 0 is no limit
  };

  struct Properties {
    std::map<int, ClassCondition> individualConditions;  // by class id
  };

  enum class Result { InArea = 0, OutsideArea = 1, Undecided = 2 };

  // The time a lost object had gathered in the area.
  struct DroppedTime {
    long long individualTime;
    long long droppedAt;
    ovk::Geometry::PointType<float> position;
    std::map<std::string, float> classifications;
    int objectId;
  };

  ProtectionArea(int id, const ovk::Geometry::Polygon& includeArea,
                 const std::vector<ovk::Geometry::Polygon>& excludeAreas, const Properties& properties);

  // The include polygon as configured (not snapped to the image border).
  const ovk::Geometry::Polygon* getIncludeAreaPtr() const { return &includeArea_; }
  const std::string& getKey() const { return key_.name(); }
  const std::vector<DroppedTime>& getDroppedTimes() const { return droppedTimes_; }

  // Where the object's trigger box lies: InArea when some overlap with the
  // include area is not excluded; OutsideArea without overlap for a
  // confident object; Undecided otherwise (time neither grows nor resets).
  Result objectInAreaStatus(const TrackingObject& object) const;
  // Every piece of the polygon is covered by the exclude areas.
  bool isExcluded(const ovk::Geometry::Polygon& polygon) const;
  // The object's bounding box touches the widened include border.
  bool isObjectCloseToBorder(const TrackingObject& object) const;

  // For a dwell-enabled object: InArea once its progress is complete, else
  // OutsideArea; for any other object its area status.
  Result analyze(TrackingObject& object);
  bool doesTriggerAlarm(TrackingObject& object);

  // The object's record, created when missing.
  ProtectionAreaExternalData* getData(TrackingObject& object, long long now) const;
  // Adds the time since the last call while InArea and not paused; resets
  // it when OutsideArea.
  Result updateLoiteringTime(TrackingObject& object, long long now, bool paused);
  // Time in area over the condition's time, capped at 1; the largest over
  // the object's dwell-enabled classes; 0 without any.
  float getLoiteringProgress(TrackingObject& object, long long now) const;
  bool isDwellEnabled(const TrackingObject& object) const;
  // The alarm time of the top-scored label's condition; 0 (no limit) when
  // that label is not in the class table or its class has no condition.
  int getAlarmDurationLimitInSec(const TrackingObject& object) const;

  // Forgets entries stored more than 10 s before now.
  void removeExpiredDroppedTime(long long now);
  // Remembers the time of lost objects that were in the area and not close
  // to its border.
  void addNewDroppedTime(const std::vector<TrackingObject*>& lost, long long now);
  void updateDroppedLoiteringTimes(const std::vector<TrackingObject*>& lost, long long now);
  // Gives each young dwell-enabled object of the scene the first stored
  // time of a shared class within 0.2 of it.
  void pickUpDroppedTimeForNewObjects(const ParsedScene& scene);

  bool shouldInheritLoiteringTime(TrackingObject& lost, TrackingObject& fresh, long long now) const;
  ProtectionAreaExternalData* handOverLoiteringTime(TrackingObject& lost, TrackingObject& fresh,
                                                    long long now) const;

 private:
  // The status where the trigger box lies clear of every border, without
  // the exact overlay; none near a border.
  std::optional<Result> quickInAreaStatus(const TrackingObject& object) const;
  float progressOf(const TrackingObject& object, const ProtectionAreaExternalData& data) const;
  ProtectionAreaExternalData* findData(TrackingObject& object) const;

  ovk::Geometry::Polygon includeArea_;
  ovk::Geometry::Polygon snappedIncludeArea_;
  std::vector<ovk::Geometry::Polygon> excludeAreas_;
  ovk::Geometry::PreparedArea preparedInclude_;
  std::vector<ovk::Geometry::PreparedArea> preparedExcludes_;
  Properties properties_;
  DataKey key_;
  std::vector<DroppedTime> droppedTimes_;
  ovk::Geometry::Grid borderGrid_;
};

}  // namespace scw
