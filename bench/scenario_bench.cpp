// What one fused scene costs the scenario engine: a ScenarioDevice with 10,
// 50, 200 and 500 people, 5 motion areas and 5 fences, beside the same
// geometric questions put straight to Boost.Geometry on the same scenes, in
// the same run.
//   engine: handleFusedScenes with one scene: storage update, trigger boxes,
//           trails, every scenario's analysis, the result and render
//           messages, posted on a started bus and freed on the bench thread
//           (on one core the freeing is a real cost).
//   raw:    each person's trigger box (a tiny box at the feet, as the footbox
//           strategy builds it) against every include area, and the step of
//           its trigger point since the previous scene against every fence.
// The people walk closed loops of kLoop scenes under fixed ids, so every
// scene updates the storage, grows the trails and some steps cross fences.
// Both must agree on which people are in which area and which steps cross
// which fence, or the program fails before measuring. After the runs it
// prints per number of people the time per scene of both and the ratio
// engine/raw (median and range of 5 repetitions, each ratio taken from the
// engine's and raw's repetitions of the same rank), and the heap
// allocations per engine scene and per object.
//
//   scenario_bench --people=N   one scene size only (the first N people)
//   scenario_bench --scenes=N   plays N engine scenes of 50 people (or
//                               --people) after the agreement check and
//                               nothing else (for scripts/scene-instructions
//                               under callgrind)
//   scenario_bench --long       adds the memory run: 500 tracked objects
//                               whose ids keep changing, RSS before and
//                               after 10,000 scenes

#include <benchmark/benchmark.h>
#include <unistd.h>

// As in ovk/geometry: optimised builds warn of a copied rescaling factor
// that Boost.Geometry 1.74 leaves unset for empty geometries.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/geometry/geometries/segment.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/bus/Channel.h"
#include "app/params/Capabilities.h"
#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "counting/scene/AnalyzedScene.h"
#include "fusion/scene/FusionScenes.h"
#include "scenarios/Fence.h"
#include "scenarios/FenceScenario.h"
#include "scenarios/MotionScenario.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/handler/ScenarioDevice.h"

// Every heap allocation of the process, for the allocations per scene. GCC
// takes the replaced pair for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<unsigned long long> allocations{0};

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace scw;

namespace bg = boost::geometry;

using scw::FusedObject;
using scw::FusedScene;
using Point = ovk::Geometry::PointType<float>;

constexpr int kPeopleSizes[] = {10, 50, 200, 500};
constexpr int kDefaultPeople = 50;
constexpr int kAreas = 5;
constexpr int kFences = 5;
constexpr int kLoop = 50;                    // scenes per walk around a loop
constexpr long long kSceneUs = 100'000;      // 10 scenes a second
constexpr long long kStartUs = 100'000'000;  // scene times start here: 0 means "no time" to the engine
constexpr int kDevice = 1;
constexpr float kAspectRatio = 16.0f / 9.0f;
constexpr int kFirstFenceId = 1 + kAreas;  // motion scenarios take ids 1..kAreas

struct Layout {
  std::vector<std::vector<Point>> areas;   // counter-clockwise hexagons
  std::vector<std::vector<Point>> fences;  // three points each
  std::vector<FusedScene> scenes;          // one walk around every loop
};

