// System tracks: information-form fusion and defusion, pruning, the
// probability window, attribute fall-backs and the image-entry origin.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <memory>

#include "radar/model/SystemTrack.h"
#include "radar/model/testing/StateTesting.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::someCovariance;
using radar_model_testing::vec;

// The time serves as creation time and first timestamp. Both callers' ids and sources are free, so
// tests can build a refresh by repeating an id.
std::shared_ptr<Track> sensorTrack(Source source, int32_t id, const Vector6& state, const Matrix6& covariance,
                                   const std::string& className = "human", double time = 10.0) {
  auto track = std::make_shared<Track>(state, covariance, time, id, source, CoordinateSystem::Camera, className, 0.8,
                                       "red", 0.5, "blue", 0.4, "green", 0.3);
  // Derived from the state, so tracks at different positions have different boxes and a test can
  // tell whose box the system track took.
  track->box = Eigen::Vector4d(state[0] - 0.05, 0.1, state[2] - 0.1, 0.2);
  return track;
}

// Inverts the covariance by solving against the identity, which needs it to be invertible.
Matrix6 info(const Track& t) { return t.covariance.ldlt().solve(Matrix6::Identity()); }

// The fused estimate of exactly these tracks, from their information sums.
Vector6 fusedState(std::initializer_list<const Track*> tracks) {
  // Information adds up: the inverse covariances are summed, and so are the states weighted by
  // them. The sum starts from zero, with no prior, so a single track gives back its own state.
  Matrix6 y = Matrix6::Zero();
  Vector6 v = Vector6::Zero();
  for (const Track* t : tracks) {
    y += info(*t);
    v += info(*t) * t->state;
  }
  return y.ldlt().solve(Matrix6::Identity()) * v;
}

