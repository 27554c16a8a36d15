/*
 * Brings radar and video objects into one Track state layout (horizontal centre, its velocity, the
 * box's minY, its velocity, range, range rate) and feeds both to the same fusion module. The
 * module's system tracks link the two paths: a radar scene only updates them, while a video scene
 * updates them and then has them read out and dispatched. Radar objects bring their own range, but
 * a video object's range is computed from the camera, so video is fused only after
 * setCameraParameters has succeeded. The pipeline switch and the radar's enabled flag are asked
 * again for every scene, so a change takes effect with the next one.
 */
#include "radar/handler/RadarVideoFusionSceneHandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/json/JsonNode.h"
#include "ovk/sys/Log.h"
#include "radar/dbus/RadarStatus.h"

namespace scw {

namespace {

using RadarVideoFusion::CoordinateSystem;
using RadarVideoFusion::Matrix6;
using RadarVideoFusion::Source;
using RadarVideoFusion::Track;
using RadarVideoFusion::Vector6;

const char* const radarVideoProfile = "radarVideo";
const char* const unknownName = "unknown";
// Entries of a 6 by 6 matrix, the flat form in which a radar object brings its covariance.
constexpr int covarianceSize = 36;

// The size comes first, so that the extremes are asked only of a polygon that has points.
bool finite(const ovk::Geometry::Polygon& polygon) {
  return polygon.getSize() > 0 && std::isfinite(polygon.getMinX()) && std::isfinite(polygon.getMaxX()) &&
         std::isfinite(polygon.getMinY()) && std::isfinite(polygon.getMaxY());
}

// The box and the covariance the fusion needs; non-finite values would
// poison the whole fusion state.
bool usableRadarObject(const ovk::Radar::Object& object) {
  if (!object.boundingBox || !finite(*object.boundingBox)) return false;
  // A longer list passes: only the first 36 values are tested here, and only those are copied by
  // handleRadarScene.
  if (object.covariance.size() < static_cast<size_t>(covarianceSize)) return false;
  for (int k = 0; k < covarianceSize; ++k) {
    if (!std::isfinite(object.covariance[static_cast<size_t>(k)])) return false;
  }
  // Of position and velocity3d only x is tested, because only x goes into the track, as range and
  // as speed.
  return std::isfinite(object.velocity.x) && std::isfinite(object.velocity.y) &&
         std::isfinite(object.velocity3d.x) && std::isfinite(object.position.x) &&
         std::isfinite(object.confidence);
}

bool usableVideoObject(const FusedObject& object) {
  return finite(object.polygon) && std::isfinite(object.velocity.x) && std::isfinite(object.velocity.y);
}

std::string lowerCase(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a signed char gives for
  // bytes above 127; hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The upper bounds are exclusive: a score of 7 gives 1.3, and 20 already gives 2.0.
double videoGain(double score) {
  if (score < 5) return 1.1;
  if (score < 10) return 1.3;
  if (score < 20) return 1.5;
  return 2.0;
}

}  // namespace

RadarVideoFusionSceneHandler::RadarVideoFusionSceneHandler(const RadarVideoFusion::Config& config,
                                                           Dispatch dispatch)
    : config(config), fusionModule(config), dispatch(std::move(dispatch)), detectionPriority(config) {}

bool RadarVideoFusionSceneHandler::fusionRuns() const {
  return fusionPipelineEnabled && Dbus::RadarStatus::getIsEnabled();
}

void RadarVideoFusionSceneHandler::setFusionPipeline(bool on) {
  if (on) {
    fusionPipelineEnabled = true;
  } else if (fusionPipelineEnabled) {
    // Tracks are dropped only on the step from on to off. Switching on a pipeline that is already
    // on leaves them alone.
    fusionModule.clear();
    fusionPipelineEnabled = false;
  }
}

void RadarVideoFusionSceneHandler::setCameraParameters(const std::string& text) {
  // Parsing works on locals, so an exception from either line leaves both members as they were.
  // The priority rules and this handler then share one camera object.
  const JsonNode document = JsonNode::fromString(text);
  auto parsed = std::make_shared<RadarVideoFusion::Camera>(RadarVideoFusion::Camera::parse(document));
  // Stored only once everything built from it is in place.
  detectionPriority.setupCamera(parsed);
  camera = std::move(parsed);
}

// Splits the source at its slashes, keeping empty pieces, and stores the third from the end:
// "/a/b" splits into "", "a" and "b" and stores "", while "a/b" has two pieces and throws.
void RadarVideoFusionSceneHandler::setSNRBlocks(const std::deque<std::vector<double>>& blocks,
                                                const std::deque<std::chrono::microseconds>& timestamps,
                                                const std::string& source) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t slash = source.find('/', start);
    pieces.push_back(source.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Thrown before the three members are assigned, so blocks, timestamps and source stay those of
  // one earlier call.
  if (pieces.size() < 3) throw std::out_of_range("SNR block source has fewer than three parts: " + source);
  snrBlocks = blocks;
  snrBlockTimestamps = timestamps;
  snrBlockSource = pieces[pieces.size() - 3];
}

// Nothing is dispatched from here; the tracks show up with the next fused video scene. A scene
// without a usable object still runs its cycle, with an empty list.
void RadarVideoFusionSceneHandler::handleRadarScene(const ovk::Radar::Scene& scene) {
  if (!fusionRuns()) return;
  const double gain = Dbus::RadarStatus::getRadarProfile() == "road" ? 1.5 : 1000.0;
  // Microseconds to the seconds the fusion counts in: 2500000 becomes 2.5.
  const double time = static_cast<double>(scene.timestamp) / 1e6;
  std::vector<std::shared_ptr<Track>> tracks;
  tracks.reserve(std::min(scene.objects.size(), maxRadarObjectsPerScene));
  for (const auto& held : scene.objects) {
    if (!held || !usableRadarObject(*held)) continue;
    // Tested after the usability check, so rejected objects do not use up the cap, and the warning
    // comes only when a further usable object is really dropped.
    if (tracks.size() == maxRadarObjectsPerScene) {
      if (tooManyRadarObjectsLog.allow()) {
        ovk::log::write(LOG_WARNING, "Radar scene of %zu objects: only the first %zu are fused\n",
                        scene.objects.size(), maxRadarObjectsPerScene);
      }
      break;
    }
    const ovk::Radar::Object& object = *held;
    const ovk::Geometry::Polygon& box = *object.boundingBox;
    Vector6 state;
    state << (box.getMinX() + box.getMaxX()) / 2.0, object.velocity.x, box.getMinY(), object.velocity.y,
        object.position.x, 0.0;
    Matrix6 covariance;
    // Copied in storage order; a covariance is symmetric, so rows first or columns first gives the
    // same matrix.
    for (int k = 0; k < covarianceSize; ++k) covariance.data()[k] = object.covariance[static_cast<size_t>(k)];
    auto track = std::make_shared<Track>(
        state, covariance, time, object.id, Source::Radar, CoordinateSystem::Camera,
        lowerCase(object.className), object.confidence, unknownName, 0.0, unknownName, 0.0, unknownName, 0.0);
    track->trackProbabilityGain = gain;
    track->setLocation({object.position.x, 0.0, 0.0});
    track->speed = object.velocity3d.x;
    // Minimum and extent per axis, not two corners; dispatchFusedScene relies on this order when
    // it rebuilds the polygon.
    track->box = Eigen::Vector4d(box.getMinX(), box.getWidth(), box.getMinY(), box.getHeight());
    tracks.push_back(std::move(track));
  }
  fusionModule.cycle(Source::Radar, time, tracks);
}

void RadarVideoFusionSceneHandler::routeFusedScene(FusedScene scene) {
  // Without a camera there is no range for the video objects: until the
  // radar transform reports one, video scenes go out as video-only ones.
  if (fusionRuns() && camera) {
    handleFusedScene(scene);
    return;
  }
  // Replaces whatever tags the objects came with.
  for (auto& object : scene.objects) object.tags = std::set<std::string>{"automatic", "maximizeDetections"};
  std::vector<FusedScene> scenes;
  if (fusionPipelineEnabled) {
    // A copy, taken before the scene is moved from below. Here the "radarVideo" scene goes first,
    // the reverse of dispatchFusedScene.
    scenes.push_back(scene);
    scenes.back().fusionProfile = radarVideoProfile;
  }
  scenes.push_back(std::move(scene));
  dispatch(scenes);
}

// Returns null for an object the profile filters out. Needs a camera, which handleFusedScene has
// checked.
std::shared_ptr<Track> RadarVideoFusionSceneHandler::videoTrack(const FusedObject& object,
                                                                const std::string& profile, double time) {
  const auto& video = config.fusionInputs.video;
  const ovk::Geometry::Polygon& polygon = object.polygon;
  const double minX = polygon.getMinX(), maxX = polygon.getMaxX();
  const double minY = polygon.getMinY(), maxY = polygon.getMaxY();
  const double u = (minX + maxX) / 2.0, w = maxX - minX, h = maxY - minY;

  const bool confident = object.tags && object.tags->count("trackIsConfident") > 0;
  if (profile == "road") {
    // The analyzer learns every object, kept or not.
    const bool moved = fusionModule.trackedOdHasMotion(object.id, u, (minY + maxY) / 2.0);
    // On the road an object needs motion, seen by either source, and the confidence tag as well.
    // "area" asks for confirmed motion alone, and other profiles keep everything.
    if (!((moved || object.confirmedMotion) && confident)) return nullptr;
  } else if (profile == "area" && !object.confirmedMotion) {
    return nullptr;
  }

  const double range = camera->getRangeToTarget(u, minY, video.minimumAngle).range;
  // Estimates how far the range moves when the box's lower edge is off by one standard deviation:
  // r2 is the range at the shifted edge, r3 at the edge itself. With a minimum deviation of 1 and
  // ranges of 52 and 50 the variance is 1 + 4 = 5. A clamped r2 says nothing about that slope, so
  // the maximum deviation is used instead.
  const auto r2 = camera->getRangeToTarget(0.0, minY + video.uvPositionStd * camera->getAspectRatio(),
                                           video.minimumAngle);
  const auto r3 = camera->getRangeToTarget(0.0, minY, video.minimumAngle);
  const double rangeVariance = r2.clamped ? video.maximumPseudoRangeStd * video.maximumPseudoRangeStd
                                          : video.minimumPseudoRangeStd * video.minimumPseudoRangeStd +
                                                (r2.range - r3.range) * (r2.range - r3.range);

  Vector6 state;
  state << u, object.velocity.x, minY, object.velocity.y, range, 0.0;
  const double rho = video.uvCorrelation, sigma = video.uvVelocityStd;
  // Half the box's width and height serve as position deviations, so a width of 0.2 gives a
  // variance of 0.01. Position and velocity are correlated within each image axis; range is
  // independent of both.
  Matrix6 covariance = Matrix6::Zero();
  covariance(0, 0) = (w / 2) * (w / 2);
  covariance(0, 1) = covariance(1, 0) = rho * (w / 2) * sigma;
  covariance(1, 1) = sigma * sigma;
  covariance(2, 2) = (h / 2) * (h / 2);
  covariance(2, 3) = covariance(3, 2) = rho * (h / 2) * sigma;
  covariance(3, 3) = sigma * sigma;
  covariance(4, 4) = rangeVariance;
  covariance(5, 5) = video.pseudoRangeDotStd * video.pseudoRangeDotStd;

  std::string className = unknownName;
  double score = 0.0;
  if (!object.classScores.empty()) {
    className = object.classScores.begin()->first;
    score = object.classScores.begin()->second;
  }
  auto track =
      std::make_shared<Track>(state, covariance, time, object.id, Source::Video, CoordinateSystem::Camera,
                              className, score, unknownName, 0.0, unknownName, 0.0, unknownName, 0.0);
  track->isConfident = object.confident;
  track->box = Eigen::Vector4d(minX, w, minY, h);
  // An object without class scores has score 0 and so gets 1.1 under "area".
  track->trackProbabilityGain = profile == "area" ? videoGain(score) : 1000.0;
  return track;
}

void RadarVideoFusionSceneHandler::handleFusedScene(const FusedScene& scene) {
  // Repeats routeFusedScene's test because this method can be called directly; such a call then
  // dispatches nothing.
  if (!fusionRuns() || !camera) return;
  const double time = static_cast<double>(scene.timestamp) / 1e6;
  const std::string profile = Dbus::RadarStatus::getRadarProfile();
  std::vector<std::shared_ptr<Track>> tracks;
  tracks.reserve(scene.objects.size());
  for (const auto& object : scene.objects) {
    if (!usableVideoObject(object)) continue;
    if (auto track = videoTrack(object, profile, time)) tracks.push_back(std::move(track));
  }
  // Runs even with no video tracks, so that tracks the radar alone keeps still reach the dispatch.
  fusionModule.cycle(Source::Video, time, tracks);
  const auto dispatchTime = RadarVideoFusion::toTicks(fusionModule.now + config.fusionInputs.burntInBBoxDelay, 1e6);
  dispatchFusedScene(scene.deviceNbr, scene, dispatchTime);
}

void RadarVideoFusionSceneHandler::dispatchFusedScene(int device, const FusedScene& scene, long long time) {
  detectionPriority.updateSNRBlock();
  std::vector<FusedObject> objects;
  objects.reserve(fusionModule.systemTracks.size());
  for (const auto& system : fusionModule.systemTracks) {
    FusedObject object;
    const std::set<std::string> tags = detectionPriority.evaluateTrack(*system);
    object.id = system->id;
    object.timestamp = time;
    object.velocity = {static_cast<float>(system->state[1]), static_cast<float>(system->state[3])};
    if (const auto location = system->getLocation()) object.distance = location->range;
    object.speed = system->getSpeed();
    object.tags = tags;
    object.confident = system->isConfident;
    object.confirmedMotion = true;
    // Relies on every system track having an entry for video, an empty one included. More than one
    // track there is only logged; the object still goes out.
    const size_t videoTracks = system->sensorTracks.at(Source::Video).size();
    if (videoTracks > 1) {
      ovk::log::write(LOG_ERR, "Got %i video tracks, which is not supported\n",
                      static_cast<int>(videoTracks));
    }
    const auto& box = system->box;
    object.polygon = ovk::Geometry::Polygon(static_cast<float>(box[0]), static_cast<float>(box[0] + box[1]),
                                            static_cast<float>(box[2]), static_cast<float>(box[2] + box[3]));
    std::string className = system->getClassName();
    // Animals are left out of the "radarVideo" scene but stay in the fusion module and in the
    // video scene.
    if (className == "animal") continue;
    if (className == "vehicle") className = "car";
    object.classScores = {{className, static_cast<float>(system->getClassProbability())}};
    objects.push_back(std::move(object));
  }
  std::vector<FusedScene> scenes;
  // The video scene goes first and as it arrived; readers that go by position find the fused one
  // at index 1.
  scenes.push_back(scene);
  FusedScene fused;
  fused.deviceNbr = device;
  fused.timestamp = time;
  fused.objects = std::move(objects);
  fused.fusionProfile = radarVideoProfile;
  // Its video tracks need the motion tracker's confirmation as much as the
  // video scene's objects do.
  fused.motionInputDelivered = scene.motionInputDelivered;
  fused.motionInputMissingSince = scene.motionInputMissingSince;
  scenes.push_back(std::move(fused));
  dispatch(scenes);
}

}  // namespace scw
