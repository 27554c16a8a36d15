/*
 * Feeds short XML strings to xmlnode_parse_string and checks the tree or the null that comes back.
 * Each tree is held by a smart pointer that frees it with the library's own function, so a failed
 * assertion leaks nothing.
 */
#include "platform/tagtree/tagtree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Tree = std::unique_ptr<XmlNode, decltype(&xmlnode_free_tree)>;

Tree parse(const char* text) {
  return Tree(xmlnode_parse_string(text), &xmlnode_free_tree);
}

// Null past the end of the list, so check the number of children before dereferencing the result.
XmlNode* child(const XmlNode* node, guint index) {
  return static_cast<XmlNode*>(g_list_nth_data(node->children, index));
}

TEST(TagTree, ReadsNamesPrefixesAttributesTextAndChildrenInOrder) {
  Tree root = parse(
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n"
      "<tt:Root xmlns:tt=\"urn:x\" a=\"1 &lt; 2\" b='&quot;q&quot;'>\n"
      "  <tt:First>one &amp; two</tt:First>\n"
      "  <Second><![CDATA[<raw>]]></Second>\n"
      "  <Third/>\n"
      "</tt:Root>");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "Root");
  EXPECT_STREQ(root->prefix, "tt");
  EXPECT_EQ(root->text, nullptr) << "blank text between children is no text";
  ASSERT_EQ(g_list_length(root->attributes), 3u);
  // A name-space declaration is an ordinary attribute here and, unlike an element's name, keeps
  // its prefix.
  const char* expected[][2] = {{"xmlns:tt", "urn:x"}, {"a", "1 < 2"}, {"b", "\"q\""}};
  for (guint i = 0; i < 3; ++i) {
    auto* attribute = static_cast<XmlAttribute*>(g_list_nth_data(root->attributes, i));
    EXPECT_STREQ(attribute->name, expected[i][0]);
    EXPECT_STREQ(attribute->value, expected[i][1]);
  }
  ASSERT_EQ(g_list_length(root->children), 3u);
  EXPECT_STREQ(child(root.get(), 0)->prefix, "tt");
  EXPECT_STREQ(child(root.get(), 0)->text, "one & two");
  EXPECT_EQ(child(root.get(), 1)->prefix, nullptr);
  EXPECT_STREQ(child(root.get(), 1)->text, "<raw>");
  EXPECT_STREQ(child(root.get(), 2)->name, "Third");
  EXPECT_EQ(child(root.get(), 2)->text, nullptr);
  EXPECT_EQ(child(root.get(), 2)->children, nullptr);
}

TEST(TagTree, RejectsTextThatIsNotOneWellFormedElement) {
  // "<a/><b/>" gets as far as onStart, which refuses b because no element is open while a root
  // exists.
  const char* rejected[] = {"",         "plain text",       "<a>",       "<a></b>", "<a x=1/>",
                            "<a/><b/>", "<a>&unknown;</a>", "<a><b></a>"};
  for (const char* text : rejected) EXPECT_EQ(parse(text), nullptr) << text;
  EXPECT_EQ(xmlnode_parse_string(nullptr), nullptr);
}

// Every later walk of the tree recurses once per level.
TEST(TagTree, NestingIsBoundedAt256Levels) {
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  EXPECT_NE(parse(nested(256).c_str()), nullptr);
  // The 257th start tag finds 256 elements open and is refused; the 256th finds 255 and passes.
  EXPECT_EQ(parse(nested(257).c_str()), nullptr);
  // Parsing stops at that same tag, so freeing the partial tree recurses through 256 levels, not
  // 70000.
  EXPECT_EQ(parse(nested(70000).c_str()), nullptr);
}

TEST(TagTree, BlankTextIsKeptOnlyWithoutChildren) {
  Tree leaf = parse("<a> \t</a>");
  ASSERT_NE(leaf, nullptr);
  EXPECT_STREQ(leaf->text, " \t");
  Tree empty = parse("<a></a>");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text, nullptr);
}

}  // namespace
