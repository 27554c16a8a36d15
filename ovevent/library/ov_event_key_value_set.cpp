/*
 * Keeps typed values in a GLib hash table keyed by a pair of namespace and key. Callers fill a
 * set, tag or nice-name the entries already in it, and read values back by key, either with
 * whatever type is stored or with a type that must match. The table owns its pairs and value
 * elements, so replacing or removing an entry frees the old ones and ends the life of pointers
 * borrowed from them. Nothing here locks, so threads sharing a set must bring their own lock.
 */
#include "ovevent/library/ov_event_key_value_set.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ovevent/library/ov_event.h"

namespace {

// Makes NULL and "" the same name. Stored pairs and lookup pairs both pass through it, so a key
// added with a NULL namespace is found again with either NULL or "".
const gchar* orEmpty(const gchar* text) {
  return text != nullptr ? text : "";
}

// The set's own value of the pair, or NULL.
value_element* find(const OVEventKeyValueSet* set, const gchar* key, const gchar* name_space) {
  // The lookup pair lives on the stack and borrows the caller's strings. The table only reads it
  // during the lookup, which is why casting away const does no harm and nothing is freed.
  name_space_key_pair lookup{const_cast<gchar*>(orEmpty(name_space)), const_cast<gchar*>(orEmpty(key))};
  return static_cast<value_element*>(g_hash_table_lookup(set->table, &lookup));
}

// Gives OV_EVENT_ERROR_KEY_NOT_FOUND, while setNoMatch reports a missing key as
// OV_EVENT_ERROR_INTERNAL. Which code a caller sees depends on the function called: lookup_key and
// get_value_type use this one; tagging, nice names and the typed getters use the other.
void setNotFound(GError** error, const gchar* key) {
  g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_KEY_NOT_FOUND,
              "The requested key, \"%s\", was not found.", orEmpty(key));
}

void setNoMatch(GError** error, const gchar* key, const gchar* name_space) {
  g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL, "Could not find value matching key: %s:%s",
              orEmpty(name_space), orEmpty(key));
}

// Stores a defined value at a caller's location: numbers copied, a text as
// the set's own (own_text) or as a copy, an element as a deep copy.
void storeValue(const value_element* element, gpointer value, gboolean own_text) {
  switch (element->value_type) {
    case OV_VALUE_TYPE_INT:
      *static_cast<gint32*>(value) = element->int_value;
      break;
    // A boolean is written as a full gint32, so the caller's location must have four bytes; a
    // one-byte bool would be overrun.
    case OV_VALUE_TYPE_BOOL:
      *static_cast<gint32*>(value) = element->bool_value;
      break;
    case OV_VALUE_TYPE_DOUBLE:
      *static_cast<gdouble*>(value) = element->double_value;
      break;
    case OV_VALUE_TYPE_STRING:
      *static_cast<gchar**>(value) = own_text ? element->string_value : g_strdup(element->string_value);
      break;
    case OV_VALUE_TYPE_ELEMENT:
      *static_cast<OVEventElementItem**>(value) = ov_event_element_item_copy(element->element);
      break;
  }
}

}  // namespace

// Duplicates both strings and turns NULL into "", so pairs made here never hold a NULL string. The
// pair comes from the slice allocator and must go back through name_space_key_pair_free, not
// g_free.
name_space_key_pair* name_space_key_pair_new(const gchar* name_space, const gchar* key) {
  name_space_key_pair* pair = g_slice_new0(name_space_key_pair);
  pair->name_space = g_strdup(orEmpty(name_space));
  pair->key = g_strdup(orEmpty(key));
  return pair;
}

void name_space_key_pair_free(name_space_key_pair* pair) {
  if (pair == nullptr) return;
  g_free(pair->name_space);
  g_free(pair->key);
  g_slice_free(name_space_key_pair, pair);
}

// The two string hashes are combined by XOR, so order does not count: ("a", "b") and ("b", "a")
// get the same hash, and ("a", "a") gets 0. Such collisions are only slower, because
// name_space_key_pair_equal tells the pairs apart.
guint name_space_key_pair_hash(gconstpointer pair) {
  const auto* p = static_cast<const name_space_key_pair*>(pair);
  return (p->name_space != nullptr ? g_str_hash(p->name_space) : 0) ^
         (p->key != nullptr ? g_str_hash(p->key) : 0);
}

