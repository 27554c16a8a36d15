/* The metadata broker client: register channels on the device's metadata
 * broker, publish on them and subscribe to channels of other producers.
 *
 * The control plane is the broker's D-Bus service on the system bus, the data
 * plane the local redis server. Every connection runs a libev loop on a thread
 * of its own; callers on other threads reach it through a bounded job queue,
 * and every callback runs on that loop thread.
 *
 * Conventions:
 *  - Objects are opaque handles with create/destroy pairs; destroy takes the
 *    address of the handle, accepts NULL and sets the handle to NULL.
 *  - A fallible function takes the address of an mdb_error_t pointer last. On
 *    failure it returns 0 (or NULL) and stores a new error record there (free
 *    it with mdb_error_destroy); on success it leaves it untouched.
 *
 *   mdb_error_t* error = NULL;
 *   mdb_connection_t* connection = mdb_connection_create(on_error, NULL, &error);
 *   if (connection == NULL) { report(error->code, error->message); mdb_error_destroy(&error); }
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ev_loop;

/* Errors ------------------------------------------------------------------ */

/* Codes: -1 redis refused the login; -2 the far side failed (D-Bus or redis);
 * -3 allocation failure; -4 internal failure of the library; -6 invalid
 * argument. */
typedef struct mdb_error {
  int32_t code;
  char* message;
} mdb_error_t;

typedef void (*mdb_error_callback_t)(const mdb_error_t* error, void* user_data);
typedef void (*mdb_on_done_t)(const mdb_error_t* error, void* user_data);

extern const char* const mdb_error_messages_malloc;
extern const char* const mdb_error_messages_job_queue_full;
extern const char* const mdb_error_messages_self_argument_is_null;
extern const char* const mdb_error_messages_called_multiple_times;
extern const char* const mdb_error_messages_failed_to_subscribe;
extern const char* const mdb_error_messages_unexpected_dbus_error;
extern const char* const mdb_error_messages_failed_to_parse_reg_channel_path;
extern const char* const mdb_error_messages_wrong_name_format;

/* Stores a new record in *error (frees one that was there); nothing when error
 * is NULL. Returns 1 when a record was stored. */
