/*
 * Pins the exact text of the kse records, since whoever reads that text depends on key names, key
 * order and number format. Each test fills records by hand, converts them through to_json and
 * dumpJson, and compares whole strings where it can. The remaining tests cover the enumerator
 * tables and the two kinds of refusal: an enumerator without a name and a string that is not
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "trackmerge/kse/Kse.h"

namespace trackmerge {

namespace {

// A record passed here converts implicitly to nlohmann::json, so an exception can come from
// to_json while the argument is built or from dumpJson afterwards.
std::string text(const nlohmann::json& value) { return dumpJson(value); }

const char* const kTime = "2024-05-01T10:00:00.250000Z";

TEST(KseJson, FrameDocumentWithOneCarAndOneDeletion) {
  kse::Observation car;
  // Aggregate order is bottom, left, right, top: this box spans 0.1 to 0.3 across and 0.2 to 0.6
  // down.
  car.bounding_box = {0.6, 0.1, 0.3, 0.2};
  kse::ObjectClassification cls;
  cls.score = 0.93;
  cls.type = kse::ObjectClassificationType::Car;
  cls.colors = std::vector<kse::Color>{{kse::ColorName::Red, 0.8123}};
  // Stored as a copy, so cls must be complete by now.
  car.object_class = cls;
  car.timestamp = kTime;
  car.track_id = "17";
  kse::Frame frame;
  frame.observations.push_back(car);
  frame.operations.push_back({"12", kse::OperationType::DeleteOperation});
  frame.timestamp = kTime;
  kse::Document document;
  document.frame = frame;
  // The unset image, classes and consolidated must not appear in any form, not even as null.
  EXPECT_EQ(text(document),
            R"({"frame":{"observations":[{"bounding_box":{"bottom":0.6,"left":0.1,"right":0.3,"top":0.2},)"
            R"("class":{"colors":[{"name":"Red","score":0.8123}],"score":0.93,"type":"Car"},)"
            R"("timestamp":"2024-05-01T10:00:00.250000Z","track_id":"17"}],)"
            R"("operations":[{"id":"12","type":"DeleteOperation"}],"timestamp":"2024-05-01T10:00:00.250000Z"}})");
}

// Separates unset from empty: an unset optional loses its key, while an empty list, optional or
// not, stays as [].
TEST(KseJson, EmptyOptionalsAreLeftOutAndEmptyListsKept) {
  kse::Frame emptyFrame;
  emptyFrame.timestamp = "t";
  kse::Document frameOnly;
  frameOnly.frame = emptyFrame;

  kse::Observation bare;
  bare.bounding_box = {1.0, 0.0, 1.0, 0.0};
  bare.timestamp = "t";

  kse::ObjectClassification noColors;
  noColors.score = 1.0;
  noColors.type = kse::ObjectClassificationType::Human;
  // Copied before colors is set, so the two classifications differ in that one field.
  kse::ObjectClassification emptyColors = noColors;
  emptyColors.colors = std::vector<kse::Color>{};

  kse::ConsolidatedTrack track;
  track.duration = 2.5;
  track.id = "0c2b8f0e-0000-4000-8000-000000000000";
  track.start_time = "s";

  // Starts from the bare track, so its expected text is the bare one plus the four optional keys.
  kse::ConsolidatedTrack full = track;
  full.end_time = "e";
  full.classes = std::vector<kse::ObjectClassification>{noColors};
  full.image = kse::Image{{0.5, 0.25, 0.75, 0.0}, "QUJD", "i"};
  full.observations = std::vector<kse::Observation>{};

  struct Case {
    const char* name;
    // Each record is converted while the table is built, which lets different record types share
    // one column.
    nlohmann::json value;
    const char* expected;
  } cases[] = {
      {"empty frame", frameOnly, R"({"frame":{"observations":[],"operations":[],"timestamp":"t"}})"},
      {"bare observation", bare, R"({"bounding_box":{"bottom":1.0,"left":0.0,"right":1.0,"top":0.0},"timestamp":"t"})"},
      {"classification without colours", noColors, R"({"score":1.0,"type":"Human"})"},
      {"classification with empty colours", emptyColors, R"({"colors":[],"score":1.0,"type":"Human"})"},
      {"bare track", track, R"({"duration":2.5,"id":"0c2b8f0e-0000-4000-8000-000000000000","start_time":"s"})"},
      {"full track", full,
       R"({"classes":[{"score":1.0,"type":"Human"}],"duration":2.5,"end_time":"e",)"
       R"("id":"0c2b8f0e-0000-4000-8000-000000000000",)"
       R"("image":{"bounding_box":{"bottom":0.5,"left":0.25,"right":0.75,"top":0.0},"data":"QUJD","timestamp":"i"},)"
       R"("observations":[],"start_time":"s"})"},
      {"empty document", kse::Document{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.expected) << c.name;
}

// Fields are set in roughly descending key order, so output that followed the order of assignment
// would fail.
TEST(KseJson, KeysAscendWhateverOrderFieldsAreSet) {
  kse::ObjectClassification cls;
  cls.upper_clothing_colors = std::vector<kse::Color>{{kse::ColorName::Blue, 0.5}};
  cls.lower_clothing_colors = std::vector<kse::Color>{{kse::ColorName::Black, 0.25}};
  cls.type = kse::ObjectClassificationType::Human;
  cls.colors = std::vector<kse::Color>{};
  EXPECT_EQ(text(cls), R"({"colors":[],"lower_clothing_colors":[{"name":"Black","score":0.25}],"score":0.0,)"
                       R"("type":"Human","upper_clothing_colors":[{"name":"Blue","score":0.5}]})");
  kse::Document both;
  both.frame = kse::Frame{};
  both.consolidated = kse::ConsolidatedTrack{};
  std::string s = text(both);
  // The frame was set first, yet its key must come second.
  EXPECT_LT(s.find("\"consolidated\""), s.find("\"frame\""));
}

// The name tables follow the numeric order of the enumerators, counted from 0. A new enumerator
// needs its name at the same position and a higher loop bound.
TEST(KseJson, EveryEnumeratorHasItsName) {
  const char* types[] = {"Bike", "Bus", "Car", "Face", "Human", "LicensePlate", "Truck", "Vehicle"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kse::toString(static_cast<kse::ObjectClassificationType>(i)), types[i]);
  const char* colors[] = {"Beige", "Black", "Blue", "Gray", "Green", "Red", "White", "Yellow"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kse::toString(static_cast<kse::ColorName>(i)), colors[i]);
  EXPECT_EQ(kse::toString(kse::OperationType::DeleteOperation), "DeleteOperation");
}

TEST(KseJson, ValuesOutsideTheirTablesThrow) {
  // Yellow is 7, so 8 is the first number past the table. The cast itself is well defined, because
  // a scoped enum has int as its underlying type.
  kse::Color color{static_cast<kse::ColorName>(8), 0.5};
  try {
    text(color);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This should not happen");
  }
  // One value below the first enumerator and, in the next line, one above the only operation.
  EXPECT_THROW(kse::toString(static_cast<kse::ObjectClassificationType>(-1)), std::runtime_error);
  EXPECT_THROW(kse::toString(static_cast<kse::OperationType>(1)), std::runtime_error);
}

TEST(KseJson, Utf8PassesUnescapedAndInvalidUtf8IsRefused) {
  // The literal is split before the e because a hex escape takes every hex digit that follows;
  // joined, it would read as \x9fe.
  kse::Operation op{"Gr\xc3\xbc\xc3\x9f" "e", kse::OperationType::DeleteOperation};
  EXPECT_EQ(text(op), "{\"id\":\"Gr\xc3\xbc\xc3\x9f" "e\",\"type\":\"DeleteOperation\"}");
  // The byte 0xff cannot occur anywhere in UTF-8.
  op.id = "bad\xff";
  try {
    // Conversion to JSON succeeds here, as strings are checked only when they are dumped.
    text(op);
    FAIL() << "no exception";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 316);
    EXPECT_NE(std::string(e.what()).find("invalid UTF-8 byte at index "), std::string::npos);
  }
}

}  // namespace

}  // namespace trackmerge
