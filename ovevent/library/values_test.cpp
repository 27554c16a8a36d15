// Values, key-value sets and events of the device event library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovevent/library/ov_event.h"

namespace {

// Checks and clears an error of the library's domain.
void expectError(GError*& error, int code, const std::string& message) {
  // ASSERT_NE needs a void function and leaves only this helper, so the calling test carries on;
  // it keeps the lines below from reading through a null error.
  ASSERT_NE(error, nullptr) << message;
  EXPECT_EQ(error->domain, g_quark_from_string("OVEventError"));
  EXPECT_EQ(error->code, code);
  EXPECT_EQ(std::string(error->message), message);
  // Also sets the caller's pointer back to null, which GLib demands before the same variable can
  // take the next error.
  g_clear_error(&error);
}

// Keeps the list's own order, so expected vectors name the tag added last first.
std::vector<std::string> tagsOf(const value_element* element) {
  std::vector<std::string> tags;
  for (const GSList* tag = element->tags; tag != nullptr; tag = tag->next)
    tags.push_back(static_cast<char*>(tag->data));
  return tags;
}

// Takes the namespace before the key, the reverse of the set functions. The result is the set's
// own element, not to be freed, and stays null when the pair is absent.
value_element* lookUp(OVEventKeyValueSet* set, const char* nameSpace, const char* key) {
  name_space_key_pair* pair = name_space_key_pair_new(nameSpace, key);
  value_element* element = nullptr;
  ov_event_key_value_set_lookup_value_element(set, pair, &element, nullptr);
  name_space_key_pair_free(pair);
  return element;
}

// Googletest builds a new fixture for each test, so each starts with an empty set and a null
// error.
class KeyValueSet : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test body, so the set is still freed.
  void TearDown() override { ov_event_key_value_set_free(set_); }
  OVEventKeyValueSet* set_ = ov_event_key_value_set_new();
  GError* error_ = nullptr;
};

TEST(ValueElement, TextFormsFollowTheType) {
  const gint32 minusSeven = -7;
  // Not 1 on purpose: a boolean given as 5 must still print as "1".
  const gint32 yes = 5;
  const gint32 no = 0;
  const gdouble half = 0.5;
  OVEventElementItem* item = ov_event_element_item_new("b", "tt");
  struct Case {
    gconstpointer value;
    OVEventValueType type;
    const char* text;
    const char* typeName;
  };
  // A null value changes the text to "(undefined)" but not the type name. The double row shows the
  // six decimals of %lf: 0.5 becomes "0.500000".
  const Case cases[] = {
      {&minusSeven, OV_VALUE_TYPE_INT, "-7", "OV_VALUE_TYPE_INT"},
      {&yes, OV_VALUE_TYPE_BOOL, "1", "OV_VALUE_TYPE_BOOL"},
      {&no, OV_VALUE_TYPE_BOOL, "0", "OV_VALUE_TYPE_BOOL"},
      {&half, OV_VALUE_TYPE_DOUBLE, "0.500000", "OV_VALUE_TYPE_DOUBLE"},
      {"text", OV_VALUE_TYPE_STRING, "text", "OV_VALUE_TYPE_STRING"},
      {item, OV_VALUE_TYPE_ELEMENT, "<tt:b/>", "OV_VALUE_TYPE_ELEMENT"},
      {nullptr, OV_VALUE_TYPE_INT, "(undefined)", "OV_VALUE_TYPE_INT"},
      {nullptr, OV_VALUE_TYPE_STRING, "(undefined)", "OV_VALUE_TYPE_STRING"},
  };
  for (const auto& c : cases) {
    value_element* element = value_element_new(c.value, c.type);
    gchar* text = value_element_to_string(element);
    EXPECT_STREQ(text, c.text);
    EXPECT_STREQ(value_element_value_type_to_string(element), c.typeName);
    EXPECT_EQ(element->defined, c.value != nullptr) << c.text;
    g_free(text);
    value_element_free(element);
  }
  // Freed only after the loop because the table's element row points at it; the values made from
  // it hold copies of their own.
  ov_event_element_item_free(item);
}

