// Tells the calibration service where well-observed objects stand in the
// image and how far the radar measures them: after each radar cycle, up to
// eleven fused objects go out as one JSON datagram to
// "/tmp/autocalibration.sock". Only inside scenewatch.
//
//   AutocalibrationHandler handler(config);
//   handler.handleUpdate(systemTracks, videoTracks, static_cast<long long>(time * 1e9));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/datagram/DatagramSocket.h"
#include "radar/model/SystemTrack.h"
#include "radar/model/Track.h"

namespace scw::RadarVideoFusion {

struct CalibrationEntry {
  double uVideo;  // horizontal centre of the video box
  double vVideo;  // its bottom edge
  int idRadar;
  double rRadar;  // range
};

struct CalibrationPayload {
  std::vector<CalibrationEntry> data;
  int64_t timestampNs = 0;
};

class AutocalibrationHandler {
 public:
  explicit AutocalibrationHandler(const Config& config);

  void handleUpdate(const std::vector<std::shared_ptr<SystemTrack>>& systemTracks,
                    const std::vector<std::shared_ptr<Track>>& videoTracks, long long time) const;
  // Appends the track's entry when it passes every test.
  void handleSystemTrack(const SystemTrack& track, const std::vector<std::shared_ptr<Track>>& videoTracks,
                         CalibrationPayload& payload) const;
  std::string formatPayload(const CalibrationPayload& payload) const;
  void sendCalibrationData(const CalibrationPayload& payload) const;

  bool isEnabled() const { return enabled_; }

 private:
  DatagramSocket socket_;
  bool enabled_;
  Config config_;
  double videoAspectRatio_ = 0.5625;
};

}  // namespace scw::RadarVideoFusion
