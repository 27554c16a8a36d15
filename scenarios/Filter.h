// Object filters: per-scenario rules that stop the alarm a scenario would
// raise for one tracking object (low confidence, speed, size, lifetime,
// swaying, class, tags, motion, hard hat).
//
// A scenario lets every filter refresh its per-object memory
// (`updateFilterData`) and then asks whether any of them stops the alarm
// (`isStoppingAlarm`). Filters that remember something keep it in a record
// on the object under "<kind>" followed by the key suffix, which the
// builders make the scenario id, so two scenarios never share a record.
//
//   ShortLivedFilter shortLived(2'000'000, "3");   // record "shortLivedFilter3"
//   shortLived.updateFilterData(object);
//   shortLived.isStoppingAlarm(object) is true for the first two seconds
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "scenarios/TrackingObject.h"
#include "scenarios/TriggerStrategy.h"

namespace scw {

class Filter {
 public:
  virtual ~Filter() = default;
  virtual void updateFilterData(TrackingObject&) {}
  virtual bool isStoppingAlarm(const TrackingObject& object) const = 0;
  virtual std::string name() const = 0;
};

// Whether one of the filters stops the object; asks them in order and
// stops at the first that does.
bool anyFilterStops(const std::vector<std::unique_ptr<Filter>>& filters, const TrackingObject& object);
// The names of the filters that stop the object, in filter order.
std::vector<std::string> namesOfFiltersStopping(const std::vector<std::unique_ptr<Filter>>& filters,
                                                const TrackingObject& object);

// Stops objects the fusion is not confident of.
class LowConfidenceFilter : public Filter {
 public:
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "lowConfidence"; }
};

// Stops objects without a speed and objects whose speed lies within
// [minimum, maximum].
class SpeedFilter : public Filter {
 public:
  SpeedFilter(float minimum, float maximum) : minimum_(minimum), maximum_(maximum) {}
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "speedFilter"; }

 private:
  float minimum_;
  float maximum_;
};

// Stops objects whose estimated real-world height lies outside [100, 250].
class AutoPerspectiveFilter : public Filter {
 public:
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "autoPerspective"; }
};

// Stops objects that carry none of the classes.
class ObjectClassificationFilter : public Filter {
 public:
  explicit ObjectClassificationFilter(const std::set<std::string>& classes) : classes_(classes) {}
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "objectClassification"; }

 private:
  std::set<std::string> classes_;
};

// Stops objects that carry none of the tags.
class RequireAnyOfTagsFilter : public Filter {
 public:
  explicit RequireAnyOfTagsFilter(const std::set<std::string>& tags) : tags_(tags) {}
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "RequresAnyOfTagsFilter"; }

 private:
  std::set<std::string> tags_;
};

// Stops objects of the classes (or "unknown") without confirmed motion.
class ConfirmedMotionFilter : public Filter {
 public:
  explicit ConfirmedMotionFilter(const std::set<std::string>& classes) : classes_(classes) {}
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "confirmedMotion"; }

 private:
  std::set<std::string> classes_;
};

struct HasHadMotionFilterData : TrackingObjectExternalData {
  explicit HasHadMotionFilterData(bool hadMotion)
      : TrackingObjectExternalData("hasHadMotionFilter"), hadMotion(hadMotion) {}
  bool hadMotion;
};

// Stops objects of the classes that have not had confirmed motion since
// their last non-confident observation.
class HasHadMotionFilter : public Filter {
 public:
  HasHadMotionFilter(const std::string& keySuffix, const std::set<std::string>& classes)
      : classes_(classes), dataKey_("hasHadMotionFilter" + keySuffix) {}
  void updateFilterData(TrackingObject& object) override;
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "hasHadMotion"; }

 private:
  std::set<std::string> classes_;
  std::string dataKey_;
};

struct ShortLivedFilterData : TrackingObjectExternalData {
  explicit ShortLivedFilterData(long long firstSeen)
      : TrackingObjectExternalData("shortLivedFilter"), firstSeen(firstSeen) {}
  long long firstSeen;
};

// Stops objects younger than the minimum lifetime (microseconds).
class ShortLivedFilter : public Filter {
 public:
  ShortLivedFilter(long long minimumLifetime, const std::string& keySuffix)
      : minimumLifetime_(minimumLifetime), dataKey_("shortLivedFilter" + keySuffix) {}
  void updateFilterData(TrackingObject& object) override;
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "shortLived"; }

 private:
  long long minimumLifetime_;
  std::string dataKey_;
};

// The largest width and height an object has had; -1 before the first.
struct SizeFilterPercentData : TrackingObjectExternalData {
  SizeFilterPercentData() : TrackingObjectExternalData("sizeFilterPercent") {}
  float maxWidth = -1.0f;
  float maxHeight = -1.0f;
};

// Stops objects whose box has never been wider or taller than the limits.
class SizeFilterPercent : public Filter {
 public:
  SizeFilterPercent(float widthLimit, float heightLimit, const std::string& keySuffix)
      : widthLimit_(widthLimit), heightLimit_(heightLimit), dataKey_("sizeFilterPercent" + keySuffix) {}
  void updateFilterData(TrackingObject& object) override;
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "sizeFilterPercent"; }

 private:
  float widthLimit_;
  float heightLimit_;
  std::string dataKey_;
};

struct SizeFilterRealWorldData : TrackingObjectExternalData {
  SizeFilterRealWorldData() : TrackingObjectExternalData("sizeFilterRealWorld") {}
  float maxWidth = -1.0f;
  float maxHeight = -1.0f;
};

// As SizeFilterPercent, on sizes turned into real-world units through the
// perspective at the object's foot line.
class SizeFilterRealWorld : public Filter {
 public:
  SizeFilterRealWorld(float widthLimit, float heightLimit, float widthScale, const Perspective& perspective,
                      const std::string& keySuffix)
      : widthLimit_(widthLimit),
        heightLimit_(heightLimit),
        widthScale_(widthScale),
        perspective_(perspective),
        dataKey_("sizeFilterRealWorld" + keySuffix) {}
  void updateFilterData(TrackingObject& object) override;
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "sizeRealWorld"; }

 private:
  float widthLimit_;
  float heightLimit_;
  float widthScale_;
  Perspective perspective_;
  std::string dataKey_;
};

// Where the object settled and how far it has moved from there since.
struct SwayingFilterData : TrackingObjectExternalData {
  explicit SwayingFilterData(const ovk::Geometry::PointType<float>& anchor)
      : TrackingObjectExternalData("swayingFilter"), anchor(anchor) {}
  ovk::Geometry::PointType<float> anchor;
  float maxDistance = 0.0f;
};

// Stops objects that have not moved farther than the limit from their
// anchor; an object that comes back near its anchor starts over.
class SwayingFilter : public Filter {
 public:
  SwayingFilter(float distanceLimit, const std::string& keySuffix)
      : distanceLimit_(distanceLimit), dataKey_("swayingFilter" + keySuffix) {}
  void updateFilterData(TrackingObject& object) override;
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "swaying"; }

 private:
  float distanceLimit_;
  std::string dataKey_;
};

// Lets the alarm through only for a clear "no_hat" score of at least 60.
class HardHatFilter : public Filter {
 public:
  bool isStoppingAlarm(const TrackingObject& object) const override;
  std::string name() const override { return "hardHat"; }
};

}  // namespace scw
