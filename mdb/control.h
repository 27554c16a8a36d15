/* The broker's control plane: the broker's D-Bus service on the system bus,
 * driven from the connection's libev loop. Channel object paths, pending calls
 * (slots), the registration signals and their monitor, and the per-channel
 * and per-subscriber records. Loop thread only, except creating the control
 * connection.
 *
 *   mdb_control_dbus_object_path_create("a.b", "c")
 *   gives "/com/orvane/MetadataBroker1/Producers/a__b/Channels/c".
 *
 * Signals are taken only from the current owner of the broker's name. */
#pragma once

#include <ev.h>
#include <systemd/sd-bus.h>

#include "mdb/mdb.h"
#include "mdb/slot.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { MDB_MAX_REGISTRATION_ENTRIES = 1000 };

typedef void (*mdb_control_on_channel_t)(const char* producer, const char* channel, void* user_data);
typedef void (*mdb_control_on_ready_t)(void* user_data);

typedef struct mdb_control_registration_entry mdb_control_registration_entry_t;
typedef void (*mdb_control_on_registration_t)(const char* producer, const char* channel, void* user_data,
                                              mdb_control_registration_entry_t* entry);

struct mdb_control_registration_entry {
  mdb_control_on_registration_t on_added;
  mdb_control_on_registration_t on_removed;
  mdb_control_on_ready_t on_ready;
  void* user_data;
};

typedef struct mdb_control_channel_registration_signal_manager_dbus {
  sd_bus* bus;
  sd_bus_slot* added_match;
  sd_bus_slot* removed_match;
  int added_installed;
  int removed_installed;
  mdb_error_callback_t error_callback;
  void* user_data;
  mdb_control_registration_entry_t* entries[MDB_MAX_REGISTRATION_ENTRIES];
  /* The broker's current unique name, kept by the control connection; signals
   * from anyone else are dropped. */
  char* const* broker_owner;
} mdb_control_channel_registration_signal_manager_dbus_t;

typedef struct mdb_control_connection {
  ev_prepare prepare;
  ev_check check;
  ev_timer timer;
  ev_io io;
  sd_bus* bus;
  mdb_error_callback_t error_callback;
  void* user_data;
  struct ev_loop* loop;
  mdb_control_channel_registration_signal_manager_dbus_t* signal_manager;
  char* broker_owner;           /* NULL while nobody owns the name */
  sd_bus_slot* owner_match;     /* NameOwnerChanged of the broker's name */
  sd_bus_slot* owner_call;      /* the first GetNameOwner */
  char* last_owner;             /* the last owner there was; another is a new broker */
  int bus_ready;                /* the descriptor or the time-out woke the loop */
  /* A new broker took the name: it knows none of our channels. */
  void (*on_new_owner)(void* user_data);
  void* new_owner_user_data;
} mdb_control_connection_t;

typedef struct mdb_control_metadata_broker {
  mdb_control_connection_t* connection;
  sd_bus* bus;
} mdb_control_metadata_broker_t;

typedef struct mdb_control_monitor {
  mdb_control_connection_t* connection;
  mdb_control_on_channel_t on_registered;
  mdb_control_on_channel_t on_unregistered;
  sd_bus_slot* list_call;
  mdb_control_registration_entry_t* entry;
  void* user_data;
  int listed;
} mdb_control_monitor_t;

typedef void (*mdb_control_on_start_t)(const char* data_channel_id, void* user_data);
typedef void (*mdb_control_on_stop_t)(void* user_data);
typedef void (*mdb_control_on_channel_ready_t)(void* user_data, const mdb_error_t* error);

typedef struct mdb_control_channel {
  mdb_control_connection_t* connection;
  mdb_control_on_start_t on_start;
  mdb_control_on_stop_t on_stop;
  void* user_data;
  sd_bus_slot* start_match;
  sd_bus_slot* stop_match;
  mdb_control_on_channel_ready_t on_ready;
  int start_installed;
  int stop_installed;
} mdb_control_channel_t;

typedef struct mdb_control_subscriber {
  mdb_control_connection_t* connection;
  char* path;
  mdb_slot_container_t* calls;
} mdb_control_subscriber_t;

