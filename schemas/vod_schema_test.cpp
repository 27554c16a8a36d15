// The detection schema's bytes and the runtime's handling of them. Built
// twice: against scw_schemas (lite runtime) and against vod_schema_full (full
// runtime, SW_SCHEMA_FULL_RUNTIME), from the one .proto.
#include "schemas/video_object_detection.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "schemas/schema_testing.h"

#ifdef SW_SCHEMA_FULL_RUNTIME
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#endif

namespace google::protobuf {
// Pins the wire bytes and parsing behaviour of the VOD messages. Most tests hand tables of fill
// functions and hex strings to expectEncodings or expectRewrites, which serialize, parse and
// compare as hex text; the others call the generated classes directly for oneof clearing, enum
// helpers, broken input and UTF-8 logging. With SW_SCHEMA_FULL_RUNTIME defined, a last test
// compares the descriptors with a field table, so a changed field number or type has to be changed
// in both kinds of table. The tests share nothing but the captured log lines, which
// ProtobufLogCapture empties when constructed.
class Message;
}

namespace {

using namespace schemas::testing;
using Status = VOD::Detection_DetectionStatus;

#ifdef SW_SCHEMA_FULL_RUNTIME
// is_base_of needs a complete derived class but not a complete base, so the forward declaration of
// Message is enough to name it in either build.
static_assert(std::is_base_of_v<google::protobuf::Message, VOD::Scene>, "full runtime classes");
#else
static_assert(!std::is_base_of_v<google::protobuf::Message, VOD::Scene>, "lite runtime classes");
// Without this second check the negated one would also hold for a class that has nothing to do
// with protobuf.
static_assert(std::is_base_of_v<google::protobuf::MessageLite, VOD::Scene>, "lite runtime classes");
#endif

// GetTypeName works without descriptors, so this runs in both builds. The names are part of the
// contract because they include the package: "VOD.Scene", not "Scene".
TEST(VodSchema, EveryMessageReportsItsFullName) {
  // typeName is held by value because each message it is asked from is a temporary that is gone by
  // the end of its initializer.
  struct Case { std::string typeName; const char* expected; };
  const Case cases[] = {
      {VOD::Attribute().GetTypeName(), "VOD.Attribute"},
      {VOD::Classification().GetTypeName(), "VOD.Classification"},
      {VOD::Detection().GetTypeName(), "VOD.Detection"},
      {VOD::Event().GetTypeName(), "VOD.Event"},
      {VOD::Scene().GetTypeName(), "VOD.Scene"},
      {VOD::Calibration().GetTypeName(), "VOD.Calibration"},
      {VOD::ObjectClass().GetTypeName(), "VOD.ObjectClass"},
      {VOD::AttributeClass().GetTypeName(), "VOD.AttributeClass"},
      {VOD::AttributeType().GetTypeName(), "VOD.AttributeType"},
      {VOD::DetectorInformation().GetTypeName(), "VOD.DetectorInformation"},
      {VOD::BoundingBox().GetTypeName(), "VOD.BoundingBox"},
      {VOD::ChannelConfiguration().GetTypeName(), "VOD.ChannelConfiguration"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.typeName, c.expected);
}

TEST(VodSchema, AttributeAndClassificationPresence) {
  // type is a plain proto3 field, so 0 equals "not set" and gives no bytes. attr_class and score
  // each sit in a oneof, which records that it was set, so 0 is written: field 2 as a varint has
  // the tag 2 * 8 + 0 = 0x10, hence "10 00".
  expectEncodings<VOD::Attribute>({
      {"nothing set", [](auto&) {}, "",
       [](const auto& m) {
         EXPECT_EQ(m.has_class_case(), VOD::Attribute::HAS_CLASS_NOT_SET);
         EXPECT_EQ(m.has_score_case(), VOD::Attribute::HAS_SCORE_NOT_SET);
       }},
      {"type 0 is not written", [](auto& m) { m.set_type(0); }, ""},
      {"attr_class set to 0 is written", [](auto& m) { m.set_attr_class(0); }, "10 00",
       [](const auto& m) {
         EXPECT_EQ(m.has_class_case(), VOD::Attribute::kAttrClass);
         // The two oneofs are independent; setting a member of one must leave the other unset.
         EXPECT_EQ(m.has_score_case(), VOD::Attribute::HAS_SCORE_NOT_SET);
       }},
      {"score set to 0 is written", [](auto& m) { m.set_score(0); }, "18 00",
       [](const auto& m) { EXPECT_EQ(m.has_score_case(), VOD::Attribute::kScore); }},
      {"all three", [](auto& m) { m.set_score(90); m.set_attr_class(2); m.set_type(1); }, "08 01 10 02 18 5A",
       [](const auto& m) {
         EXPECT_EQ(m.type(), 1u);
         EXPECT_EQ(m.attr_class(), 2u);
         EXPECT_EQ(m.score(), 90u);
       }},
  });
  // 300 needs two varint bytes: its low seven bits are 44 (0x2C), which become AC with the
  // continuation bit, and the remaining 300 / 128 = 2 follows as 02.
  expectEncodings<VOD::Classification>({
      {"nothing set", [](auto&) {}, "",
       [](const auto& m) { EXPECT_EQ(m.has_class_case(), VOD::Classification::HAS_CLASS_NOT_SET); }},
      {"det_class set to 0", [](auto& m) { m.set_det_class(0); }, "08 00",
       [](const auto& m) { EXPECT_EQ(m.has_class_case(), VOD::Classification::kDetClass); }},
      {"score set to 0", [](auto& m) { m.set_score(0); }, "10 00",
       [](const auto& m) { EXPECT_EQ(m.has_score_case(), VOD::Classification::kScore); }},
      {"both", [](auto& m) { m.set_det_class(4); m.set_score(300); }, "08 04 10 AC 02"},
  });
}

TEST(VodSchema, DetectionEncodings) {
  // A row whose bytes do not parse ends the whole table, because expectEncodings asserts inside
  // its loop; a mere byte mismatch lets the later rows run.
  expectEncodings<VOD::Detection>({
      {"all zero, lists empty: zero bytes", [](auto& m) {
         // Calling a setter with the default value leaves no trace in a field without presence, so
         // these three calls must serialize like an untouched message.
         m.set_left(0); m.set_id(0); m.set_detection_status(VOD::Detection::UNTRACKED);
       }, ""},
      {"left -0.0 is written", [](auto& m) { m.set_left(-0.0f); }, "0D 00 00 00 80",
       [](const auto& m) { EXPECT_TRUE(std::signbit(m.left())); }},
      {"every field", [](auto& m) {
         // Filled from the highest field number down to show that the output order follows the
         // field numbers and not the calls. The tag 5A at the end is field 11, length-delimited:
         // 11 * 8 + 2 = 90.
         m.add_classifications()->set_det_class(3);
         m.add_attributes()->set_type(1);
         m.set_detection_status(VOD::Detection::TRACKED_CONFIDENT);
         m.set_score(95);
         m.set_det_class(2);
         m.set_id(7);
         m.set_bottom(1.0f);
         m.set_right(0.75f);
         m.set_top(0.5f);
         m.set_left(0.25f);
       },
       "0D 00 00 80 3E 15 00 00 00 3F 1D 00 00 40 3F 25 00 00 80 3F 28 07 30 02 38 5F 40 02 4A 02 08 01 5A 02 08 03"},
      {"repeated messages in list order", [](auto& m) {
         // Type 2 is added before type 1 so that a list sorted or reversed on the way would show
         // up in the bytes.
         m.add_attributes()->set_type(2);
         m.add_attributes()->set_type(1);
       }, "4A 02 08 02 4A 02 08 01",
       [](const auto& m) {
         // Guards the index below. ASSERT returns from this lambda only, so the remaining rows of
         // the table still run.
         ASSERT_EQ(m.attributes_size(), 2);
         EXPECT_EQ(m.attributes(0).type(), 2u);
       }},
      {"a status of 7 survives", [](auto& m) { m.set_detection_status(static_cast<Status>(7)); }, "40 07",
       [](const auto& m) { EXPECT_EQ(m.detection_status(), 7); }},
  });
}

TEST(VodSchema, EventAndSceneEncodings) {
  // A negative int32 is sign-extended to 64 bits before it is written: nine bytes of seven
  // one-bits make 63 bits, and a last 01 carries the 64th. In the packed list the same ten bytes
  // follow the length 0A. For 1, 2, 300 the length is 4, since 300 alone takes two bytes.
  expectEncodings<VOD::Event>({
      {"object_ids 1, 2, 300 packed", [](auto& m) { m.add_object_ids(1); m.add_object_ids(2); m.add_object_ids(300); },
       "1A 04 01 02 AC 02"},
      {"object_id -1: ten varint bytes", [](auto& m) { m.set_object_id(-1); }, "10 FF FF FF FF FF FF FF FF FF 01",
       [](const auto& m) { EXPECT_EQ(m.object_id(), -1); }},
      {"object_ids -1", [](auto& m) { m.add_object_ids(-1); }, "1A 0A FF FF FF FF FF FF FF FF FF 01"},
      {"action connect", [](auto& m) { m.set_action(VOD::EVENT_CONNECT); }, "08 01"},
      {"an action of 7 survives", [](auto& m) { m.set_action(static_cast<VOD::EventAction>(7)); }, "08 07",
       [](const auto& m) { EXPECT_EQ(m.action(), 7); }},
  });
  expectEncodings<VOD::Scene>({
      {"timestamp 0 is not written", [](auto& m) { m.set_timestamp(0); }, ""},
      {"fields in field-number order", [](auto& m) {
         // 1234567 splits into the seven-bit groups 7, 45 and 75, lowest first, which gives 87 AD
         // 4B.
         m.add_events()->set_object_id(5);
         // The detection stays empty on purpose: an element of a repeated message field is written
         // even with no content, as "12 00", so the list keeps its size when read back.
         m.add_detections();
         m.set_timestamp(1234567);
       }, "08 87 AD 4B 12 00 1A 02 10 05",
       [](const auto& m) {
         EXPECT_EQ(m.timestamp(), 1234567u);
         EXPECT_EQ(m.detections_size(), 1);
         ASSERT_EQ(m.events_size(), 1);
         EXPECT_EQ(m.events(0).object_id(), 5);
       }},
  });
}

TEST(VodSchema, CatalogueAndConfigurationEncodings) {
  // Floats are four little-endian bytes: 0.5 is 0x3F000000 and comes out as 00 00 00 3F.
  expectEncodings<VOD::Calibration>({
      {"three floats", [](auto& m) { m.set_threshold(1); m.set_recall(0.25f); m.set_precision(0.5f); },
       "0D 00 00 00 3F 15 00 00 80 3E 1D 00 00 80 3F"},
  });
  expectEncodings<VOD::ObjectClass>({
      {"every field", [](auto& m) {
         m.set_id(1);
         m.set_name("human");
         m.add_calibrations()->set_precision(0.5f);
         // Repeated numbers are packed: 2 and 3 share one tag 22 and one length 02. The
         // calibrations above are messages and get a tag and length each.
         m.add_attribute_type_ids(2);
         m.add_attribute_type_ids(3);
       }, "08 01 12 05 68 75 6D 61 6E 1A 05 0D 00 00 00 3F 22 02 02 03"},
      {"empty name is not written", [](auto& m) { m.set_name(""); }, ""},
  });
  expectEncodings<VOD::AttributeClass>({
      {"every field", [](auto& m) { m.set_id(4); m.set_name("red"); m.add_calibrations(); }, "08 04 12 03 72 65 64 1A 00"},
  });
  expectEncodings<VOD::AttributeType>({
      {"every field", [](auto& m) { m.set_id(2); m.set_name("color"); m.add_classes()->set_id(4); },
       "08 02 12 05 63 6F 6C 6F 72 1A 02 08 04"},
  });
  expectEncodings<VOD::DetectorInformation>({
      {"both lists", [](auto& m) { m.add_attribute_types()->set_id(2); m.add_classes()->set_id(1); },
       "0A 02 08 01 12 02 08 02"},
  });
  expectEncodings<VOD::BoundingBox>({
      {"four edges", [](auto& m) { m.set_left(-1); m.set_top(1); m.set_right(1); m.set_bottom(-1); },
       "0D 00 00 80 BF 15 00 00 80 3F 1D 00 00 80 3F 25 00 00 80 BF"},
  });
  // roi is the only member of its oneof, so its presence shows in has_roi_case even when all edges
  // are 0. mutable_roi creates the box merely by being called, which is why it alone yields "0A
  // 00".
  expectEncodings<VOD::ChannelConfiguration>({
      {"no roi", [](auto&) {}, "",
       [](const auto& m) { EXPECT_EQ(m.has_roi_case(), VOD::ChannelConfiguration::HAS_ROI_NOT_SET); }},
      {"an all-zero roi is written", [](auto& m) { m.mutable_roi(); }, "0A 00",
       [](const auto& m) { EXPECT_EQ(m.has_roi_case(), VOD::ChannelConfiguration::kRoi); }},
      {"an allocated roi handed over", [](auto& m) {
         // set_allocated_roi takes ownership and the message deletes the box, so it must come from
         // new and must not be deleted here.
         auto* roi = new VOD::BoundingBox;
         roi->set_left(0.5f);
         m.set_allocated_roi(roi);
       }, "0A 05 0D 00 00 00 3F",
       [](const auto& m) { EXPECT_EQ(m.roi().left(), 0.5f); }},
  });
}

TEST(VodSchema, ClearingAOneofClearsItsField) {
  VOD::Attribute attribute;
  // Both members are set to 0 so that only their presence, not their value, puts bytes in the
  // output; after the first clear, "18 00" of score has to remain.
  attribute.set_attr_class(0);
  attribute.set_score(0);
  attribute.clear_has_class();
  EXPECT_EQ(attribute.has_class_case(), VOD::Attribute::HAS_CLASS_NOT_SET);
  EXPECT_EQ(toHex(attribute.SerializeAsString()), "18 00");
  attribute.clear_has_score();
  EXPECT_EQ(attribute.SerializeAsString(), "");

  VOD::Classification classification;
  classification.set_det_class(1);
  classification.set_score(2);
  classification.clear_has_class();
  classification.clear_has_score();
  EXPECT_EQ(classification.SerializeAsString(), "");

  VOD::ChannelConfiguration configuration;
  // Clearing the oneof drops the whole box along with the edge set in it, so nothing is left to
  // write.
  configuration.mutable_roi()->set_top(1);
  configuration.clear_has_roi();
  EXPECT_EQ(configuration.has_roi_case(), VOD::ChannelConfiguration::HAS_ROI_NOT_SET);
  EXPECT_EQ(configuration.SerializeAsString(), "");
}

TEST(VodSchema, RepeatedScalarsReadPackedAndUnpacked) {
  // Field 3 has the tag 18 for a single varint and 1A for a packed run. A parser must take both
  // and append in the order read: 1, then 2 and 3 from the packed run, then 4. Writing uses the
  // packed form.
  expectRewrites<VOD::Event>({
      {"unpacked", "18 01 18 02", "1A 02 01 02",
       [](const auto& m) {
         ASSERT_EQ(m.object_ids_size(), 2);
         EXPECT_EQ(m.object_ids(0), 1);
         EXPECT_EQ(m.object_ids(1), 2);
       }},
      {"both forms mixed", "18 01 1A 02 02 03 18 04", "1A 04 01 02 03 04",
       [](const auto& m) { EXPECT_EQ(m.object_ids_size(), 4); }},
  });
  expectRewrites<VOD::ObjectClass>({
      {"unpacked attribute type ids", "20 05 20 06", "22 02 05 06"},
  });
}

// proto3 enums keep numbers they have no name for. IsValid and Name tell known from unknown, and
// the cast itself rejects nothing.
TEST(VodSchema, EnumsAreOpen) {
  // actionName has a second use: an empty one means that the value is no valid EventAction. Value
  // 2 shows why valid speaks for the status alone, as it is a known status but an unknown action.
  struct Case { int value; bool valid; std::string statusName, actionName; };
  const Case cases[] = {
      {0, true, "UNTRACKED", "EVENT_DELETE"},
      {1, true, "TRACKED_UNCONFIDENT", "EVENT_CONNECT"},
      {2, true, "TRACKED_CONFIDENT", ""},
      {7, false, "", ""},
      {-1, false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VOD::Detection_DetectionStatus_IsValid(c.value), c.valid) << c.value;
    // The generated enums have int as their underlying type, so casting 7 or -1 is well defined.
    // Name gives an empty string for a number without a name.
    EXPECT_EQ(VOD::Detection_DetectionStatus_Name(static_cast<Status>(c.value)), c.statusName) << c.value;
    EXPECT_EQ(VOD::EventAction_IsValid(c.value), !c.actionName.empty()) << c.value;
    EXPECT_EQ(VOD::EventAction_Name(static_cast<VOD::EventAction>(c.value)), c.actionName) << c.value;
  }
  // Starts at a value other than the one parsed, so that the comparison below proves that Parse
  // wrote its result.
  Status status = VOD::Detection::UNTRACKED;
  EXPECT_TRUE(VOD::Detection_DetectionStatus_Parse("TRACKED_CONFIDENT", &status));
  EXPECT_EQ(status, VOD::Detection::TRACKED_CONFIDENT);
  // Parse wants the full declared name; the tail of TRACKED_CONFIDENT is not accepted.
  EXPECT_FALSE(VOD::Detection_DetectionStatus_Parse("CONFIDENT", &status));
  VOD::EventAction action = VOD::EVENT_DELETE;
  EXPECT_TRUE(VOD::EventAction_Parse("EVENT_CONNECT", &action));
  EXPECT_EQ(action, VOD::EVENT_CONNECT);
}

TEST(VodSchema, UnknownFieldsArePreservedBehindTheDeclaredOnes) {
  // The tag 50 is 10 * 8 + 0, and Detection declares no field 10. It arrives first but is written
  // last, because unknown fields follow the declared ones.
  expectRewrites<VOD::Detection>({
      {"field 10 comes back after classifications", "50 07 5A 02 08 01", "5A 02 08 01 50 07",
       [](const auto& m) { EXPECT_EQ(m.classifications_size(), 1); }},
  });
  // The first row uses the undeclared fields 15 to 19, one for each wire type, with 19 as a group
  // from 9B 01 to 9C 01. The "08 01" between those tags belongs to the group and must not be taken
  // for timestamp, which comes from the last two bytes and is 5.
  expectRewrites<VOD::Scene>({
      {"every wire type, in the order read",
       "78 01 81 01 01 02 03 04 05 06 07 08 8A 01 02 AB CD 95 01 01 02 03 04 9B 01 08 01 9C 01 08 05",
       "08 05 78 01 81 01 01 02 03 04 05 06 07 08 8A 01 02 AB CD 95 01 01 02 03 04 9B 01 08 01 9C 01",
       [](const auto& m) { EXPECT_EQ(m.timestamp(), 5u); }},
      {"inside a repeated message", "12 04 50 01 28 02", "12 04 28 02 50 01",
       [](const auto& m) { EXPECT_EQ(m.detections(0).id(), 2u); }},
      // The 3.21 runtime keeps a declared field number that comes with
      // another wire type as an unknown field; it does not fail the parse.
      {"timestamp as a 32-bit value", "0D 01 00 00 00", "0D 01 00 00 00",
       [](const auto& m) { EXPECT_EQ(m.timestamp(), 0u); }},
      {"detections as a varint", "10 05", "10 05", [](const auto& m) { EXPECT_EQ(m.detections_size(), 0); }},
  });
  VOD::Scene copy;
  VOD::Scene original;
  ASSERT_TRUE(original.ParseFromString(fromHex("78 01")));
  // CopyFrom carries the unknown fields along, and Clear below drops them together with the
  // declared ones.
  copy.CopyFrom(original);
  EXPECT_EQ(toHex(copy.SerializeAsString()), "78 01");
  copy.Clear();
  EXPECT_EQ(copy.SerializeAsString(), "");
}

TEST(VodSchema, MalformedInputFailsToParse) {
  struct Case { const char* what; const char* hex; };
  // Each row breaks one rule of the wire format. "08 80" promises another varint byte that never
  // comes, ten bytes are the most a varint may have, and "12 05 08 01" announces five bytes where
  // two follow. The low three bits of a tag are its wire type, so 0E is field 1 with type 6 and 0C
  // an end-group tag.
  const Case cases[] = {
      {"a tag without its value", "08"},
      {"a truncated varint", "08 80"},
      {"a varint of eleven bytes", "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"a length beyond the end", "12 05 08 01"},
      {"a truncated 32-bit value inside a record", "12 03 0D 00 00"},
      {"a truncated 64-bit unknown field", "81 01 01 02"},
      {"wire type 6", "0E 00"},
      {"wire type 7", "0F 00"},
      {"an end-group tag without a start", "0C"},
      {"an unterminated group", "9B 01 08 01"},
      {"field number 0", "00 01"},
  };
  for (const auto& c : cases) {
    // A new Scene for each row, so that no result depends on the bytes of the row before.
    VOD::Scene scene;
    EXPECT_FALSE(scene.ParseFromString(fromHex(c.hex))) << c.what;
  }
  VOD::Scene empty;
  // ParseFromString clears the message first, so the 9 set here has to be gone even though the
  // input holds no field to overwrite it.
  empty.set_timestamp(9);
  EXPECT_TRUE(empty.ParseFromString("")) << "no bytes is a valid, empty message";
  EXPECT_EQ(empty.timestamp(), 0u);
}

TEST(VodSchema, TruncatedInputLeavesTheMessagePartlyFilled) {
  VOD::Scene scene;
  // The timestamp "08 05" is complete; the detection after it announces five bytes and has three.
  // A failed parse does not roll back what was already read, so callers have to check the result
  // before they use any field.
  EXPECT_FALSE(scene.ParseFromString(fromHex("08 05 12 05 0D 00 00")));
  EXPECT_EQ(scene.timestamp(), 5u);
}

TEST(VodSchema, InvalidUtf8FailsToParseAndIsLogged) {
  // Has to be alive before the parse, since only lines logged while its handler is installed are
  // captured; its destructor puts the previous handler back.
  ProtobufLogCapture capture;
  VOD::ObjectClass objectClass;
  // The byte FF occurs nowhere in valid UTF-8, so as a name of length 1 it fails the parse of a
  // string field.
  EXPECT_FALSE(objectClass.ParseFromString(fromHex("08 01 12 01 FF")));
  // Stops the test if the count is wrong, as the lines below index the first entry.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, google::protobuf::LOGLEVEL_ERROR);
  EXPECT_NE(capture.lines()[0].message.find("invalid UTF-8 data when parsing"), std::string::npos);

  // lines() is one static vector, so the error from the first half must be removed before the
  // second half can show that a valid name logs nothing.
  capture.lines().clear();
  VOD::AttributeType type;
  EXPECT_TRUE(type.ParseFromString(fromHex("12 02 C3 A9"))) << "é";
  EXPECT_EQ(type.name(), "\xC3\xA9");
  EXPECT_TRUE(capture.lines().empty());
}

TEST(VodSchema, WritingInvalidUtf8LogsTheFieldAndWritesItAllTheSame) {
  ProtobufLogCapture capture;
  VOD::ObjectClass objectClass;
  // The setter takes any bytes; the UTF-8 check comes with serialization and, unlike on parsing,
  // it only logs.
  objectClass.set_name("\xFF");
  // Serialized exactly once, because the single line expected below comes from this call.
  EXPECT_EQ(toHex(objectClass.SerializeAsString()), "12 01 FF");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, google::protobuf::LOGLEVEL_ERROR);
  EXPECT_NE(capture.lines()[0].message.find("'VOD.ObjectClass.name'"), std::string::npos)
      << capture.lines()[0].message;
}

#ifdef SW_SCHEMA_FULL_RUNTIME

using google::protobuf::FieldDescriptor;

// The file as the schema declares it, read back through the full runtime's
// descriptors: what the byte tables above cannot see (names, labels, oneofs).
TEST(VodSchemaFull, TheFileDeclaresExactlyTheDetectionSchema) {
  // Any message leads to its file descriptor; Scene is just the way in.
  const auto* file = VOD::Scene::descriptor()->file();
  EXPECT_EQ(file->name(), "video_object_detection.proto");
  EXPECT_EQ(file->package(), "VOD");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "no file options";

  const std::vector<std::string> messages = {
      "Attribute", "Classification", "Detection", "Event", "Scene", "Calibration", "ObjectClass",
      "AttributeClass", "AttributeType", "DetectorInformation", "BoundingBox", "ChannelConfiguration"};
  // Must be an ASSERT: the loop below indexes messages with the file's count and would run past
  // the end if the file had more. The names are compared by position, so the list follows the
  // declaration order.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "VOD.EventAction");
  // DetectionStatus is nested in Detection and thus not in the file's enum_type_count, which
  // covers top-level enums and is therefore 1.
  const auto* status = VOD::Detection::descriptor()->FindEnumTypeByName("DetectionStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->value_count(), 3);

  struct Field {
    const char* message;
    const char* name;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
    const char* oneof;  // "" for none
    const char* typeName;  // of message and enum fields
  };
  const auto U32 = FieldDescriptor::TYPE_UINT32, F = FieldDescriptor::TYPE_FLOAT, M = FieldDescriptor::TYPE_MESSAGE,
             E = FieldDescriptor::TYPE_ENUM;
  // Rows are looked up by message and field name, so their order is free, but each field needs
  // exactly one row because the rows are counted per message.
  const Field fields[] = {
      {"Attribute", "type", 1, U32, false, "", ""},
      {"Attribute", "attr_class", 2, U32, false, "has_class", ""},
      {"Attribute", "score", 3, U32, false, "has_score", ""},
      {"Classification", "det_class", 1, U32, false, "has_class", ""},
      {"Classification", "score", 2, U32, false, "has_score", ""},
      {"Detection", "left", 1, F, false, "", ""},
      {"Detection", "top", 2, F, false, "", ""},
      {"Detection", "right", 3, F, false, "", ""},
      {"Detection", "bottom", 4, F, false, "", ""},
      {"Detection", "id", 5, U32, false, "", ""},
      {"Detection", "det_class", 6, U32, false, "", ""},
      {"Detection", "score", 7, U32, false, "", ""},
      {"Detection", "detection_status", 8, E, false, "", "VOD.Detection.DetectionStatus"},
      {"Detection", "attributes", 9, M, true, "", "VOD.Attribute"},
      {"Detection", "classifications", 11, M, true, "", "VOD.Classification"},
      {"Event", "action", 1, E, false, "", "VOD.EventAction"},
      {"Event", "object_id", 2, FieldDescriptor::TYPE_INT32, false, "", ""},
      {"Event", "object_ids", 3, FieldDescriptor::TYPE_INT32, true, "", ""},
      {"Scene", "timestamp", 1, FieldDescriptor::TYPE_UINT64, false, "", ""},
      {"Scene", "detections", 2, M, true, "", "VOD.Detection"},
      {"Scene", "events", 3, M, true, "", "VOD.Event"},
      {"Calibration", "precision", 1, F, false, "", ""},
      {"Calibration", "recall", 2, F, false, "", ""},
      {"Calibration", "threshold", 3, F, false, "", ""},
      {"ObjectClass", "id", 1, U32, false, "", ""},
      {"ObjectClass", "name", 2, FieldDescriptor::TYPE_STRING, false, "", ""},
      {"ObjectClass", "calibrations", 3, M, true, "", "VOD.Calibration"},
      {"ObjectClass", "attribute_type_ids", 4, U32, true, "", ""},
      {"AttributeClass", "id", 1, U32, false, "", ""},
      {"AttributeClass", "name", 2, FieldDescriptor::TYPE_STRING, false, "", ""},
      {"AttributeClass", "calibrations", 3, M, true, "", "VOD.Calibration"},
      {"AttributeType", "id", 1, U32, false, "", ""},
      {"AttributeType", "name", 2, FieldDescriptor::TYPE_STRING, false, "", ""},
      {"AttributeType", "classes", 3, M, true, "", "VOD.AttributeClass"},
      {"DetectorInformation", "classes", 1, M, true, "", "VOD.ObjectClass"},
      {"DetectorInformation", "attribute_types", 2, M, true, "", "VOD.AttributeType"},
      {"BoundingBox", "left", 1, F, false, "", ""},
      {"BoundingBox", "top", 2, F, false, "", ""},
      {"BoundingBox", "right", 3, F, false, "", ""},
      {"BoundingBox", "bottom", 4, F, false, "", ""},
      {"ChannelConfiguration", "roi", 1, M, false, "has_roi", "VOD.BoundingBox"},
  };
  std::map<std::string, int> fieldsPerMessage;
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    // Counted before the assertions, for the comparison with the real field counts at the end.
    ++fieldsPerMessage[f.message];
    const auto* message = file->FindMessageTypeByName(f.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->is_repeated(), f.repeated);
    // In proto3 repeated numbers are packed by default and messages cannot be. The table has no
    // repeated string; one would need an exception here, since strings are not packed either.
    EXPECT_EQ(field->is_packed(), f.repeated && f.type != M);
    const auto* oneof = field->containing_oneof();
    // A field outside any oneof has a null containing_oneof, which is turned into "" to match the
    // table.
    EXPECT_EQ(oneof ? oneof->name() : "", f.oneof);
    if (oneof) {
      // Each oneof wraps a single field and serves only to tell "set to 0" from "not set"; a
      // second member would make the two exclude each other.
      EXPECT_EQ(oneof->field_count(), 1);
    }
    if (f.type == M) {
      EXPECT_EQ(field->message_type()->full_name(), f.typeName);
    }
    if (f.type == E) {
      EXPECT_EQ(field->enum_type()->full_name(), f.typeName);
    }
  }
  for (const auto& name : messages) {
    // Catches the opposite gap: a field added to the schema without a row passes the loop above
    // but makes field_count larger than the number of rows.
    EXPECT_EQ(file->FindMessageTypeByName(name)->field_count(), fieldsPerMessage[name]) << name;
  }
}

#endif  // SW_SCHEMA_FULL_RUNTIME

}  // namespace
