// The scenario engine's record of one tracked object and the per-device
// store that owns these records.
//
// A `TrackingObject` keeps the latest outline, position, class scores and
// flags of a fused object, its trigger box (TriggerStrategy.h), a trail of
// recent trigger-box centres over about ten seconds, and the keyed
// per-object records (`TrackingObjectExternalData`) that scenarios, areas
// and filters hang on it. `TrackingObjectStorage` owns the objects of one
// device by key and, when full, evicts the least recently seen in batches.
//
//   TrackingObjectStorage storage(500);           // evicts 100 at a time
//   storage.insert(key, new TrackingObject(...));
//   if (auto* object = storage.getObject(key)) object->update(...);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "counting/scene/SharedValue.h"
#include "counting/scene/TrailEntry.h"
#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"
#include "scenarios/TriggerStrategy.h"

namespace scw {

// Base of every per-object record; the object owns and deletes its records.
class TrackingObjectExternalData {
 public:
  explicit TrackingObjectExternalData(const std::string& name) : name(name) {}
  virtual ~TrackingObjectExternalData() = default;
  TrackingObjectExternalData(const TrackingObjectExternalData&) = delete;
  TrackingObjectExternalData& operator=(const TrackingObjectExternalData&) = delete;

  std::string name;
};

// A record key, compared as a number: equal texts get equal numbers in the
// whole process. Analyzers make theirs once and look their records up with
// it on every scene.
class DataKey {
 public:
  explicit DataKey(std::string name);

  const std::string& name() const { return name_; }
  std::uint32_t id() const { return id_; }

 private:
  std::string name_;
  std::uint32_t id_;
};

class TrackingObject {
 public:
  using ClassScores = std::map<std::string, float>;
  using Tags = std::set<std::string>;

  TrackingObject(int id, ovk::Geometry::Polygon polygon, const ovk::Geometry::PointType<float>& velocity,
                 long long timestamp, const ClassScores& classScores,
                 std::vector<ovk::VOD::Attribute> attributes,
                 std::unique_ptr<TriggerStrategy> triggerStrategy, const std::optional<double>& speed,
                 const std::optional<double>& distance, const std::optional<Tags>& tags, bool confident,
                 bool confirmedMotion, const std::optional<float>& realWorldHeight);
  ~TrackingObject();
  TrackingObject(const TrackingObject&) = delete;
  TrackingObject& operator=(const TrackingObject&) = delete;

  // Replaces everything but the id and the first-seen time with the new
  // observation (class scores and attributes are replaced, not merged; an
  // empty optional clears the stored value) and appends to the trail.
  void update(const ovk::Geometry::Polygon& polygon, ovk::Geometry::PointType<float> velocity,
              long long timestamp, const ClassScores& classScores,
              const std::vector<ovk::VOD::Attribute>& attributes, const std::optional<double>& speed,
              const std::optional<double>& distance, const std::optional<Tags>& tags, bool confident,
              bool confirmedMotion, const std::optional<float>& realWorldHeight);
  // The same, confident and with confirmed motion.
  void update(const ovk::Geometry::Polygon& polygon, ovk::Geometry::PointType<float> velocity,
              const long long& timestamp, const ClassScores& classScores,
              const std::vector<ovk::VOD::Attribute>& attributes, const std::optional<double>& speed,
              const std::optional<double>& distance, const std::optional<Tags>& tags,
              const std::optional<float>& realWorldHeight);

  int getId() const { return id_; }
  const ovk::Geometry::Polygon& getPolygon() const { return polygon_; }
  // The outline's centroid.
  ovk::Geometry::PointType<float> getPosition() const;
  ovk::Geometry::PointType<float> getVelocity() const { return velocity_; }
  float getWidth() const { return polygon_.getWidth(); }
  float getHeight() const { return polygon_.getHeight(); }
  // The y of the foot line (y grows upwards).
  float getFootPosition() const { return getPosition().y - 0.5f * getHeight(); }
  const ClassScores& getClassifications() const { return classifications_.get(); }
  // The same, as every result of this observation shares it.
  const SharedValue<ClassScores>& getSharedClassifications() const { return classifications_; }
  // The class ids of the labels as bits (ClassIds.h); none when a label has
  // no id.
  const std::optional<unsigned>& getClassIdBits() const { return classIdBits_; }
  const std::vector<ovk::VOD::Attribute>& getAttributes() const { return attributes_.get(); }
  const SharedValue<std::vector<ovk::VOD::Attribute>>& getSharedAttributes() const { return attributes_; }
  long long getFirstSeen() const { return firstSeen_; }
  long long getLastSeen() const { return lastSeen_; }
  bool isConfident() const { return confident_; }
  bool hasConfirmedMotion() const { return confirmedMotion_; }
  // Whether the motion tracker confirmed it moving at some time while it
  // stayed confident since (losing confidence forgets it).
  bool hasHadConfirmedMotion() const { return hadConfirmedMotion_; }
  // An object that the engine saw confirmed moving before a new
  // configuration replaced its objects: what the tracker saw of the object
  // (not what any scenario made of it) goes on, also while the tracker is
  // away. Holds while it stays confident.
  void carryConfirmedMotion() { hadConfirmedMotion_ = confident_; }
  const ovk::Geometry::Polygon& getIntersectionAnchorPolygon() const { return intersectionAnchorPolygon_; }
  // The trigger box's centroid.
  ovk::Geometry::PointType<float> getIntersectionAnchorPoint() const { return intersectionAnchorPoint_; }
  // The trail as it stands; a copy of it is shared, not copied, and never
  // changes.
  const SharedTrail& getTrail() const { return trail_; }
  // The same, as the results hold it.
  const SharedTrail& getTrailSnapshot() const { return trail_; }
  // The rectangle of the outline's extremes, made once per observation and
  // shared by every result that reports it.
  const SharedValue<ovk::Geometry::Polygon>& getBoundingBoxSnapshot() const;
  const std::optional<double>& getSpeed() const { return speed_; }
  const std::optional<double>& getDistance() const { return distance_; }
  const std::optional<Tags>& getTags() const { return tags_.get(); }
  const SharedValue<std::optional<Tags>>& getSharedTags() const { return tags_; }
  const std::optional<float>& getRealWorldHeight() const { return realWorldHeight_; }

