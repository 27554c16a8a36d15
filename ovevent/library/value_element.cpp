/*
 * Holds one typed value of a key-value set together with its tags and nice names. Construction
 * copies the value in, the add functions copy each text, and freeing releases all of it, so an
 * element shares no text with its callers. A copy is built through the same constructor and add
 * functions. An element made without a value is undefined: it keeps its type, and its text form is
 * a placeholder.
 */
#include "ovevent/library/value_element.h"

#include <cstdio>
#include <cstring>

namespace {

// Compares the exact text, case included. The tag must not be NULL; the callers check that.
gboolean hasTag(const GSList* tags, const gchar* tag) {
  for (const GSList* item = tags; item != nullptr; item = item->next) {
    if (std::strcmp(static_cast<const gchar*>(item->data), tag) == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

// The type decides how value is read, so the pointer must match it: a boolean is read as a gint32,
// not as a single byte. NULL gives an undefined element with its value fields zeroed.
value_element* value_element_new(gconstpointer value, OVEventValueType value_type) {
  value_element* element = g_slice_new0(value_element);
  element->value_type = value_type;
  switch (value_type) {
    case OV_VALUE_TYPE_INT:
      if (value != nullptr) element->int_value = *static_cast<const gint32*>(value);
      break;
    case OV_VALUE_TYPE_BOOL:
      if (value != nullptr) element->bool_value = *static_cast<const gint32*>(value);
      break;
    case OV_VALUE_TYPE_DOUBLE:
      if (value != nullptr) element->double_value = *static_cast<const gdouble*>(value);
      break;
    case OV_VALUE_TYPE_STRING:
      if (value != nullptr) element->string_value = g_strdup(static_cast<const gchar*>(value));
      break;
    case OV_VALUE_TYPE_ELEMENT:
      if (value != nullptr) {
        auto* item = static_cast<OVEventElementItem*>(const_cast<gpointer>(value));
        element->element = ov_event_element_item_copy(item);
        // Written once here, so the text form later is a plain copy of this string.
        element->element_xml = ov_event_element_item_to_string(element->element);
      }
      // Added even without a value, so the tag follows the type.
      value_element_add_tag(element, OV_EVENT_TAG_ELEMENT);
      break;
    default:
      // A type outside the enumeration is a programming error and aborts, unless GLib assertions
      // are compiled out.
      g_assert_not_reached();
  }
  element->defined = value != nullptr;
  return element;
}

void value_element_free(value_element* element) {
  if (element == nullptr) return;
  g_slist_free_full(element->tags, g_free);
  g_free(element->key_nice_name);
  g_free(element->value_nice_name);
  g_free(element->string_value);
  ov_event_element_item_free(element->element);
  g_free(element->element_xml);
  g_slice_free(value_element, element);
}

// Passing NULL for an undefined element keeps the copy undefined, where the address of a zeroed
// field would turn it into a defined 0.
value_element* value_element_copy(const value_element* element) {
  gconstpointer value = nullptr;
  if (element->defined) {
    switch (element->value_type) {
      case OV_VALUE_TYPE_INT:
        value = &element->int_value;
        break;
      case OV_VALUE_TYPE_BOOL:
        value = &element->bool_value;
        break;
      case OV_VALUE_TYPE_DOUBLE:
        value = &element->double_value;
        break;
      case OV_VALUE_TYPE_STRING:
        value = element->string_value;
        break;
      case OV_VALUE_TYPE_ELEMENT:
        value = element->element;
        break;
    }
  }
  value_element* copy = value_element_new(value, element->value_type);
  // Prepending reverses the order: tags listed as A, B end up as B, A. The tag that the
  // constructor gave an element type is not doubled, as duplicates are ignored.
  for (const GSList* tag = element->tags; tag != nullptr; tag = tag->next) {
    value_element_add_tag(copy, static_cast<const gchar*>(tag->data));
  }
  value_element_add_key_nice_name(copy, element->key_nice_name);
  value_element_add_value_nice_name(copy, element->value_nice_name);
  // Just the pointer is copied, so both elements refer to the same data.
  copy->data = element->data;
  return copy;
}

void value_element_add_tag(value_element* element, const gchar* tag) {
  if (tag == nullptr || hasTag(element->tags, tag)) return;
  element->tags = g_slist_prepend(element->tags, g_strdup(tag));
}

gboolean value_element_has_tag(const value_element* element, const gchar* tag) {
  return tag != nullptr && hasTag(element->tags, tag);
}

gboolean value_element_is_source(const value_element* element) {
  return value_element_has_tag(element, OV_EVENT_TAG_SOURCE);
}

gboolean value_element_is_data(const value_element* element) {
  return value_element_has_tag(element, OV_EVENT_TAG_DATA);
}

void value_element_add_key_nice_name(value_element* element, const gchar* nice_name) {
  // NULL keeps the earlier name instead of clearing it, which also lets value_element_copy pass on
  // names that were not set.
  if (nice_name == nullptr) return;
  g_free(element->key_nice_name);
  element->key_nice_name = g_strdup(nice_name);
}

void value_element_add_value_nice_name(value_element* element, const gchar* nice_name) {
  if (nice_name == nullptr) return;
  g_free(element->value_nice_name);
  element->value_nice_name = g_strdup(nice_name);
}

// The caller frees the result. Subscriptions match on this text, so changing a format changes
// which events they receive.
gchar* value_element_to_string(const value_element* element) {
  if (!element->defined) return g_strdup("(undefined)");
  switch (element->value_type) {
    case OV_VALUE_TYPE_INT:
      return g_strdup_printf("%d", element->int_value);
    case OV_VALUE_TYPE_BOOL:
      return g_strdup(element->bool_value ? "1" : "0");
    case OV_VALUE_TYPE_DOUBLE:
      // Gives six decimals: 0.5 becomes "0.500000", and 0.0000001 becomes "0.000000".
      return g_strdup_printf("%lf", element->double_value);
    case OV_VALUE_TYPE_STRING:
      return g_strdup(element->string_value);
    case OV_VALUE_TYPE_ELEMENT:
      return g_strdup(element->element_xml);
  }
  // Reached just for a type outside the enumeration.
  return g_strdup("(undefined)");
}

const gchar* value_element_value_type_to_string(const value_element* element) {
  switch (element->value_type) {
    case OV_VALUE_TYPE_INT:
      return "OV_VALUE_TYPE_INT";
    case OV_VALUE_TYPE_BOOL:
      return "OV_VALUE_TYPE_BOOL";
    case OV_VALUE_TYPE_DOUBLE:
      return "OV_VALUE_TYPE_DOUBLE";
    case OV_VALUE_TYPE_STRING:
      return "OV_VALUE_TYPE_STRING";
    case OV_VALUE_TYPE_ELEMENT:
      return "OV_VALUE_TYPE_ELEMENT";
  }
  return "";
}

void value_element_print(const value_element* element) {
  gchar* text = value_element_to_string(element);
  std::printf("ValueType: %s\n", value_element_value_type_to_string(element));
  std::printf("    Value: %s\n", text);
  g_free(text);
  if (element->tags == nullptr) return;
  std::printf("     Tags:");
  for (const GSList* tag = element->tags; tag != nullptr; tag = tag->next) {
    std::printf(" %s", static_cast<const gchar*>(tag->data));
  }
  std::printf("\n");
}
