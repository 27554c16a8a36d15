// Fuzz target: an element value of a received event (XML text from another
// process over the device bus), read into the element tree, copied and
// written back.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ovevent/library/ov_event_element_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  OVEventElementItem* item = ov_event_element_item_parse_xml(text.c_str());
  if (item == nullptr) return 0;
  OVEventElementItem* copy = ov_event_element_item_copy(item);
  gchar* written = ov_event_element_item_to_string(copy);
  // What the writer writes reads back.
  OVEventElementItem* again = ov_event_element_item_parse_xml(written);
  if (again == nullptr) __builtin_trap();
  g_free(written);
  ov_event_element_item_free(again);
  ov_event_element_item_free(copy);
  ov_event_element_item_free(item);
  return 0;
}