/* Reply callbacks of the per-call functions; error is NULL on success. */
typedef void (*mdb_control_on_reply_t)(void* user_data, const mdb_error_t* error);
typedef void (*mdb_control_on_string_reply_t)(const char* value, void* user_data, const mdb_error_t* error);

char* mdb_control_replace_string(const char* text, const char* pattern, const char* replacement);
char* mdb_control_dbus_object_path_create(const char* topic, const char* source);
int mdb_control_is_valid_name_format(const char* topic, const char* source);
void mdb_control_get_producer_name_and_channel(const char* path, char** producer, char** channel);

mdb_control_connection_t* mdb_control_connection_create(struct ev_loop* loop, mdb_error_callback_t error_callback,
                                                        void* user_data);
void mdb_control_connection_destroy(mdb_control_connection_t** connection);

mdb_control_metadata_broker_t* mdb_control_metadata_broker_create(mdb_control_connection_t* connection);
void mdb_control_metadata_broker_destroy(mdb_control_metadata_broker_t** broker);
mdb_slot_t* mdb_control_metadata_broker_register_channel(mdb_control_metadata_broker_t* broker, const char* topic,
                                                         const char* source, const char* info,
                                                         mdb_control_on_reply_t callback, void* user_data);
mdb_slot_t* mdb_control_metadata_broker_unregister_channel(mdb_control_metadata_broker_t* broker, const char* topic,
                                                           const char* source, mdb_control_on_reply_t callback,
                                                           void* user_data);

mdb_control_channel_t* mdb_control_channel_create(mdb_control_connection_t* connection, const char* topic,
                                                  const char* source, mdb_control_on_start_t on_start,
                                                  mdb_control_on_stop_t on_stop,
                                                  mdb_control_on_channel_ready_t on_ready, void* user_data);
void mdb_control_channel_destroy(mdb_control_channel_t** channel);

mdb_control_subscriber_t* mdb_control_subscriber_create(mdb_control_connection_t* connection, const char* topic,
                                                        const char* source);
void mdb_control_subscriber_destroy(mdb_control_subscriber_t** subscriber);
int mdb_control_subscriber_subscribe(mdb_control_subscriber_t* subscriber, mdb_control_on_reply_t callback,
                                     void* user_data);
int mdb_control_subscriber_unsubscribe(mdb_control_subscriber_t* subscriber, mdb_control_on_reply_t callback,
                                       void* user_data);
int mdb_control_subscriber_unsubscribe_to_terminate(mdb_control_subscriber_t* subscriber);
int mdb_control_subscriber_get_data_channel_id(mdb_control_subscriber_t* subscriber,
                                               mdb_control_on_string_reply_t callback, void* user_data);
int mdb_control_subscriber_get_info(mdb_control_subscriber_t* subscriber, mdb_control_on_string_reply_t callback,
                                    void* user_data);

mdb_control_channel_registration_signal_manager_dbus_t* mdb_control_channel_registration_signal_manager_dbus_create(
    sd_bus* bus, mdb_error_callback_t error_callback, void* user_data);
void mdb_control_channel_registration_signal_manager_dbus_destroy(
    mdb_control_channel_registration_signal_manager_dbus_t** manager);
mdb_control_registration_entry_t* mdb_control_channel_registration_signal_manager_dbus_add_slot(
    mdb_control_channel_registration_signal_manager_dbus_t* manager, mdb_control_on_registration_t on_added,
    mdb_control_on_registration_t on_removed, mdb_control_on_ready_t on_ready, void* user_data);
void mdb_control_channel_registration_signal_manager_dbus_remove_slot(
    mdb_control_channel_registration_signal_manager_dbus_t* manager, mdb_control_registration_entry_t* entry);

mdb_control_monitor_t* mdb_control_monitor_create(mdb_control_connection_t* connection,
                                                  mdb_control_on_channel_t on_registered,
                                                  mdb_control_on_channel_t on_unregistered, void* user_data);
void mdb_control_monitor_destroy(mdb_control_monitor_t** monitor);

#ifdef __cplusplus
}
#endif

namespace tidewire {
// Asks the broker for its channels again, as at the monitor's start; changes
// are not forwarded until the list came.
void relistMonitor(mdb_control_monitor_t* monitor);
}  // namespace tidewire