// The window starts as five values of 0.5. With gain 1000, odds of 1 become 1000, a probability of
// 0.999, and the mean becomes (0.999 + 4 * 0.5) / 5 = 0.5998. The next step starts from that mean,
// not from the newest value. A gain of 1 leaves the mean where it is.
TEST(SystemTrack, TheWindowMultipliesTheOddsOfItsMeanByTheGain) {
  struct Case {
    double gain;
    double means[5];
  };
  const Case cases[] = {
      {1000.0, {0.5998, 0.6997, 0.7996, 0.8995, 0.9995}},
      {1.5, {0.52, 0.5438, 0.5721, 0.6055, 0.645}},
      {1.0, {0.5, 0.5, 0.5, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SystemTrack system(sensorTrack(Source::Radar, 1, vec(0, 0, 0, 0, 20, 0), Matrix6::Identity()), 9);
    EXPECT_DOUBLE_EQ(system.getTrackProbability(), 0.5);
    for (int i = 0; i < 5; ++i) {
      system.updateTrackProbability(c.gain);
      EXPECT_NEAR(system.getTrackProbability(), c.means[i], 5e-5) << "gain " << c.gain << " step " << i;
      EXPECT_EQ(system.trackProbabilities.size(), 5u);
    }
  }
  SystemTrack once(sensorTrack(Source::Radar, 1, vec(0, 0, 0, 0, 20, 0), Matrix6::Identity()), 9);
  once.updateTrackProbability(1000.0);
  // New values enter at the front and the oldest leave at the back, so one update leaves the back
  // at 0.5.
  EXPECT_NEAR(once.trackProbabilities.front(), 0.5 / 0.5005, 1e-12);
  EXPECT_DOUBLE_EQ(once.trackProbabilities.back(), 0.5);
}

TEST(SystemTrack, RefreshingAFusedVideoTrackReplacesItsInformation) {
  const auto radar = sensorTrack(Source::Radar, 4, vec(0.1, 0.01, 0.2, 0, 30, 1), someCovariance(), "vehicle");
  const auto video1 = sensorTrack(Source::Video, 7, vec(0.12, 0.02, 0.25, 0.01, 28, 0), Matrix6::Identity() * 0.5);
  auto video2 = sensorTrack(Source::Video, 7, vec(0.14, 0.02, 0.27, 0.01, 29, 0), Matrix6::Identity() * 0.3);
  // Deliberately different from the first video track, to show below that the refresh overwrites
  // both fields.
  video2->creationTime = 12.0;
  video2->coastingTime = 0.3;

  SystemTrack system(radar, 1);
  EXPECT_EQ(system.box, radar->box);
  system.updateState(video1);
  EXPECT_TRUE(system.state.isApprox(fusedState({radar.get(), video1.get()}), 1e-9));
  EXPECT_EQ(system.box, video1->box);

  // Same source and id, so the earlier video information must be taken out before the new is
  // added; otherwise the object would be counted twice and the result would differ from the fusion
  // of radar and video2 alone.
  system.updateState(video2);
  EXPECT_TRUE(system.state.isApprox(fusedState({radar.get(), video2.get()}), 1e-9))
      << system.state.transpose() << "\n" << fusedState({radar.get(), video2.get()}).transpose();
  EXPECT_EQ(system.getSensorTracks(Source::Video).at(7), video2);
  // The refresh writes into the shared track passed in: it inherits the first track's creation
  // time, so the age carries on, and its coasting time is reset.
  EXPECT_EQ(video2->creationTime, video1->creationTime);
  EXPECT_EQ(video2->coastingTime, 0.0);

  // A new radar track does not take the box while video is held.
  const auto radar2 = sensorTrack(Source::Radar, 9, vec(0.5, 0, 0.5, 0, 40, 0), someCovariance(), "vehicle");
  system.updateState(radar2);
  EXPECT_EQ(system.box, video2->box);
  system.pruneSensorTracksByIdx(Source::Radar, 9);

  system.pruneSensorTracksByIdx(Source::Video, 7);
  EXPECT_FALSE(system.hasTracks(Source::Video));
  // Having had a source is remembered after its last track is gone, so this answer and hasTracks
  // differ.
  EXPECT_TRUE(system.hasSource(Source::Video));
  EXPECT_EQ(system.box, radar->box);
  // Removing the video leaves just the radar's information, so state and covariance return to the
  // radar's within rounding.
  EXPECT_TRUE(system.state.isApprox(radar->state, 1e-9));
  EXPECT_TRUE(system.covariance.isApprox(radar->covariance, 1e-9));

  // The last track's information stays: the module deletes the empty track.
  const Vector6 before = system.state;
  system.pruneSensorTracksByIdx(Source::Radar, 4);
  EXPECT_FALSE(system.hasTracks(Source::Radar));
  EXPECT_EQ(system.state, before);
}

TEST(SystemTrack, CoastingPrunesFromHalfASecond) {
  struct Case {
    double coasted;
    bool dropped;
  };
  // The limit of half a second is inclusive: 0.5 is dropped and 0.49 is kept.
  for (const Case c : {Case{0.5, true}, Case{0.49, false}, Case{0.75, true}}) {
    const auto radar = sensorTrack(Source::Radar, 2, vec(0, 0, 0, 0, 20, 0), Matrix6::Identity(), "vehicle", 10.0);
    const auto video = sensorTrack(Source::Video, 3, vec(0.3, 0, 0.3, 0, 20, 0), Matrix6::Identity(), "human", 10.0);
    SystemTrack system(radar, 1);
    system.updateState(video);
    // Prediction also ages the held sensor tracks: both were last seen at 10.0, so each has
    // coasted for the elapsed time. That is why the radar is reset by hand before pruning.
    system.predict(10.0 + c.coasted);
    EXPECT_DOUBLE_EQ(radar->coastingTime, c.coasted);
    EXPECT_TRUE(system.hasCoastingTracks(Source::Video));
    // The caller's limit of 0.6 is separate from the pruning limit, so 0.5 is long enough to prune
    // but not to count as too long here.
    EXPECT_EQ(system.hasCoastingTracksTooLong(Source::Video, 0.6), c.coasted > 0.6);
    radar->coastingTime = 0.0;  // the radar was refreshed
    system.prune();
    EXPECT_EQ(system.hasTracks(Source::Video), !c.dropped) << c.coasted;
    EXPECT_TRUE(system.hasTracks(Source::Radar));
    if (c.dropped) {
      EXPECT_EQ(system.box, radar->box);
    }
  }
}

TEST(SystemTrack, AttributesComeFromVideoAndFallBackToRadar) {
  SystemTrack fromHuman(sensorTrack(Source::Video, 1, vec(0, 0, 0, 0, 9, 0), Matrix6::Identity(), "human"), 1);
  EXPECT_TRUE(fromHuman.hasClass);
  EXPECT_EQ(fromHuman.getClassName(), "human");
  // The track was given the colour "red", yet a human reports "unknown", while the vehicle below
  // does report it.
  EXPECT_EQ(fromHuman.getColorName(), "unknown");
  EXPECT_FALSE(fromHuman.getSpeed().has_value());

  SystemTrack fromUnknown(sensorTrack(Source::Video, 1, vec(0, 0, 0, 0, 9, 0), Matrix6::Identity(), "unknown"), 1);
  EXPECT_FALSE(fromUnknown.hasClass);

  auto radar = sensorTrack(Source::Radar, 5, vec(0, 0, 0, 0, 9, 0), Matrix6::Identity(), "vehicle", 10.0);
  radar->speed = 4.5;
  radar->location = SphericalCoordinate{9.0, 12.0, 0.0};
  SystemTrack fromRadar(radar, 2);
  // A radar class is not stored in the system track; the getter looks it up while no class is
  // held, so the field and the getter disagree here.
  EXPECT_FALSE(fromRadar.hasClass);
  EXPECT_EQ(fromRadar.className, "unknown");
  EXPECT_EQ(fromRadar.getClassName(), "vehicle");
  EXPECT_EQ(fromRadar.getColorName(), "red");
  EXPECT_EQ(fromRadar.getSpeed(), 4.5);
  EXPECT_EQ(fromRadar.getLocation()->azimuth, 12.0);
  // Age comes from video, and -1 stands for having none.
  EXPECT_EQ(fromRadar.getAge(), -1.0);

  auto video = sensorTrack(Source::Video, 8, vec(0, 0, 0, 0, 9, 0), Matrix6::Identity(), "human", 8.0);
  video->timestamp = 11.0;
  fromRadar.updateState(video);
  EXPECT_EQ(fromRadar.getClassName(), "vehicle");  // the module updates the class on its own
  fromRadar.updateClass(*video);
  EXPECT_EQ(fromRadar.getClassName(), "human");
  // The video's 11.0 - 8.0; the radar's creation at 10.0 plays no part.
  EXPECT_EQ(fromRadar.getAge(), 3.0);

  fromRadar.updateIsConfident();
  EXPECT_TRUE(fromRadar.isConfident);
  // The tracks are shared, so changing the held one is enough for the next update to see it.
  fromHuman.getSensorTracks(Source::Video).at(1)->isConfident = false;
  fromHuman.updateIsConfident();
  EXPECT_FALSE(fromHuman.isConfident);
  EXPECT_THROW(fromHuman.getSensorTracks(Source::System), std::out_of_range);
}

TEST(SystemTrack, OriginIsWhereTheTrackEnteredTheImage) {
  // From (1.5, 0) moving left at 1 per second: it enters at x = 1 at t = 10.5.
  auto outside = sensorTrack(Source::Radar, 1, vec(1.5, -1, 0, 0, 20, 0), Matrix6::Identity(), "vehicle", 10.0);
  SystemTrack entering(outside, 1);
  entering.predict(10.25);
  EXPECT_EQ(entering.origin, Eigen::Vector2d(1.25, 0.0));  // still outside: follows the track
  EXPECT_EQ(entering.startTime, 10.25);
  // The track is now at x = 0.5. The origin is where the line from its last outside position,
  // 1.25, crosses the border, but the start time is that of this prediction, 11.0, not the
  // interpolated 10.5.
  entering.predict(11.0);
  EXPECT_NEAR(entering.origin[0], 1.0, 1e-12);
  EXPECT_NEAR(entering.origin[1], 0.0, 1e-12);
  EXPECT_EQ(entering.startTime, 11.0);
  // Once the track is inside, further predictions leave origin and start time alone.
  entering.predict(12.0);
  EXPECT_NEAR(entering.origin[0], 1.0, 1e-12);
  EXPECT_EQ(entering.startTime, 11.0);

  // A track that begins inside keeps its first position and time: after two seconds it has moved
  // to x = 0.4, but the origin stays at 0.2.
  SystemTrack inside(sensorTrack(Source::Video, 1, vec(0.2, 0.1, 0.3, 0, 20, 0), Matrix6::Identity(), "human", 5.0), 1);
  inside.predict(7.0);
  EXPECT_EQ(inside.origin, Eigen::Vector2d(0.2, 0.3));
  EXPECT_EQ(inside.startTime, 5.0);
}

}  // namespace
