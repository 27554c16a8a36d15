// The alarm-state schemas' bytes and the lite runtime's handling of them.
#include <gtest/gtest.h>

#include <string>

#include "schemas/motion_in_area_alarm.pb.h"
#include "schemas/object_in_area_alarm.pb.h"
#include "schemas/schema_testing.h"

namespace {

using namespace schemas::testing;
namespace Motion = scw::api::MotionInArea;
namespace Object = scw::api::ObjectInArea;

// 1700000000000000 microseconds as a varint.
const std::string timestampHex = "80 80 F9 C0 C1 C4 82 03";

TEST(AlarmStateSchema, EveryMessageReportsItsFullName) {
  EXPECT_EQ(Motion::Object().GetTypeName(), "scw.api.MotionInArea.Object");
  EXPECT_EQ(Motion::AlarmState().GetTypeName(), "scw.api.MotionInArea.AlarmState");
  EXPECT_EQ(Object::Object().GetTypeName(), "scw.api.ObjectInArea.Object");
  EXPECT_EQ(Object::AlarmState().GetTypeName(), "scw.api.ObjectInArea.AlarmState");
}

TEST(AlarmStateSchema, MotionInAreaEncodings) {
  // Setters run in a different order from the expected bytes, because output follows field
  // numbers. A plain number equal to zero is left out, so device 0 and a device that was never set
  // give the same bytes.
  expectEncodings<Motion::AlarmState>({
      {"all-clear of device 1, scenario 3: device 0 left out, no objects",
       [](auto& m) { m.set_timestamp(1700000000000000ull); m.set_scenario(3); m.set_device(0); },
       "10 03 18 " + timestampHex},
      {"one object, fields in number order",
       [](auto& m) {
         // The object's length byte 16 is hexadecimal for 22: two bytes for the id and five for
         // each of the four floats.
         auto* o = m.add_objects();
         o->set_bottom(0.25f);
         o->set_right(0.5f);
         o->set_top(0.75f);
         o->set_left(0.125f);
         o->set_id(7);
         m.set_scenario(3);
         m.set_device(1);
       },
       "08 01 10 03 22 16 08 07 15 00 00 00 3E 1D 00 00 40 3F 25 00 00 00 3F 2D 00 00 80 3E"},
      {"an object with id 0 and left 0.0 writes neither",
       [](auto& m) {
         // Without id and left, three floats of five bytes remain, hence the length 0F = 15.
         auto* o = m.add_objects();
         o->set_id(0);
         o->set_left(0);
         o->set_top(0.75f);
         o->set_right(0.5f);
         o->set_bottom(0.25f);
       },
       "22 0F 1D 00 00 40 3F 25 00 00 00 3F 2D 00 00 80 3E"},
      {"two objects in order, the second empty",
       [](auto& m) { m.add_objects()->set_id(1); m.add_objects(); }, "22 02 08 01 22 00"},
  });
}

TEST(AlarmStateSchema, ObjectInAreaEncodings) {
  // The class is field 6, tag 32, followed by its length and characters. Whether a float is left
  // out depends on its bits, so -0.0 is written although it compares equal to 0.
  expectEncodings<Object::Object>({
      {"a class after the box", [](auto& m) { m.set_object_class("human"); m.set_id(2); },
       "08 02 32 05 68 75 6D 61 6E"},
      {"an empty class is left out", [](auto& m) { m.set_object_class(""); m.set_id(2); }, "08 02"},
      {"-0.0 is not zero bits", [](auto& m) { m.set_left(-0.0f); }, "15 00 00 00 80"},
  });
  expectEncodings<Object::AlarmState>({
      {"device, scenario, timestamp and an object",
       [](auto& m) {
         m.add_objects()->set_object_class("car");
         m.set_timestamp(1700000000000000ull);
         // This value does not fit a signed 32-bit integer. It must come out as the five-byte
         // varint 80 D0 AC F3 0E, without sign extension to ten bytes.
         m.set_scenario(4000000000u);
         m.set_device(2);
       },
       "08 02 10 80 D0 AC F3 0E 18 " + timestampHex + " 22 05 32 03 63 61 72"},
  });
}

// A tag is the field number times 8 plus the wire type: 40 is field 8 as a varint, 4D is field 9
// as fixed 32. Field 8 arrives before the scenario but is written after it, since unknown fields
// follow the known ones.
TEST(AlarmStateSchema, UnknownFieldsAreKeptAndWrittenBack) {
  // Field 8 (varint 7) and field 9 (fixed 32) beside the scenario.
  expectRewrites<Motion::AlarmState>({
      {"unknown fields after the known ones", "40 07 10 03 4D 01 00 00 00", "10 03 40 07 4D 01 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.scenario(), 3u); }},
  });
  // Object-in-area bytes read as motion in area: the class is kept unknown.
  Motion::Object object;
  // Tag 32 is field 6, which the motion object does not declare. Parsing still succeeds, and the
  // class survives being read and written by a program that knows just the motion schema.
  ASSERT_TRUE(object.ParseFromString(fromHex("08 02 32 03 63 61 72")));
  EXPECT_EQ(object.id(), 2u);
  EXPECT_EQ(toHex(object.SerializeAsString()), "08 02 32 03 63 61 72");
}

TEST(AlarmStateSchema, InvalidUtf8InAClass) {
  // Collects the runtime's log lines, so that the tests below can count and read them.
  ProtobufLogCapture capture;
  Object::Object object;
  object.set_object_class("\xFF");
  // Writing invalid UTF-8 logs an error but still produces the bytes, unlike parsing below, which
  // fails.
  EXPECT_EQ(toHex(object.SerializeAsString()), "32 01 FF");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].message.find("'scw.api.ObjectInArea.Object.object_class'"), std::string::npos);
  EXPECT_NE(capture.lines()[0].message.find("serializing"), std::string::npos);

  // Drops the serializing message so that the count below covers parsing alone.
  capture.lines().clear();
  Object::AlarmState state;
  // The bytes are scenario 3, then an object of three bytes whose class is the single byte FF. The
  // bad string inside the object makes the whole alarm state fail to parse.
  EXPECT_FALSE(state.ParseFromString(fromHex("10 03 22 03 32 01 FF")));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, google::protobuf::LOGLEVEL_ERROR);
  EXPECT_NE(capture.lines()[0].message.find("parsing"), std::string::npos);
}

}  // namespace