// The body is set after the value was made, so "<b/>" without it proves the copy. A null namespace
// gives no prefix, and the element tag is there without a call to add it.
TEST(ValueElement, ElementValuesAreDeepCopiesTaggedAsElements) {
  OVEventElementItem* item = ov_event_element_item_new("b", nullptr);
  value_element* element = value_element_new(item, OV_VALUE_TYPE_ELEMENT);
  ov_event_element_item_set_body(item, "changed later", nullptr);
  gchar* text = value_element_to_string(element);
  EXPECT_STREQ(text, "<b/>");
  EXPECT_TRUE(value_element_has_tag(element, "onvif-element"));
  g_free(text);
  value_element_free(element);
  ov_event_element_item_free(item);
}

// Adding first, second, first leaves {second, first}: the repeat is neither stored nor moved to
// the front. The copy lists the same tags the other way round, so code comparing a value with its
// copy must not rely on tag order.
TEST(ValueElement, CopyKeepsValueNiceNamesAndDataFlagAndReversesTags) {
  value_element* element = value_element_new("v", OV_VALUE_TYPE_STRING);
  value_element_add_tag(element, "first");
  value_element_add_tag(element, "second");
  value_element_add_tag(element, "first");
  value_element_add_key_nice_name(element, "Key");
  value_element_add_value_nice_name(element, "Value");
  // A null name is ignored, so "Value" must still be there in the copy.
  value_element_add_value_nice_name(element, nullptr);
  // Set by hand because no key-value set is involved here; adding a tag to a bare value is not
  // what this flag records.
  element->data = TRUE;
  value_element* copy = value_element_copy(element);
  EXPECT_EQ(tagsOf(element), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(tagsOf(copy), (std::vector<std::string>{"first", "second"}));
  EXPECT_STREQ(copy->string_value, "v");
  // Separate texts let the copy and the original be freed independently below.
  EXPECT_NE(copy->string_value, element->string_value);
  EXPECT_STREQ(copy->key_nice_name, "Key");
  EXPECT_STREQ(copy->value_nice_name, "Value");
  EXPECT_TRUE(copy->data);
  value_element_free(copy);
  value_element_free(element);
}

// Adding an existing pair swaps the whole element: the size stays 1, the value goes from 1 to 2
// and the source mark is lost. A caller that adds again has to mark again.
TEST_F(KeyValueSet, AddingAPairAgainReplacesValueAndTags) {
  const gint32 one = 1;
  const gint32 two = 2;
  ASSERT_TRUE(ov_event_key_value_set_add_key_value(set_, "k", "ns", &one, OV_VALUE_TYPE_INT, nullptr));
  ASSERT_TRUE(ov_event_key_value_set_mark_as_source(set_, "k", "ns", nullptr));
  ASSERT_TRUE(ov_event_key_value_set_add_key_value(set_, "k", "ns", &two, OV_VALUE_TYPE_INT, nullptr));
  EXPECT_EQ(g_hash_table_size(set_->table), 1u);
  value_element* element = lookUp(set_, "ns", "k");
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->int_value, 2);
  EXPECT_EQ(element->tags, nullptr);

  EXPECT_FALSE(ov_event_key_value_set_add_key_value(set_, nullptr, "ns", &one, OV_VALUE_TYPE_INT, &error_));
  expectError(error_, 1, "Key argument must not be NULL");
}

