// Shows the radar-video fusion's system tracks for the demo: a radar and a
// video track of one walking person associated and fused, a video-only
// track beyond the radar's reach, the profile tags each gets with the scene
// conditions the optics and video-processing services report, and the
// autocalibration and annotation datagrams such a scene gives.
//
//   fusion_probe --rvf resources/fusion/rvf_config.json --camera sim/configs/radar_camera.json
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "radar/association/TrackAssociator.h"
#include "radar/autocalibration/AutocalibrationHandler.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/model/Camera.h"
#include "radar/model/SystemTrack.h"
#include "radar/priority/DetectionPriority.h"

namespace {

using namespace scw::RadarVideoFusion;

// Plays one fixed scene through the fusion classes and prints a line or more per stage. track()
// builds the sensor tracks, which become system tracks, are matched with a radar track, then
// judged by DetectionPriority and turned into datagram texts. The stages must stay in this order,
// as they work on the same shared SystemTrack objects and later ones see what earlier ones
// changed. Wrong arguments end with 2, an exception with 1.
std::shared_ptr<Track> track(Source source, int id, double u, double v, double range, const std::string& cls) {
  Vector6 state;
  state << u, 0.02, v, 0.0, range, -0.5;
  Matrix6 covariance = 1e-3 * Matrix6::Identity();
  // Index 4 is the range. These are variances: 0.25 means a deviation of 0.5 m for radar, 100 one
  // of 10 m for video.
  covariance(4, 4) = source == Source::Radar ? 0.25 : 100.0;  // video guesses the range
  auto t = std::make_shared<Track>(state, covariance, 100.0, id, source, CoordinateSystem::Camera, cls, 0.9, "unknown",
                                   0.0, "unknown", 0.0, "unknown", 0.0);
  t->box = Eigen::Vector4d(u - 0.04, 0.08, v, 0.3);
  return t;
}

// A std::set iterates in sorted order, so equal sets print alike; no tags give an empty string.
std::string joined(const std::set<std::string>& tags) {
  std::string text;
  for (const auto& tag : tags) text += (text.empty() ? "" : ", ") + tag;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // argc is tested first, so argv[1] and argv[3] are read only when they exist.
  if (argc != 5 || std::string(argv[1]) != "--rvf" || std::string(argv[3]) != "--camera") {
    std::fprintf(stderr, "usage: %s --rvf FILE --camera FILE\n", argv[0]);
    return 2;
  }
  try {
    Config config = Config::parse(std::string(argv[2]));
    const auto camera = std::make_shared<Camera>(Camera::parse(std::string(argv[4])));

    const auto person = track(Source::Video, 1, 0.1, -0.5, 15.0, "human");
    const auto far = track(Source::Video, 2, -0.6, 0.4, 75.0, "human");
    SystemTracks systems = {std::make_shared<SystemTrack>(person, 10), std::make_shared<SystemTrack>(far, 11)};
    TrackAssociator associator(config);
    std::set<int> mismatches;
    // Close to person, off by 0.01 in u and 0.8 m in range, whereas far is some 60 m further away.
    const SensorTracks radar = {track(Source::Radar, 7, 0.11, -0.5, 14.2, "human")};
    associator.sensorToSystemAssociation(radar, systems, Source::Radar, mismatches);
    // Each pair holds an index into systems first and one into radar second; swapping them would
    // mix up the two lists.
    for (const auto& [row, column] : associator.associations) {
      std::printf("radar track %d associated with system track %d\n", radar[column]->id, systems[row]->id);
      systems[row]->updateState(radar[column]);
    }
    // A reference into systems, valid because the vector is not resized afterwards.
    const SystemTrack& fused = *systems[0];
    std::printf("system track %d fuses %zu radar and %zu video track(s): u %.3f, v %.3f, range %.2f m\n", fused.id,
                fused.getSensorTracks(Source::Radar).size(), fused.getSensorTracks(Source::Video).size(),
                fused.state[0], fused.state[2], fused.state[4]);

    DetectionPriority priority(config);
    priority.setupCamera(camera);
    priority.updateSNRBlock();
    std::printf("scene conditions: %s, SNR of the person's box %.1f\n",
                priority.getSceneConditions().isDay() ? "day" : "night",
                priority.getSceneConditions().bboxSNR(fused));
    for (const auto& system : systems) {
      system->isConfirmed = true;
      std::printf("system track %d (%s): %s\n", system->id, system->hasTracks(Source::Radar) ? "radar and video" : "video only",
                  joined(priority.evaluateTrack(*system)).c_str());
    }

    // track() stamps 100.0, and 3 seconds more make 103, the same moment as the payload's
    // 103000000000 ns; change both together.
    for (const auto& system : systems) system->timestamp += 3.0;
    const AutocalibrationHandler handler(config);
    CalibrationPayload payload;
    payload.timestampNs = 103000000000LL;
    handler.handleSystemTrack(*systems[0], {person, far}, payload);
    std::printf("autocalibration datagram: %s\n", handler.formatPayload(payload).c_str());
    std::printf("annotation datagram: %s\n",
                VODAnnotation::formatAnnotation(7, fused.getClassName(), fused.box, 1700000000000LL).c_str());
    std::printf("  (sent to /tmp/autocalibration.sock and /tmp/vod_annotation only from inside scenewatch)\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fusion_probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
