/*
 * Pins down how a fused scene becomes scene description JSON, from the display name tables to the
 * finished text. The fixture sets a manual clock to a fixed UTC second and keeps the matching
 * monotonic time in now, so the UtcTime of a scene can be predicted. Whole scenes go through
 * toScenedescriptionJson, while single objects go through toSceneDescriptionObject, are wrapped in
 * a frame, dumped and parsed back. Many expectations compare text, so key order and the way
 * numbers are printed count as part of the format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "ovk/sys/Clock.h"
#include "trackmerge/outputs/SceneDescription.h"

namespace trackmerge {

namespace {

// Lookups are exact and case-sensitive, so "Car" misses although "car" is a vehicle class.
// Vehicles and other classes have separate tables, which is why "human" must miss in the first
// one.
TEST(DisplayTables, ClassNames) {
  struct Case {
    const std::map<std::string, std::string>* table;
    const char* key;
    const char* name;  // nullptr: a miss
  } cases[] = {
      {&vehicleClassDisplayNames, "motorcycle_bicycle", "Bicycle"},
      {&vehicleClassDisplayNames, "bike", "Bicycle"},
      {&vehicleClassDisplayNames, "vehicle", "Vehicle"},
      {&vehicleClassDisplayNames, "vehicle_other", "Vehicle"},
      {&vehicleClassDisplayNames, "bus", "Bus"},
      {&vehicleClassDisplayNames, "Car", nullptr},
      {&vehicleClassDisplayNames, "CAR", nullptr},
      {&vehicleClassDisplayNames, "human", nullptr},
      {&otherClassDisplayNames, "human_head", "HumanHead"},
      {&otherClassDisplayNames, "human_face", "HumanFace"},
      {&otherClassDisplayNames, "license_plate", "LicensePlate"},
      {&otherClassDisplayNames, "Human", nullptr},
  };
  for (const auto& c : cases) {
    auto found = c.table->find(c.key);
    // The miss is tested against end(). In the other branch the end() test comes first in the
    // condition, so a missing key fails the check without dereferencing the iterator.
    if (c.name == nullptr)
      EXPECT_EQ(found, c.table->end()) << c.key;
    else
      EXPECT_TRUE(found != c.table->end() && found->second == c.name) << c.key;
  }
  // The sizes catch added or lost entries that the cases do not name: five of the seven vehicle
  // keys and three of the four others appear above as hits.
  EXPECT_EQ(vehicleClassDisplayNames.size(), 7u);
  EXPECT_EQ(otherClassDisplayNames.size(), 4u);
}

TEST(DisplayTables, ColourNames) {
  EXPECT_EQ(colorDisplayNames.size(), 147u);
  struct Case {
    const char* key;
    const char* name;
  } hits[] = {
      {"light_golden_rod_yellow", "LightGoldenRodYellow"}, {"aquamarine", "Aquamarine"},
      {"medium_aqua_marine", "MediumAquaMarine"},          {"dim_gray", "DimGray"},
      {"dim_grey", "DimGrey"},                             {"aqua", "Aqua"},
      {"cyan", "Cyan"},                                    {"fuchsia", "Fuchsia"},
      {"magenta", "Magenta"},                              {"dark_blue", "DarkBlue"},
  };
  for (const auto& c : hits) EXPECT_EQ(colorDisplayNames.at(c.key), c.name) << c.key;
  // Both spellings of grey must be keys for all seven prefixes. The empty prefix stands for plain
  // "gray" and "grey".
  for (const char* pair : {"dark_", "dark_slate_", "dim_", "", "light_", "light_slate_", "slate_"}) {
    EXPECT_EQ(colorDisplayNames.count(std::string(pair) + "gray"), 1u) << pair;
    EXPECT_EQ(colorDisplayNames.count(std::string(pair) + "grey"), 1u) << pair;
  }
  // Keys are lower-case words joined by underscores. A display name such as "DarkBlue" is a value
  // and not a key.
  for (const char* miss : {"Red", "RED", "dark-blue", "darkblue", "DarkBlue"})
    EXPECT_EQ(colorDisplayNames.count(miss), 0u) << miss;
}

class SceneDescription : public ::testing::Test {
 protected:
  SceneDescription() {
    // 2026-12-14T15:00:00Z
    clock.setSystemTime(ovk::clock::SystemTime(std::chrono::seconds(1797260400)));
    // Microseconds of the steady clock at the moment the system clock shows 15:00:00Z. A scene
    // stamped now + 250000 therefore reads 15:00:00.250000Z.
    now = std::chrono::duration_cast<std::chrono::microseconds>(clock.steadyNow().time_since_epoch()).count();
  }

  static FusedSceneObject object(std::vector<ClassScore> classes = {}) {
    FusedSceneObject o;
    o.id = 4;
    // The corners are in coordinates from -1 to 1 with y pointing up, while the JSON uses 0 to 1
    // with y pointing down. Left is (-0.6 + 1) / 2 = 0.2 and Right 0.4; Top is (1 - 0.6) / 2 = 0.2
    // and Bottom 0.4.
    o.shape = ovk::Geometry::Polygon(-0.6f, -0.2f, 0.2f, 0.6f);
    o.classes = std::move(classes);
    return o;
  }

  // With all set, every candidate the output can name is listed; without it, one candidate per
  // list. The object takes the way through the text, so the result shows what a reader of the JSON
  // gets.
  static nlohmann::json appearance(const FusedSceneObject& o, bool all) {
    vlt::Frame frame;
    frame.objects = std::vector<vlt::Object>{toSceneDescriptionObject(o, all)};
    return nlohmann::json::parse(dumpSceneDescription(frame))["Object"][0]["Appearance"];
  }

  ovk::clock::ManualClockForTest clock;
  std::int64_t now = 0;
};

TEST_F(SceneDescription, EmptySceneHasThreeMembers) {
  FusedScene scene;
  scene.timestamp = now + 250000;
  // Without deletions, merges or splits, ObjectTree is left out, not written empty. The fraction
  // of UtcTime appears here because it is not zero; the whole-second scene further down has none.
  EXPECT_EQ(toScenedescriptionJson(scene, false),
            R"({"Object":[],"TimestampMono":")" + std::to_string(now + 250000) +
                R"(","UtcTime":"2026-12-14T15:00:00.250000Z"})");
}

TEST_F(SceneDescription, MonotonicTimestampText) {
  // The monotonic time is the plain signed number as text, with no padding and no special case for
  // zero or negative values.
  for (std::int64_t t : {std::int64_t{-5}, std::int64_t{893044411}, std::int64_t{0}}) {
    FusedScene scene;
    scene.timestamp = t;
    vlt::Frame frame = buildSceneDescriptionFrame(scene, false);
    EXPECT_EQ(frame.timestampMono, std::to_string(t));
  }
}

TEST_F(SceneDescription, WholeObjectByteForByte) {
  FusedScene scene;
  scene.timestamp = now;
  FusedSceneObject o = object({{"car", 90.0f}});
  // Velocity is scaled like the positions: X is halved to 0.25, and Y is halved and changes sign,
  // so -0.25 becomes 0.125.
  o.velocity[0] = 0.5f;
  o.velocity[1] = -0.25f;
  // The image text is passed on as it is. The snapshot's own polygon has no effect on Shape, which
  // still comes from the object's shape.
  o.snapshot = ObjectSnapshot{"QUJD", ovk::Geometry::Polygon(0.0f, 1.0f, 0.0f, 1.0f)};
  scene.objects.push_back(o);
  // Deleted ids come out in ascending order, here [3,7].
  scene.deletedIds = {7, 3};
  scene.merges.push_back({9, {1, 2}});
  scene.splits.push_back({5, {6, 8}});
  // Object keys are written in alphabetical order. The polygon starts at the right top corner and
  // goes on to right bottom, left bottom and left top.
  EXPECT_EQ(toScenedescriptionJson(scene, false),
            R"({"Object":[{"Appearance":{"Class":[{"Type":{"Likelihood":0.8999999761581421,"Name":"Vehicle"}}],)"
            R"("Image":"QUJD","Shape":{"BoundingBox":{"Bottom":0.3999999985098839,"Left":0.19999998807907104,)"
            R"("Right":0.3999999985098839,"Top":0.19999998807907104},"Polygon":[)"
            R"({"X":0.3999999985098839,"Y":0.19999998807907104},{"X":0.3999999985098839,"Y":0.3999999985098839},)"
            R"({"X":0.19999998807907104,"Y":0.3999999985098839},{"X":0.19999998807907104,"Y":0.19999998807907104}]},)"
            R"("VehicleInfo":[{"Type":{"Likelihood":0.8999999761581421,"Name":"Car"}}]},)"
            R"("ObjectId":4,"Velocity":{"X":0.25,"Y":0.125}}],)"
            R"("ObjectTree":{"Delete":[3,7],"Merge":[{"From":[1,2],"To":9}],"Split":[{"From":5,"To":[6,8]}]},)"
            R"("TimestampMono":")" + std::to_string(now) + R"(","UtcTime":"2026-12-14T15:00:00Z"})");
}

TEST_F(SceneDescription, ZeroVelocityKeepsItsFraction) {
  FusedScene scene;
  scene.objects.push_back(object());
  std::string text = toScenedescriptionJson(scene, false);
  // The values must stay floating point, since an integer zero would print as 0. The sign counts
  // too: a zero Y that was merely negated would print as -0.0.
  EXPECT_NE(text.find(R"("Velocity":{"X":0.0,"Y":0.0})"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Class\""), std::string::npos);
  EXPECT_EQ(text.find("\"Confidence\""), std::string::npos);
  EXPECT_EQ(text.find("\"ObjectTree\""), std::string::npos);
}

TEST_F(SceneDescription, ClassCandidates) {
  // Car and truck share the class name Vehicle, so Class lists it once, with the 0.9 of the car.
  // VehicleInfo keeps both under their own names and leaves out the human.
  const char* vehicleAll = R"([{"Type":{"Likelihood":0.8999999761581421,"Name":"Vehicle"}},)"
                           R"({"Type":{"Likelihood":0.4000000059604645,"Name":"Human"}}])";
  const char* vehicleInfoAll = R"([{"Type":{"Likelihood":0.8999999761581421,"Name":"Car"}},)"
                               R"({"Type":{"Likelihood":0.6000000238418579,"Name":"Truck"}}])";
  struct Case {
    std::vector<ClassScore> classes;
    bool all;
    const char* classText;
    const char* vehicleInfoText;  // nullptr: absent
  } cases[] = {
      {{{"car", 90}, {"truck", 60}, {"human", 40}}, true, vehicleAll, vehicleInfoAll},
      {{{"car", 90}, {"truck", 60}, {"human", 40}}, false,
       R"([{"Type":{"Likelihood":0.8999999761581421,"Name":"Vehicle"}}])",
       R"([{"Type":{"Likelihood":0.8999999761581421,"Name":"Car"}}])"},
      {{{"kangaroo", 50}}, false, R"([{"Type":{"Likelihood":0.5,"Name":"kangaroo"}}])", nullptr},
      {{{"human_head", 87}}, true, R"([{"Type":{"Likelihood":0.8700000047683716,"Name":"HumanHead"}}])", nullptr},
  };
  for (const auto& c : cases) {
    nlohmann::json a = appearance(object(c.classes), c.all);
    EXPECT_EQ(a["Class"].dump(), c.classText);
    // contains() is used for the absent case because operator[] on a non-const json would insert a
    // null member.
    if (c.vehicleInfoText)
      EXPECT_EQ(a["VehicleInfo"].dump(), c.vehicleInfoText);
    else
      EXPECT_FALSE(a.contains("VehicleInfo"));
  }
}

TEST_F(SceneDescription, ColoursAndClothing) {
  FusedSceneObject o = object();
  // The choice of candidate comes before the table lookup. With all unset the unknown colour at 70
  // is chosen and then dropped, which leaves an empty list instead of falling back to red. With
  // all set, red survives.
  o.colors = {{"no_such_colour", 70}, {"red", 50}};
  EXPECT_EQ(appearance(o, false)["Color"].dump(), "[]");
  EXPECT_EQ(appearance(o, true)["Color"].dump(), R"([{"Likelihood":0.5,"Name":"Red"}])");

  o.colors.clear();
  // Clothing that is present but empty still produces HumanBody with an empty Clothing object.
  // Colours that are empty leave out Color altogether.
  o.clothingColors = ClothingColors{};
  nlohmann::json a = appearance(o, false);
  EXPECT_FALSE(a.contains("Color"));
  EXPECT_EQ(a["HumanBody"].dump(), R"({"Clothing":{}})");

  o.clothingColors->upper = {{"dark_blue", 25}};
  o.clothingColors->lower = {{"grey", 75}, {"white", 25}};
  EXPECT_EQ(appearance(o, false)["HumanBody"].dump(),
            R"({"Clothing":{"Bottoms":{"Color":[{"Likelihood":0.75,"Name":"Grey"}]},)"
            R"("Tops":{"Color":[{"Likelihood":0.25,"Name":"DarkBlue"}]}}})");
}

TEST_F(SceneDescription, OptionalMotionPositionAndPlate) {
  FusedSceneObject o = object();
  // A direction alone gives no motion output. Once a speed is set below, it appears as Behaviour
  // and also as the Range of PolarVelocity, next to the two angles.
  o.direction = FusedSceneObject::Direction{1.5, 0.25};
  vlt::Object noSpeed = toSceneDescriptionObject(o, false);
  EXPECT_FALSE(noSpeed.behaviour || noSpeed.polarVelocity);

  o.speed = 3.0;
  // The order of the initializers matters: distance, angle and elevation angle here, longitude,
  // latitude and elevation in the next line.
  o.polarPosition = FusedSceneObject::PolarPosition{10.0, 0.5, 0.0};
  o.geoLocation = FusedSceneObject::GeoLocation{13.4, 52.5, 34.0};
  o.parent = 2;
  // A plate with a country but no number still writes PlateNumber, with an empty name.
  o.licensePlate = FusedSceneObject::LicensePlate{std::string("DE"), std::nullopt};
  vlt::Frame frame;
  frame.objects = std::vector<vlt::Object>{toSceneDescriptionObject(o, false)};
  nlohmann::json j = nlohmann::json::parse(dumpSceneDescription(frame))["Object"][0];
  EXPECT_EQ(j["Behaviour"].dump(), R"({"Speed":3.0})");
  EXPECT_EQ(j["PolarVelocity"].dump(), R"({"Angle":1.5,"Elevation-angle":0.25,"Range":3.0})");
  EXPECT_EQ(j["PolarPosition"].dump(), R"({"Angle":0.5,"Elevation-angle":0.0,"Range":10.0})");
  EXPECT_EQ(j["Parent"], 2);
  EXPECT_EQ(j["Appearance"]["GeoLocation"].dump(), R"({"Elevation":34.0,"Lat":52.5,"Lon":13.4})");
  EXPECT_EQ(j["Appearance"]["LicensePlateInfo"].dump(), R"({"CountryCode":{"Name":"DE"},"PlateNumber":{"Name":""}})");
}

TEST_F(SceneDescription, InvalidUtf8Throws316) {
  FusedScene scene;
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. A class name outside the tables is
  // passed on unchanged, so the broken byte reaches the JSON library, whose dump throws type_error
  // 316. The complete sequence further down is written as raw bytes, not as an escape.
  scene.objects.push_back(object({{"bad\xc3", 10}}));
  try {
    toScenedescriptionJson(scene, false);
    FAIL() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 316);
  }
  scene.objects[0].classes[0].name = "\xc3\xa9t\xc3\xa9";
  EXPECT_NE(toScenedescriptionJson(scene, false).find("\xc3\xa9t\xc3\xa9"), std::string::npos);
}

TEST_F(SceneDescription, SystemTimeVariantReadsTheEpoch) {
  FusedScene scene;
  // This variant takes microseconds since the Unix epoch and not steady time. The LL suffix keeps
  // the product in 64 bits.
  scene.timestamp = 1797260400LL * 1000000 + 250000;
  EXPECT_NE(toScenedescriptionJsonSystemTime(scene, false).find(R"("UtcTime":"2026-12-14T15:00:00.250000Z")"),
            std::string::npos);
}

}  // namespace

}  // namespace trackmerge