// g_strcmp0 accepts NULL but holds it different from "". A pair built by hand with a NULL
// namespace therefore does not equal a stored one, whose namespace is "".
gboolean name_space_key_pair_equal(gconstpointer a, gconstpointer b) {
  const auto* p = static_cast<const name_space_key_pair*>(a);
  const auto* q = static_cast<const name_space_key_pair*>(b);
  return g_strcmp0(p->name_space, q->name_space) == 0 && g_strcmp0(p->key, q->key) == 0;
}

// Both strings must be non-NULL, as name_space_key_pair_new leaves them, since they go straight to
// %s.
void name_space_key_pair_print(const name_space_key_pair* pair) {
  std::printf("Namespace: %s\n", pair->name_space);
  std::printf("      Key: %s\n", pair->key);
}

OVEventKeyValueSet* ov_event_key_value_set_new(void) {
  OVEventKeyValueSet* set = g_slice_new0(OVEventKeyValueSet);
  // With both destroy functions registered, the table frees pair and element itself on replace,
  // remove and destroy. Whatever is inserted must be freshly allocated and must not be freed by
  // the inserter.
  set->table = g_hash_table_new_full(name_space_key_pair_hash, name_space_key_pair_equal,
                                     reinterpret_cast<GDestroyNotify>(name_space_key_pair_free),
                                     reinterpret_cast<GDestroyNotify>(value_element_free));
  return set;
}

void ov_event_key_value_set_free(OVEventKeyValueSet* set) {
  if (set == nullptr) return;
  g_hash_table_destroy(set->table);
  g_slice_free(OVEventKeyValueSet, set);
}

OVEventKeyValueSet* ov_event_key_value_set_copy(const OVEventKeyValueSet* set) {
  OVEventKeyValueSet* copy = ov_event_key_value_set_new();
  GHashTableIter iter;
  gpointer pair;
  gpointer element;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &pair, &element)) {
    const auto* p = static_cast<const name_space_key_pair*>(pair);
    // Pair and element are both duplicated, so the two sets share no memory and can be changed or
    // freed in any order.
    g_hash_table_insert(copy->table, name_space_key_pair_new(p->name_space, p->key),
                        value_element_copy(static_cast<const value_element*>(element)));
  }
  return copy;
}

gboolean ov_event_key_value_set_add_key_value(OVEventKeyValueSet* set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              OVEventValueType value_type, GError** error) {
  if (key == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key argument must not be NULL");
    return FALSE;
  }
  // Adding an existing key frees its old element along with the nice names and tags on it, so tag
  // a key after its last add, not before.
  g_hash_table_replace(set->table, name_space_key_pair_new(name_space, key),
                       value_element_new(value, value_type));
  return TRUE;
}

// The arguments after error come in groups of four: key, namespace, pointer to the value, value
// type. A NULL key ends the list and must be passed as a pointer, because va_arg reads it as one.
gboolean ov_event_key_value_set_add_key_values(OVEventKeyValueSet* set, GError** error, ...) {
  (void)error;
  va_list args;
  va_start(args, error);
  const gchar* key = va_arg(args, const gchar*);
  // The result only tells whether at least one group was given. An empty list returns FALSE
  // without setting error.
  const gboolean any = key != nullptr;
  while (key != nullptr) {
    const gchar* name_space = va_arg(args, const gchar*);
    gconstpointer value = va_arg(args, gconstpointer);
    // An enum passed through "..." arrives as an int, so it is read as int and cast back.
    auto value_type = static_cast<OVEventValueType>(va_arg(args, int));
    // A NULL key is the only thing this call refuses, and the loop condition has ruled that out,
    // so its result and error are not needed.
    ov_event_key_value_set_add_key_value(set, key, name_space, value, value_type, nullptr);
    key = va_arg(args, const gchar*);
  }
  va_end(args);
  return any;
}

gboolean ov_event_key_value_set_add_nice_names(OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, const gchar* key_nice_name,
                                               const gchar* value_nice_name, GError** error) {
  if (key == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "key argument must not be NULL");
    return FALSE;
  }
  // Checked before find, which reads set->table.
  if (set == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "key_value_set argument must not be NULL");
    return FALSE;
  }
  value_element* element = find(set, key, name_space);
  if (element == nullptr) {
    setNoMatch(error, key, name_space);
    return FALSE;
  }
  value_element_add_key_nice_name(element, key_nice_name);
  value_element_add_value_nice_name(element, value_nice_name);
  return TRUE;
}

