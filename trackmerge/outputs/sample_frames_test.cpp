// The sample frames announced with the broker channels, read back as JSON.
#include "trackmerge/outputs/SampleFrames.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <turbojpeg.h>

#include <string>

#include <nlohmann/json.hpp>

namespace trackmerge {

namespace {

using nlohmann::json;

// The text goes through the parser, so key order and spacing do not matter to these tests. Text
// that is not valid JSON makes parse throw, which gtest reports as a failure.
json frame(const ClassAttributeMap& classes, bool withImage) {
  return json::parse(makeSampleFrame(classes, withImage));
}

TEST(SampleFrame, OneObjectPerClassWithItsAttributesAndScores) {
  const ClassAttributeMap classes = {
      {"human", {{"clothing_upper_color", {"red", "not_a_colour"}}, {"clothing_lower_color", {"blue"}}}},
      {"car", {{"vehicle_color", {"white"}}}},
  };
  const json text = frame(classes, false);
  EXPECT_EQ(text.at("TimestampMono"), "893044411");
  EXPECT_TRUE(text.contains("UtcTime"));
  EXPECT_EQ(text.at("ObjectTree"), json::parse(R"({"Delete": [1]})"));
  const json& objects = text.at("Object");
  ASSERT_EQ(objects.size(), 2u);
  // Ascending class name: car first.
  const json& car = objects[0];
  // Ids are handed out in output order from 101, so car gets 101 and human 102 although the
  // initializer names human first.
  EXPECT_EQ(car.at("ObjectId"), 101);
  EXPECT_EQ(car.at("Velocity"), json::parse(R"({"X": 0.0, "Y": 0.0})"));
  // Likelihood is the score divided by 100. The first object scores 75, which gives 0.75 exactly.
  // The next scores 70, and 0.7 has no exact float, so the human below reads 0.699999988079071
  // once the float is widened to double.
  EXPECT_EQ(car.at("Appearance").at("Class"), json::parse(R"([{"Type": {"Likelihood": 0.75, "Name": "Vehicle"}}])"));
  EXPECT_EQ(car.at("Appearance").at("VehicleInfo"), json::parse(R"([{"Type": {"Likelihood": 0.75, "Name": "Car"}}])"));
  EXPECT_EQ(car.at("Appearance").at("Color"), json::parse(R"([{"Likelihood": 0.800000011920929, "Name": "White"}])"));
  const json& box = car.at("Appearance").at("Shape").at("BoundingBox");
  EXPECT_EQ(box, json::parse(R"({"Bottom": 0.3999999985098839, "Left": 0.19999998807907104,
                                 "Right": 0.3999999985098839, "Top": 0.19999998807907104})"));
  EXPECT_EQ(car.at("Appearance").at("Shape").at("Polygon").size(), 4u);
  const json& human = objects[1];
  EXPECT_EQ(human.at("ObjectId"), 102);
  EXPECT_EQ(human.at("Appearance").at("Class"),
            json::parse(R"([{"Type": {"Likelihood": 0.699999988079071, "Name": "Human"}}])"));
  // Only the colours the table knows.
  EXPECT_EQ(human.at("Appearance").at("HumanBody"),
            json::parse(R"({"Clothing": {"Tops": {"Color": [{"Likelihood": 0.800000011920929, "Name": "Red"}]},
                                         "Bottoms": {"Color": [{"Likelihood": 0.800000011920929, "Name": "Blue"}]}}})"));
  for (const json& object : objects) EXPECT_FALSE(object.at("Appearance").contains("Image"));
}

TEST(SampleFrame, EveryObjectCarriesTheSampleImageExactlyWhenAskedFor) {
  const ClassAttributeMap classes = {{"human", {}}, {"car", {}}, {"bus", {}}};
  for (bool withImage : {false, true}) {
    const json text = frame(classes, withImage);
    for (const json& object : text.at("Object")) {
      // The assertion ends the test on a mismatch, before at("Image") could throw for a missing
      // key.
      ASSERT_EQ(object.at("Appearance").contains("Image"), withImage);
      if (withImage) {
        EXPECT_EQ(object.at("Appearance").at("Image"), kSampleImage);
      }
    }
  }
}

TEST(SampleFrame, TheSampleImageIsOneGreyPixelOfBaselineJpeg) {
  // 212 base64 characters are 53 groups of four, and 53 groups of three bytes make the 159 checked
  // below, so there is no padding.
  ASSERT_EQ(std::string(kSampleImage).size(), 212u);
  gsize size = 0;
  guchar* jpeg = g_base64_decode(kSampleImage, &size);
  EXPECT_EQ(size, 159u);
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, jpeg, size, &width, &height, &subsampling, &colorspace), 0);
  unsigned char pixel[1] = {0};
  // One byte holds the whole result: one pixel wide, one high, one byte per grey pixel. A pitch of
  // 0 tells the library that rows are packed.
  EXPECT_EQ(tjDecompress2(handle, jpeg, size, pixel, 1, 0, 1, TJPF_GRAY, 0), 0);
  tjDestroy(handle);
  // Start of frame 0 (baseline), one component.
  const std::string bytes(reinterpret_cast<const char*>(jpeg), size);
  g_free(jpeg);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(colorspace, TJCS_GRAY);
  // The explicit length 2 searches for just the marker bytes. FF C0 starts a baseline frame and FF
  // C2 a progressive one, so the first must be present and the second absent.
  EXPECT_NE(bytes.find("\xff\xc0", 0, 2), std::string::npos);
  EXPECT_EQ(bytes.find("\xff\xc2", 0, 2), std::string::npos);
}

TEST(SampleFrame, ScoresFallByFiveAndStopAtOne) {
  // One template serves all 17 calls because it carries the state from object to object. A fresh
  // one per call would start again at the first id and score.
  SampleObjectTemplate sample;
  std::vector<float> scores;
  for (int n = 0; n < 17; ++n) scores.push_back(makeSampleObject(sample, "human", {}, false).classes.at(0).score);
  // The score of call n is 75 - 5n, but at least 1: n = 9 gives 30, n = 14 gives 5, and n = 15
  // would give 0 and is held at 1.
  EXPECT_EQ(scores[0], 75.0f);
  EXPECT_EQ(scores[9], 30.0f);
  EXPECT_EQ(scores[14], 5.0f);
  EXPECT_EQ(scores[15], 1.0f);
  EXPECT_EQ(scores[16], 1.0f);
  // 17 ids taken from 101 on leave 118 as the next.
  EXPECT_EQ(sample.nextId, 118);
}

TEST(EmptySampleFrame, HasOnlyTheEmptyObjectListAndTheTimes) {
  const json text = json::parse(makeEmptySampleFrame());
  // The size check rules out further members, such as the ObjectTree that the frame with objects
  // has.
  ASSERT_EQ(text.size(), 3u) << text.dump();
  EXPECT_EQ(text.at("Object"), json::array());
  EXPECT_EQ(text.at("TimestampMono"), "893044411");
  EXPECT_TRUE(text.at("UtcTime").is_string());
}

}  // namespace

}  // namespace trackmerge
