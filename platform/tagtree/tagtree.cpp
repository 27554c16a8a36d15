#include "platform/tagtree/tagtree.h"

#include <cstring>

namespace {

// Deeper documents are refused: every later walk of the tree (copies, the
// writer, the free) recurses once per level.
constexpr guint kMaxDepth = 256;

struct ParseState {
  XmlNode* root = nullptr;
  GQueue open = G_QUEUE_INIT;   // XmlNode*, innermost first
  GQueue texts = G_QUEUE_INIT;  // GString* of the open elements, same order
};

XmlNode* newNode(const gchar* qualifiedName) {
  XmlNode* node = g_new0(XmlNode, 1);
  const gchar* colon = std::strchr(qualifiedName, ':');
  if (colon != nullptr && colon != qualifiedName && colon[1] != '\0') {
    node->prefix = g_strndup(qualifiedName, static_cast<gsize>(colon - qualifiedName));
    node->name = g_strdup(colon + 1);
  } else {
    node->name = g_strdup(qualifiedName);
  }
  return node;
}

void freeAttribute(gpointer data) {
  auto* attribute = static_cast<XmlAttribute*>(data);
  g_free(attribute->name);
  g_free(attribute->value);
  g_free(attribute);
}

void freeNode(gpointer data) {
  auto* node = static_cast<XmlNode*>(data);
  if (node == nullptr) return;
  g_list_free_full(node->children, freeNode);
  g_list_free_full(node->attributes, freeAttribute);
  g_free(node->name);
  g_free(node->prefix);
  g_free(node->text);
  g_free(node);
}

bool isBlank(const GString* text) {
  for (gsize i = 0; i < text->len; ++i) {
    if (!g_ascii_isspace(text->str[i])) return false;
  }
  return true;
}

void onStart(GMarkupParseContext*, const gchar* name, const gchar** attributeNames,
             const gchar** attributeValues, gpointer userData, GError** error) {
  auto* state = static_cast<ParseState*>(userData);
  if (g_queue_is_empty(&state->open) && state->root != nullptr) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "more than one root element");
    return;
  }
  if (g_queue_get_length(&state->open) >= kMaxDepth) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "elements nested too deep");
    return;
  }
  XmlNode* node = newNode(name);
  for (int i = 0; attributeNames[i] != nullptr; ++i) {
    XmlAttribute* attribute = g_new0(XmlAttribute, 1);
    attribute->name = g_strdup(attributeNames[i]);
    attribute->value = g_strdup(attributeValues[i]);
    node->attributes = g_list_prepend(node->attributes, attribute);
  }
  node->attributes = g_list_reverse(node->attributes);
  if (g_queue_is_empty(&state->open)) {
    state->root = node;
  } else {
    auto* parent = static_cast<XmlNode*>(g_queue_peek_head(&state->open));
    // Prepended and reversed at the end tag, so appending stays cheap.
    parent->children = g_list_prepend(parent->children, node);
  }
  g_queue_push_head(&state->open, node);
  g_queue_push_head(&state->texts, g_string_new(nullptr));
}

void onEnd(GMarkupParseContext*, const gchar*, gpointer userData, GError**) {
  auto* state = static_cast<ParseState*>(userData);
  auto* node = static_cast<XmlNode*>(g_queue_pop_head(&state->open));
  auto* text = static_cast<GString*>(g_queue_pop_head(&state->texts));
  node->children = g_list_reverse(node->children);
  // Blanks are a value of their own in an element without children; beside
  // children they are the document's indentation.
  if (text->len == 0 || (node->children != nullptr && isBlank(text))) {
    g_string_free(text, TRUE);
  } else {
    node->text = g_string_free(text, FALSE);
  }
}

void onText(GMarkupParseContext*, const gchar* text, gsize length, gpointer userData, GError**) {
  auto* state = static_cast<ParseState*>(userData);
  auto* buffer = static_cast<GString*>(g_queue_peek_head(&state->texts));
  // Text outside the root element can only be blanks; GMarkup rejects the rest.
  if (buffer != nullptr) g_string_append_len(buffer, text, static_cast<gssize>(length));
}

const GMarkupParser parser = {onStart, onEnd, onText, nullptr, nullptr};

}  // namespace

XmlNode* xmlnode_parse_string(const gchar* text) {
  if (text == nullptr) return nullptr;
  ParseState state;
  GMarkupParseContext* context =
      g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
  gboolean ok = g_markup_parse_context_parse(context, text, -1, nullptr) &&
                g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  // After a failure the open elements are still on the stacks; the nodes are
  // reachable from the root, the text buffers are not.
  while (!g_queue_is_empty(&state.texts))
    g_string_free(static_cast<GString*>(g_queue_pop_head(&state.texts)), TRUE);
  g_queue_clear(&state.open);
  if (!ok || state.root == nullptr) {
    freeNode(state.root);
    return nullptr;
  }
  return state.root;
}

void xmlnode_free_tree(XmlNode* root) {
  freeNode(root);
}
