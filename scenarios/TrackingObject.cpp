/*
 * Carries each object's state from one observation to the next and hands it to results as shared
 * snapshots that later observations leave alone. Construction and update follow one path: store
 * the values, let the trigger strategy derive the trigger box from the new outline, then append
 * that box's centroid to the trail. The outline's centroid and bounding rectangle wait until
 * someone asks and stay valid until the next update. The storage holds owning raw pointers by key
 * and, when full, deletes the objects with the oldest last-seen times before it adds one.
 */
#include "scenarios/TrackingObject.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "ovk/geometry/Operations.h"
#include "scenarios/ClassIds.h"

namespace scw {

namespace {

// Timestamps count microseconds, so this is ten seconds. The comparison is strict: an entry
// exactly ten seconds old stays.
constexpr long long kTrailSpanUs = 10'000'000;
// Takes over while the trail is short: up to 6 live entries, 2 * (live + 1) stays below 16.
constexpr std::size_t kMinTrailCapacity = 16;

// Only these three fields decide whether an attribute changed. The score is compared exactly, so
// the smallest drift counts.
bool sameAttribute(const ovk::VOD::Attribute& a, const ovk::VOD::Attribute& b) {
  return a.type == b.type && a.className == b.className && a.score == b.score;
}

// Results of earlier observations keep what they were given: a changed
// value is written over the old one only when no result holds it any more,
// else it is a new one; an unchanged one stays shared. Empty values take no
// memory.
template <typename T>
void replace(SharedValue<T>& stored, const T& fresh, bool empty) {
  // The next comparison calls get() on this default holder, so it has to read as an empty value.
  if (empty) {
    stored = SharedValue<T>();
  } else if (!stored.changeInPlace([&fresh](T& old) { old = fresh; })) {
    stored = SharedValue<T>(fresh);
  }
}

// True when replaced.
bool replaceIfChanged(SharedValue<TrackingObject::ClassScores>& stored, const TrackingObject::ClassScores& fresh) {
  // Scores are compared along with labels, so the same classes with a new score also report a
  // change.
  if (stored.get() == fresh) return false;
  replace(stored, fresh, fresh.empty());
  return true;
}

void replaceIfChanged(SharedValue<std::vector<ovk::VOD::Attribute>>& stored,
                      const std::vector<ovk::VOD::Attribute>& fresh) {
  const auto& old = stored.get();
  // The four-iterator form treats lists of different length as unequal. Order counts too: the same
  // attributes rearranged are stored anew.
  if (std::equal(old.begin(), old.end(), fresh.begin(), fresh.end(), sameAttribute)) return;
  replace(stored, fresh, fresh.empty());
}

void replaceIfChanged(SharedValue<std::optional<TrackingObject::Tags>>& stored,
                      const std::optional<TrackingObject::Tags>& fresh) {
  if (stored.get() == fresh) return;
  // A present but empty tag set is still a value and is stored as one; only absent tags release
  // the memory.
  replace(stored, fresh, !fresh.has_value());
}

}  // namespace

// Members initialise in declaration order. The trigger box reads polygon_, because the parameter
// has been moved from by then, and it calls the strategy parameter before triggerStrategy_ takes
// it over. Reordering the fields in the class can break either. The strategy must not be null.
TrackingObject::TrackingObject(int id, ovk::Geometry::Polygon polygon,
                               const ovk::Geometry::PointType<float>& velocity, long long timestamp,
                               const ClassScores& classScores, std::vector<ovk::VOD::Attribute> attributes,
                               std::unique_ptr<TriggerStrategy> triggerStrategy,
                               const std::optional<double>& speed, const std::optional<double>& distance,
                               const std::optional<Tags>& tags, bool confident, bool confirmedMotion,
                               const std::optional<float>& realWorldHeight)
    : id_(id),
      polygon_(std::move(polygon)),
      velocity_(velocity),
      classIdBits_(knownClassIdBits(classScores)),
      firstSeen_(timestamp),
      lastSeen_(timestamp),
      confident_(confident),
      confirmedMotion_(confirmedMotion),
      hadConfirmedMotion_(confident && confirmedMotion),
      intersectionAnchorPolygon_(triggerStrategy->getTriggerBox(polygon_, classScores)),
      speed_(speed),
      distance_(distance),
      realWorldHeight_(realWorldHeight),
      triggerStrategy_(std::move(triggerStrategy)) {
  // The shared holders start out empty, so only non-empty values are stored here. The result is
  // ignored because the initialiser list already set the class bits.
  replaceIfChanged(classifications_, classScores);
  replaceIfChanged(attributes_, attributes);
  replaceIfChanged(tags_, tags);
  appendTrailEntry();
}

TrackingObject::~TrackingObject() = default;

void TrackingObject::update(const ovk::Geometry::Polygon& polygon, ovk::Geometry::PointType<float> velocity,
                            long long timestamp, const ClassScores& classScores,
                            const std::vector<ovk::VOD::Attribute>& attributes,
                            const std::optional<double>& speed, const std::optional<double>& distance,
                            const std::optional<Tags>& tags, bool confident, bool confirmedMotion,
                            const std::optional<float>& realWorldHeight) {
  // Copy-assigned: the outline keeps its memory from scene to scene.
  polygon_ = polygon;
  // Both values derived from the outline go stale here. The rectangle is only marked, not dropped,
  // so that its memory can be reused.
  boxSnapshotCurrent_ = false;
  position_.reset();
  velocity_ = velocity;
  lastSeen_ = timestamp;
  // The bits derive from the scores alone, so unchanged scores leave them valid.
  if (replaceIfChanged(classifications_, classScores)) classIdBits_ = knownClassIdBits(classScores);
  replaceIfChanged(attributes_, attributes);
  confident_ = confident;
  confirmedMotion_ = confirmedMotion;
  // Confirmed motion sticks while confidence lasts. Confident and moving gives true, confident and
  // still keeps true, not confident gives false, and confident again but still stays false.
  hadConfirmedMotion_ = confident && (hadConfirmedMotion_ || confirmedMotion);
  // Needs the new polygon_, and has to run before the trail entry, which takes its point from this
  // box.
  triggerStrategy_->writeTriggerBox(polygon_, classScores, intersectionAnchorPolygon_);
  speed_ = speed;
  distance_ = distance;
  replaceIfChanged(tags_, tags);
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

ovk::Geometry::PointType<float> TrackingObject::getPosition() const {
  // A const call fills this cache without a lock, so threads sharing an object need their own
  // synchronisation.
  if (!position_) position_ = ovk::Geometry::getCentroid(polygon_);
  return *position_;
}

const SharedValue<ovk::Geometry::Polygon>& TrackingObject::getBoundingBoxSnapshot() const {
  if (boxSnapshotCurrent_) return *boxSnapshot_;
  const float minX = polygon_.getMinX();
  const float maxX = polygon_.getMaxX();
  const float minY = polygon_.getMinY();
  const float maxY = polygon_.getMaxY();
  // The points in the order the rectangle's constructor gives them.
  const float corners[] = {minX, minY, minX, maxY, maxX, maxY, maxX, minY};
  const auto write = [&corners](ovk::Geometry::Polygon& box) { box.initialize(corners, 4); };
  // Suppose results still hold rectangle A at the second observation: B is created and A becomes
  // the spare. If at the third B is held but A is free, A is rewritten and the two swap, with no
  // new allocation.
  if (!boxSnapshot_ || !boxSnapshot_->changeInPlace(write)) {
    if (boxSpare_ && boxSpare_->changeInPlace(write)) {
      // The results of the last observation may still be on their way
      // while those of the one before are gone: the older box takes the turn.
      std::swap(boxSnapshot_, boxSpare_);
    } else {
      // The former spare is let go here; results that hold it keep it alive.
      if (boxSnapshot_) boxSpare_ = std::move(boxSnapshot_);
      boxSnapshot_.emplace(ovk::Geometry::Polygon(minX, maxX, minY, maxY));
    }
  }
  boxSnapshotCurrent_ = true;
  return *boxSnapshot_;
}

// Expects the trigger box and lastSeen_ to be current. The window is never empty: a lone entry has
// an age of zero, so the start can't move past it.
void TrackingObject::appendTrailEntry() {
  // Every anchor question of this observation reads this one centroid.
  intersectionAnchorPoint_ = ovk::Geometry::getCentroid(intersectionAnchorPolygon_);
  // Pushing into a full vector would reallocate and pull the entries from under trails already
  // handed out, so a new buffer takes over instead.
  if (!trailBuffer_ || trailBuffer_->size() == trailBuffer_->capacity()) {
    // Room for as many again: a new buffer about once per trail length.
    const std::size_t live = trailBuffer_ ? trailBuffer_->size() - trailBegin_ : 0;
    auto fresh = std::make_shared<std::vector<TrailEntry>>();
    // With 100 live entries this reserves 202, leaving room for 102 more. The assign below fits
    // within it and drops the entries before the window.
    fresh->reserve(std::max(2 * (live + 1), kMinTrailCapacity));
    if (trailBuffer_) fresh->assign(trailBuffer_->begin() + static_cast<std::ptrdiff_t>(trailBegin_), trailBuffer_->end());
    trailBuffer_ = std::move(fresh);
    trailBegin_ = 0;
  }
  // Within the capacity: no entry moves.
  trailBuffer_->push_back({intersectionAnchorPoint_, lastSeen_, 0});
  // One entry per append at most: after a long gap the trail shrinks back
  // to ten seconds over the following observations.
  if (trailBuffer_->back().timestamp - (*trailBuffer_)[trailBegin_].timestamp > kTrailSpanUs) ++trailBegin_;
  // The length is fixed at this moment, so windows handed out earlier don't take in entries
  // appended later.
  trail_ = SharedTrail(trailBuffer_, trailBuffer_->data() + trailBegin_, trailBuffer_->size() - trailBegin_);
}

DataKey::DataKey(std::string name) : name_(std::move(name)) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::uint32_t> ids;
  std::lock_guard<std::mutex> lock(mutex);
  // The size is read before the insertion, so new names get 0, 1, 2 and so on, and a known name
  // keeps its number. Names are never erased, which keeps the numbers unique.
  id_ = ids.try_emplace(name_, static_cast<std::uint32_t>(ids.size())).first->second;
}

void TrackingObject::insertData(const std::string& key, TrackingObjectExternalData* data) {
  insertData(DataKey(key), data);
}

// A record already under the key is deleted, so pointers to it obtained earlier become invalid. A
// stored null reads the same as a missing record.
void TrackingObject::insertData(const DataKey& key, TrackingObjectExternalData* data) {
  for (auto& entry : externalData_) {
    if (entry.keyId != key.id()) continue;
    entry.data.reset(data);
    return;
  }
  externalData_.push_back({key.id(), key.name(), std::unique_ptr<TrackingObjectExternalData>(data)});
}

// Compares the text itself, so unlike building a DataKey it takes no lock and registers no number.
TrackingObjectExternalData* TrackingObject::getData(const std::string& key) {
  for (auto& entry : externalData_)
    if (entry.key == key) return entry.data.get();
  return nullptr;
}

const TrackingObjectExternalData* TrackingObject::getData(const std::string& key) const {
  for (const auto& entry : externalData_)
    if (entry.key == key) return entry.data.get();
  return nullptr;
}

TrackingObjectExternalData* TrackingObject::getData(const DataKey& key) {
  for (auto& entry : externalData_)
    if (entry.keyId == key.id()) return entry.data.get();
  return nullptr;
}

// Equal times give false both ways, as std::sort requires; which of the two is evicted first is
// then unspecified.
bool isSeenBefore(const std::pair<std::int64_t, TrackingObject*>& a, const std::pair<std::int64_t, TrackingObject*>& b) {
  return a.second->getLastSeen() < b.second->getLastSeen();
}

// The cast truncates: 500 gives 100, 7 gives 1.
TrackingObjectStorage::TrackingObjectStorage(int maxSize)
    : maxSize_(maxSize), deleteCount_(static_cast<int>(static_cast<double>(maxSize) * 0.2)) {}

TrackingObjectStorage::~TrackingObjectStorage() {
  deleteAll();
}

void TrackingObjectStorage::insert(Key key, TrackingObject* object) {
  // Checked before the eviction, so a refused insert costs no stored object.
  if (object == nullptr || contains(key)) return;
  // At a maximum of 500, the 501st object first deletes 100 and leaves 401 stored. Pointers to
  // evicted objects become invalid. The clamp keeps a negative count from turning into a huge
  // unsigned one.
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

// An absent key yields null, and deleting null does nothing.
void TrackingObjectStorage::deleteObj(Key key) { delete remove(key); }

void TrackingObjectStorage::deleteAll() {
  for (auto& entry : objects_) delete entry.second;
  objects_.clear();
}

void TrackingObjectStorage::deleteOldElements(unsigned int count) {
  // The map is ordered by key, so age needs a sorted copy. The comparison reads through the
  // pointers, so sorting has to finish before the first delete.
  std::vector<std::pair<Key, TrackingObject*>> byAge(objects_.begin(), objects_.end());
  std::sort(byAge.begin(), byAge.end(), isSeenBefore);
  const std::size_t n = std::min<std::size_t>(count, byAge.size());
  for (std::size_t i = 0; i < n; ++i) {
    delete byAge[i].second;
    objects_.erase(byAge[i].first);
  }
}

}  // namespace scw
