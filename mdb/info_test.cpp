// Names, channel information documents and the string dictionary.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mdb/mdb.h"

namespace {

// Checks the library through its C interface by comparing whole strings: the text helper turns an
// error record into "code message", and json turns an info into its document. Reading an error
// with text also destroys the record and nulls the pointer, so one error variable serves a run of
// calls, and an empty string proves that a call stored nothing. Refusals must therefore be read
// before the next call that is expected to succeed.
std::string text(mdb_error_t*& error) {
  if (error == nullptr) return "";
  std::string result = std::to_string(error->code) + " " + error->message;
  mdb_error_destroy(&error);
  return result;
}

// A failed write yields the error's text instead of a document, so a mismatch in the caller's
// comparison shows the reason. Freeing a null result is harmless.
std::string json(const mdb_channel_info_t* info) {
  mdb_error_t* error = nullptr;
  char* made = mdb_channel_info_to_json(info, &error);
  std::string result = made != nullptr ? made : text(error);
  std::free(made);
  return result;
}

TEST(MdbNames, FollowTheNameRule) {
  // A broken name and an empty one are both refused with this same string; only a null pointer
  // gets a different message, checked after the loop.
  const std::string refused = std::string("-6 ") + mdb_error_messages_wrong_name_format;
  struct Case {
    const char* topic;
    const char* source;
    bool valid;
  } const cases[] = {
      {"com.orvane.scw.motion_in_area", "orvane/scw", true},
      {"a1_b2.c3/d4", "x", true},
      {"Motion", "orvane/scw", false},
      {"a..b", "orvane/scw", false},
      {"a_", "orvane/scw", false},
      {"", "orvane/scw", false},
      {"a", "", false},
      {"_a", "b", false},
      {"a\\b", "c", false},
      {"a b", "c", false},
      {"a", "b/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.source);
    mdb_error_t* error = nullptr;
    mdb_channel_config_t* config = mdb_channel_config_create(c.topic, c.source, &error);
    EXPECT_EQ(config != nullptr, c.valid);
    // For a valid pair this also asserts that success left the error null; for a refused one it
    // clears the record before the subscriber config reuses the variable.
    EXPECT_EQ(text(error), c.valid ? "" : refused);
    EXPECT_EQ(mdb_is_valid_name_format(c.topic, c.source), c.valid ? 1 : 0);
    EXPECT_EQ(mdb_data_is_valid_name_format(c.topic, c.source), c.valid ? 1 : 0);
    mdb_subscriber_config_t* consumer =
        mdb_subscriber_config_create(c.topic, c.source, [](const mdb_message_t*, void*) {}, nullptr, &error);
    EXPECT_EQ(consumer != nullptr, c.valid);
    EXPECT_EQ(text(error), c.valid ? "" : refused);
    // Refused cases arrive here with null handles, which the destroy functions accept, so no
    // branch is needed.
    mdb_channel_config_destroy(&config);
    mdb_subscriber_config_destroy(&consumer);
  }
  mdb_error_t* error = nullptr;
  EXPECT_EQ(mdb_channel_config_create(nullptr, "s", &error), nullptr);
  EXPECT_EQ(text(error), "-6 topic and/or source argument is null");
}

TEST(MdbChannelInfo, WritesAndReadsTheDocument) {
  mdb_error_t* error = nullptr;
  mdb_channel_info_t* info = mdb_channel_info_create(&error);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(json(info), "{\"typed\": {}, \"application\": {}}");
  mdb_channel_info_t* read = mdb_channel_info_create_from_json("{\"typed\": {}, \"application\": {}}", &error);
  ASSERT_NE(read, nullptr) << text(error);
  EXPECT_EQ(json(read), json(info));

  // Keys keep their order; non-ASCII text is escaped.
  mdb_dict_t* dict = mdb_channel_info_get_application_data_mutable(info, &error);
  ASSERT_EQ(mdb_dict_set_str(dict, "zone", "entr\xc3\xa9" "e", &error), 1);
  ASSERT_EQ(mdb_dict_set_str(dict, "area", "1", &error), 1);
  // Setting an existing key replaces its value in place: zone stays ahead of area although it was
  // written last.
  ASSERT_EQ(mdb_dict_set_str(dict, "zone", "hall", &error), 1);
  EXPECT_EQ(json(info), "{\"typed\": {}, \"application\": {\"zone\": \"hall\", \"area\": \"1\"}}");
  ASSERT_EQ(mdb_dict_set_str(dict, "zone", "entr\xc3\xa9" "e", &error), 1);
  EXPECT_EQ(json(info), "{\"typed\": {}, \"application\": {\"zone\": \"entr\\u00E9e\", \"area\": \"1\"}}");
  // Text that is not UTF-8 is not stored.
  EXPECT_EQ(mdb_dict_set_str(dict, "bad", "\xff", &error), 0);
  EXPECT_EQ(text(error), "-4 Error setting string");

  mdb_channel_info_t* copy = mdb_channel_info_copy(info, &error);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(json(copy), json(info));
  // Escaping exists only in the written document; a lookup in the copy gives back the raw UTF-8
  // bytes.
  EXPECT_STREQ(mdb_dict_get_str(mdb_channel_info_get_application_data(copy, &error), "zone", &error),
               "entr\xc3\xa9" "e");

  // The config carries the text.
  mdb_channel_config_t* config = mdb_channel_config_create("t", "s", &error);
  ASSERT_EQ(mdb_channel_config_set_info(config, info, &error), 1);
  // The right side is a std::string, so this compares characters, not pointers.
  EXPECT_EQ(config->info, json(info));
  mdb_channel_config_t* configCopy = mdb_channel_config_copy(config, &error);
  EXPECT_STREQ(configCopy->info, config->info);
  mdb_channel_config_destroy(&configCopy);
  mdb_channel_config_destroy(&config);

  mdb_channel_info_destroy(&copy);
  mdb_channel_info_destroy(&read);
  mdb_channel_info_destroy(&info);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(error, nullptr);
}

// Two kinds of refusal are told apart: text that parses but lacks an object under typed or
// application gives -6, while text that does not parse, such as a truncated or empty one, gives
// -4.
TEST(MdbChannelInfo, RefusesDocumentsItCannotUse) {
  struct Case {
    const char* document;
    const char* expected;  // prefix of the error
  } const cases[] = {
      {"{\"typed\": {}}", "-6 Failed to create object from json"},
      {"{\"application\": {}}", "-6 Failed to create object from json"},
      {"{\"typed\": {}, \"application\": []}", "-6 Failed to create object from json"},
      {"[]", "-6 Failed to create object from json"},
      {"{\"typed\": {", "-4 Error: "},
      {"", "-4 Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    mdb_error_t* error = nullptr;
    EXPECT_EQ(mdb_channel_info_create_from_json(c.document, &error), nullptr);
    // Searching backwards from position 0 can match only at the start, so 0 means the error begins
    // with the expected prefix. The rest of a parse error is left unchecked.
    EXPECT_EQ(text(error).rfind(c.expected, 0), 0u);
  }
  mdb_error_t* error = nullptr;
  EXPECT_EQ(mdb_channel_info_create_from_json(nullptr, &error), nullptr);
  EXPECT_EQ(text(error), "-6 info argument is NULL");
  EXPECT_EQ(mdb_channel_info_to_json(nullptr, &error), nullptr);
  EXPECT_EQ(text(error), "-6 Self argument is null");
}

TEST(MdbDict, ReadsStringsAndLeavesOtherValues) {
  mdb_error_t* error = nullptr;
  mdb_channel_info_t* info =
      mdb_channel_info_create_from_json("{\"typed\": {\"k\": 2}, \"application\": {\"n\": 1, \"s\": \"x\"}}", &error);
  ASSERT_NE(info, nullptr) << text(error);
  const mdb_dict_t* dict = mdb_channel_info_get_application_data(info, &error);
  // The dictionary is part of each case so that a null one can go through the same loop.
  struct Case {
    const mdb_dict_t* dict;
    const char* key;
    const char* expected;
  } const cases[] = {{dict, "n", "-6 Value is not a string"},
                     {dict, "missing", "-6 Key does not exist"},
                     {dict, nullptr, "-6 Key argument is null"},
                     {nullptr, "n", "-6 Self argument is null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(mdb_dict_get_str(c.dict, c.key, &error), nullptr);
    EXPECT_EQ(text(error), c.expected);
  }
  EXPECT_STREQ(mdb_dict_get_str(dict, "s", &error), "x");
  // The numbers under k and n survive being loaded and written again, even though the string
  // getter refuses n.
  EXPECT_EQ(json(info), "{\"typed\": {\"k\": 2}, \"application\": {\"n\": 1, \"s\": \"x\"}}");
  mdb_dict_t* mutableDict = mdb_channel_info_get_application_data_mutable(info, &error);
  EXPECT_EQ(mdb_dict_set_str(mutableDict, nullptr, "v", &error), 0);
  EXPECT_EQ(text(error), "-6 Key argument is null");
  EXPECT_EQ(mdb_dict_set_str(mutableDict, "k", nullptr, &error), 0);
  EXPECT_EQ(text(error), "-6 Value argument is null");
  mdb_channel_info_destroy(&info);

  // A dictionary made on its own belongs to the caller and needs its own destroy, unlike the one
  // borrowed from an info above.
  mdb_dict_t* own = mdb_dict_create(&error);
  ASSERT_EQ(mdb_dict_set_str(own, "a", "b", &error), 1);
  EXPECT_STREQ(mdb_dict_get_str(own, "a", &error), "b");
  mdb_dict_destroy(&own);
  EXPECT_EQ(own, nullptr);
}

// The payload is a struct embedded in the message after a pointer, so plainly taking its address
// from a null message would give a small non-null value; null must come from an explicit check.
TEST(MdbMessage, ViewsOfNothingAreNull) {
  EXPECT_EQ(mdb_message_get_timestamp(nullptr), nullptr);
  EXPECT_EQ(mdb_message_get_payload(nullptr), nullptr);
}

}  // namespace
