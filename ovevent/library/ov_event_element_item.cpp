/*
 * Builds trees of XML elements on GLib's GNode, writes them as escaped XML and reads them back
 * through the platform's XML node library. The data of a node is an ov_item_data that owns its
 * texts and attribute table, so the text and attribute accessors pass copies in and out. A node
 * holds either a body or children, and the checked setters refuse whatever would give it both. The
 * writer recurses through the children; the parser makes an item from a parsed node, hangs it
 * below its parent and then descends.
 */
#include "ovevent/library/ov_event_element_item.h"

#include "ovevent/library/ov_event.h"

namespace {

// Duplicates the names and values, so the copy can outlive its source and frees its own strings.
// NULL stays NULL, which keeps "no attributes" distinct from an empty table.
GHashTable* copyAttributes(GHashTable* attributes) {
  if (attributes == nullptr) return nullptr;
  GHashTable* copy = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  GHashTableIter iter;
  gpointer name;
  gpointer value;
  g_hash_table_iter_init(&iter, attributes);
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    g_hash_table_insert(copy, g_strdup(static_cast<const gchar*>(name)),
                        g_strdup(static_cast<const gchar*>(value)));
  }
  return copy;
}

// Gives NULL once ov_event_element_item_free_data has run on the node, and the accessors below
// dereference the result unchecked.
ov_item_data* dataOf(OVEventElementItem* node) {
  return static_cast<ov_item_data*>(node->data);
}

// Has the shape g_node_copy_deep asks for; the ignored second parameter is that function's user
// data.
gpointer copyData(gconstpointer data, gpointer) {
  return ov_item_data_copy(static_cast<const ov_item_data*>(data));
}

// Uses the same prefix test as ov_event_element_item_build_xml, or opening and closing tags would
// differ. For the name b, the prefix tt gives tt:b and an empty prefix gives b.
void appendClosingTag(GString* buffer, const ov_item_data* data) {
  if (data->name_space[0] != '\0') {
    g_string_append_printf(buffer, "</%s:%s>", data->name_space, data->name);
  } else {
    g_string_append_printf(buffer, "</%s>", data->name);
  }
}

// Tab, newline and carriage return go as character references: a reader
// turns them into spaces inside attributes and CR into LF in text.
void appendEscaped(GString* buffer, const gchar* text) {
  // Markup escaping comes first. The other way round, the ampersands of the references added below
  // would be escaped too.
  gchar* escaped = g_markup_escape_text(text, -1);
  // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character never equal one of
  // these three ASCII codes.
  for (const gchar* c = escaped; *c != '\0'; ++c) {
    switch (*c) {
      case '\t':
        g_string_append(buffer, "&#9;");
        break;
      case '\n':
        g_string_append(buffer, "&#10;");
        break;
      case '\r':
        g_string_append(buffer, "&#13;");
        break;
      default:
        g_string_append_c(buffer, *c);
    }
  }
  g_free(escaped);
}

}  // namespace

// The zeroed slice leaves body and attributes NULL, meaning none. g_strdup passes a NULL through
// as NULL.
ov_item_data* ov_item_data_new(const gchar* name, const gchar* name_space) {
  ov_item_data* data = g_slice_new0(ov_item_data);
  data->name = g_strdup(name);
  data->name_space = g_strdup(name_space);
  return data;
}

// The struct comes from the slice allocator and has to go back to it. The texts need no NULL test
// before g_free, but the table does before g_hash_table_destroy.
void ov_item_data_free(ov_item_data* data) {
  if (data == nullptr) return;
  g_free(data->name);
  g_free(data->name_space);
  g_free(data->body);
  if (data->attributes != nullptr) g_hash_table_destroy(data->attributes);
  g_slice_free(ov_item_data, data);
}

// A deep copy: texts and table are duplicated, so either side can be changed or freed without the
// other.
ov_item_data* ov_item_data_copy(const ov_item_data* data) {
  if (data == nullptr) return nullptr;
  ov_item_data* copy = ov_item_data_new(data->name, data->name_space);
  copy->body = g_strdup(data->body);
  copy->attributes = copyAttributes(data->attributes);
  return copy;
}

gchar* ov_item_data_get_name(const ov_item_data* data) {
  return g_strdup(data->name);
}

// ov_event_element_item_new stores an empty string for a missing prefix; here it turns back into
// NULL.
gchar* ov_item_data_get_name_space(const ov_item_data* data) {
  if (data->name_space == nullptr || data->name_space[0] == '\0') return nullptr;
  return g_strdup(data->name_space);
}

// Replaces the whole table instead of merging; NULL removes it. The old table is destroyed before
// the new one is copied, so the argument must not be the table data already holds.
void ov_item_data_set_attributes(ov_item_data* data, GHashTable* attributes) {
  if (data->attributes != nullptr) g_hash_table_destroy(data->attributes);
  data->attributes = copyAttributes(attributes);
}