// The first people of every size walk the same loops.
Layout makeLayout(int people) {
  Numbers random(20241214);
  Layout layout;
  for (int a = 0; a < kAreas; ++a) {
    // Irregular, star-shaped, kept off the image border where the engine snaps vertices.
    const Point centre{random.between(-0.5f, 0.5f), random.between(-0.5f, 0.5f)};
    std::vector<Point> ring;
    for (int k = 0; k < 6; ++k) {
      const float angle = static_cast<float>(k) * 1.0471976f + random.between(-0.3f, 0.3f);
      const float radius = random.between(0.15f, 0.4f);
      ring.push_back({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)});
    }
    layout.areas.push_back(std::move(ring));
  }
  for (int f = 0; f < kFences; ++f) {
    std::vector<Point> line;
    for (int k = 0; k < 3; ++k) line.push_back({random.between(-0.9f, 0.9f), random.between(-0.9f, 0.9f)});
    layout.fences.push_back(std::move(line));
  }

  struct Walk {
    Point centre;
    float radiusX, radiusY, phase, turn, width, height;
  };
  std::vector<Walk> walks;
  for (int p = 0; p < people; ++p) {
    Walk walk;
    walk.centre = {random.between(-0.55f, 0.55f), random.between(-0.5f, 0.5f)};
    walk.radiusX = random.between(0.1f, 0.3f);
    walk.radiusY = random.between(0.1f, 0.3f);
    walk.phase = random.between(0.0f, 6.2831853f);
    walk.turn = random.between(-1.0f, 1.0f) < 0.0f ? -1.0f : 1.0f;
    walk.width = random.between(0.04f, 0.1f);
    walk.height = random.between(0.1f, 0.25f);
    walks.push_back(walk);
  }
  for (int s = 0; s < kLoop; ++s) {
    FusedScene scene;
    scene.deviceNbr = kDevice;
    scene.fusionProfile = "video";
    for (int p = 0; p < people; ++p) {
      const Walk& walk = walks[p];
      const float angle = walk.phase + walk.turn * 6.2831853f * static_cast<float>(s) / kLoop;
      const float x = walk.centre.x + walk.radiusX * std::cos(angle);
      const float y = walk.centre.y + walk.radiusY * std::sin(angle);
      // Its polygon has no default, so the object is built whole.
      FusedObject object{p + 1,
                         0,
                         {0.0f, 0.0f},
                         ovk::Geometry::Polygon(x - walk.width / 2, x + walk.width / 2, y - walk.height / 2,
                                                y + walk.height / 2),
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         true,
                         {{"human", 0.9f}},
                         {},
                         true,
                         std::nullopt};
      scene.objects.push_back(std::move(object));
    }
    layout.scenes.push_back(std::move(scene));
  }
  return layout;
}

const Layout& layout(int people) {
  static std::map<int, Layout> made;
  auto it = made.find(people);
  if (it == made.end()) it = made.emplace(people, makeLayout(people)).first;
  return it->second;
}

// --- The engine ----------------------------------------------------------------

scw::ParamSnapshot<scw::AnalyticsCapabilities> capabilities() {
  scw::AnalyticsCapabilities analytics;
  analytics.hasReId.value = false;
  analytics.availableProfiles.value = std::set<std::string>{"video"};
  return scw::ParamSnapshot<scw::AnalyticsCapabilities>(analytics);
}

scw::Config::VertexList verticesOf(const std::vector<Point>& points) {
  scw::Config::VertexList vertices;
  for (const Point& point : points) {
    vertices.push_back(point.x);
    vertices.push_back(point.y);
  }
  return vertices;
}

// Keeps what the bus delivers until the bench thread frees it.
class ResultSink : public MessageReceiver {
 public:
  ResultSink() : MessageReceiver("ResultSink") {
    kept_.reserve(1024);
    dropping_.reserve(1024);
  }

  void receive(std::shared_ptr<Message> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::move(message));
    arrived_.notify_all();
  }

  // Waits until the bus has handed over everything posted so far and frees
  // it, so that a reading of memory does not count the bus's backlog.
  void drain() {
    auto marker = std::make_shared<Message>("ResultSinkMarker");
    const Message* sent = marker.get();
    Channel::sendMessage(std::move(marker));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_.wait(lock, [&] { return !kept_.empty() && kept_.back().get() == sent; });
    }
    drop();
  }

  // Frees, on the calling thread, what has arrived so far. A message the
  // bus still holds waits for the next call, so that its last owner, which
  // frees it, is always this thread.
  void drop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropping_.insert(dropping_.end(), std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
      kept_.clear();
    }
    std::size_t waiting = 0;
    for (auto& message : dropping_) {
      if (message.use_count() == 1) {
        message.reset();
        continue;
      }
      if (&dropping_[waiting] != &message) dropping_[waiting] = std::move(message);
      ++waiting;
    }
    dropping_.resize(waiting);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<Message>> kept_;      // guarded by mutex_
  std::vector<std::shared_ptr<Message>> dropping_;  // the bench thread's
};

