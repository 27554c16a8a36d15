#include "scenarios/TrackingObject.h"

#include <algorithm>

#include "ovk/geometry/Operations.h"
#include "scenarios/ClassIds.h"

namespace scw {

namespace {

constexpr long long kTrailSpanUs = 10'000'000;

}  // namespace

TrackingObject::TrackingObject(int id, ovk::Geometry::Polygon polygon,
                               const ovk::Geometry::PointType<float>& velocity, long long timestamp,
                               const ClassScores& classScores, std::vector<ovk::VOD::Attribute> attributes,
                               std::unique_ptr<TriggerStrategy> triggerStrategy,
                               const std::optional<double>& speed, const std::optional<double>& distance,
                               const std::optional<Tags>& tags, bool confident, bool confirmedMotion,
                               const std::optional<float>& realWorldHeight)
    : id_(id),
      polygon_(std::move(polygon)),
      position_(ovk::Geometry::getCentroid(polygon_)),
      velocity_(velocity),
      classifications_(classScores),
      classIdBits_(knownClassIdBits(classifications_)),
      attributes_(std::move(attributes)),
      firstSeen_(timestamp),
      lastSeen_(timestamp),
      confident_(confident),
      confirmedMotion_(confirmedMotion),
      intersectionAnchorPolygon_(triggerStrategy->getTriggerBox(polygon_, classifications_)),
      speed_(speed),
      distance_(distance),
      tags_(tags),
      realWorldHeight_(realWorldHeight),
      triggerStrategy_(std::move(triggerStrategy)) {
  appendTrailEntry();
}

TrackingObject::~TrackingObject() = default;

void TrackingObject::update(const ovk::Geometry::Polygon& polygon, ovk::Geometry::PointType<float> velocity,
                            long long timestamp, const ClassScores& classScores,
                            const std::vector<ovk::VOD::Attribute>& attributes,
                            const std::optional<double>& speed, const std::optional<double>& distance,
                            const std::optional<Tags>& tags, bool confident, bool confirmedMotion,
                            const std::optional<float>& realWorldHeight) {
  // Copy-assigned: the stored containers keep their memory from scene to scene.
  polygon_ = polygon;
  position_ = ovk::Geometry::getCentroid(polygon_);
  velocity_ = velocity;
  lastSeen_ = timestamp;
  classifications_ = classScores;
  classIdBits_ = knownClassIdBits(classifications_);
  attributes_ = attributes;
  confident_ = confident;
  confirmedMotion_ = confirmedMotion;
  intersectionAnchorPolygon_ = triggerStrategy_->getTriggerBox(polygon_, classifications_);
  speed_ = speed;
  distance_ = distance;
  tags_ = tags;
  realWorldHeight_ = realWorldHeight;
  appendTrailEntry();
}

void TrackingObject::update(const ovk::Geometry::Polygon& polygon, ovk::Geometry::PointType<float> velocity,
                            const long long& timestamp, const ClassScores& classScores,
                            const std::vector<ovk::VOD::Attribute>& attributes,
                            const std::optional<double>& speed, const std::optional<double>& distance,
                            const std::optional<Tags>& tags, const std::optional<float>& realWorldHeight) {
  update(polygon, velocity, timestamp, classScores, attributes, speed, distance, tags, true, true,
         realWorldHeight);
}

const SharedTrail& TrackingObject::getTrailSnapshot() const {
  if (trailSnapshot_.empty() && !trail_.empty()) trailSnapshot_ = SharedTrail(trail_);
  return trailSnapshot_;
}

void TrackingObject::appendTrailEntry() {
  trailSnapshot_ = SharedTrail();
  // Every anchor question of this observation reads this one centroid.
  intersectionAnchorPoint_ = ovk::Geometry::getCentroid(intersectionAnchorPolygon_);
  trail_.push_back({intersectionAnchorPoint_, lastSeen_, 0});
  // One entry per append at most: after a long gap the trail shrinks back
  // to ten seconds over the following observations.
  if (trail_.back().timestamp - trail_.front().timestamp > kTrailSpanUs) trail_.erase(trail_.begin());
}

void TrackingObject::insertData(const std::string& key, TrackingObjectExternalData* data) {
  for (auto& entry : externalData_) {
    if (entry.first != key) continue;
    entry.second.reset(data);
    return;
  }
  externalData_.emplace_back(key, std::unique_ptr<TrackingObjectExternalData>(data));
}

TrackingObjectExternalData* TrackingObject::getData(const std::string& key) {
  for (auto& entry : externalData_)
    if (entry.first == key) return entry.second.get();
  return nullptr;
}

const TrackingObjectExternalData* TrackingObject::getData(const std::string& key) const {
  for (const auto& entry : externalData_)
    if (entry.first == key) return entry.second.get();
  return nullptr;
}

bool isSeenBefore(const std::pair<std::int64_t, TrackingObject*>& a, const std::pair<std::int64_t, TrackingObject*>& b) {
  return a.second->getLastSeen() < b.second->getLastSeen();
}

TrackingObjectStorage::TrackingObjectStorage(int maxSize)
    : maxSize_(maxSize), deleteCount_(static_cast<int>(static_cast<double>(maxSize) * 0.2)) {}

TrackingObjectStorage::~TrackingObjectStorage() {
  deleteAll();
}

void TrackingObjectStorage::insert(Key key, TrackingObject* object) {
  if (object == nullptr || contains(key)) return;
  if (getSize() >= maxSize_) deleteOldElements(static_cast<unsigned int>(std::max(deleteCount_, 0)));
  objects_[key] = object;
}

TrackingObject* TrackingObjectStorage::getObject(Key key) {
  const auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

TrackingObject* TrackingObjectStorage::remove(Key key) {
  const auto it = objects_.find(key);
  if (it == objects_.end()) return nullptr;
  TrackingObject* object = it->second;
  objects_.erase(it);
  return object;
}

void TrackingObjectStorage::deleteObj(Key key) { delete remove(key); }

void TrackingObjectStorage::deleteAll() {
  for (auto& entry : objects_) delete entry.second;
  objects_.clear();
}

void TrackingObjectStorage::deleteOldElements(unsigned int count) {
  std::vector<std::pair<Key, TrackingObject*>> byAge(objects_.begin(), objects_.end());
  std::sort(byAge.begin(), byAge.end(), isSeenBefore);
  const std::size_t n = std::min<std::size_t>(count, byAge.size());
  for (std::size_t i = 0; i < n; ++i) {
    delete byAge[i].second;
    objects_.erase(byAge[i].first);
  }
}

}  // namespace scw
