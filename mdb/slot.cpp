/*
 * Keeps pending requests in a fixed array of slot pointers. A slot starts out alone and belongs to
 * a container once inserted; destroying it then goes through the container, which closes the gap
 * and so keeps insertion order. Lookups scan the array by address or by serial. Nothing here takes
 * a lock, so calls on one container must not overlap.
 */
#include "mdb/slot.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "ovk/sys/Log.h"

struct mdb_slot_container {
  mdb_slot_t** slots;
  size_t count;
  int32_t references;
  uint64_t next_serial;
};

namespace {

// The bus slot goes first, so that no reply can still reach user_data after destroy has released
// it. It is null for a slot without a D-Bus call, which sd_bus_slot_unref accepts.
void freeSlot(mdb_slot_t* slot) {
  sd_bus_slot_unref(slot->bus_slot);
  if (slot->destroy != nullptr) slot->destroy(slot->user_data);
  std::free(slot);
}

}  // namespace

namespace tidewire {

mdb_slot_t* findSlotBySerial(mdb_slot_container_t* container, uint64_t serial) {
  if (container == nullptr) return nullptr;
  for (size_t i = 0; i < container->count; ++i) {
    if (container->slots[i]->serial == serial) return container->slots[i];
  }
  return nullptr;
}

size_t slotCount(const mdb_slot_container_t* container) { return container == nullptr ? 0 : container->count; }

}  // namespace tidewire

extern "C" {

mdb_slot_t* mdb_slot_create(mdb_slot_callback_t callback, void* user_data, mdb_slot_destroy_t destroy) {
  auto* slot = static_cast<mdb_slot_t*>(std::calloc(1, sizeof(mdb_slot_t)));
  if (slot == nullptr) return nullptr;
  slot->callback = callback;
  slot->user_data = user_data;
  slot->destroy = destroy;
  return slot;
}

void mdb_slot_destroy(mdb_slot_t** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  if ((*slot)->container != nullptr) {
    mdb_slot_container_erase((*slot)->container, *slot);
  } else {
    freeSlot(*slot);
  }
  *slot = nullptr;
}

mdb_slot_container_t* mdb_slot_container_create(void) {
  auto* container = static_cast<mdb_slot_container_t*>(std::calloc(1, sizeof(mdb_slot_container_t)));
  if (container != nullptr) {
    container->slots = static_cast<mdb_slot_t**>(std::calloc(MDB_SLOT_CAPACITY, sizeof(mdb_slot_t*)));
  }
  if (container == nullptr || container->slots == nullptr) {
    ovk::log::write(LOG_WARNING, "slots array was not created\n");
    std::free(container);
    return nullptr;
  }
  container->references = 1;
  return container;
}

mdb_slot_t* mdb_slot_container_insert(mdb_slot_container_t* container, mdb_slot_t* slot) {
  // On a null return the container is unchanged and the slot still belongs to the caller.
  if (container == nullptr || slot == nullptr || container->count == MDB_SLOT_CAPACITY) return nullptr;
  container->slots[container->count++] = slot;
  slot->container = container;
  // Counts up before use, so the first slot gets 1 and 0 stays the mark of a slot never inserted.
  // Erasing does not lower next_serial, so a serial is not handed out again.
  slot->serial = ++container->next_serial;
  return slot;
}

void mdb_slot_container_erase(mdb_slot_container_t* container, mdb_slot_t* slot) {
  if (container == nullptr) return;
  for (size_t i = 0; i < container->count; ++i) {
    if (container->slots[i] != slot) continue;
    // With 5 slots and i at 1, the 3 pointers behind it move down by one. The array is whole again
    // before freeSlot runs, as the destroy function may call back into this container.
    std::memmove(&container->slots[i], &container->slots[i + 1], (container->count - i - 1) * sizeof(mdb_slot_t*));
    --container->count;
    freeSlot(slot);
    return;
  }
  ovk::log::write(LOG_WARNING, "Erased slot not in array\n");
}

// Compares addresses alone, so a new slot at a reused address matches too; findSlotBySerial tells
// them apart.
mdb_slot_t* mdb_slot_container_find(mdb_slot_container_t* container, mdb_slot_t* slot) {
  if (container == nullptr) return nullptr;
  for (size_t i = 0; i < container->count; ++i) {
    if (container->slots[i] == slot) return slot;
  }
  return nullptr;
}

void mdb_slot_container_clear(mdb_slot_container_t* container) {
  if (container == nullptr) return;
  // From the back, so that a destroy function erasing a sibling finds it.
  while (container->count > 0) {
    mdb_slot_t* slot = container->slots[--container->count];
    freeSlot(slot);
  }
}

void mdb_slot_container_ref(mdb_slot_container_t* container) {
  if (container != nullptr) ++container->references;
}

void mdb_slot_container_unref(mdb_slot_container_t** container) {
  if (container == nullptr || *container == nullptr) return;
  // The caller's pointer becomes null even when other references keep the container alive.
  if (--(*container)->references <= 0) mdb_slot_container_destroy(container);
  *container = nullptr;
}

void mdb_slot_container_destroy(mdb_slot_container_t** container) {
  if (container == nullptr || *container == nullptr) return;
  mdb_slot_container_clear(*container);
  std::free((*container)->slots);
  std::free(*container);
  *container = nullptr;
}

}  // extern "C"