// The key must already be in the set. The source and data tags exclude each other: a key marked as
// source and then tagged as data is refused and keeps its tags, while other tags can join either.
gboolean ov_event_key_value_set_add_tag(OVEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                                        const gchar* tag, GError** error) {
  value_element* element = find(set, key, name_space);
  if (element == nullptr) {
    setNoMatch(error, key, name_space);
    return FALSE;
  }
  const gboolean data = g_strcmp0(tag, OV_EVENT_TAG_DATA) == 0;
  const gboolean source = g_strcmp0(tag, OV_EVENT_TAG_SOURCE) == 0;
  if ((data && value_element_is_source(element)) || (source && value_element_is_data(element))) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "A key cannot be marked as both source and data");
    return FALSE;
  }
  value_element_add_tag(element, tag);
  if (data) element->data = TRUE;
  return TRUE;
}

gboolean ov_event_key_value_set_mark_as_source(OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, GError** error) {
  // Without this check a NULL key would be looked up as "", giving a no-match error or tagging an
  // entry whose key really is empty.
  if (key == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key argument must not be NULL");
    return FALSE;
  }
  return ov_event_key_value_set_add_tag(set, key, name_space, OV_EVENT_TAG_SOURCE, error);
}

gboolean ov_event_key_value_set_mark_as_data(OVEventKeyValueSet* set, const gchar* key,
                                             const gchar* name_space, GError** error) {
  if (key == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key argument must not be NULL");
    return FALSE;
  }
  return ov_event_key_value_set_add_tag(set, key, name_space, OV_EVENT_TAG_DATA, error);
}

gboolean ov_event_key_value_set_mark_as_user_defined(OVEventKeyValueSet* set, const gchar* key,
                                                     const gchar* name_space, const gchar* user_tag,
                                                     GError** error) {
  if (key == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key argument must not be NULL");
    return FALSE;
  }
  if (user_tag == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "User_tag argument must not be NULL");
    return FALSE;
  }
  // A user_tag equal to the source or data tag acts just like the matching mark function,
  // including the refusal of the opposite mark.
  return ov_event_key_value_set_add_tag(set, key, name_space, user_tag, error);
}

// The type is known only after the call, so value must have room for whichever type is stored;
// ov_event_key_value_set_get_value_type can be asked first. A text stays the set's own and must
// not be freed, while an element is a copy for the caller to free.
gboolean ov_event_key_value_set_lookup_key(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gpointer value,
                                           OVEventValueType* value_type, GError** error) {
  const value_element* element = find(set, key, name_space);
  if (element == nullptr) {
    setNotFound(error, key);
    return FALSE;
  }
  if (value_type != nullptr) *value_type = element->value_type;
  // A key without a defined value still gives TRUE and leaves the location untouched, so the
  // caller should initialise it beforehand.
  if (element->defined && value != nullptr) storeValue(element, value, TRUE);
  return TRUE;
}

// Hands out the set's own element, not a copy; it lives until the entry is replaced or removed or
// the set is freed. The pair is used as given, so its namespace must be "" rather than NULL to
// match an entry without one.
gboolean ov_event_key_value_set_lookup_value_element(const OVEventKeyValueSet* set,
                                                     const name_space_key_pair* pair, value_element** element,
                                                     GError** error) {
  value_element* found = static_cast<value_element*>(g_hash_table_lookup(set->table, pair));
  if (element != nullptr) *element = found;
  if (found != nullptr) return TRUE;
  g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL, "Could not find value matching key: %s:%s",
              pair->name_space != nullptr ? pair->name_space : "<undefined ns>", orEmpty(pair->key));
  return FALSE;
}

gboolean ov_event_key_value_set_get_value_type(const OVEventKeyValueSet* set, const gchar* key,
                                               const gchar* name_space, OVEventValueType* value_type,
                                               GError** error) {
  const value_element* element = find(set, key, name_space);
  if (element == nullptr) {
    setNotFound(error, key);
    return FALSE;
  }
  if (value_type != nullptr) *value_type = element->value_type;
  return TRUE;
}