GHashTable* ov_item_data_get_attributes(const ov_item_data* data) {
  return copyAttributes(data->attributes);
}

// The old text is freed first, so body must not point into it. Children are not looked at here;
// ov_event_element_item_set_body does that.
void ov_item_data_set_body(ov_item_data* data, const gchar* body) {
  g_free(data->body);
  data->body = g_strdup(body);
}

gchar* ov_item_data_get_body(const ov_item_data* data) {
  return g_strdup(data->body);
}

// The callers chain this with ||, which stops at the first NULL argument, so the GError is set
// once at most.
gboolean _ov_event_element_item_check_argument(gconstpointer argument, const gchar* name, GError** error) {
  if (argument != nullptr) return TRUE;
  g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Argument %s is not initialized", name);
  return FALSE;
}

// A NULL prefix is stored as an empty string because the writer reads name_space[0] without a NULL
// test.
OVEventElementItem* ov_event_element_item_new(const gchar* name, const gchar* name_space) {
  if (name == nullptr) return nullptr;
  return g_node_new(ov_item_data_new(name, name_space != nullptr ? name_space : ""));
}

// FALSE tells g_node_traverse to go on. TRUE would end the walk and leave the data of the
// remaining nodes allocated.
gboolean ov_event_element_item_free_data(OVEventElementItem* node, gpointer) {
  ov_item_data_free(dataOf(node));
  node->data = nullptr;
  return FALSE;
}

// g_node_destroy frees the nodes but not their data, so the data goes first, with -1 for unlimited
// depth. It also unlinks the node from a parent, so a subtree can be freed by itself.
void ov_event_element_item_free(OVEventElementItem* node) {
  if (node == nullptr) return;
  g_node_traverse(node, G_IN_ORDER, G_TRAVERSE_ALL, -1, ov_event_element_item_free_data, nullptr);
  g_node_destroy(node);
}

OVEventElementItem* ov_event_element_item_copy(OVEventElementItem* node) {
  if (node == nullptr) return nullptr;
  return g_node_copy_deep(node, copyData, nullptr);
}

gboolean ov_event_element_item_get_name(OVEventElementItem* node, gchar** name, GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(name, "name", error)) {
    return FALSE;
  }
  *name = ov_item_data_get_name(dataOf(node));
  return TRUE;
}

// TRUE with a NULL result means the node has no prefix. The body and attribute getters likewise
// report an absent value as success.
gboolean ov_event_element_item_get_name_space(OVEventElementItem* node, gchar** name_space, GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(name_space, "name_space", error)) {
    return FALSE;
  }
  *name_space = ov_item_data_get_name_space(dataOf(node));
  return TRUE;
}

gboolean ov_event_element_item_set_attributes(OVEventElementItem* node, GHashTable* attributes,
                                              GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error)) return FALSE;
  ov_item_data_set_attributes(dataOf(node), attributes);
  return TRUE;
}

gboolean ov_event_element_item_get_attributes(OVEventElementItem* node, GHashTable** attributes,
                                              GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(attributes, "attributes", error)) {
    return FALSE;
  }
  *attributes = ov_item_data_get_attributes(dataOf(node));
  return TRUE;
}

gboolean ov_event_element_item_set_body(OVEventElementItem* node, const gchar* body, GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error)) return FALSE;
  // The counterpart of the body test in ov_event_element_item_add_child: whichever is set first
  // stays. With children present even a NULL body is refused.
  if (node->children != nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "A node can have either children or a body, not both");
    return FALSE;
  }
  ov_item_data_set_body(dataOf(node), body);
  return TRUE;
}

gboolean ov_event_element_item_get_body(OVEventElementItem* node, gchar** body, GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(body, "body", error)) {
    return FALSE;
  }
  *body = ov_item_data_get_body(dataOf(node));
  return TRUE;
}

// The tree owns the child only after TRUE; on FALSE it is still the caller's, which attachChild
// relies on to free it. GLib requires the child to have no parent yet.
gboolean ov_event_element_item_add_child(OVEventElementItem* node, OVEventElementItem* child,
                                         GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(child, "child", error)) {
    return FALSE;
  }
  // An empty string counts as a body. Only a NULL body lets children in.
  if (dataOf(node)->body != nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "A node cannot have both a body and children");
    return FALSE;
  }
  g_node_append(node, child);
  return TRUE;
}

gboolean ov_event_element_item_get_first_child(OVEventElementItem* node, OVEventElementItem** child,
                                               GError** error) {
  if (!_ov_event_element_item_check_argument(node, "node", error) ||
      !_ov_event_element_item_check_argument(child, "child", error)) {
    return FALSE;
  }
  *child = g_node_first_child(node);
  return TRUE;
}

// A walk starts at ov_event_element_item_get_first_child and repeats this call until the result is
// NULL, which still comes with TRUE.
gboolean ov_event_element_item_get_next_child(OVEventElementItem* child, OVEventElementItem** next_child,
                                              GError** error) {
  if (!_ov_event_element_item_check_argument(child, "child", error) ||
      !_ov_event_element_item_check_argument(next_child, "next_child", error)) {
    return FALSE;
  }
  *next_child = g_node_next_sibling(child);
  return TRUE;
}

