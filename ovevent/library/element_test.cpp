// Element items and their XML.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ovevent/library/ov_event.h"

namespace {

// Builds element trees through the C API, writes them as XML, parses XML back and compares exact
// strings and error texts. The helpers copy GLib results into C++ values and release the
// originals, so a test only has to free the items it made. An accepted child is freed through its
// parent, so a test frees just the root, while a refused child stays with the caller.
std::string xmlOf(OVEventElementItem* item) {
  gchar* text = ov_event_element_item_to_string(item);
  std::string copy(text);
  g_free(text);
  return copy;
}

// The getter hands over a table that is destroyed here, so names and values are copied into
// std::string first. The sorted map makes comparisons independent of the hash table's order. A
// null table fails the expectation only if the getter also returned false, and gives an empty map.
std::map<std::string, std::string> attributesOf(OVEventElementItem* item) {
  std::map<std::string, std::string> result;
  GHashTable* attributes = nullptr;
  EXPECT_TRUE(ov_event_element_item_get_attributes(item, &attributes, nullptr));
  if (attributes == nullptr) return result;
  GHashTableIter iter;
  gpointer name;
  gpointer value;
  g_hash_table_iter_init(&iter, attributes);
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    result[static_cast<char*>(name)] = static_cast<char*>(value);
  }
  g_hash_table_destroy(attributes);
  return result;
}

void setAttribute(OVEventElementItem* item, const char* name, const char* value) {
  // Made without destroy functions, the table only borrows both strings, so destroying it below
  // leaves the caller's literals alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>(name), const_cast<char*>(value));
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(ov_event_element_item_set_attributes(item, attributes, nullptr));
  g_hash_table_destroy(attributes);
}

TEST(ElementItem, WritesNamesAttributesBodiesAndChildren) {
  OVEventElementItem* b = ov_event_element_item_new("b", "tt");
  setAttribute(b, "x", "1");
  ASSERT_TRUE(ov_event_element_item_set_body(b, "hi", nullptr));
  EXPECT_EQ(xmlOf(b), "<tt:b x=\"1\">hi</tt:b>");

  // With neither body nor children the element is written self-closing, and a null prefix leaves
  // out the colon.
  OVEventElementItem* n = ov_event_element_item_new("n", nullptr);
  EXPECT_EQ(xmlOf(n), "<n/>");

  OVEventElementItem* root = ov_event_element_item_new("Root", nullptr);
  // From here root owns b and n. The pointers stay valid, which is why the walk below can compare
  // them with what the getters return.
  ASSERT_TRUE(ov_event_element_item_add_child(root, b, nullptr));
  ASSERT_TRUE(ov_event_element_item_add_child(root, n, nullptr));
  EXPECT_EQ(xmlOf(root), "<Root><tt:b x=\"1\">hi</tt:b><n/></Root>");

  OVEventElementItem* first = nullptr;
  OVEventElementItem* second = nullptr;
  // Starts as a non-null pointer, so the null check below proves that the call past the last child
  // wrote the result.
  OVEventElementItem* none = root;
  ASSERT_TRUE(ov_event_element_item_get_first_child(root, &first, nullptr));
  ASSERT_TRUE(ov_event_element_item_get_next_child(first, &second, nullptr));
  ASSERT_TRUE(ov_event_element_item_get_next_child(second, &none, nullptr));
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, n);
  EXPECT_EQ(none, nullptr);

  OVEventElementItem* copy = ov_event_element_item_copy(root);
  // The original goes before the copy is read, so a copy that shared nodes with it would not
  // survive this step.
  ov_event_element_item_free(root);
  EXPECT_EQ(xmlOf(copy), "<Root><tt:b x=\"1\">hi</tt:b><n/></Root>");
  ov_event_element_item_free(copy);
}