// Three adds leave two entries: the one under "" overwrites the one under null, so a lookup with
// null reads 2, while "tns1" keeps its own 3.
TEST_F(KeyValueSet, NullAndEmptyNameSpaceAreOneKeyOtherNameSpacesAreNot) {
  const gint32 one = 1;
  const gint32 two = 2;
  const gint32 three = 3;
  ov_event_key_value_set_add_key_value(set_, "k", nullptr, &one, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_add_key_value(set_, "k", "", &two, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_add_key_value(set_, "k", "tns1", &three, OV_VALUE_TYPE_INT, nullptr);
  EXPECT_EQ(g_hash_table_size(set_->table), 2u);
  gint32 value = 0;
  ASSERT_TRUE(ov_event_key_value_set_get_integer(set_, "k", nullptr, &value, nullptr));
  EXPECT_EQ(value, 2);
  ASSERT_TRUE(ov_event_key_value_set_get_integer(set_, "k", "tns1", &value, nullptr));
  EXPECT_EQ(value, 3);
}

TEST_F(KeyValueSet, TypedLookupsCopyOutCheckTypesAndLeaveUndefinedValuesAlone) {
  const gint32 seven = 7;
  // Each entry is a group of key, namespace, value and type, and a null in the place of the next
  // key ends the list. The null inside the "none" group is a value, so it makes an undefined
  // double and does not end anything.
  ov_event_key_value_set_add_key_values(set_, nullptr, "int", "", &seven, OV_VALUE_TYPE_INT, "text", "",
                                        "hello", OV_VALUE_TYPE_STRING, "none", "", nullptr,
                                        OV_VALUE_TYPE_DOUBLE, nullptr);
  EXPECT_EQ(g_hash_table_size(set_->table), 3u);

  // Neither 0 nor 1, so a failed lookup that wrote to it would show.
  gint32 flag = -1;
  EXPECT_FALSE(ov_event_key_value_set_get_boolean(set_, "int", "", &flag, &error_));
  expectError(error_, 2, "The value found is not of the expected type.");
  EXPECT_EQ(flag, -1);

  // An undefined value counts as found: the call returns true yet writes nothing, so callers
  // should initialise the variable they pass.
  gdouble untouched = 42;
  EXPECT_TRUE(ov_event_key_value_set_get_double(set_, "none", "", &untouched, nullptr));
  EXPECT_EQ(untouched, 42);

  gchar* copy = nullptr;
  ASSERT_TRUE(ov_event_key_value_set_get_string(set_, "text", "", &copy, nullptr));
  // Borrowed from the set, unlike the text from get_string, which the caller frees.
  gchar* own = nullptr;
  OVEventValueType type = OV_VALUE_TYPE_INT;
  ASSERT_TRUE(ov_event_key_value_set_lookup_key(set_, "text", "", &own, &type, nullptr));
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(own, lookUp(set_, "", "text")->string_value) << "lookup_key lends the set's own text";
  EXPECT_NE(copy, own);
  EXPECT_EQ(type, OV_VALUE_TYPE_STRING);
  g_free(copy);

  EXPECT_FALSE(
      ov_event_key_value_set_lookup_typed_value(set_, "int", "", OV_VALUE_TYPE_INT, nullptr, &error_));
  expectError(error_, 1, "Return location for value must not be NULL");
  // The key exists, but under the empty namespace only; the pair has to match as a whole.
  EXPECT_FALSE(ov_event_key_value_set_get_integer(set_, "int", "tns1", &flag, &error_));
  expectError(error_, 0, "Could not find value matching key: tns1:int");
  // A missing key gives code 8 from lookup_key and remove_key, but code 0 from the typed getters.
  // Both return locations may be null here, and the absent key is what gets reported.
  EXPECT_FALSE(ov_event_key_value_set_lookup_key(set_, "absent", "", nullptr, nullptr, &error_));
  expectError(error_, 8, "The requested key, \"absent\", was not found.");
  EXPECT_FALSE(ov_event_key_value_set_remove_key(set_, "absent", "", &error_));
  expectError(error_, 8, "The requested key, \"absent\", was no found.");
  // Removes the entry that was added under "", since null and empty name the same namespace for
  // removal too.
  EXPECT_TRUE(ov_event_key_value_set_remove_key(set_, "int", nullptr, nullptr));
  EXPECT_EQ(lookUp(set_, "", "int"), nullptr);

  // Built on the stack around a literal, so it must not go to name_space_key_pair_free. Its null
  // namespace appears in the message as "<undefined ns>".
  name_space_key_pair missing{nullptr, const_cast<gchar*>("k")};
  value_element* element = nullptr;
  EXPECT_FALSE(ov_event_key_value_set_lookup_value_element(set_, &missing, &element, &error_));
  expectError(error_, 0, "Could not find value matching key: <undefined ns>:k");
}

// The null stands where the first key belongs, so the list ends at once: the value after it is not
// read as an entry, and the call reports failure.
TEST_F(KeyValueSet, AddKeyValuesWithNoFirstKeyAddsNothing) {
  EXPECT_FALSE(
      ov_event_key_value_set_add_key_values(set_, nullptr, nullptr, "", "x", OV_VALUE_TYPE_STRING, nullptr));
  EXPECT_EQ(g_hash_table_size(set_->table), 0u);
}

// The second data mark succeeds without adding or moving a tag, so the user tag, added later,
// stays in front. The refused source mark leaves both tags and the data flag as they were.
TEST_F(KeyValueSet, SourceAndDataExcludeEachOtherAndTagsAreKeptOnce) {
  ov_event_key_value_set_add_key_value(set_, "k", "", "v", OV_VALUE_TYPE_STRING, nullptr);
  ASSERT_TRUE(ov_event_key_value_set_mark_as_data(set_, "k", "", nullptr));
  ASSERT_TRUE(ov_event_key_value_set_mark_as_user_defined(set_, "k", "", "isApplicationData", nullptr));
  ASSERT_TRUE(ov_event_key_value_set_mark_as_data(set_, "k", "", nullptr));
  EXPECT_FALSE(ov_event_key_value_set_mark_as_source(set_, "k", "", &error_));
  expectError(error_, 1, "A key cannot be marked as both source and data");
  value_element* element = lookUp(set_, "", "k");
  EXPECT_EQ(tagsOf(element), (std::vector<std::string>{"isApplicationData", "onvif-data"}));
  EXPECT_TRUE(element->data);

  EXPECT_FALSE(ov_event_key_value_set_mark_as_source(set_, nullptr, "", &error_));
  expectError(error_, 1, "Key argument must not be NULL");
  EXPECT_FALSE(ov_event_key_value_set_mark_as_user_defined(set_, "k", "", nullptr, &error_));
  expectError(error_, 1, "User_tag argument must not be NULL");
  EXPECT_FALSE(ov_event_key_value_set_add_tag(set_, "k", "tns1", "x", &error_));
  expectError(error_, 0, "Could not find value matching key: tns1:k");
}

// A null name keeps the earlier one: after the second call the key name is still "Key" while the
// value name has become "Other".
TEST_F(KeyValueSet, NiceNamesNeedAnEntryAndReplaceOnlyWhatIsGiven) {
  ov_event_key_value_set_add_key_value(set_, "k", "", "v", OV_VALUE_TYPE_STRING, nullptr);
  ASSERT_TRUE(ov_event_key_value_set_add_nice_names(set_, "k", "", "Key", "Value", nullptr));
  ASSERT_TRUE(ov_event_key_value_set_add_nice_names(set_, "k", "", nullptr, "Other", nullptr));
  EXPECT_STREQ(lookUp(set_, "", "k")->key_nice_name, "Key");
  EXPECT_STREQ(lookUp(set_, "", "k")->value_nice_name, "Other");
  EXPECT_FALSE(ov_event_key_value_set_add_nice_names(set_, nullptr, "", "a", "b", &error_));
  expectError(error_, 1, "key argument must not be NULL");
  // A null set is reported as an error like any other bad argument.
  EXPECT_FALSE(ov_event_key_value_set_add_nice_names(nullptr, "k", "", "a", "b", &error_));
  expectError(error_, 1, "key_value_set argument must not be NULL");
  EXPECT_FALSE(ov_event_key_value_set_add_nice_names(set_, "x", "ns", "a", "b", &error_));
  expectError(error_, 0, "Could not find value matching key: ns:x");
}

// The set comes first and the candidate subset second. With a=1 stored, a candidate a=2 still
// counts as a subset, but a as text does not, nor does the absent c.
TEST_F(KeyValueSet, SubsetComparesPairsAndTypesNotValues) {
  const gint32 one = 1;
  const gint32 two = 2;
  ov_event_key_value_set_add_key_value(set_, "a", "", &one, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_add_key_value(set_, "b", "", "x", OV_VALUE_TYPE_STRING, nullptr);
  struct Case {
    const char* key;
    gconstpointer value;
    OVEventValueType type;
    bool subset;
  };
  const Case cases[] = {
      {"a", &two, OV_VALUE_TYPE_INT, true},
      {"a", "2", OV_VALUE_TYPE_STRING, false},
      {"c", &one, OV_VALUE_TYPE_INT, false},
  };
  for (const auto& c : cases) {
    OVEventKeyValueSet* candidate = ov_event_key_value_set_new();
    ov_event_key_value_set_add_key_value(candidate, c.key, "", c.value, c.type, nullptr);
    EXPECT_EQ(ov_event_key_value_set_is_subset(set_, candidate), c.subset) << c.key;
    ov_event_key_value_set_free(candidate);
  }
}

// Pair and elements remain the caller's and are freed after use, so the set must hold copies.
// Replacing under the same pair leaves one entry, with the later text.
TEST_F(KeyValueSet, RawReplaceStoresCopies) {
  name_space_key_pair* pair = name_space_key_pair_new("ns", "k");
  value_element* element = value_element_new("first", OV_VALUE_TYPE_STRING);
  ov_event_key_value_set_raw_replace(set_, pair, element);
  value_element_free(element);
  element = value_element_new("second", OV_VALUE_TYPE_STRING);
  ov_event_key_value_set_raw_replace(set_, pair, element);
  value_element_free(element);
  name_space_key_pair_free(pair);
  EXPECT_EQ(g_hash_table_size(set_->table), 1u);
  EXPECT_STREQ(lookUp(set_, "ns", "k")->string_value, "second");
}

// Without a set there is no event, whichever constructor is used.
TEST(Event, CopiesTheSetAndKeepsItsTime) {
  EXPECT_EQ(ov_event_new(nullptr, nullptr), nullptr);
  EXPECT_EQ(ov_event_new2(nullptr, nullptr), nullptr);

  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  ov_event_key_value_set_add_key_value(set, "k", "", "v", OV_VALUE_TYPE_STRING, nullptr);
  const struct timeval when = {1700000000, 123456};
  OVEvent* event = ov_event_new(set, &when);
  // Freed before the event is read, so the lookup below succeeds only if the event owns a copy.
  ov_event_key_value_set_free(set);
  ASSERT_NE(event, nullptr);
  gchar* value = nullptr;
  ASSERT_TRUE(ov_event_key_value_set_get_string(ov_event_get_key_value_set(event), "k", "", &value, nullptr));
  EXPECT_STREQ(value, "v");
  g_free(value);
  const struct timeval* stamp = ov_event_get_time_stamp(event);
  EXPECT_EQ(stamp->tv_sec, when.tv_sec);
  EXPECT_EQ(stamp->tv_usec, when.tv_usec);
  // The second form of the time stamp is a GDateTime, expected in UTC whatever the zone of the
  // machine.
  EXPECT_EQ(g_date_time_get_utc_offset(ov_event_get_time_stamp2(event)), 0);
  ov_event_free(event);

  // An event made without a time reads as zero seconds and microseconds, not as a null stamp; only
  // a null event gives null.
  OVEvent* bare = event_object_new_internal();
  EXPECT_EQ(ov_event_get_time_stamp(bare)->tv_sec, 0);
  EXPECT_EQ(ov_event_get_time_stamp(bare)->tv_usec, 0);
  ov_event_free(bare);
  EXPECT_EQ(ov_event_get_time_stamp(nullptr), nullptr);
}

}  // namespace