  // Takes ownership. Callers insert only under a key that holds nothing yet.
  void insertData(const std::string& key, TrackingObjectExternalData* data);
  void insertData(const DataKey& key, TrackingObjectExternalData* data);
  // The record under key, or null.
  TrackingObjectExternalData* getData(const std::string& key);
  const TrackingObjectExternalData* getData(const std::string& key) const;
  TrackingObjectExternalData* getData(const DataKey& key);
  // The record under key when it is a Record, or null.
  template <typename Record>
  Record* findData(const DataKey& key) {
    TrackingObjectExternalData* data = getData(key);
    if (data == nullptr) return nullptr;
    // The usual case without the cost of a cast's search.
    if (typeid(*data) == typeid(Record)) return static_cast<Record*>(data);
    return dynamic_cast<Record*>(data);
  }

 private:
  void appendTrailEntry();

  int id_;
  ovk::Geometry::Polygon polygon_;
  // Few questions need it: made when first asked after a change.
  mutable std::optional<ovk::Geometry::PointType<float>> position_;
  ovk::Geometry::PointType<float> velocity_;
  // Shared with the results, so replaced only when an observation changes them.
  SharedValue<ClassScores> classifications_;
  std::optional<unsigned> classIdBits_;
  SharedValue<std::vector<ovk::VOD::Attribute>> attributes_;
  long long firstSeen_;
  long long lastSeen_;
  bool confident_;
  bool confirmedMotion_;
  bool hadConfirmedMotion_;
  ovk::Geometry::Polygon intersectionAnchorPolygon_;
  ovk::Geometry::PointType<float> intersectionAnchorPoint_{0.0f, 0.0f};
  // The trail is a window of trailBuffer_, from trailBegin_ to its end. The
  // buffer only grows within its capacity, so windows already handed out
  // never change; a full buffer goes to the windows that still hold it.
  std::shared_ptr<std::vector<TrailEntry>> trailBuffer_;
  std::size_t trailBegin_ = 0;
  SharedTrail trail_;
  // Made when first asked for after a change, over an earlier one that no
  // result holds any more: the last one or the spare before it.
  mutable std::optional<SharedValue<ovk::Geometry::Polygon>> boxSnapshot_;
  mutable std::optional<SharedValue<ovk::Geometry::Polygon>> boxSpare_;
  mutable bool boxSnapshotCurrent_ = false;
  std::optional<double> speed_;
  std::optional<double> distance_;
  SharedValue<std::optional<Tags>> tags_;
  std::optional<float> realWorldHeight_;
  std::unique_ptr<TriggerStrategy> triggerStrategy_;
  struct DataEntry {
    std::uint32_t keyId;  // DataKey's number of the key
    std::string key;
    std::unique_ptr<TrackingObjectExternalData> data;
  };
  // By key; a handful per object, searched in order.
  std::vector<DataEntry> externalData_;
};

// The eviction order: true when the first object was last seen earlier.
bool isSeenBefore(const std::pair<std::int64_t, TrackingObject*>& a, const std::pair<std::int64_t, TrackingObject*>& b);

class TrackingObjectStorage {
 public:
  // Wide enough for a 32-bit object id beside its kind.
  using Key = std::int64_t;

  // deleteCount is a fifth of maxSize, rounded down.
  explicit TrackingObjectStorage(int maxSize);
  ~TrackingObjectStorage();
  TrackingObjectStorage(const TrackingObjectStorage&) = delete;
  TrackingObjectStorage& operator=(const TrackingObjectStorage&) = delete;

  // Takes ownership of a new key's object, evicting first when full. A null
  // object or a key already present changes nothing (the caller keeps it).
  void insert(Key key, TrackingObject* object);
  TrackingObject* getObject(Key key);
  bool contains(Key key) const { return objects_.count(key) != 0; }
  int getSize() const { return static_cast<int>(objects_.size()); }
  // Takes the entry out; the caller owns the object. Null when absent.
  TrackingObject* remove(Key key);
  void deleteObj(Key key);
  void deleteAll();
  // Calls visit(key, object) for every object, in key order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const auto& [key, object] : objects_) visit(key, static_cast<const TrackingObject&>(*object));
  }
  // Deletes the count least recently seen objects.
  void deleteOldElements(unsigned int count);

  int getMaxSize() const { return maxSize_; }
  int getDeleteCount() const { return deleteCount_; }

 private:
  std::map<Key, TrackingObject*> objects_;  // owning
  int maxSize_;
  int deleteCount_;
};

}  // namespace scw