// Plays the loop, scene after scene, into one device; the times keep growing.
class Engine {
 public:
  explicit Engine(int people)
      : device_(kDevice, kAspectRatio, false,
                std::make_unique<scw::FootboxTriggerStrategyFactory>(kAspectRatio)),
        scenes_(layout(people).scenes) {
    const auto analytics = capabilities();
    for (int a = 0; a < kAreas; ++a) {
      const std::vector<Point>& ring = layout(people).areas[a];
      const scw::Config::MotionScenario config(a + 1, "Area", "motion", {kDevice},
                                               scw::Config::IncludeArea(verticesOf(ring)));
      device_.insertScenario(std::make_unique<scw::MotionScenario>(
          config, 3, false, ovk::Geometry::Polygon(std::vector<Point>(ring)),
          scw::ProtectionArea::Properties{}, std::vector<ovk::Geometry::Polygon>{}, analytics));
    }
    for (int f = 0; f < kFences; ++f) {
      const std::vector<Point>& line = layout(people).fences[f];
      const bool leftToRight = f % 2 == 0;
      const scw::Config::FenceScenario config(
          kFirstFenceId + f, "Gate", "fence", {kDevice},
          scw::Config::Fence(verticesOf(line), leftToRight ? "leftToRight" : "rightToLeft"));
      const scw::Config::VertexList xy = verticesOf(line);
      std::vector<float> xyFloat(xy.begin(), xy.end());
      auto fence = std::make_unique<scw::FenceScenario>(
          config, 3, false, ovk::Geometry::Polyline(xyFloat.data(), static_cast<int>(line.size())),
          leftToRight ? scw::FenceAlarmDirection::LeftToRight : scw::FenceAlarmDirection::RightToLeft,
          analytics);
      fences_.push_back(fence.get());  // the device owns it
      device_.insertScenario(std::move(fence));
    }
    for (const FusedScene& scene : scenes_) batches_.push_back({std::cref(scene)});
  }

  // One scene, and the results of earlier ones freed on this thread.
  __attribute__((noinline)) void playNext() {
    FusedScene& scene = scenes_[next_];
    now_ += kSceneUs;
    scene.timestamp = now_;
    for (FusedObject& object : scene.objects) object.timestamp = now_;
    device_.handleFusedScenes(batches_[next_]);
    next_ = (next_ + 1) % kLoop;
    if (sink_) sink_->drop();
  }

  // From now on the results are freed by playNext.
  void freeResults() {
    sink_ = std::make_shared<ResultSink>();
    Channel::registerReceiver(sink_);
  }
  // Its sink stops taking messages (another engine's would pile up in it).
  void stopFreeing() {
    if (sink_) Channel::unregisterReceiver(sink_);
    sink_.reset();
  }
  ~Engine() { stopFreeing(); }

  const std::vector<const scw::FenceScenario*>& fences() const { return fences_; }
  scw::ScenarioDevice& device() { return device_; }
  void dropResults() {
    if (sink_) sink_->drop();
  }
  void drainResults() {
    if (sink_) sink_->drain();
  }

 private:
  scw::ScenarioDevice device_;
  std::vector<FusedScene> scenes_;
  std::vector<std::vector<std::reference_wrapper<const FusedScene>>> batches_;
  std::vector<const scw::FenceScenario*> fences_;
  long long now_ = kStartUs;
  int next_ = 0;
  std::shared_ptr<ResultSink> sink_;
};