// The recursive calls can ignore the return value, since a GString keeps its address while its
// text grows. Names and prefixes are written as they stand, so they must already be valid in XML.
// Attributes come out in hash table order, not in the order they were added.
GString* ov_event_element_item_build_xml(OVEventElementItem* node, GString* buffer) {
  if (buffer == nullptr) buffer = g_string_new(nullptr);
  if (node == nullptr) return buffer;
  const ov_item_data* data = dataOf(node);
  g_string_append(buffer, "<");
  if (data->name_space[0] != '\0') g_string_append_printf(buffer, "%s:", data->name_space);
  g_string_append(buffer, data->name);
  if (data->attributes != nullptr) {
    GHashTableIter iter;
    gpointer name;
    gpointer value;
    g_hash_table_iter_init(&iter, data->attributes);
    while (g_hash_table_iter_next(&iter, &name, &value)) {
      g_string_append_printf(buffer, " %s=\"", static_cast<const gchar*>(name));
      appendEscaped(buffer, static_cast<const gchar*>(value));
      g_string_append_c(buffer, '"');
    }
  }
  // An empty body still gets an opening and a closing tag; only a node with neither children nor
  // body takes the short form.
  if (node->children != nullptr) {
    g_string_append(buffer, ">");
    for (OVEventElementItem* child = g_node_first_child(node); child != nullptr;
         child = g_node_next_sibling(child)) {
      ov_event_element_item_build_xml(child, buffer);
    }
    appendClosingTag(buffer, data);
  } else if (data->body != nullptr) {
    g_string_append(buffer, ">");
    appendEscaped(buffer, data->body);
    appendClosingTag(buffer, data);
  } else {
    g_string_append(buffer, "/>");
  }
  return buffer;
}

// Passing FALSE frees the GString but hands its characters to the caller, to be released with
// g_free. A NULL node gives an empty string, not NULL.
gchar* ov_event_element_item_to_string(OVEventElementItem* node) {
  return g_string_free(ov_event_element_item_build_xml(node, nullptr), FALSE);
}

// Converts this one node without its children; ov_event_element_xml_builder adds those.
OVEventElementItem* ov_event_element_xml_builder_create_item(const XmlNode* xml_node) {
  if (xml_node == nullptr || xml_node->name == nullptr) return nullptr;
  OVEventElementItem* item =
      ov_event_element_item_new(xml_node->name, xml_node->prefix != nullptr ? xml_node->prefix : "");
  if (xml_node->attributes != nullptr) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (GList* entry = xml_node->attributes; entry != nullptr; entry = entry->next) {
      const auto* attribute = static_cast<const XmlAttribute*>(entry->data);
      // A repeated attribute name replaces the earlier value.
      g_hash_table_insert(attributes, g_strdup(attribute->name), g_strdup(attribute->value));
    }
    ov_item_data_set_attributes(dataOf(item), attributes);
    g_hash_table_destroy(attributes);
  }
  // The body can be set without the check for children because the new item has none. From here on
  // the item refuses children, so a parsed node with both text and child nodes keeps the text
  // alone.
  if (xml_node->text != nullptr) ov_item_data_set_body(dataOf(item), xml_node->text);
  return item;
}

namespace {

// Attaches the item of xml_child below parent and fills it; an item that
// cannot be attached (no parent, or a parent with a body) is freed.
void attachChild(OVEventElementItem* parent, const XmlNode* xml_child) {
  OVEventElementItem* item = ov_event_element_xml_builder_create_item(xml_child);
  if (item == nullptr) return;
  if (parent == nullptr || !ov_event_element_item_add_child(parent, item, nullptr)) {
    ov_event_element_item_free(item);
    return;
  }
  // Descends only after the item is attached, so no work goes into the subtree of an item that was
  // refused.
  ov_event_element_xml_builder(item, xml_child);
}

}  // namespace

// Adds the children of xml_node; node already stands for xml_node itself. Together with
// attachChild it recurses down the parsed tree.
void ov_event_element_xml_builder(OVEventElementItem* node, const XmlNode* xml_node) {
  if (xml_node == nullptr) return;
  for (GList* child = xml_node->children; child != nullptr; child = child->next) {
    attachChild(node, static_cast<const XmlNode*>(child->data));
  }
}

OVEventElementItem* ov_event_element_item_parse_xml(const gchar* text) {
  XmlNode* root = xmlnode_parse_string(text);
  if (root == nullptr) return nullptr;
  OVEventElementItem* item = ov_event_element_xml_builder_create_item(root);
  if (item != nullptr) ov_event_element_xml_builder(item, root);
  // The items hold copies of the parsed texts, so the parsed tree can go as soon as both steps are
  // done.
  xmlnode_free_tree(root);
  return item;
}