TEST(ElementItem, KeepsBodyAndChildrenApartAndNamesMissingArguments) {
  EXPECT_EQ(ov_event_element_item_new(nullptr, "tt"), nullptr);
  OVEventElementItem* withBody = ov_event_element_item_new("a", nullptr);
  OVEventElementItem* withChild = ov_event_element_item_new("p", nullptr);
  ov_event_element_item_set_body(withBody, "text", nullptr);
  // Nothing else holds the new child; it is released together with withChild at the end.
  ov_event_element_item_add_child(withChild, ov_event_element_item_new("c", nullptr), nullptr);

  GError* error = nullptr;
  // Both attempts to mix body and children must fail. The orphan is not taken over by the refused
  // call, so it is freed separately below.
  OVEventElementItem* orphan = ov_event_element_item_new("o", nullptr);
  EXPECT_FALSE(ov_event_element_item_add_child(withBody, orphan, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_STREQ(error->message, "A node cannot have both a body and children");
  // Resets the pointer to null as well. GLib expects an empty error for the next call, and a stale
  // one would satisfy the next ASSERT_NE.
  g_clear_error(&error);
  EXPECT_FALSE(ov_event_element_item_set_body(withChild, "text", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "A node can have either children or a body, not both");
  g_clear_error(&error);

  // Each case leaves out one argument, and word is the name the message must carry: "body" expects
  // "Argument body is not initialized". The lambdas capture nothing, so they convert to the plain
  // function pointer.
  struct Case {
    const char* word;
    gboolean (*call)(OVEventElementItem* item, GError** error);
  };
  const Case cases[] = {
      {"node",
       [](OVEventElementItem*, GError** e) {
         gchar* name = nullptr;
         return ov_event_element_item_get_name(nullptr, &name, e);
       }},
      {"name",
       [](OVEventElementItem* item, GError** e) { return ov_event_element_item_get_name(item, nullptr, e); }},
      {"body",
       [](OVEventElementItem* item, GError** e) { return ov_event_element_item_get_body(item, nullptr, e); }},
      {"child", [](OVEventElementItem* item,
                   GError** e) { return ov_event_element_item_add_child(item, nullptr, e); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call(withChild, &error)) << c.word;
    ASSERT_NE(error, nullptr) << c.word;
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(std::string(error->message), std::string("Argument ") + c.word + " is not initialized");
    g_clear_error(&error);
  }
  EXPECT_FALSE(ov_event_element_item_get_next_child(withChild, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Argument next_child is not initialized");
  g_clear_error(&error);

  // A non-null start value shows that the getter really stores NULL for an element created without
  // a prefix.
  static gchar unset[] = "unset";
  gchar* nameSpace = unset;
  ASSERT_TRUE(ov_event_element_item_get_name_space(withBody, &nameSpace, nullptr));
  EXPECT_EQ(nameSpace, nullptr) << "no prefix reads as NULL";
  ov_event_element_item_free(orphan);
  ov_event_element_item_free(withBody);
  ov_event_element_item_free(withChild);
}

TEST(ElementItem, AnyTextRoundTripsThroughTheXml) {
  // Markup characters need escaping, and blanks need care too: an XML parser turns a raw tab or
  // line break in an attribute into a space, and a raw CR LF into a single line feed. "&amp; stays
  // text" must have its ampersand escaped again, or it would read back as "& stays text".
  const char* values[] = {"a < b",     "fish & chips", "say \"hi\"", "it's > 2", "&amp; stays text", "plain",
                          "tab\there", "two\nlines",   "cr\r\nlf",  " ",        "\t\r\n",           "  padded  "};
  for (const char* value : values) {
    OVEventElementItem* item = ov_event_element_item_new("v", "tt");
    // The same value goes into attribute and body because XML treats white space differently in
    // the two places.
    setAttribute(item, "attr", value);
    ov_event_element_item_set_body(item, value, nullptr);
    const std::string xml = xmlOf(item);
    OVEventElementItem* parsed = ov_event_element_item_parse_xml(xml.c_str());
    ASSERT_NE(parsed, nullptr) << xml;
    gchar* body = nullptr;
    ov_event_element_item_get_body(parsed, &body, nullptr);
    EXPECT_STREQ(body, value) << xml;
    EXPECT_EQ(attributesOf(parsed), (std::map<std::string, std::string>{{"attr", value}})) << xml;
    // Writing the parsed item must give the same text again, so repeated round trips change
    // nothing.
    EXPECT_EQ(xmlOf(parsed), xml);
    g_free(body);
    ov_event_element_item_free(parsed);
    ov_event_element_item_free(item);
  }
}

// Elements nested n deep, as the writer writes them.
std::string deep(int n) {
  // deep(3) gives "<a><a><a/></a></a>": two opening tags, the innermost element self-closing, two
  // closing tags. That matches the writer's form, so an accepted text can be compared with the
  // output unchanged.
  std::string text;
  for (int i = 0; i < n - 1; ++i) text += "<a>";
  text += "<a/>";
  for (int i = 0; i < n - 1; ++i) text += "</a>";
  return text;
}

TEST(ElementItem, ParsingKeepsElementsAndDropsWhatTheTreeCannotHold) {
  // The cases keep only c_str() pointers, so these strings have to outlive the table. A depth of
  // 256 is the last one accepted and 257 the first refused.
  const std::string deepest = deep(256);
  const std::string tooDeep = deep(257);
  const std::string farTooDeep = deep(70000);
  struct Case {
    const char* text;
    const char* written;  // null: the text is rejected
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><!-- note --><tt:A><tt:B k=\"v\">1</tt:B><C><D/></C></tt:A>",
       "<tt:A><tt:B k=\"v\">1</tt:B><C><D/></C></tt:A>"},
      {"<A>\n  <B/>\n</A>", "<A><B/></A>"},
      // Text beside child elements: the text stays, the children go (and are freed).
      {"<A>text<B><C/></B><D/></A>", "<A>text</A>"},
      {"<A><B>deep<C/></B></A>", "<A><B>deep</B></A>"},
      {"<A>", nullptr},
      {"not xml", nullptr},
      // Blanks are a value in an element without children.
      {"<A> </A>", "<A> </A>"},
      {"<A>\n  <B>\t</B>\n</A>", "<A><B>&#9;</B></A>"},
      // A received event's values are parsed: nesting is bounded.
      {deepest.c_str(), deepest.c_str()},
      {tooDeep.c_str(), nullptr},
      {farTooDeep.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    OVEventElementItem* parsed = ov_event_element_item_parse_xml(c.text);
    if (c.written == nullptr) {
      // A rejected text yields no item, so there is nothing to write or free.
      EXPECT_EQ(parsed, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(parsed, nullptr) << c.text;
    EXPECT_EQ(xmlOf(parsed), c.written);
    ov_event_element_item_free(parsed);
  }
}

}  // namespace
