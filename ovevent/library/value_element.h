// Values of the device event library: a typed value (integer, boolean,
// double, text or element item) with its tags, its nice names and whether it
// is defined at all.
//
//   gint32 five = 5;
//   value_element* v = value_element_new(&five, OV_VALUE_TYPE_INT);
//   value_element_add_tag(v, "onvif-data");
//   gchar* text = value_element_to_string(v);  // "5"
#pragma once

#include <glib.h>

#include "ovevent/library/ov_event_element_item.h"

G_BEGIN_DECLS

typedef enum {
  OV_VALUE_TYPE_INT = 0,
  OV_VALUE_TYPE_BOOL = 1,
  OV_VALUE_TYPE_DOUBLE = 2,
  OV_VALUE_TYPE_STRING = 3,
  OV_VALUE_TYPE_ELEMENT = 4,
} OVEventValueType;

// Well-known tags.
#define OV_EVENT_TAG_SOURCE "onvif-source"
#define OV_EVENT_TAG_DATA "onvif-data"
#define OV_EVENT_TAG_ELEMENT "onvif-element"

typedef struct value_element {
  gint32 int_value;
  gint32 bool_value;
  gdouble double_value;
  gchar* string_value;
  OVEventElementItem* element;
  gchar* element_xml;
  GSList* tags;  // owned texts, each once, newest first
  gchar* key_nice_name;
  gchar* value_nice_name;
  gboolean defined;
  gboolean data;  // tagged "onvif-data" through a key-value set
  OVEventValueType value_type;
} value_element;

// value points at the number (a boolean as gint32), is the text itself, or
// is the root element item; NULL makes an undefined value.
value_element* value_element_new(gconstpointer value, OVEventValueType value_type);
void value_element_free(value_element* element);
value_element* value_element_copy(const value_element* element);
void value_element_add_tag(value_element* element, const gchar* tag);
gboolean value_element_has_tag(const value_element* element, const gchar* tag);
gboolean value_element_is_source(const value_element* element);
gboolean value_element_is_data(const value_element* element);
void value_element_add_key_nice_name(value_element* element, const gchar* nice_name);
void value_element_add_value_nice_name(value_element* element, const gchar* nice_name);
// "(undefined)", "%d", "1"/"0", "%lf", the text, or the element's XML.
gchar* value_element_to_string(const value_element* element);
const gchar* value_element_value_type_to_string(const value_element* element);
void value_element_print(const value_element* element);

G_END_DECLS
