/*
 * Collects matching video and radar positions from fused system tracks and sends them as one JSON
 * message over a local socket. Each update walks the system tracks, lets a chain of early returns
 * reject doubtful ones, and adds at most one entry per track to a shared payload. Nothing is sent
 * when the payload stays empty or the handler was disabled at construction.
 */
#include "radar/autocalibration/AutocalibrationHandler.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace scw::RadarVideoFusion {

namespace {

constexpr size_t maximumEntries = 10;  // stop once more than this

}  // namespace

AutocalibrationHandler::AutocalibrationHandler(const Config& config)
    : socket_("/tmp/autocalibration.sock"), enabled_(calledFromSCW()), config_(config) {}

void AutocalibrationHandler::handleUpdate(const std::vector<std::shared_ptr<SystemTrack>>& systemTracks,
                                          const std::vector<std::shared_ptr<Track>>& videoTracks,
                                          long long time) const {
  if (!enabled_) return;
  CalibrationPayload payload;
  payload.timestampNs = time;
  for (const auto& track : systemTracks) {
    handleSystemTrack(*track, videoTracks, payload);
    // Tested after adding, so a message can carry up to 11 entries.
    if (payload.data.size() > maximumEntries) break;
  }
  if (!payload.data.empty()) sendCalibrationData(payload);
}

void AutocalibrationHandler::handleSystemTrack(const SystemTrack& track,
                                               const std::vector<std::shared_ptr<Track>>& videoTracks,
                                               CalibrationPayload& payload) const {
  const Config::ModuleConfig& m = config_.moduleConfig;
  const Track* video = track.firstSensorTrack(Source::Video);
  const Track* radar = track.firstSensorTrack(Source::Radar);
  if (video == nullptr || radar == nullptr) return;
  if (track.timestamp - track.creationTime < m.autocalibrationAgeLimit) return;
  if (track.hasCoastingTracks(Source::Radar) ||
      track.hasCoastingTracksTooLong(Source::Video, m.autocalibrationVideoCoastingLimit)) {
    return;
  }
  const Eigen::Vector4d& box = video->box;
  const double edge = m.autocalibrationEdgeLimit;
  // Negated as a whole so that NaN coordinates are rejected too. With an edge of 0.9, a box from
  // 0.7 with width 0.3 ends at 1.0 and fails.
  if (!(box[0] >= -edge && box[0] + box[1] <= edge && box[2] >= -edge && box[2] + box[3] <= edge)) return;
  // Classes without configured limits contribute nothing.
  const auto limits = m.autocalibrationAspectLimits.find(track.getClassName());
  if (limits == m.autocalibrationAspectLimits.end()) return;
  const double ratio = box[1] / box[3] / videoAspectRatio_;
  if (!(limits->second.first <= ratio && ratio <= limits->second.second)) return;
  const double u = video->state[0], v = video->state[2];
  for (const auto& other : videoTracks) {
    if (other->id == video->id) continue;
    // A close neighbour makes it uncertain which object the radar measured.
    if (std::hypot(other->state[0] - u, other->state[2] - v) < m.autocalibrationVideoNearLimit) return;
  }
  payload.data.push_back({u, v, radar->id, radar->state[4]});
}

std::string AutocalibrationHandler::formatPayload(const CalibrationPayload& payload) const {
  std::ostringstream out;
  // The classic locale guarantees a decimal point and ungrouped digits; a global locale could
  // write 0,5 and break the JSON.
  out.imbue(std::locale::classic());
  out << "{\"radarTimestamp_ns\":" << payload.timestampNs << ",\"data\":[";
  for (size_t i = 0; i < payload.data.size(); ++i) {
    const CalibrationEntry& e = payload.data[i];
    if (i > 0) out << ',';
    out << "{\"u_video\":" << e.uVideo << ",\"v_video\":" << e.vVideo << ",\"id_radar\":" << e.idRadar
        << ",\"r_radar\":" << e.rRadar << '}';
  }
  out << "]}";
  return out.str();
}

void AutocalibrationHandler::sendCalibrationData(const CalibrationPayload& payload) const {
  socket_.send(formatPayload(payload));
}

}  // namespace scw::RadarVideoFusion
