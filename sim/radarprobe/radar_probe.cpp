// Shows the radar-video fusion's building blocks for the demo: the fusion
// configuration, the camera model of a camera-parameter document, a track
// predicted and carried to screen pixels, and what the radar-status and
// geolocation services on the system bus report.
//
//   radar_probe --rvf resources/fusion/rvf_config.json --camera sim/configs/radar_camera.json
#include <cstdio>
#include <exception>
#include <string>

#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/dbus/RadarStatus.h"
#include "radar/model/Camera.h"
#include "radar/model/Track.h"

namespace {

using namespace scw::RadarVideoFusion;

// Returns the exit status 2 itself, so main can end with a plain return; a failure while parsing
// or showing gives 1 instead.
int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --rvf FILE --camera FILE\n", program);
  return 2;
}

void showConfig(const Config& config) {
  const auto& module = config.moduleConfig;
  const auto human = module.autocalibrationAspectLimits.at("human");
  std::printf("fusion configuration: track kill time %.1f s, gating distance %.1f, minimum angle %.1f deg, "
              "human aspect %.2f..%.2f, stationary blocking above %.2f m/s\n",
              module.trackKillTime, module.gatingDistance, config.fusionInputs.video.minimumAngle, human.first,
              human.second, module.stationaryBlockingMinSpeed);
}

// The angle handed in is the video input's configured minimum, the same value showConfig prints,
// so the ranges below follow the loaded configuration.
void showCamera(const Camera& camera, double minimumAngle) {
  std::printf("camera: %dx%d, %.1f m above the ground, field of view %.2f x %.2f rad\n", camera.getResolution()[0],
              camera.getResolution()[1], camera.getPosition()[2], camera.getFieldOfView()[0],
              camera.getFieldOfView()[1]);
  // The first coordinate stays at 0 while v goes from 0.5 down to -1.0; a range that the camera
  // model had to limit is marked as clamped.
  for (const double v : {0.5, 0.0, -0.5, -1.0}) {
    const auto ground = camera.getRangeToTarget(0.0, v, minimumAngle);
    std::printf("  ground seen at v = %+.1f: %.1f m%s\n", v, ground.range, ground.clamped ? " (clamped)" : "");
  }
}

void showTrack(const Camera& camera) {
  Vector6 state;
  // Eigen fills the vector in this order. The prints below read entries 0, 2 and 4 as u, v and
  // range, so the track starts at u -0.2, v -0.4 and 12 m.
  state << -0.2, 0.1, -0.4, 0.02, 12.0, -0.5;
  Track track(state, 1e-4 * Matrix6::Identity(), 100.0, 1, Source::Video, CoordinateSystem::Camera, "human", 0.9,
              "red", 0.6, "blue", 0.5, "black", 0.5);
  // The track was made at time 100.0, so 101.0 asks for a step of one second, which the printed
  // text relies on.
  track.predict(101.0);
  std::printf("video track after 1 s: u %.2f, v %.2f, range %.1f m, age %.1f s\n", track.state[0], track.state[2],
              track.state[4], track.getAge());
  // The transform changes the track in place: entries 0 and 2 mean column and row from here on, so
  // the camera values have to be printed before it.
  track.transform(CoordinateSystem::Screen, camera);
  std::printf("  on screen: column %.0f, row %.0f\n", track.state[0], track.state[2]);

  Track radar(2);
  radar.setLocation({40.0, 90.0, 0.0});
  // An empty location is an expected outcome and gets a line of its own instead of ending the
  // probe.
  if (radar.getGeoLocation()) {
    std::printf("radar point 40 m along the heading: latitude %.6f, longitude %.6f\n", radar.getGeoLocation()->latitude,
                radar.getGeoLocation()->longitude);
  } else {
    std::printf("radar point 40 m along the heading: no device position\n");
  }
}

void showRadarStatus() {
  std::string failures;
  for (const auto& [name, failed] : scw::Dbus::RadarStatus::getFailure()) {
    // The separator goes before every name but the first, giving for example "a ok, b failed";
    // with no entries the text stays empty and prints as "none".
    failures += (failures.empty() ? "" : ", ") + name + (failed ? " failed" : " ok");
  }
  std::printf("radar status: %s, profile \"%s\", failures: %s\n",
              scw::Dbus::RadarStatus::getIsEnabled() ? "enabled" : "disabled",
              scw::Dbus::RadarStatus::getRadarProfile().c_str(), failures.empty() ? "none" : failures.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string rvf, camera;
  // Arguments are taken in pairs. With "--rvf a --camera" the lone last flag is not looked at,
  // camera stays empty and the check after the loop prints the usage.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rvf") {
      rvf = argv[i + 1];
    } else if (arg == "--camera") {
      camera = argv[i + 1];
    } else {
      return usage(argv[0]);
    }
  }
  if (rvf.empty() || camera.empty()) return usage(argv[0]);
  try {
    // The configuration has to be parsed before the camera is shown, because showCamera needs its
    // minimum angle.
    const Config config = Config::parse(rvf);
    showConfig(config);
    const Camera model = Camera::parse(camera);
    showCamera(model, config.fusionInputs.video.minimumAngle);
    showTrack(model);
    showRadarStatus();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "radar_probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
