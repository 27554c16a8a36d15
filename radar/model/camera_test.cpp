// The camera model: lens polynomials and field of view, the range to the
// ground, pixel conversions and the camera-parameter document.
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "radar/model/Camera.h"

namespace {

using scw::RadarVideoFusion::Camera;
using scw::RadarVideoFusion::Vector6;

constexpr double pi = 3.141592653589793;
constexpr double degree = pi / 180.0;

// 1000 x 500 pixels, optical centre at the image centre, view angle equal to
// the normalised radius (theta = r).
Camera linearCamera(bool bdc = false) {
  // The field of view 0.9 and 0.4 matters only when bdc is true; otherwise the polynomial decides
  // it. The resolution gives an aspect ratio of 2, so v = -1 lies at radius 0.5, which is also an
  // angle of 0.5 rad.
  return Camera({1000, 500}, {0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.9, 0.4}, bdc, 4.0, 0.002);
}

// The valid baseline that other tests alter one part at a time. Reals are written with a decimal
// point because the parser tells integers from reals. The third resolution value is surplus and
// has no effect on the parsed size. The three angles differ, so a swapped pair would show.
nlohmann::json document() {
  return nlohmann::json::parse(R"({
    "bdc": false, "focalLength": 4.2, "pixelPitch": 0.0028,
    "rotation": {"pitch": 20.0, "yaw": 10.0, "roll": 5.0},
    "resolution": [1920, 1080, 3],
    "sensorOffset": [0.01, -0.02],
    "imageToRadiansPolynomial": [0.0, 1.1, -0.05, 0.01],
    "radiansToImagePolynomial": [0.0, 0.9, 0.04, -0.005],
    "fov": [1.2, 0.7],
    "position": [1.0, 2.0, 5.0]
  })");
}

// The polynomial is evaluated at the image edges: radius 1 horizontally, which gives 1.16, and
// radius 1080 / 1920 = 0.5625 vertically, which gives about 0.705. The second camera has the same
// polynomial but keeps the 1.2 and 0.7 it was given.
TEST(Camera, TheFieldOfViewComesFromThePolynomialUnlessDistortionIsCorrected) {
  const Eigen::Vector4d d(0.1, 1.1, -0.05, 0.01);
  const Camera polynomial({1920, 1080}, {0, 0}, d, {0, 1, 0, 0}, {1.2, 0.7}, false, 0, 0);
  const double vertical = 1080.0 / 1920.0;
  EXPECT_DOUBLE_EQ(polynomial.getFieldOfView()[0], 0.1 + 1.1 - 0.05 + 0.01);
  EXPECT_DOUBLE_EQ(polynomial.getFieldOfView()[1],
                   0.1 + 1.1 * vertical - 0.05 * vertical * vertical + 0.01 * vertical * vertical * vertical);
  const Camera pinhole({1920, 1080}, {0, 0}, d, {0, 1, 0, 0}, {1.2, 0.7}, true, 0, 0);
  EXPECT_EQ(pinhole.getFieldOfView(), Eigen::Vector2d(1.2, 0.7));
}

// The field of view is settled when the camera is built. With the linear lens its vertical part is
// 0.5; recomputing it for 1920 x 1080 would give 0.5625 and fail the last check.
TEST(Camera, SetResolutionChangesTheAspectRatioButNotTheFieldOfView) {
  Camera camera = linearCamera();
  const Eigen::Vector2d fov = camera.getFieldOfView();
  EXPECT_EQ(camera.getAspectRatio(), 2.0);
  camera.setResolution(1920, 1080);
  EXPECT_EQ(camera.getAspectRatio(), 1.7777777777777777);
  EXPECT_EQ(camera.getResolution(), Eigen::Vector2i(1920, 1080));
  EXPECT_EQ(camera.getFieldOfView(), fov);
}

