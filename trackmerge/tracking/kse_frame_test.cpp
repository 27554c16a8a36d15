/*
 * Pins the JSON text that toKseFrame makes of a FusedScene. The helpers build a scene or a single
 * object, convert it with a fixed time formatter and dump the result, and the cases compare
 * strings, so key order, rounding and left-out keys are part of the contract. The flag handed
 * through the helpers switches between a single class and the full lists. Unknown classes must
 * throw, whereas unknown colours are logged and skipped.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/KseFrame.h"

namespace trackmerge {

namespace {

std::string fixedTime(std::int64_t us) { return "T" + std::to_string(us); }

FusedSceneObject object(int id, std::vector<ClassScore> classes) {
  FusedSceneObject o;
  o.id = id;
  o.shape = ovk::Geometry::Polygon(-1.0f, 1.0f, -1.0f, 1.0f);
  o.classes = std::move(classes);
  return o;
}

std::string frameText(const FusedScene& scene, bool all) {
  return dumpJson(nlohmann::json(toKseFrame(scene, fixedTime, all)));
}

// With all set the classes are an array under "classes", otherwise one object under "class". The
// key has to be present, because operator[] on a const json does not insert it.
std::string classText(const FusedSceneObject& o, bool all) {
  FusedScene scene;
  scene.objects.push_back(o);
  nlohmann::json frame = toKseFrame(scene, fixedTime, all);
  const auto& observation = frame["observations"][0];
  return all ? observation["classes"].dump() : observation["class"].dump();
}

TEST(KseFrame, EmptySceneAndDeletions) {
  FusedScene scene;
  scene.timestamp = 42;
  EXPECT_EQ(frameText(scene, false), R"({"observations":[],"operations":[],"timestamp":"T42"})");
  // Deletions come out in numeric order, 3 before 12, because deletedIds is a set of int; sorted
  // as text, "12" would come first.
  scene.deletedIds = {12, 3};
  EXPECT_EQ(frameText(scene, false), R"({"observations":[],"operations":[{"id":"3","type":"DeleteOperation"},)"
                                     R"({"id":"12","type":"DeleteOperation"}],"timestamp":"T42"})");
}

TEST(KseFrame, ObservationByteForByte) {
  FusedScene scene;
  scene.timestamp = 7;
  FusedSceneObject o = object(-5, {{"car", 87.5f}, {"truck", 33.33333f}});
  o.colors = {{"red", 50.0f}};
  // Coordinates of -1..1 become image fractions: -0.5 gives (-0.5 + 1) / 2 = 0.25. The image
  // carries the scene's own time, T7.
  o.snapshot = ObjectSnapshot{"QUJD", ovk::Geometry::Polygon(-0.5f, 0.5f, -0.5f, 0.5f)};
  scene.objects.push_back(o);
  EXPECT_EQ(frameText(scene, false),
            R"({"observations":[{"bounding_box":{"bottom":1.0,"left":0.0,"right":1.0,"top":0.0},)"
            R"("class":{"colors":[{"name":"Red","score":0.5}],"score":0.875,"type":"Car"},)"
            R"("image":{"bounding_box":{"bottom":0.75,"left":0.25,"right":0.75,"top":0.25},"data":"QUJD","timestamp":"T7"},)"
            R"("timestamp":"T7","track_id":"-5"}],"operations":[],"timestamp":"T7"})");
  // The object's colours are repeated in each class entry. Scores are divided by 100 and rounded
  // to four decimals, so 33.33333 becomes 0.3333.
  EXPECT_EQ(classText(o, true), R"([{"colors":[{"name":"Red","score":0.5}],"score":0.875,"type":"Car"},)"
                                R"({"colors":[{"name":"Red","score":0.5}],"score":0.3333,"type":"Truck"}])");
}

TEST(KseFrame, ClassNamesAndTheirColours) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"human_face", "Face"}, {"motorcycle_bicycle", "Bike"}, {"bike", "Bike"},      {"vehicle", "Vehicle"},
      {"vehicle_other", "Vehicle"}, {"license_plate", "LicensePlate"}, {"bus", "Bus"},
  };
  for (const auto& c : cases) {
    FusedSceneObject o = object(1, {{c.name, 100.0f}});
    EXPECT_EQ(classText(o, false), std::string(R"({"score":1.0,"type":")") + c.type + "\"}") << c.name;
  }
  FusedSceneObject human = object(1, {{"human", 40.0f}});
  human.colors = {{"red", 50.0f}};  // not a human's colours
  EXPECT_EQ(classText(human, false), R"({"score":0.4,"type":"Human"})");
  // The first list is the upper clothing, the second the lower. The lower one is still printed
  // first, since nlohmann::json sorts its keys.
  human.clothingColors = ClothingColors{{{"blue", 25.0f}}, {{"black", 75.0f}}};
  EXPECT_EQ(classText(human, false), R"({"lower_clothing_colors":[{"name":"Black","score":0.75}],"score":0.4,)"
                                     R"("type":"Human","upper_clothing_colors":[{"name":"Blue","score":0.25}]})");
  FusedSceneObject car = object(1, {{"car", 50.0f}});
  EXPECT_EQ(classText(car, false), R"({"score":0.5,"type":"Car"})");
  // Input names are case-sensitive: "Car" is a valid output type but not a known class name.
  EXPECT_THROW(classText(object(1, {{"Car", 50.0f}}), false), std::runtime_error);
  try {
    classText(object(1, {{"kangaroo", 50.0f}}), false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encountered unknown class type kangaroo");
  }
}

TEST(KseFrame, UnknownColoursAreLoggedAndSkipped) {
  ovk::log::CaptureForTest log;
  FusedSceneObject car = object(1, {{"car", 50.0f}});
  car.colors = {{"teal", 60.0f}, {"red", 50.0f}, {"mauve", 20.0f}, {"blue", 10.0f}};
  // Without the flag only teal is tried, which is both first and highest. Red does not take its
  // place, and mauve is not even looked up, hence the single log line.
  EXPECT_EQ(classText(car, false), R"({"score":0.5,"type":"Car"})");
  EXPECT_EQ(log.count(LOG_ERR, "Encountered unknown color teal\n"), 1);
  EXPECT_EQ(log.lines().size(), 1u);
  log.clear();
  EXPECT_EQ(classText(car, true),
            R"([{"colors":[{"name":"Red","score":0.5},{"name":"Blue","score":0.1}],"score":0.5,"type":"Car"}])");
  EXPECT_EQ(log.count(LOG_ERR, "Encountered unknown color teal\n"), 1);
  EXPECT_EQ(log.count(LOG_ERR, "Encountered unknown color mauve\n"), 1);
}

TEST(KseFrame, JsonDocumentUsesTheWallClockText) {
  FusedScene scene;
  std::string text = toKseJson(scene, false);
  // rfind with position 0 is a starts-with test. The comparison stops at the opening quote of the
  // time, whose text changes from run to run.
  EXPECT_EQ(text.rfind(R"({"frame":{"observations":[],"operations":[],"timestamp":")", 0), 0u) << text;
}

}  // namespace

}  // namespace trackmerge