// --- Memory over a long run ----------------------------------------------------

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 50 new ids every scene: the storage fills to 500 and then evicts the
// least recently seen, scene after scene, with every scenario running.
void longRun() {
  Engine engine(kDefaultPeople);
  engine.freeResults();
  std::vector<FusedScene> scenes = layout(kDefaultPeople).scenes;
  std::vector<std::reference_wrapper<const FusedScene>> batch;
  scw::ScenarioDevice& device = engine.device();
  long long now = kStartUs;
  int nextId = 1;
  const auto play = [&](int count) {
    for (int s = 0; s < count; ++s) {
      FusedScene& scene = scenes[s % kLoop];
      now += kSceneUs;
      scene.timestamp = now;
      for (FusedObject& object : scene.objects) {
        object.timestamp = now;
        object.id = nextId++;
      }
      batch.assign(1, std::cref(scene));
      device.handleFusedScenes(batch);
      engine.dropResults();
    }
  };
  play(1'000);
  engine.drainResults();
  const long before = residentKiB();
  play(10'000);
  engine.drainResults();
  const long after = residentKiB();
  std::printf("long run: RSS %ld KiB after the warm-up of 1000 scenes, %ld KiB after 10000 more (%+.1f%%)\n", before,
              after, before > 0 ? 100.0 * static_cast<double>(after - before) / static_cast<double>(before) : 0.0);
}

// --- Raw Boost.Geometry --------------------------------------------------------

using BoostPoint = bg::model::d2::point_xy<float>;
using BoostBox = bg::model::box<BoostPoint>;
using BoostPolygon = bg::model::polygon<BoostPoint, false, false>;  // counter-clockwise, open
using BoostLinestring = bg::model::linestring<BoostPoint>;
using BoostSegment = bg::model::segment<BoostPoint>;

// The same loop and questions, with the previous scene's trigger points as
// the only memory.
class Raw {
 public:
  explicit Raw(int people) : people_(people) {
    for (const auto& ring : layout(people).areas) {
      BoostPolygon area;
      for (const Point& point : ring) area.outer().emplace_back(point.x, point.y);
      areas_.push_back(std::move(area));
    }
    for (const auto& line : layout(people).fences) {
      BoostLinestring fence;
      for (const Point& point : line) fence.emplace_back(point.x, point.y);
      fences_.push_back(std::move(fence));
    }
    previous_.resize(people);
    current_.resize(people);
  }

  // Calls inArea(person, area) and crosses(person, fence) for every hit.
  template <typename InArea, typename Crosses>
  void playNext(InArea inArea, Crosses crosses) {
    const FusedScene& scene = layout(people_).scenes[next_];
    for (int p = 0; p < people_; ++p) {
      const ovk::Geometry::Polygon& box = scene.objects[p].polygon;
      const float width = box.getWidth(), height = box.getHeight();
      // One twentieth of the height above the feet, as the footbox strategy puts it.
      const BoostPoint feet((box.getMinX() + box.getMaxX()) * 0.5f, box.getMinY() + height / 20.0f);
      current_[p] = feet;
      const float halfWidth = width * 0.0005f, halfHeight = height * 0.0005f;
      const BoostBox trigger(BoostPoint(feet.x() - halfWidth, feet.y() - halfHeight),
                             BoostPoint(feet.x() + halfWidth, feet.y() + halfHeight));
      for (int a = 0; a < kAreas; ++a) {
        if (bg::intersects(trigger, areas_[a])) inArea(p, a);
      }
      if (!havePrevious_) continue;
      const BoostSegment step(previous_[p], feet);
      for (int f = 0; f < kFences; ++f) {
        if (bg::intersects(step, fences_[f])) crosses(p, f);
      }
    }
    previous_.swap(current_);
    havePrevious_ = true;
    next_ = (next_ + 1) % kLoop;
  }

  int playNext() {
    int hits = 0;
    playNext([&hits](int, int) { ++hits; }, [&hits](int, int) { ++hits; });
    return hits;
  }

 private:
  int people_;
  std::vector<BoostPolygon> areas_;
  std::vector<BoostLinestring> fences_;
  std::vector<BoostPoint> previous_;
  std::vector<BoostPoint> current_;
  bool havePrevious_ = false;
  int next_ = 0;
};

// --- Agreement -----------------------------------------------------------------

// Keeps the device's result messages while registered.
class ResultKeeper : public MessageReceiver {
 public:
  ResultKeeper() : MessageReceiver("ResultKeeper") {}

  void receive(std::shared_ptr<Message> message) override {
    if (message->getType() != scw::AnalyzedSceneMessage::type) return;
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::static_pointer_cast<scw::AnalyzedSceneMessage>(message));
    arrived_.notify_all();
  }

  // The first count messages; fewer when they do not arrive within the timeout.
  std::vector<std::shared_ptr<scw::AnalyzedSceneMessage>> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<scw::AnalyzedSceneMessage>> results_;
};

using Hits = std::set<std::pair<int, int>>;  // (object id, area or fence index)

// Plays one scene more than the loop into both, so that the step from the
// last scene back to the first is checked too, and compares scene by scene:
// the people the engine's motion scenarios see triggered against the raw
// trigger boxes in the areas, and the last steps of the engine's trails,
// tested by its own fences, against the raw steps crossing them.
bool formsAgree(Engine& engine, Raw& raw, int people) {
  const auto keeper = std::make_shared<ResultKeeper>();
  Channel::registerReceiver(keeper);
  const int scenes = kLoop + 1;
  std::vector<Hits> rawInside(scenes), rawCrossing(scenes);
  for (int s = 0; s < scenes; ++s) {
    engine.playNext();
    raw.playNext(
        [&](int p, int a) {
          rawInside[s].insert({p + 1, a});
        },
        [&](int p, int f) {
          rawCrossing[s].insert({p + 1, f});
        });
  }
  const auto results = keeper->waitFor(scenes);
  Channel::unregisterReceiver(keeper);
  if (static_cast<int>(results.size()) < scenes) {
    std::printf("scenario_bench: %zu of %d result messages arrived\n", results.size(), scenes);
    return false;
  }

  // The engine reports its storage keys as object ids.
  std::map<int, int> personOfKey;
  for (int p = 0; p < people; ++p) personOfKey[scw::ScenarioDevice::objectKey(p + 1, "video")] = p;

  int insideEngine = 0, insideRaw = 0, crossingEngine = 0, crossingRaw = 0, fenceAlarms = 0,
      stepMismatches = 0;
  bool same = true;
  for (int s = 0; s < scenes; ++s) {
    const scw::AnalyzedSceneMessage& message = *results[s];
    Hits inside, crossing;
    for (int a = 0; a < kAreas; ++a) {
      if (!message.containsAnalyzerId(a + 1)) {
        std::printf("scene %d: no results of motion scenario %d\n", s, a + 1);
        return false;
      }
      for (const auto& result : message.getAnalysis(a + 1)) {
        if (result.classScores.count("includeArea") != 0) continue;
        if (result.alarmDetectionState.triggered) inside.insert({result.id, a});
      }
    }
    for (int f = 0; f < kFences; ++f) {
      if (!message.containsAnalyzerId(kFirstFenceId + f)) {
        std::printf("scene %d: no results of fence scenario %d\n", s, kFirstFenceId + f);
        return false;
      }
      const scw::Fence& fence = engine.fences()[f]->getFence();
      for (const auto& result : message.getAnalysis(kFirstFenceId + f)) {
        if (result.classScores.count("fence") != 0) continue;
        if (result.alarmDetectionState.isAlarming()) ++fenceAlarms;
        if (result.trail.size() < 2) continue;
        const scw::Movement step(result.trail[result.trail.size() - 2].point, result.trail.back().point);
        if (step.doesIntersect(fence.getPolyline())) crossing.insert({result.id, f});
      }
    }
    Hits rawInsideKeys, rawCrossingKeys;
    for (const auto& [id, a] : rawInside[s])
      rawInsideKeys.insert({scw::ScenarioDevice::objectKey(id, "video"), a});
    for (const auto& [id, f] : rawCrossing[s]) {
      rawCrossingKeys.insert({scw::ScenarioDevice::objectKey(id, "video"), f});
    }
    if (inside != rawInsideKeys || crossing != rawCrossingKeys) {
      same = false;
      std::printf("scene %d: engine and raw differ (in areas %zu/%zu, fence crossings %zu/%zu)\n", s,
                  inside.size(), rawInsideKeys.size(), crossing.size(), rawCrossingKeys.size());
    }
    insideEngine += static_cast<int>(inside.size());
    insideRaw += static_cast<int>(rawInsideKeys.size());
    crossingEngine += static_cast<int>(crossing.size());
    crossingRaw += static_cast<int>(rawCrossingKeys.size());

    // The trails' last points are the engine's trigger points: they must be the raw ones.
    const scw::FusedScene& scene = layout(people).scenes[s % kLoop];
    for (const auto& result : message.getAnalysis(kFirstFenceId)) {
      if (result.classScores.count("fence") != 0) continue;
      const auto person = personOfKey.find(result.id);
      if (person == personOfKey.end()) {
        std::printf("scene %d: a result for object %d, which is in no scene\n", s, result.id);
        return false;
      }
      const ovk::Geometry::Polygon& box = scene.objects[person->second].polygon;
      const Point feet{(box.getMinX() + box.getMaxX()) * 0.5f, box.getMinY() + box.getHeight() / 20.0f};
      const Point& last = result.trail.back().point;
      if (std::fabs(last.x - feet.x) > 1e-5f || std::fabs(last.y - feet.y) > 1e-5f) ++stepMismatches;
    }
  }
  std::printf(
      "scene: %d people, %d motion areas, %d fences, a loop of %d scenes; over %d scenes engine/raw: "
      "in areas %d/%d, fence crossings %d/%d; engine fence alarms %d, trigger points off the raw ones %d\n",
      people, kAreas, kFences, kLoop, scenes, insideEngine, insideRaw, crossingEngine, crossingRaw,
      fenceAlarms, stepMismatches);
  return same && stepMismatches == 0 && insideRaw > 0 && crossingRaw > 0 && fenceAlarms > 0;
}

// --- Reporting -----------------------------------------------------------------

// Keeps every repetition's rate besides the medians.
class RepetitionKeeper : public RateKeeper {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RateKeeper::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.run_name.function_name].push_back(rate->second.value);
    }
  }
  const std::vector<double>& rates(const std::string& name) { return rates_[name]; }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct SizeFigures {
  int people;
  double engineUs, rawUs;               // medians
  double ratio, ratioLow, ratioHigh;    // engine/raw time
  double allocationsPerScene;
};