TEST(Camera, PolynomialsAndTheirDerivatives) {
  Camera camera = linearCamera();
  // Coefficients go from the constant term upward. The two sets share no coefficient in the same
  // place, so a getter or evaluator that used the wrong polynomial would be caught.
  camera.setLensPolynomImageToRadians(0.5, 2.0, -3.0, 4.0);
  camera.setLensPolynomRadiansToImage(-1.0, 0.5, 0.25, -2.0);
  struct Case {
    double x, imageToRadians, radiansToImage, dImageToRadians, dRadiansToImage;
  };
  // For x = 1 the first polynomial is 0.5 + 2 - 3 + 4 = 3.5 and its derivative is 2 - 6 + 12 = 8.
  // The negative x checks the signs of the odd and even powers.
  const Case cases[] = {
      {0.0, 0.5, -1.0, 2.0, 0.5},
      {1.0, 3.5, -2.25, 8.0, -5.0},
      {-0.5, -1.75, -0.9375, 8.0, -1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(camera.evaluatePolynomImageToRadians(c.x), c.imageToRadians);
    EXPECT_DOUBLE_EQ(camera.evaluatePolynomRadiansToImage(c.x), c.radiansToImage);
    EXPECT_DOUBLE_EQ(camera.evaluatePolynomDerivativeImageToRadians(c.x), c.dImageToRadians);
    EXPECT_DOUBLE_EQ(camera.evaluatePolynomDerivativeRadiansToImage(c.x), c.dRadiansToImage);
  }
  EXPECT_EQ(camera.getLensPolynomImageToRadians(), Eigen::Vector4d(0.5, 2.0, -3.0, 4.0));
  EXPECT_EQ(camera.getLensPolynomRadiansToImage(), Eigen::Vector4d(-1.0, 0.5, 0.25, -2.0));
}

// The camera 5 m above the ground; the expected ranges are the slant
// distance h / sin(depression) along the ray.
TEST(Camera, RangeToTheGroundAlongTheRay) {
  struct Case {
    const char* label;
    double pitch;  // degrees, positive looks down
    bool bdc;
    double u, v;
    bool clamped;
    double range;
  };
  // Rays less than one degree below the horizon, level or rising are cut off at one degree, so the
  // range stays finite at about 286.5 m.
  const double flat = 5.0 / std::sin(1.0 * degree);
  // The pinhole model scales tangents, not angles: half the image radius gives about 0.562 rad
  // here, where the linear lens would give 0.5.
  const double pinholeAngle = std::atan(0.5 * std::tan(0.9));  // r = 0.5 with fov 0.9
  // In the lower-left case v = -0.8 becomes 0.4 after the aspect ratio, and with u = -0.3 the
  // radius is 0.5. Only 0.4 / 0.5 of the ray's sideways part points down, hence the extra factor.
  // In the pitched case to the right, turning 0.4 rad sideways reduces the sine of the depression
  // from 0.5 to 0.5 * cos(0.4), so the range grows from 10 to about 10.9.
  const Case cases[] = {
      {"level, optical centre", 0, false, 0, 0, true, flat},
      {"level, above the centre", 0, false, 0, 0.4, true, flat},
      {"level, just below the horizon", 0, false, 0, -0.02, true, flat},  // 0.01 rad < 1 degree
      {"level, lower half", 0, false, 0, -1.0, false, 5.0 / std::sin(0.5)},
      {"level, lower left", 0, false, -0.3, -0.8, false, 5.0 / (std::sin(0.5) * 0.4 / 0.5)},
      {"pitched 30 degrees down, optical centre", 30, false, 0, 0, false, 10.0},
      {"pitched 30 degrees down, to the right", 30, false, 0.4, 0, false, 5.0 / (0.5 * std::cos(0.4))},
      {"pinhole, lower half", 0, true, 0, -1.0, false, 5.0 / std::sin(pinholeAngle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Camera camera = linearCamera(c.bdc);
    camera.setPosition(0, 0, 5);
    // The arguments are yaw, pitch and roll in degrees, so only the pitch changes between cases.
    camera.setRotation(0, c.pitch, 0);
    const auto result = camera.getRangeToTarget(c.u, c.v, 1.0);
    EXPECT_EQ(result.clamped, c.clamped);
    // The tolerance scales with the expected range, as the ranges run from 10 to nearly 290.
    EXPECT_NEAR(result.range, c.range, 1e-9 * c.range);
  }
  EXPECT_NEAR(flat, 286.5, 0.05);
}

TEST(Camera, TheOpticalCentreUsesTheSmallestRadiusInsteadOfDividingByZero) {
  Camera camera = linearCamera();
  // The constant term keeps the ray 0.2 rad off axis even at radius zero, so the direction still
  // matters at the centre and a 0 / 0 there would spread NaN into the range.
  camera.setLensPolynomImageToRadians(0.2, 1.0, 0.0, 0.0);
  camera.setSensorOffset(0.1, -0.1);
  camera.setPosition(0, 0, 5);
  // The ray leaves the centre at d0 = 0.2 rad off the view direction, in
  // the direction (a, b) = (eps, 0) / eps: to the right, level.
  const auto result = camera.getRangeToTarget(0.1, -0.1, 1.0);
  EXPECT_TRUE(result.clamped);
  EXPECT_TRUE(std::isfinite(result.range));
  camera.setRotation(0, 30, 0);
  // With the camera pitched, the same ray does reach the ground: the sine of its depression is 0.5
  // * cos(0.2), giving about 10.2 m.
  const auto pitched = camera.getRangeToTarget(0.1, -0.1, 1.0);
  EXPECT_FALSE(pitched.clamped);
  EXPECT_NEAR(pitched.range, 5.0 / (0.5 * std::cos(0.2)), 1e-9);
}

TEST(Camera, UncertaintyIsTheRangeDifferenceOfAStepInV) {
  Camera camera = linearCamera();  // aspect ratio 2
  camera.setPosition(0, 0, 5);
  // The base ray has radius 0.8 / 2 = 0.4 and the stepped ray ends at 0.5. The result is the
  // stepped range minus the base range, about 10.43 - 12.84 = -2.41, so a step towards the ground
  // comes out negative and the sign is kept.
  const auto result = camera.getRangeToTargetUncertainty(-0.8, 1.0, -0.1);
  EXPECT_FALSE(result.clamped);
  EXPECT_NEAR(result.range, 5.0 / std::sin(0.5) - 5.0 / std::sin(0.4), 1e-9);
  // From the horizon a step upward leaves both rays without a ground point, and the clamp is
  // reported in the difference too.
  EXPECT_TRUE(camera.getRangeToTargetUncertainty(0.0, 1.0, 0.1).clamped);
}

TEST(Camera, PixelConversionsRoundTripAndPutTheOriginTopLeft) {
  const Camera camera = linearCamera();
  struct Case {
    Vector6 camera;
    Vector6 pixels;
  };
  // The first two cases are opposite image corners, which fix the origin and the far end. In the
  // second, dv = 0.1 becomes 0.1 * -250 = -25: the row rate changes sign but gets no offset. Range
  // and range rate pass through unchanged.
  Case cases[3];
  cases[0].camera << -1, 0, 1, 0, 7, 1;
  cases[0].pixels << 0, 0, 0, 0, 7, 1;
  cases[1].camera << 1, 0.2, -1, 0.1, 3, -2;
  cases[1].pixels << 1000, 100, 500, -25, 3, -2;
  cases[2].camera << 0.25, -0.5, 0.5, -0.4, 1, 0;
  cases[2].pixels << 625, -250, 125, 100, 1, 0;
  for (const auto& c : cases) {
    Vector6 state = c.camera;
    camera.cameraToPixels(state);
    EXPECT_TRUE(state.isApprox(c.pixels, 1e-12)) << state.transpose();
    // Converts the result of the first call back in place, so this checks the inverse against
    // computed pixels, not against the table.
    camera.pixelsToCamera(state);
    EXPECT_TRUE(state.isApprox(c.camera, 1e-12)) << state.transpose();
  }
}

TEST(Camera, TheDocumentGivesEveryFieldWithYawPitchRollForTheRotation) {
  ovk::log::CaptureForTest log;
  const Camera camera = Camera::parse(JsonNode::fromString(document().dump()));
  EXPECT_FALSE(camera.hasBDCEnabled());
  EXPECT_EQ(camera.getFocalLength(), 4.2);
  EXPECT_EQ(camera.getPixelPitch(), 0.0028);
  EXPECT_EQ(camera.getResolution(), Eigen::Vector2i(1920, 1080));
  EXPECT_EQ(camera.getSensorOffset(), Eigen::Vector2d(0.01, -0.02));
  EXPECT_EQ(camera.getLensPolynomImageToRadians(), Eigen::Vector4d(0.0, 1.1, -0.05, 0.01));
  EXPECT_EQ(camera.getLensPolynomRadiansToImage(), Eigen::Vector4d(0.0, 0.9, 0.04, -0.005));
  EXPECT_EQ(camera.getPosition(), Eigen::Vector3d(1.0, 2.0, 5.0));
  EXPECT_DOUBLE_EQ(camera.getFieldOfView()[0], 1.1 - 0.05 + 0.01) << "the given fov is ignored";
  scw::RadarVideoFusion::Sensor expected;
  // The setter takes yaw first, while the document lists pitch first; the exact comparison fails
  // if the parser passes them in document order.
  expected.setRotation(10.0, 20.0, 5.0);
  EXPECT_EQ(camera.getRotation(), expected.getRotation());

  // The same document with only the flag changed now yields its own fov values, so they are read
  // in both modes but used in one.
  auto withBdc = document();
  withBdc["bdc"] = true;
  EXPECT_EQ(Camera::parse(JsonNode::fromString(withBdc.dump())).getFieldOfView(), Eigen::Vector2d(1.2, 0.7));
  // Covers both parses above: a valid document must not log anything.
  EXPECT_TRUE(log.lines().empty());
}

// The reason goes to the log only. The caller gets a bare std::exception, so code that needs the
// cause must read the log.
TEST(Camera, ABadDocumentLogsItsReasonAndThrowsAPlainException) {
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> breakIt;
    const char* reason;
  };
  // Where both sides are bad, the width is reported, since it is checked first. The height
  // 4294968376 is 2^32 + 1080 and would pass as 1080 if it were narrowed to 32 bits before the
  // check. The value just above 1000 also requires the message to print enough digits to tell it
  // from the bound.
  const Case cases[] = {
      {"resolution as reals", [](nlohmann::json& d) { d["resolution"] = {1920.0, 1080.0}; },
       "JsonNode is not an integer."},
      {"integer focal length", [](nlohmann::json& d) { d["focalLength"] = 4; }, "JsonNode is not a real number."},
      {"bdc as text", [](nlohmann::json& d) { d["bdc"] = "false"; }, "JsonNode is not a boolean."},
      {"fov not an array", [](nlohmann::json& d) { d["fov"] = 1.2; }, "JsonNode is not an array"},
      {"missing roll", [](nlohmann::json& d) { d["rotation"].erase("roll"); }, "No such key: roll"},
      {"missing position", [](nlohmann::json& d) { d.erase("position"); }, "No such key: position"},
      {"one resolution value", [](nlohmann::json& d) { d["resolution"] = {1920}; },
       "Too few elements in resolution: 1, need 2"},
      {"short sensor offset", [](nlohmann::json& d) { d["sensorOffset"] = nlohmann::json::array(); },
       "Too few elements in sensorOffset: 0, need 2"},
      {"three lens coefficients", [](nlohmann::json& d) { d["imageToRadiansPolynomial"] = {0.0, 1.0, 0.0}; },
       "Too few elements in imageToRadiansPolynomial: 3, need 4"},
      {"short field of view", [](nlohmann::json& d) { d["fov"] = {1.0}; }, "Too few elements in fov: 1, need 2"},
      {"two position values", [](nlohmann::json& d) { d["position"] = {1.0, 2.0}; },
       "Too few elements in position: 2, need 3"},
      // Implausible cameras: the SNR grid and the ranges are built from them.
      {"huge height", [](nlohmann::json& d) { d["resolution"] = {1920, 2147483647}; },
       "Implausible resolution height: 2147483647, must be from 1 to 8192"},
      {"huge width and height", [](nlohmann::json& d) { d["resolution"] = {2147483647, 2147483647}; },
       "Implausible resolution width: 2147483647, must be from 1 to 8192"},
      {"height beyond 32 bits", [](nlohmann::json& d) { d["resolution"] = {1920, 4294968376LL}; },
       "Implausible resolution height: 4294968376, must be from 1 to 8192"},
      {"zero width", [](nlohmann::json& d) { d["resolution"] = {0, 1080}; },
       "Implausible resolution width: 0, must be from 1 to 8192"},
      {"zero resolution", [](nlohmann::json& d) { d["resolution"] = {0, 0}; },
       "Implausible resolution width: 0, must be from 1 to 8192"},
      {"negative height", [](nlohmann::json& d) { d["resolution"] = {1920, -1080}; },
       "Implausible resolution height: -1080, must be from 1 to 8192"},
      {"one past the largest side", [](nlohmann::json& d) { d["resolution"] = {8193, 1080}; },
       "Implausible resolution width: 8193, must be from 1 to 8192"},
      {"camera 1e300 high", [](nlohmann::json& d) { d["position"] = {1.0, 2.0, 1e300}; },
       "Implausible position: 1e+300, must be finite and at most 1000 in magnitude"},
      {"far away", [](nlohmann::json& d) { d["position"] = {-1000.5, 2.0, 5.0}; },
       "Implausible position: -1000.5, must be finite and at most 1000 in magnitude"},
      {"a millimetre past the bound", [](nlohmann::json& d) { d["position"] = {1.0, 1000.001, 5.0}; },
       "Implausible position: 1000.001, must be finite and at most 1000 in magnitude"},
      {"the next value past the bound", [](nlohmann::json& d) { d["position"] = {1.0, 2.0, 1000.0000000000001}; },
       "Implausible position: 1000.0000000000001, must be finite and at most 1000 in magnitude"},
      {"pitch 1e300", [](nlohmann::json& d) { d["rotation"]["pitch"] = 1e300; },
       "Implausible pitch: 1e+300, must be finite and at most 360 in magnitude"},
      {"yaw beyond a turn", [](nlohmann::json& d) { d["rotation"]["yaw"] = -360.5; },
       "Implausible yaw: -360.5, must be finite and at most 360 in magnitude"},
      {"roll beyond a turn", [](nlohmann::json& d) { d["rotation"]["roll"] = 720.0; },
       "Implausible roll: 720, must be finite and at most 360 in magnitude"},
      {"pitch a hair beyond a turn", [](nlohmann::json& d) { d["rotation"]["pitch"] = 360.0000001; },
       "Implausible pitch: 360.0000001, must be finite and at most 360 in magnitude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = document();
    c.breakIt(doc);
    // Made anew for each case, so the comparison below sees the lines of this parse alone.
    ovk::log::CaptureForTest log;
    try {
      Camera::parse(JsonNode::fromString(doc.dump()));
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << "not a plain exception: " << error.what();
    } catch (const std::exception& error) {
      // Compares with the text of a default-constructed exception, which shows that no detail is
      // passed on.
      EXPECT_STREQ(error.what(), std::exception().what());
    }
    // Comparing the whole list demands exactly one line, so a second message for the same failure
    // would fail the test.
    EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                               {LOG_ERR, std::string("Failed to parse fusion config: ") + c.reason + "\n"}}));
  }
}

