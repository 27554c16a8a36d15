// Key-value sets of the device event library: values keyed by a name space
// and a key (a missing name space is the empty one).
//
//   OVEventKeyValueSet* set = ov_event_key_value_set_new();
//   ov_event_key_value_set_add_key_value(set, "topic0", "tns1", "Device", OV_VALUE_TYPE_STRING, NULL);
//   ov_event_key_value_set_mark_as_source(set, "topic0", "tns1", NULL);
#pragma once

#include <glib.h>

#include "ovevent/library/value_element.h"

G_BEGIN_DECLS

typedef struct name_space_key_pair {
  gchar* name_space;  // never NULL
  gchar* key;         // never NULL
} name_space_key_pair;

name_space_key_pair* name_space_key_pair_new(const gchar* name_space, const gchar* key);
void name_space_key_pair_free(name_space_key_pair* pair);
guint name_space_key_pair_hash(gconstpointer pair);
gboolean name_space_key_pair_equal(gconstpointer a, gconstpointer b);
void name_space_key_pair_print(const name_space_key_pair* pair);

typedef struct _OVEventKeyValueSet {
  GHashTable* table;  // name_space_key_pair* -> value_element*, both owned
} OVEventKeyValueSet;

OVEventKeyValueSet* ov_event_key_value_set_new(void);
void ov_event_key_value_set_free(OVEventKeyValueSet* set);
OVEventKeyValueSet* ov_event_key_value_set_copy(const OVEventKeyValueSet* set);

// Replaces any entry of the pair, with its tags and nice names.
gboolean ov_event_key_value_set_add_key_value(OVEventKeyValueSet* set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              OVEventValueType value_type, GError** error);
// Groups of (key, name space, value, OVEventValueType) ended by a NULL key.
gboolean ov_event_key_value_set_add_key_values(OVEventKeyValueSet* set, GError** error, ...);
gboolean ov_event_key_value_set_add_nice_names(OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, const gchar* key_nice_name,
                                               const gchar* value_nice_name, GError** error);
gboolean ov_event_key_value_set_add_tag(OVEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                                        const gchar* tag, GError** error);
gboolean ov_event_key_value_set_mark_as_source(OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, GError** error);
gboolean ov_event_key_value_set_mark_as_data(OVEventKeyValueSet* set, const gchar* key,
                                             const gchar* name_space, GError** error);
gboolean ov_event_key_value_set_mark_as_user_defined(OVEventKeyValueSet* set, const gchar* key,
                                                     const gchar* name_space, const gchar* user_tag,
                                                     GError** error);

// A text value is the set's own; an element is a deep copy.
gboolean ov_event_key_value_set_lookup_key(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gpointer value,
                                           OVEventValueType* value_type, GError** error);
// The set's own element.
gboolean ov_event_key_value_set_lookup_value_element(const OVEventKeyValueSet* set,
                                                     const name_space_key_pair* pair, value_element** element,
                                                     GError** error);
gboolean ov_event_key_value_set_get_value_type(const OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, OVEventValueType* value_type,
                                               GError** error);
// Texts and elements are copies for the caller; an undefined value leaves
// the location untouched.
gboolean ov_event_key_value_set_lookup_typed_value(const OVEventKeyValueSet* set, const gchar* key,
                                                   const gchar* name_space, OVEventValueType value_type,
                                                   gpointer value, GError** error);
gboolean ov_event_key_value_set_get_integer(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, gint32* value, GError** error);
gboolean ov_event_key_value_set_get_boolean(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, gint32* value, GError** error);
gboolean ov_event_key_value_set_get_double(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gdouble* value, GError** error);
gboolean ov_event_key_value_set_get_string(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gchar** value, GError** error);
gboolean ov_event_key_value_set_get_element(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, OVEventElementItem** value,
                                            GError** error);
gboolean ov_event_key_value_set_remove_key(OVEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                                           GError** error);
// Every pair of the candidate is in the set with a value of the same type.
gboolean ov_event_key_value_set_is_subset(const OVEventKeyValueSet* set, const OVEventKeyValueSet* subset);
// Stores copies; an existing entry keeps its pair and takes the new value.
void ov_event_key_value_set_raw_replace(OVEventKeyValueSet* set, const name_space_key_pair* pair,
                                        const value_element* element);
void ov_event_key_value_set_print(const OVEventKeyValueSet* set);

G_END_DECLS