// One scene size: the agreement, the allocations of a warm engine and the
// timed repetitions of both sides. False when they disagree.
bool measure(int people, RepetitionKeeper& reporter, std::vector<SizeFigures>& figures) {
  Engine engine(people);
  Raw raw(people);
  if (!formsAgree(engine, raw, people)) return false;
  std::fflush(stdout);
  engine.freeResults();
  // Warm: the trails reach their full length and the sink its capacity.
  for (int s = 0; s < 4 * kLoop; ++s) engine.playNext();
  const unsigned long long allocationsBefore = allocations.load();
  for (int s = 0; s < kLoop; ++s) engine.playNext();
  const double allocationsPerScene =
      static_cast<double>(allocations.load() - allocationsBefore) / static_cast<double>(kLoop);
  const std::string engineName = "BM_Scene_Engine/people:" + std::to_string(people);
  const std::string rawName = "BM_Scene_Raw/people:" + std::to_string(people);
  benchmark::RegisterBenchmark(engineName.c_str(), [&engine](benchmark::State& state) {
    for (auto _ : state) engine.playNext();
    state.SetItemsProcessed(state.iterations());
  })->Unit(benchmark::kMicrosecond)->Repetitions(5);
  benchmark::RegisterBenchmark(rawName.c_str(), [&raw](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(raw.playNext());
    state.SetItemsProcessed(state.iterations());
  })->Unit(benchmark::kMicrosecond)->Repetitions(5);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  engine.drainResults();
  const std::vector<double>& engineRates = reporter.rates(engineName);
  const std::vector<double>& rawRates = reporter.rates(rawName);
  if (engineRates.empty() || engineRates.size() != rawRates.size()) return true;  // filtered out
  std::vector<double> ratios;
  for (std::size_t i = 0; i < engineRates.size(); ++i) ratios.push_back(rawRates[i] / engineRates[i]);
  figures.push_back({people, 1e6 / medianOf(engineRates), 1e6 / medianOf(rawRates), medianOf(ratios),
                     *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                     allocationsPerScene});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own options go before the library sees the rest.
  long scenesOnly = -1;
  int onlyPeople = 0;
  bool withLongRun = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--scenes=", 0) == 0) {
      scenesOnly = std::strtol(arg.c_str() + 9, nullptr, 10);
    } else if (arg.rfind("--people=", 0) == 0) {
      onlyPeople = static_cast<int>(std::strtol(arg.c_str() + 9, nullptr, 10));
    } else if (arg == "--long") {
      withLongRun = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (onlyPeople < 0 || onlyPeople > 500) {
    std::fprintf(stderr, "scenario_bench: --people takes 1 to 500 (the engine's storage)\n");
    return 1;
  }

  // No queue limit: the bench posts far faster than a camera, and a refusal
  // would put its log line into the engine's time.
  Channel::start(-1, false);
  int status = 0;
  if (scenesOnly >= 0) {
    const int people = onlyPeople > 0 ? onlyPeople : kDefaultPeople;
    Engine engine(people);
    Raw raw(people);
    if (!formsAgree(engine, raw, people)) {
      std::fprintf(stderr, "scenario_bench: the engine and raw Boost.Geometry disagree on the scene\n");
      status = 1;
    } else {
      engine.freeResults();
      for (long s = 0; s < scenesOnly; ++s) engine.playNext();
      engine.drainResults();
      std::printf("played %ld scenes\n", scenesOnly);
    }
  } else {
    std::vector<int> sizes(std::begin(kPeopleSizes), std::end(kPeopleSizes));
    if (onlyPeople > 0) sizes.assign(1, onlyPeople);
    RepetitionKeeper reporter;
    std::vector<SizeFigures> figures;
    for (int people : sizes) {
      if (!measure(people, reporter, figures)) {
        std::fprintf(stderr, "scenario_bench: the engine and raw Boost.Geometry disagree on the scene of %d people\n",
                     people);
        status = 1;
        break;
      }
    }
    std::fflush(stdout);
    for (const SizeFigures& f : figures) {
      std::printf("%3d people: per scene engine %.1f us, raw %.2f us; engine/raw %.2f [%.2f-%.2f] (median "
                  "[range] of 5); heap allocations per scene %.1f, per object %.2f\n",
                  f.people, f.engineUs, f.rawUs, f.ratio, f.ratioLow, f.ratioHigh, f.allocationsPerScene,
                  f.allocationsPerScene / f.people);
    }
    if (status == 0 && withLongRun) longRun();
  }
  Channel::stop();
  benchmark::Shutdown();
  return status;
}
