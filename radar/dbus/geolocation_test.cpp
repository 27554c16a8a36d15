// The geolocation client against the stand-in geolocation service on a
// private bus, and the position of a point seen from the device.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>

#include "ovk/sys/Log.h"
#include "platform/propertyservices/PropertyServices.h"
#include "radar/dbus/GeoLocation.h"

namespace {

using Position = scw::Dbus::GeoLocation::Position;
using propertyservices::PropertyService;
using scw::Impl::GeoLocation;

// GoogleTest makes a new fixture for each test, so the bus and the log capture start afresh; the
// tests build their clients themselves, after the bus exists.
class GeoLocationTest : public ::testing::Test {
 protected:
  regionalsettings::PrivateBus bus_;
  ovk::log::CaptureForTest log_;
};

TEST_F(GeoLocationTest, WithoutTheServiceItNeitherListensNorLogs) {
  GeoLocation geo;
  EXPECT_FALSE(geo.isListeningForTest());
  EXPECT_FALSE(geo.getPosition(100, 45).valid);
  // This creates the process-wide client, which outlives the test and its bus; the other tests
  // build their own GeoLocation and do not depend on it.
  EXPECT_FALSE(scw::Dbus::GeoLocation::getPosition(100, 45).valid);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(GeoLocationTest, ReadsThePositionAndFollowsItsChanges) {
  // name and altitude are there to be passed over: parse() skips the string, and reads the double
  // but matches it to no field.
  auto service = PropertyService::startGeoLocation(
      bus_, {"--double", "latitude=55.5", "--double", "longitude=13.25", "--bool", "valid_pos=true", "--string",
             "name=camera", "--double", "altitude=40.0"});
  GeoLocation geo;
  EXPECT_TRUE(geo.isListeningForTest());
  // At distance 0 the offsets are exactly 0, so the stored coordinates come back unchanged and can
  // be compared with EXPECT_EQ.
  const Position here = geo.getPosition(0, 0);
  EXPECT_EQ(here.latitude, 55.5);
  EXPECT_EQ(here.longitude, 13.25);
  EXPECT_EQ(here.altitude, 0.0) << "no property sets the third value";
  EXPECT_TRUE(here.valid);

  // Sent before the longitude, so once the new longitude shows, this change has been handled too
  // and the latitude must still be 55.5.
  service->setString("latitude", "north");  // another type: skipped
  service->setDouble("longitude", -70.0);
  while (geo.getPosition(0, 0).longitude != -70.0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(geo.getPosition(0, 0).latitude, 55.5);
  service->setBool("valid_pos", false);
  while (geo.getPosition(0, 0).valid) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(GeoLocationTest, AServiceErrorIsLoggedAndLeavesNoPosition) {
  auto service = PropertyService::startGeoLocation(bus_, {"--bool", "valid_pos=true"});
  service->setGetAllError("com.orvane.Error.Broken");
  GeoLocation geo;
  EXPECT_FALSE(geo.isListeningForTest());
  EXPECT_FALSE(geo.getPosition(0, 0).valid);
  // The first line comes from initSettings(), the second from the constructor, whose failure code
  // 0 reads as "Success".
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{
                              {LOG_ERR, "GeoLocation: get configuration error: configured failure\n"},
                              {LOG_ERR, "GeoLocation: Failed to initialize settings: Success. Error code: 0\n"}}));
}

// The angle is measured from the right-hand side of the heading,
// counter-clockwise: with heading 0, 90 degrees is north and 0 is east.
TEST_F(GeoLocationTest, BearingsOfPointsSeenFromTheDevice) {
  auto service = PropertyService::startGeoLocation(bus_, {"--bool", "valid_pos=true"});
  struct Case {
    const char* label;
    double heading, angle;
    int north, east;  // sign of the latitude and longitude change
  };
  const Case cases[] = {
      {"heading 0, angle 90: north", 0, 90, 1, 0},  {"heading 0, angle 0: east", 0, 0, 0, 1},
      {"heading 0, angle 180: west", 0, 180, 0, -1}, {"heading 0, angle -90: south", 0, -90, -1, 0},
      {"heading 90, angle 90: east", 90, 90, 0, 1},  {"heading 270, angle 90: west", 270, 90, 0, -1},
      {"heading 350, angle -300: north-east", 350, -300, 1, 1},
  };
  service->setDouble("latitude", 45.0);
  service->setDouble("longitude", 10.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service->setDouble("heading", c.heading);
    // Made anew for each case, so the heading arrives through the GetAll in the constructor and no
    // signal has to be awaited.
    GeoLocation geo;
    const Position p = geo.getPosition(500.0, c.angle);
    EXPECT_TRUE(p.valid);
    const double north = p.latitude - 45.0, east = p.longitude - 10.0;
    // 500 m are roughly 0.0045 degrees of latitude here, far above 1e-9, while the cosine of a
    // right angle leaves mere rounding noise, which counts as 0.
    EXPECT_EQ(std::abs(north) < 1e-9 ? 0 : (north > 0 ? 1 : -1), c.north) << north;
    EXPECT_EQ(std::abs(east) < 1e-9 ? 0 : (east > 0 ? 1 : -1), c.east) << east;
  }
}

TEST_F(GeoLocationTest, APointPastThePoleComesBackOnTheOtherSide) {
  auto service = PropertyService::startGeoLocation(
      bus_, {"--double", "latitude=89.99", "--double", "longitude=30.0", "--bool", "valid_pos=true"});
  GeoLocation geo;
  // About 5.55 km north takes it 0.05 degrees past the pole.
  const Position p = geo.getPosition(6680.0, 90.0);
  // 6680 m are about 0.06 degrees, so 89.99 becomes 90.05 and folds to 89.95; the longitude turns
  // from 30 to 30 - 180 = -150.
  EXPECT_LT(p.latitude, 90.0);
  EXPECT_GT(p.latitude, 89.9);
  EXPECT_NEAR(p.longitude, -150.0, 1e-9);
}

TEST(GeoLocationValidate, LatitudeFoldsAtThePolesAndLongitudeWraps) {
  struct Case {
    double latitude, longitude;
    double expectedLatitude, expectedLongitude;
  };
  // The limits are strict, so 90, 180 and -180 stay as they are, and 360 is not yet past a full
  // turn and wraps to 0. For 95, 200 the fold gives 85 and 200 - 180 = 20, which needs no wrap;
  // 400 and -361 go straight to 0.
  const Case cases[] = {
      {95, 10, 85, -170},   {-95, -10, -85, 170}, {95, -10, 85, 170},  {90, 180, 90, 180},
      {0, 190, 0, -170},    {0, -190, 0, 170},    {0, 400, 0, 0},      {0, -361, 0, 0},
      {95, 200, 85, 20},    {10, 360, 10, 0},     {-90, -180, -90, -180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.latitude << ", " << c.longitude);
    Position p{c.longitude, c.latitude, 0.0, true};
    GeoLocation::validatePosition(p);
    EXPECT_DOUBLE_EQ(p.latitude, c.expectedLatitude);
    EXPECT_DOUBLE_EQ(p.longitude, c.expectedLongitude);
    EXPECT_TRUE(p.valid);
  }
}

}  // namespace
