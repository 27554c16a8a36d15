// The radar-scene schema's bytes and the lite runtime's handling of them.
#include "schemas/radar_scene.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "schemas/schema_testing.h"

namespace {

using namespace schemas::testing;

TEST(RadarSchema, EveryMessageReportsItsFullName) {
  // The name is held as a std::string because the table has to outlive the temporary messages it
  // is taken from.
  struct Case { std::string typeName; const char* expected; };
  const Case cases[] = {
      {RadarScene::BoundingBox().GetTypeName(), "RadarScene.BoundingBox"},
      {RadarScene::Point().GetTypeName(), "RadarScene.Point"},
      {RadarScene::Polygon().GetTypeName(), "RadarScene.Polygon"},
      {RadarScene::Velocity().GetTypeName(), "RadarScene.Velocity"},
      {RadarScene::Covariance().GetTypeName(), "RadarScene.Covariance"},
      {RadarScene::Label().GetTypeName(), "RadarScene.Label"},
      {RadarScene::Labels().GetTypeName(), "RadarScene.Labels"},
      {RadarScene::Object().GetTypeName(), "RadarScene.Object"},
      {RadarScene::Event().GetTypeName(), "RadarScene.Event"},
      {RadarScene::Scene().GetTypeName(), "RadarScene.Scene"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.typeName, c.expected);
}

TEST(RadarSchema, GeometryEncodings) {
  // The setters run from bottom to left, yet the edges come out as fields 1 to 4: left, top,
  // right, bottom. These fields have no presence, so a box of zeros is zero bytes long.
  expectEncodings<RadarScene::BoundingBox>({
      {"four edges", [](auto& m) { m.set_bottom(0.5f); m.set_right(3); m.set_top(2); m.set_left(1); },
       "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 25 00 00 00 3F"},
      {"all zero", [](auto& m) { m.set_left(0); }, ""},
  });
  // x and y are plain fields and vanish when zero, while z sits in a oneof that remembers being
  // set. So a z of 0 costs five bytes, and a reader can tell it from a point without z.
  expectEncodings<RadarScene::Point>({
      {"x = y = 0 and z set to 0", [](auto& m) { m.set_x(0); m.set_y(0); m.set_z(0); }, "1D 00 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.has_z_case(), RadarScene::Point::kZ); }},
      {"without z: zero bytes", [](auto& m) { m.set_x(0); }, "",
       [](const auto& m) { EXPECT_EQ(m.has_z_case(), RadarScene::Point::HAS_Z_NOT_SET); }},
      {"x and y", [](auto& m) { m.set_y(-1); m.set_x(1); }, "0D 00 00 80 3F 15 00 00 80 BF"},
      {"x -0.0 is written", [](auto& m) { m.set_x(-0.0f); }, "0D 00 00 00 80",
       [](const auto& m) { EXPECT_TRUE(std::signbit(m.x())); }},
  });
  // The first point takes five bytes, a tag and a float. The empty second point is still written,
  // as 0A 00, so the number of points is kept.
  expectEncodings<RadarScene::Polygon>({
      {"two points in order", [](auto& m) { m.add_points()->set_x(1); m.add_points(); }, "0A 05 0D 00 00 80 3F 0A 00"},
  });
  // vz has presence just as z has in a point: set to 0 it is written, and never set it is absent.
  expectEncodings<RadarScene::Velocity>({
      {"three components, vz 0", [](auto& m) { m.set_vz(0); m.set_vy(0.25f); m.set_vx(0.5f); },
       "0D 00 00 00 3F 15 00 00 80 3E 1D 00 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.has_vz_case(), RadarScene::Velocity::kVz); }},
      {"without vz", [](auto& m) { m.set_vx(0.5f); }, "0D 00 00 00 3F",
       [](const auto& m) { EXPECT_EQ(m.has_vz_case(), RadarScene::Velocity::HAS_VZ_NOT_SET); }},
  });
  // Packed floats share one tag: 0A, the length 08 for two values of four bytes, then the values.
  expectEncodings<RadarScene::Covariance>({
      {"values 1 and 2 packed", [](auto& m) { m.add_values(1); m.add_values(2); }, "0A 08 00 00 80 3F 00 00 00 40"},
  });
}

TEST(RadarSchema, LabelEncodings) {
  // All three label fields have presence, so class 0, confidence 0 and an empty name are written
  // and read back as set.
  expectEncodings<RadarScene::Label>({
      {"class_id set to 0", [](auto& m) { m.set_class_id(0); }, "08 00",
       [](const auto& m) { EXPECT_EQ(m.has_class_id_case(), RadarScene::Label::kClassId); }},
      {"confidence set to 0", [](auto& m) { m.set_confidence(0); }, "15 00 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.has_confidence_case(), RadarScene::Label::kConfidence); }},
      {"name car", [](auto& m) { m.set_name("car"); }, "1A 03 63 61 72"},
      {"empty name set", [](auto& m) { m.set_name(""); }, "1A 00",
       [](const auto& m) { EXPECT_EQ(m.has_name_case(), RadarScene::Label::kName); }},
      {"nothing set", [](auto&) {}, "",
       [](const auto& m) {
         // No bytes at all must read back as three unset fields, not as class 0 with confidence 0
         // and an empty name.
         EXPECT_EQ(m.has_class_id_case(), RadarScene::Label::HAS_CLASS_ID_NOT_SET);
         EXPECT_EQ(m.has_confidence_case(), RadarScene::Label::HAS_CONFIDENCE_NOT_SET);
         EXPECT_EQ(m.has_name_case(), RadarScene::Label::HAS_NAME_NOT_SET);
       }},
  });
  expectEncodings<RadarScene::Labels>({
      {"one label", [](auto& m) { m.add_labels()->set_class_id(2); }, "0A 02 08 02"},
  });
}

// Every field of an object has presence: set to zero or empty it is written,
// with its own number and wire type.
TEST(RadarSchema, ObjectFieldsAreWrittenWhenSetEvenIfEmpty) {
  using O = RadarScene::Object;
  // Calling a mutable_ accessor is enough to mark a sub-message as set, even if nothing is put
  // into it. It is then written as its tag and length 0, which differs from leaving it out.
  expectEncodings<O>({
      {"object_id 0", [](auto& m) { m.set_object_id(0); }, "08 00",
       [](const auto& m) { EXPECT_EQ(m.has_object_id_case(), O::kObjectId); }},
      {"confidence 0.0", [](auto& m) { m.set_confidence(0); }, "15 00 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.has_confidence_case(), O::kConfidence); }},
      {"empty labels", [](auto& m) { m.mutable_labels(); }, "1A 00",
       [](const auto& m) { EXPECT_EQ(m.has_labels_case(), O::kLabels); }},
      {"all-zero bounding box", [](auto& m) { m.mutable_bounding_box(); }, "22 00",
       [](const auto& m) { EXPECT_EQ(m.has_boundingbox_case(), O::kBoundingBox); }},
      {"empty polygon", [](auto& m) { m.mutable_polygon(); }, "2A 00",
       [](const auto& m) { EXPECT_EQ(m.has_polygon_case(), O::kPolygon); }},
      {"zero velocity", [](auto& m) { m.mutable_velocity(); }, "32 00",
       [](const auto& m) { EXPECT_EQ(m.has_velocity_case(), O::kVelocity); }},
      {"zero position", [](auto& m) { m.mutable_position(); }, "3A 00",
       [](const auto& m) { EXPECT_EQ(m.has_position_case(), O::kPosition); }},
      {"area 0.0", [](auto& m) { m.set_area(0); }, "45 00 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.has_area_case(), O::kArea); }},
      {"empty covariance", [](auto& m) { m.mutable_covariance(); }, "4A 00",
       [](const auto& m) { EXPECT_EQ(m.has_covariance_case(), O::kCovariance); }},
      {"zero 3D velocity", [](auto& m) { m.mutable_velocity3d(); }, "52 00",
       [](const auto& m) { EXPECT_EQ(m.has_velocity3d_case(), O::kVelocity3D); }},
      {"nothing set", [](auto&) {}, "",
       [](const auto& m) {
         // Three of the ten fields are checked as samples. The empty encoding covers the others,
         // because a set field would have written at least its tag.
         EXPECT_EQ(m.has_object_id_case(), O::HAS_OBJECT_ID_NOT_SET);
         EXPECT_EQ(m.has_boundingbox_case(), O::HAS_BOUNDINGBOX_NOT_SET);
         EXPECT_EQ(m.has_velocity3d_case(), O::HAS_VELOCITY3D_NOT_SET);
       }},
      {"fields in field-number order", [](auto& m) { m.mutable_velocity3d()->set_vz(0); m.set_object_id(5); },
       "08 05 52 05 1D 00 00 00 00"},
  });
}

TEST(RadarSchema, SceneAndEventEncodings) {
  // Both times have presence, so a time of 0 is distinct from no time. real_time is signed: -1 has
  // all 64 bits set and needs ten varint bytes, as each carries seven bits.
  expectEncodings<RadarScene::Scene>({
      {"time set to 0", [](auto& m) { m.set_time(0); }, "08 00",
       [](const auto& m) { EXPECT_EQ(m.has_time_case(), RadarScene::Scene::kTime); }},
      {"time never set", [](auto&) {}, "",
       [](const auto& m) {
         EXPECT_EQ(m.has_time_case(), RadarScene::Scene::HAS_TIME_NOT_SET);
         EXPECT_EQ(m.has_real_time_case(), RadarScene::Scene::HAS_REAL_TIME_NOT_SET);
       }},
      {"real_time set to 0", [](auto& m) { m.set_real_time(0); }, "10 00",
       [](const auto& m) { EXPECT_EQ(m.has_real_time_case(), RadarScene::Scene::kRealTime); }},
      {"real_time with all 64 bits set", [](auto& m) { m.set_real_time(-1); }, "10 FF FF FF FF FF FF FF FF FF 01"},
      {"every field", [](auto& m) {
         // Filled from the last field to the first, to show that the output order comes from the
         // field numbers. 1234567 becomes 87 AD 4B, lowest seven bits first: 7 + 45 * 128 + 75 *
         // 16384.
         m.add_events()->set_action(RadarScene::EVENT_SPLIT);
         m.add_objects();
         m.set_real_time(2);
         m.set_time(1234567);
       }, "08 87 AD 4B 10 02 1A 00 22 02 08 01",
       [](const auto& m) {
         EXPECT_EQ(m.time(), 1234567u);
         EXPECT_EQ(m.objects_size(), 1);
         // The size is asserted first because the next line reads event 0.
         ASSERT_EQ(m.events_size(), 1);
         EXPECT_EQ(m.events(0).action(), RadarScene::EVENT_SPLIT);
       }},
  });
  // An action without a declared name keeps its number through writing and reading. In the packed
  // ids, 300 = 44 + 2 * 128 takes two bytes, AC 02, so three ids have length 4.
  expectEncodings<RadarScene::Event>({
      {"action merge", [](auto& m) { m.set_action(RadarScene::EVENT_MERGE); }, "08 02"},
      {"an action of 5 survives", [](auto& m) { m.set_action(static_cast<RadarScene::EventAction>(5)); }, "08 05",
       [](const auto& m) { EXPECT_EQ(m.action(), 5); }},
      {"object_id -1", [](auto& m) { m.set_object_id(-1); }, "10 FF FF FF FF FF FF FF FF FF 01"},
      {"object_ids packed", [](auto& m) { m.add_object_ids(1); m.add_object_ids(2); m.add_object_ids(300); },
       "1A 04 01 02 AC 02"},
  });
}

TEST(RadarSchema, RepeatedScalarsReadPackedAndUnpacked) {
  // The input repeats tag 0D, field 1 as fixed 32, for each value. The reader accepts this form
  // too, but writing always gives the packed form with tag 0A, so the bytes change while the
  // values do not.
  expectRewrites<RadarScene::Covariance>({
      {"unpacked values", "0D 00 00 80 3F 0D 00 00 00 40", "0A 08 00 00 80 3F 00 00 00 40",
       [](const auto& m) {
         // Both separately tagged values must end up in the list, in input order; the later one
         // must not replace the earlier.
         ASSERT_EQ(m.values_size(), 2);
         EXPECT_EQ(m.values(0), 1.0f);
         EXPECT_EQ(m.values(1), 2.0f);
       }},
  });
  // The same for varints: 18 is field 3 with a single id, 1A is field 3 packed.
  expectRewrites<RadarScene::Event>({
      {"unpacked object ids", "18 01 18 02", "1A 02 01 02"},
  });
}

TEST(RadarSchema, EnumIsOpen) {
  struct Case { int value; const char* name; };
  // An empty name marks a number the enum does not declare. The loop expects such a number to be
  // invalid and its name to be the empty string.
  const Case cases[] = {{0, "EVENT_DELETE"}, {1, "EVENT_SPLIT"}, {2, "EVENT_MERGE"}, {3, ""}, {5, ""}, {-1, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(RadarScene::EventAction_IsValid(c.value), *c.name != '\0') << c.value;
    EXPECT_EQ(RadarScene::EventAction_Name(static_cast<RadarScene::EventAction>(c.value)), c.name) << c.value;
  }
  // Starts at a value other than the expected one, so a parse that returned true without storing
  // anything would be noticed.
  RadarScene::EventAction action = RadarScene::EVENT_DELETE;
  EXPECT_TRUE(RadarScene::EventAction_Parse("EVENT_MERGE", &action));
  EXPECT_EQ(action, RadarScene::EVENT_MERGE);
}

// The oneof operations the scene message offers, each undoing what was set.
TEST(RadarSchema, OneofsClearAndTakeOverAllocatedMessages) {
  // Each set_allocated_ call gives the new message to the object, which deletes it when the field
  // is cleared or the object is destroyed. The test must therefore not delete any of them itself.
  RadarScene::Object object;
  object.set_allocated_labels(new RadarScene::Labels);
  object.set_allocated_bounding_box(new RadarScene::BoundingBox);
  object.set_allocated_polygon(new RadarScene::Polygon);
  object.set_allocated_velocity(new RadarScene::Velocity);
  object.set_allocated_position(new RadarScene::Point);
  object.set_allocated_covariance(new RadarScene::Covariance);
  object.set_allocated_velocity3d(new RadarScene::Velocity);
  object.set_object_id(1);
  object.set_confidence(0.5f);
  object.set_area(2);
  // The scalars were set last but appear at their field numbers, 1, 2 and 8. The seven
  // sub-messages are empty and take two bytes each.
  EXPECT_EQ(toHex(object.SerializeAsString()), "08 01 15 00 00 00 3F 1A 00 22 00 2A 00 32 00 3A 00 45 00 00 00 40 4A 00 52 00");
  // Presence is cleared through the oneof's name, not the field's, hence clear_has_boundingbox
  // beside set_allocated_bounding_box.
  object.clear_has_object_id();
  object.clear_has_confidence();
  object.clear_has_labels();
  object.clear_has_boundingbox();
  object.clear_has_polygon();
  object.clear_has_velocity();
  object.clear_has_position();
  object.clear_has_area();
  object.clear_has_covariance();
  object.clear_has_velocity3d();
  // Empty output shows that all ten fields are gone, since one still set would be written even
  // when zero or empty.
  EXPECT_EQ(object.SerializeAsString(), "");

  RadarScene::Scene scene;
  scene.set_time(1);
  scene.set_real_time(1);
  // Both times were set to 1, and clearing has to remove them rather than reset them to 0, which
  // would still be written.
  scene.clear_has_time();
  scene.clear_has_real_time();
  EXPECT_EQ(scene.SerializeAsString(), "");

  RadarScene::Label label;
  label.set_class_id(1);
  label.set_confidence(1);
  label.set_name("x");
  label.clear_has_class_id();
  label.clear_has_confidence();
  label.clear_has_name();
  EXPECT_EQ(label.SerializeAsString(), "");

  RadarScene::Point point;
  point.set_z(1);
  point.clear_has_z();
  RadarScene::Velocity velocity;
  velocity.set_vz(1);
  velocity.clear_has_vz();
  // The joined string is empty just when both messages are, so one check covers the two.
  EXPECT_EQ(point.SerializeAsString() + velocity.SerializeAsString(), "");
}

TEST(RadarSchema, UnknownFieldsArePreservedBehindTheDeclaredOnes) {
  // 58 is field 11 as a varint, 11 * 8 + 0 = 88. It arrives before the object id and is written
  // after it.
  expectRewrites<RadarScene::Object>({
      {"field 11 after the object id", "58 01 08 05", "08 05 58 01",
       [](const auto& m) { EXPECT_EQ(m.object_id(), 5u); }},
  });
  // An unknown field stays within the message it came in. The object's bytes are reordered, but
  // its length remains 4.
  expectRewrites<RadarScene::Scene>({
      {"inside an object", "1A 04 58 01 08 05", "1A 04 08 05 58 01"},
  });
}

TEST(RadarSchema, MalformedInputFailsAndLeavesTheScenePartlyFilled) {
  // Lengths are checked against the data that is there: 1A 05 announces five bytes and two follow.
  // In the tag 0F the low three bits are 7, which is no wire type, and the tag 00 has field number
  // 0, which is not allowed.
  struct Case { const char* what; const char* hex; };
  const Case cases[] = {
      {"a tag without its value", "08"},
      {"a truncated object", "1A 05 08 01"},
      {"a truncated float inside an object", "1A 03 15 00 00"},
      {"wire type 7", "0F 00"},
      {"field number 0", "00 01"},
  };
  for (const auto& c : cases) {
    // A new scene for each case, so nothing carries over from the failed parse before it.
    RadarScene::Scene scene;
    EXPECT_FALSE(scene.ParseFromString(fromHex(c.hex))) << c.what;
  }
  RadarScene::Scene scene;
  // The time 7 is complete before the truncated object starts. It stays in the scene although the
  // call returns false, so a failed parse does not mean an empty message.
  EXPECT_FALSE(scene.ParseFromString(fromHex("08 07 1A 05 08 01")));
  EXPECT_EQ(scene.has_time_case(), RadarScene::Scene::kTime);
  EXPECT_EQ(scene.time(), 7u);
}

TEST(RadarSchema, InvalidUtf8InALabelName) {
  // In the input below, the lengths 07, 05 and 03 wrap the object, its labels and one label, down
  // to the name 1A 01 FF. The bad name three levels down fails the whole scene and is logged once.
  ProtobufLogCapture capture;
  RadarScene::Scene scene;
  // An object whose labels hold one label named 0xFF.
  EXPECT_FALSE(scene.ParseFromString(fromHex("1A 07 1A 05 0A 03 1A 01 FF")));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, google::protobuf::LOGLEVEL_ERROR);

  // Forgets the parsing error, so that the single line expected below can just come from
  // serializing.
  capture.lines().clear();
  RadarScene::Label label;
  label.set_name("\xFF");
  // The invalid name is still written unchanged. The problem shows in the log alone, where the
  // message names the field.
  EXPECT_EQ(toHex(label.SerializeAsString()), "1A 01 FF");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].message.find("'RadarScene.Label.name'"), std::string::npos);
}

}  // namespace
