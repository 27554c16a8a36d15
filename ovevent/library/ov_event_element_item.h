// Element items: the small XML element trees that ELEMENT values of the
// device event library hold. A node has a name, an optional name-space
// prefix, string attributes, and either a text body or child nodes.
//
//   OVEventElementItem* b = ov_event_element_item_new("b", "tt");
//   ov_event_element_item_set_body(b, "hi", NULL);
//   gchar* xml = ov_event_element_item_to_string(b);  // "<tt:b>hi</tt:b>"
//
// Attribute values and bodies are escaped when written, so any text comes
// back unchanged from ov_event_element_item_parse_xml.
#pragma once

#include <glib.h>

#include "platform/tagtree/tagtree.h"

G_BEGIN_DECLS

// A GLib N-ary tree node whose data is an ov_item_data.
typedef GNode OVEventElementItem;

typedef struct ov_item_data {
  gchar* name;
  gchar* name_space;       // "" when the node has no prefix
  gchar* body;             // NULL when none
  GHashTable* attributes;  // name -> value, both owned; NULL when none
} ov_item_data;

ov_item_data* ov_item_data_new(const gchar* name, const gchar* name_space);
void ov_item_data_free(ov_item_data* data);
ov_item_data* ov_item_data_copy(const ov_item_data* data);
gchar* ov_item_data_get_name(const ov_item_data* data);
gchar* ov_item_data_get_name_space(const ov_item_data* data);  // NULL when empty
void ov_item_data_set_attributes(ov_item_data* data, GHashTable* attributes);
GHashTable* ov_item_data_get_attributes(const ov_item_data* data);
void ov_item_data_set_body(ov_item_data* data, const gchar* body);
gchar* ov_item_data_get_body(const ov_item_data* data);

// NULL for a NULL name (no error is reported).
OVEventElementItem* ov_event_element_item_new(const gchar* name, const gchar* name_space);
void ov_event_element_item_free(OVEventElementItem* node);
gboolean ov_event_element_item_free_data(OVEventElementItem* node, gpointer unused);
OVEventElementItem* ov_event_element_item_copy(OVEventElementItem* node);

// Texts and tables returned are copies for the caller to free.
gboolean ov_event_element_item_get_name(OVEventElementItem* node, gchar** name, GError** error);
gboolean ov_event_element_item_get_name_space(OVEventElementItem* node, gchar** name_space, GError** error);
gboolean ov_event_element_item_set_attributes(OVEventElementItem* node, GHashTable* attributes,
                                              GError** error);
gboolean ov_event_element_item_get_attributes(OVEventElementItem* node, GHashTable** attributes,
                                              GError** error);
gboolean ov_event_element_item_set_body(OVEventElementItem* node, const gchar* body, GError** error);
gboolean ov_event_element_item_get_body(OVEventElementItem* node, gchar** body, GError** error);
// Takes the child over as the last child.
gboolean ov_event_element_item_add_child(OVEventElementItem* node, OVEventElementItem* child, GError** error);
// The nodes themselves, not copies; NULL when there are none.
gboolean ov_event_element_item_get_first_child(OVEventElementItem* node, OVEventElementItem** child,
                                               GError** error);
gboolean ov_event_element_item_get_next_child(OVEventElementItem* child, OVEventElementItem** next_child,
                                              GError** error);

// Appends the node's XML to buffer, creating it when NULL; returns the buffer.
GString* ov_event_element_item_build_xml(OVEventElementItem* node, GString* buffer);
gchar* ov_event_element_item_to_string(OVEventElementItem* node);
// NULL when the text is not XML the node library accepts.
OVEventElementItem* ov_event_element_item_parse_xml(const gchar* text);
OVEventElementItem* ov_event_element_xml_builder_create_item(const XmlNode* xml_node);
void ov_event_element_xml_builder(OVEventElementItem* node, const XmlNode* xml_node);

gboolean _ov_event_element_item_check_argument(gconstpointer argument, const gchar* name, GError** error);

G_END_DECLS
