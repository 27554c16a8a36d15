// The XML node library: turns an XML text into a tree of element nodes, each
// with its name, its name-space prefix, its attributes, its text and its
// child elements in document order. Comments, processing instructions and the
// XML declaration are skipped; text made only of blanks counts as no text in
// an element with children (indentation) and is kept in one without. Elements
// nested deeper than 256 levels make the text malformed.
//
//   XmlNode* root = xmlnode_parse_string("<tt:b x=\"1\">hi</tt:b>");
//   // root->prefix "tt", root->name "b", root->text "hi"
//   xmlnode_free_tree(root);
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _XmlAttribute {
  gchar* name;   // as written, a prefix included ("xmlns:tt")
  gchar* value;  // with entities decoded
} XmlAttribute;

typedef struct _XmlNode {
  gchar* name;        // without the prefix
  gchar* prefix;      // NULL when the element has none
  gchar* text;        // the element's own text, entities decoded; NULL when empty, or blank beside children
  GList* attributes;  // XmlAttribute*, in document order
  GList* children;    // XmlNode*, in document order
} XmlNode;

// The root element of the text, or NULL when the text is not well-formed XML
// with exactly one root element nested at most 256 deep.
XmlNode* xmlnode_parse_string(const gchar* text);
// Frees a tree returned by xmlnode_parse_string (NULL is ignored).
void xmlnode_free_tree(XmlNode* root);

G_END_DECLS