gboolean ov_event_key_value_set_lookup_typed_value(const OVEventKeyValueSet* set, const gchar* key,
                                                   const gchar* name_space, OVEventValueType value_type,
                                                   gpointer value, GError** error) {
  if (value == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "Return location for value must not be NULL");
    return FALSE;
  }
  const value_element* element = find(set, key, name_space);
  if (element == nullptr) {
    setNoMatch(error, key, name_space);
    return FALSE;
  }
  // Types must match exactly and nothing is converted. Asking for an integer where a boolean is
  // stored fails, although both are handed out as gint32. The check also makes the cast in
  // storeValue fit the caller's location.
  if (element->value_type != value_type) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_WRONG_TYPE,
                "The value found is not of the expected type.");
    return FALSE;
  }
  // Texts are copied here, unlike in ov_event_key_value_set_lookup_key, so the caller frees them
  // with g_free. An undefined value gives TRUE and leaves the location as it was.
  if (element->defined) storeValue(element, value, FALSE);
  return TRUE;
}

gboolean ov_event_key_value_set_get_integer(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, gint32* value, GError** error) {
  return ov_event_key_value_set_lookup_typed_value(set, key, name_space, OV_VALUE_TYPE_INT, value, error);
}

gboolean ov_event_key_value_set_get_boolean(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, gint32* value, GError** error) {
  return ov_event_key_value_set_lookup_typed_value(set, key, name_space, OV_VALUE_TYPE_BOOL, value, error);
}

gboolean ov_event_key_value_set_get_double(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gdouble* value, GError** error) {
  return ov_event_key_value_set_lookup_typed_value(set, key, name_space, OV_VALUE_TYPE_DOUBLE, value, error);
}

gboolean ov_event_key_value_set_get_string(const OVEventKeyValueSet* set, const gchar* key,
                                           const gchar* name_space, gchar** value, GError** error) {
  return ov_event_key_value_set_lookup_typed_value(set, key, name_space, OV_VALUE_TYPE_STRING, value, error);
}

gboolean ov_event_key_value_set_get_element(const OVEventKeyValueSet* set, const gchar* key,
                                            const gchar* name_space, OVEventElementItem** value,
                                            GError** error) {
  return ov_event_key_value_set_lookup_typed_value(set, key, name_space, OV_VALUE_TYPE_ELEMENT, value, error);
}

gboolean ov_event_key_value_set_remove_key(OVEventKeyValueSet* set, const gchar* key, const gchar* name_space,
                                           GError** error) {
  name_space_key_pair lookup{const_cast<gchar*>(orEmpty(name_space)), const_cast<gchar*>(orEmpty(key))};
  // Removing also frees the stored pair and element through the table's destroy functions.
  if (g_hash_table_remove(set->table, &lookup)) return TRUE;
  g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_KEY_NOT_FOUND, "The requested key, \"%s\", was no found.",
              orEmpty(key));
  return FALSE;
}

// Compares keys and value types, not the values. With a set holding "a" as int 1, a subset with
// "a" as int 5 gives TRUE, and one with "a" as double gives FALSE. An empty subset gives TRUE.
gboolean ov_event_key_value_set_is_subset(const OVEventKeyValueSet* set, const OVEventKeyValueSet* subset) {
  GHashTableIter iter;
  gpointer pair;
  gpointer element;
  g_hash_table_iter_init(&iter, subset->table);
  while (g_hash_table_iter_next(&iter, &pair, &element)) {
    const auto* own = static_cast<const value_element*>(g_hash_table_lookup(set->table, pair));
    if (own == nullptr || own->value_type != static_cast<const value_element*>(element)->value_type)
      return FALSE;
  }
  return TRUE;
}

void ov_event_key_value_set_raw_replace(OVEventKeyValueSet* set, const name_space_key_pair* pair,
                                        const value_element* element) {
  // The copy is made before the insert frees any old element, so passing the set's own element for
  // the same pair works. Unlike ov_event_key_value_set_add_key_value, this takes a whole element
  // rather than a bare value and type.
  g_hash_table_insert(set->table, name_space_key_pair_new(pair->name_space, pair->key),
                      value_element_copy(element));
}

// Entries come out in the hash table's order, which is not the order they were added in.
void ov_event_key_value_set_print(const OVEventKeyValueSet* set) {
  GHashTableIter iter;
  gpointer pair;
  gpointer element;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &pair, &element)) {
    name_space_key_pair_print(static_cast<const name_space_key_pair*>(pair));
    value_element_print(static_cast<const value_element*>(element));
  }
}
