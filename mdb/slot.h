/* Pending requests of a connection: a slot keeps one call's callback, user
 * data and (for D-Bus calls) the sd-bus slot whose release cancels the reply;
 * a container keeps up to 1000 of them and is reference counted, so that a
 * reply handler can keep it alive while its callback destroys the owner. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <systemd/sd-bus.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MDB_SLOT_CAPACITY = 1000 };

typedef void (*mdb_slot_callback_t)(void);
typedef void (*mdb_slot_destroy_t)(void* user_data);
typedef struct mdb_slot_container mdb_slot_container_t;

typedef struct mdb_slot {
  mdb_slot_callback_t callback; /* cast back to its real type by the user */
  void* user_data;
  sd_bus_slot* bus_slot;
  mdb_slot_destroy_t destroy;
  mdb_slot_container_t* container;
  uint64_t serial; /* unique within its container, for replies that outlive it */
} mdb_slot_t;

mdb_slot_t* mdb_slot_create(mdb_slot_callback_t callback, void* user_data, mdb_slot_destroy_t destroy);
void mdb_slot_destroy(mdb_slot_t** slot);

mdb_slot_container_t* mdb_slot_container_create(void);
mdb_slot_t* mdb_slot_container_insert(mdb_slot_container_t* container, mdb_slot_t* slot);
void mdb_slot_container_erase(mdb_slot_container_t* container, mdb_slot_t* slot);
mdb_slot_t* mdb_slot_container_find(mdb_slot_container_t* container, mdb_slot_t* slot);
void mdb_slot_container_clear(mdb_slot_container_t* container);
void mdb_slot_container_ref(mdb_slot_container_t* container);
void mdb_slot_container_unref(mdb_slot_container_t** container);
void mdb_slot_container_destroy(mdb_slot_container_t** container);

#ifdef __cplusplus
}
#endif

namespace tidewire {
// The slot of that serial, or NULL once it was removed.
mdb_slot_t* findSlotBySerial(mdb_slot_container_t* container, uint64_t serial);
size_t slotCount(const mdb_slot_container_t* container);
}  // namespace tidewire