// The limits are inclusive: 8192 and 1 for the sides, 1000 in magnitude for positions, and a full
// turn either way for angles. A camera at height zero is accepted as well.
TEST(Camera, TheBoundsThemselvesAreAccepted) {
  auto doc = document();
  doc["resolution"] = {8192, 1};
  doc["position"] = {-1000.0, 1000.0, 0.0};
  doc["rotation"] = {{"pitch", -360.0}, {"yaw", 360.0}, {"roll", 0.0}};
  ovk::log::CaptureForTest log;
  const Camera camera = Camera::parse(JsonNode::fromString(doc.dump()));
  EXPECT_EQ(camera.getResolution(), Eigen::Vector2i(8192, 1));
  EXPECT_EQ(camera.getPosition(), Eigen::Vector3d(-1000.0, 1000.0, 0.0));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Camera, TheFileFormReadsTheDocumentOrFailsToLoad) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile("/tmp/camera.json", document().dump());
  // The std::string argument selects the overload that takes a path, as opposed to the one that
  // takes a parsed node.
  EXPECT_EQ(Camera::parse(std::string("/tmp/camera.json")).getResolution(), Eigen::Vector2i(1920, 1080));
  try {
    Camera::parse(std::string("/tmp/missing.json"));
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& error) {
    // Unlike bad contents, an unreadable file gives a runtime_error with a message. Looking for
    // the prefix at position 0 leaves the system's own error text after it open.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to load json from file: /tmp/missing.json, error=", 0), 0u)
        << error.what();
  }
}

}  // namespace