int mdb_error_set(mdb_error_t** error, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void mdb_error_destroy(mdb_error_t** error);
/* Calls callback with a temporary record, freed after it returns. */
void mdb_error_callback(mdb_error_callback_t callback, void* user_data, int32_t code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void mdb_error_on_done_callback(mdb_on_done_t callback, void* user_data, int32_t code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* Hands error to callback and frees it afterwards; without a callback the
 * record stays the caller's. */
void mdb_propagate_error_callback(mdb_error_callback_t callback, void* user_data, mdb_error_t* error);
int mdb_recursive_mutex_init(pthread_mutex_t* mutex, mdb_error_t** error);

/* Job runner -------------------------------------------------------------- */

enum { MDB_QUEUE_CAPACITY = 1000 };

typedef struct mdb_queue {
  void* items[MDB_QUEUE_CAPACITY];
  int32_t read_index;
  int32_t write_index;
  int32_t count;
} mdb_queue_t;

typedef struct mdb_job_runner mdb_job_runner_t;
typedef void (*mdb_job_function_t)(void* data);

mdb_queue_t* mdb_queue_create(void);
/* Frees the ring (not the items); leaves the caller's pointer as it was. */
void mdb_queue_destroy(mdb_queue_t** queue);
int mdb_queue_push(mdb_queue_t* queue, void* item);
void* mdb_queue_pop(mdb_queue_t* queue);

/* The runner's jobs run on the thread that runs loop, one at a time, in the
 * order they were posted. Post never blocks: a full ring (1000 jobs) or a
 * failed allocation returns 0. */
mdb_job_runner_t* mdb_job_runner_create(struct ev_loop* loop);
int mdb_job_runner_post(mdb_job_runner_t* runner, mdb_job_function_t function, void* data);
/* Frees queued jobs without running them. Not while the loop runs. */
void mdb_job_runner_destroy(mdb_job_runner_t** runner);

/* Names of the broker's D-Bus service --------------------------------------- */

extern const char* const mdb_service_name;
extern const char* const mdb_object_path;
extern const char* const mdb_interface;
extern const char* const mdb_dbus_object_manager_interface;
extern const char* const mdb_producer_interface;
extern const char* const mdb_consumer_interface;

/* Messages on redis --------------------------------------------------------- */

/* The 8-byte header of every message: the publisher's time stamp. */
typedef struct mdb_timestamp {
  int32_t tv_sec;
  int32_t tv_nsec;
} mdb_timestamp_t;

typedef struct mdb_message_payload {
  size_t size;
  const uint8_t* data;
} mdb_message_payload_t;

/* A received message, valid only during the on_message callback. */
typedef struct mdb_message {
  const mdb_timestamp_t* timestamp;
  mdb_message_payload_t payload;
} mdb_message_t;

/* Both NULL for a NULL message. */
const mdb_timestamp_t* mdb_message_get_timestamp(const mdb_message_t* message);
const mdb_message_payload_t* mdb_message_get_payload(const mdb_message_t* message);

/* The redis login of the effective user from its credentials file: 0 with
 * both strings set (the caller frees them); -1 a NULL address; -2 no memory
 * for the user lookup; -3 no password entry; -4 no readable file (also one
 * that others may write or that belongs to someone else); -5 not two words. */
int redis_credentials(char** user, char** password);

/* Writes the header and the payload to destination, which holds
 * get_packed_message_size(length) bytes. */
void pack_message(uint8_t* destination, const mdb_timestamp_t* timestamp, const uint8_t* payload, size_t length);
size_t get_packed_message_size(size_t length);
/* Fills view from received bytes; returns 0 (view untouched) when they are
 * shorter than the header. */
int packed_message_to_message_view(mdb_message_t* view, const uint8_t* packed, size_t packed_length);

/* Connection ---------------------------------------------------------------- */

typedef struct mdb_connection mdb_connection_t;

/* Connects to the broker on the system bus and to redis; the error callback
 * (may be NULL) hears the first connection-level failure, after which the
 * connection refuses requests for good, and failures of single requests.
 * Losing redis is no connection-level failure: the callback hears it once
 * per outage while the connection logs in again, with a growing pause
 * between tries; what is published meanwhile fails. A reply that does not
 * come within MDB_REDIS_REPLY_TIMEOUT_SECONDS counts as redis lost, and so
 * does a reply larger than any the client asks for. A refused login (redis
 * came back with another password, or the credentials file holds a login
 * redis does not take yet) is heard once per outage (-1 "Auth error: ...")
 * and each next try reads the credentials again. A redis that cannot be
 * had at the creation (no socket, nobody listening on it, no readable
 * credentials yet, a login it refuses) is an outage too, not a failure to
 * create: the callback hears it once ("Failed when connecting to redis:
 * ..." or "Auth error: ..."), the log says so once at warning level, and
 * the connection logs in on the same schedule once redis takes it. */
mdb_connection_t* mdb_connection_create(mdb_error_callback_t on_error, void* user_data, mdb_error_t** error);
/* As mdb_connection_create, with a loop and runner of the caller's that the
 * connection takes over (it destroys them, also when this fails). */
mdb_connection_t* mdb_connection_create_with_user_loop_and_job_runner(mdb_error_callback_t on_error, void* user_data,
                                                                      struct ev_loop* loop,
                                                                      mdb_job_runner_t* job_runner,
                                                                      mdb_error_t** error);
int mdb_connection_init(mdb_connection_t* connection, mdb_error_callback_t on_error, void* user_data,
                        struct ev_loop* loop, mdb_job_runner_t* job_runner, mdb_error_t** error);
/* Blocks until the loop thread has ended; never call it from a callback. */
void mdb_connection_destroy(mdb_connection_t** connection);
/* 1 and a copy of the stored first error when the connection has failed. */
int mdb_connection_get_current_error(mdb_connection_t* connection, mdb_error_t** error);
/* callback (NULL to stop) runs on the loop thread each time the connection
 * has logged in to redis after losing it, or after not reaching it at the
 * creation; -6 for a NULL connection. */
typedef void (*mdb_on_reconnected_t)(void* user_data);
int mdb_connection_set_on_reconnected(mdb_connection_t* connection, mdb_on_reconnected_t callback, void* user_data,
                                      mdb_error_t** error);

/* Names --------------------------------------------------------------------- */

/* A topic and a source are lower-case letters and digits in runs joined by
 * single "_", "." or "/" ("com.orvane.scw.motion_in_area", "orvane/scw").
 * 1 when both follow that rule and make a valid channel object path. */
int mdb_is_valid_name_format(const char* topic, const char* source);
/* The rule alone, without the object path. */
int mdb_data_is_valid_name_format(const char* topic, const char* source);

/* Channel information and its string dictionary ----------------------------- */

typedef struct mdb_dict mdb_dict_t;
typedef struct mdb_channel_info mdb_channel_info_t;

/* A producer's description: a free-form typed object and a dictionary of
 * strings; as text {"typed": {...}, "application": {...}}. */
mdb_channel_info_t* mdb_channel_info_create(mdb_error_t** error);
void mdb_channel_info_destroy(mdb_channel_info_t** info);
/* The info's own dictionary. */
const mdb_dict_t* mdb_channel_info_get_application_data(const mdb_channel_info_t* info, mdb_error_t** error);
mdb_dict_t* mdb_channel_info_get_application_data_mutable(mdb_channel_info_t* info, mdb_error_t** error);
/* New text; the caller frees it. */
char* mdb_channel_info_to_json(const mdb_channel_info_t* info, mdb_error_t** error);
mdb_channel_info_t* mdb_channel_info_create_from_json(const char* text, mdb_error_t** error);
mdb_channel_info_t* mdb_channel_info_copy(const mdb_channel_info_t* info, mdb_error_t** error);

mdb_dict_t* mdb_dict_create(mdb_error_t** error);
void mdb_dict_destroy(mdb_dict_t** dict);
int mdb_dict_set_str(mdb_dict_t* dict, const char* key, const char* value, mdb_error_t** error);
/* The value, owned by the dictionary; NULL for a missing key or a value that
 * is not a string. */
const char* mdb_dict_get_str(const mdb_dict_t* dict, const char* key, mdb_error_t** error);

/* Producer channels ---------------------------------------------------------- */

typedef void (*mdb_on_start_t)(void* user_data);
typedef void (*mdb_on_stop_t)(void* user_data);

typedef struct mdb_channel_config {
  char* topic;
  char* source;
  char* info; /* channel information text, or NULL */
  mdb_on_start_t on_start;
  mdb_on_stop_t on_stop;
  void* on_start_user_data;
  void* on_stop_user_data;
} mdb_channel_config_t;

typedef struct mdb_channel mdb_channel_t;

mdb_channel_config_t* mdb_channel_config_create(const char* topic, const char* source, mdb_error_t** error);
void mdb_channel_config_destroy(mdb_channel_config_t** config);
mdb_channel_config_t* mdb_channel_config_copy(const mdb_channel_config_t* config, mdb_error_t** error);
int mdb_channel_config_set_info(mdb_channel_config_t* config, const mdb_channel_info_t* info, mdb_error_t** error);
/* on_start runs when the first consumer wants data, on_stop when the last
 * one left (loop thread). */
int mdb_channel_config_set_on_start_callback(mdb_channel_config_t* config, mdb_on_start_t on_start, void* user_data,
                                             mdb_error_t** error);
int mdb_channel_config_set_on_stop_callback(mdb_channel_config_t* config, mdb_on_stop_t on_stop, void* user_data,
                                            mdb_error_t** error);

/* Registers the channel on the broker; done (may be NULL) hears when the
 * broker accepted it. A registration the broker refuses is asked again,
 * each time later (up to a few seconds apart), until it is accepted; the
 * error callback hears the first refusal of each such run. The caller keeps
 * its config. */
mdb_channel_t* mdb_channel_create_async(mdb_connection_t* connection, const mdb_channel_config_t* config,
                                        mdb_on_done_t done, void* user_data, mdb_error_t** error);
/* Copies the payload and queues it; done (may be NULL) hears the outcome.
 * Before the broker's Start, and after Stop, a message is dropped and done
 * hears success. While redis is away done hears -4 "Failed to publish
 * message: redis is not connected". */
int mdb_channel_publish_async(mdb_channel_t* channel, int32_t tv_sec, int32_t tv_nsec, const uint8_t* payload,
                              size_t size, mdb_on_done_t done, void* user_data, mdb_error_t** error);
/* No callback of the channel is entered once this returned; the channel
 * unregisters after its last publish completed. */
int mdb_channel_destroy(mdb_channel_t** channel);

/* Consumers ------------------------------------------------------------------ */

typedef void (*mdb_on_message_t)(const mdb_message_t* message, void* user_data);

typedef struct mdb_subscriber_config {
  char* topic;
  char* source;
  mdb_on_message_t on_message;
  void* user_data;
} mdb_subscriber_config_t;

typedef struct mdb_subscriber mdb_subscriber_t;

mdb_subscriber_config_t* mdb_subscriber_config_create(const char* topic, const char* source,
                                                      mdb_on_message_t on_message, void* user_data,
                                                      mdb_error_t** error);
mdb_subscriber_config_t* mdb_subscriber_config_copy(const mdb_subscriber_config_t* config, mdb_error_t** error);
void mdb_subscriber_config_destroy(mdb_subscriber_config_t** config);
/* Follows the producer's channel: subscribes whenever it is registered;
 * done (may be NULL) hears each completed subscription. */
mdb_subscriber_t* mdb_subscriber_create_async(mdb_connection_t* connection, const mdb_subscriber_config_t* config,
                                              mdb_on_done_t done, void* user_data, mdb_error_t** error);
void mdb_subscriber_destroy(mdb_subscriber_t** subscriber);

/* Registration monitor -------------------------------------------------------- */

typedef void (*mdb_on_registration_t)(const char* topic, const char* source, void* user_data);

/* Once per connection: every channel registered now, then each registration
 * and unregistration (loop thread). */
int mdb_connection_monitor_channel_registrations(mdb_connection_t* connection,
                                                 mdb_on_registration_t on_registered_channel,
                                                 mdb_on_registration_t on_unregistered_channel,
                                                 void* registered_user_data, void* unregistered_user_data,
                                                 mdb_error_t** error);

#ifdef __cplusplus
}
#endif
