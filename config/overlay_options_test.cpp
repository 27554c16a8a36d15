/*
 * Checks that the metadata overlay options text is turned into two switches or rejected with a
 * status and message, and that a default configuration is returned as the bytes stored under the
 * resources path. Parser results and exceptions are compared through one table.
 */
#include <gtest/gtest.h>

#include <optional>

#include "api/status/CGI_Exception.h"
#include "app/constants/Constants.h"
#include "config/DefaultConfig.h"
#include "config/MetadataOverlayOptions.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// The trail section is judged before boundingBox, so with both at fault the trail is named. A
// missing section has status 8, while a section whose isActive is not a boolean has status 4.
// Unknown keys are ignored.
TEST(MetadataOverlayOptionsParser, ReadsBothSwitchesOrNamesTheFirstProblem) {
  struct Case {
    const char* text;
    int status;  // 0: parsed
    const char* message;
    // Defaults let the failing rows leave out the two switches.
    bool trail = false, boundingBox = false;
  };
  const Case cases[] = {
      {R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})", 0, "", true, false},
      {R"({"trail": {"isActive": false, "x": 1}, "boundingBox": {"isActive": true}, "other": 2})", 0, "", false,
       true},
      {"", 8, "Could not unpack metadata overlay options. "},
      {R"({"trail": {"isActive": true},})", 8, "Could not unpack metadata overlay options. "},
      {"{}", 4, "A mandatory parameter is missing"},
      {"[]", 4, "A mandatory parameter is missing"},
      {R"({"other": 1})", 8, "Could not unpack trail in the metadataOverlayOptions object."},
      {R"({"trail": {}})", 8, "Could not unpack trail in the metadataOverlayOptions object."},
      {R"({"trail": null, "boundingBox": {"isActive": true}})", 8,
       "Could not unpack trail in the metadataOverlayOptions object."},
      {R"({"trail": {"isActive": 1}})", 4, "Could not unpack isActive in the trail object."},
      {R"({"trail": true})", 4, "Could not unpack isActive in the trail object."},
      {R"({"trail": {"isActive": true}})", 8, "Could not unpack boundingBox in the metadataOverlayOptions object."},
      {R"({"trail": {"isActive": true}, "boundingBox": {"isActive": "no"}})", 4,
       "Could not unpack isActive in the boundingBox object."},
  };
  for (const auto& c : cases) {
    try {
      const MetadataOverlayOptions options = MetadataOverlayOptionsParser::parse(c.text);
      // Reached only when nothing was thrown, so a row that expects a failure status fails here.
      EXPECT_EQ(c.status, 0) << c.text;
      EXPECT_EQ(options.trail, c.trail) << c.text;
      EXPECT_EQ(options.boundingBox, c.boundingBox) << c.text;
    } catch (const CGI_Exception& e) {
      EXPECT_EQ(e.getStatus(), c.status) << c.text;
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// Only the radar file is written into the temporary root, so the fisheye default has nothing to
// read and throws. The trailing newline must survive, since the text is handed over as it is.
TEST(DefaultConfig, ReturnsTheShippedBytesOrThrows) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile(resourcesPath + "/scenarios/radar_scw_config.json", "{\"devices\": []}\n");
  EXPECT_EQ(DefaultConfig::createRadar(), "{\"devices\": []}\n");
  EXPECT_THROW(DefaultConfig::createFisheye(), std::bad_optional_access);
}

}  // namespace
}  // namespace scw
