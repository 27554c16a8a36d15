/* The broker's data plane: two asynchronous redis contexts (publish and
 * subscribe) on the connection's libev loop, logged in with the user's
 * credentials; publishing with completion callbacks; up to 32 subscriptions
 * multiplexed on the subscribe context. Loop thread only.
 *
 * A message travels on the redis channel "orvane_metadata:v1:<topic>:<id>"
 * as the 8-byte time-stamp header followed by the payload. */
#pragma once

#include <ev.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mdb/mdb.h"
#include "mdb/slot.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ev_loop;
struct redisAsyncContext;
struct redisReader;
struct redisReply;

enum { MDB_MAX_SUBSCRIPTIONS = 32, MDB_MAX_PUBLISHES_IN_FLIGHT = 1000 };

/* redis is taken as hung when a command waits this long without any reply:
 * the contexts are dropped (what waited fails) and connected again. */
enum { MDB_REDIS_REPLY_TIMEOUT_SECONDS = 5 };
/* A reply this late stops new publishes from going to redis: they wait in
 * the client (up to the reply time-out, then they are dropped), so that a
 * hung redis is not handed what it would deliver late; a closing connection
 * waits no longer than this for its last replies. */
enum { MDB_REDIS_STALL_MS = 1000 };
/* Reconnecting after a lost connection, or one that could not be made at
 * the start: the first try after this many milliseconds, each next one twice
 * as late, up to the maximum. */
enum { MDB_REDIS_RECONNECT_FIRST_MS = 250, MDB_REDIS_RECONNECT_MAX_MS = 5000 };
/* The most elements a reply array may declare. The largest reply the client
 * asks for is a message or a subscription confirmation, three elements; a
 * larger one is refused before anything is allocated for it, and the context
 * that read it is dropped as broken (redis is then taken as lost). */
enum { MDB_REDIS_MAX_REPLY_ELEMENTS = 16 };

typedef void (*mdb_data_on_message_t)(const uint8_t* bytes, size_t length, void* user_data);
typedef void (*mdb_data_on_subscribed_t)(void* user_data);
typedef void (*mdb_data_on_published_t)(void* user_data, const mdb_error_t* error);
typedef void (*mdb_data_on_disconnected_t)(void* user_data);

typedef struct mdb_data_subscription_entry {
  char* channel_name;
  mdb_data_on_message_t on_message;
  mdb_data_on_subscribed_t on_subscribed;
  void* user_data;
} mdb_data_subscription_entry_t;

typedef struct mdb_data_subscription_manager_redis {
  struct redisAsyncContext* context;
  mdb_data_subscription_entry_t* entries[MDB_MAX_SUBSCRIPTIONS];
  int terminating;
  mdb_error_callback_t error_callback;
  void* user_data;
} mdb_data_subscription_manager_redis_t;

typedef void (*mdb_data_on_reconnected_t)(void* user_data);

/* The publishes that wait for redis to take them, oldest first. */
struct mdb_held_publishes;

typedef struct mdb_data_connection {
  struct redisAsyncContext* publish_context;
  int publish_disconnected;
  struct redisAsyncContext* subscribe_context;
  int subscribe_disconnected;
  mdb_data_subscription_manager_redis_t manager;
  mdb_error_callback_t error_callback;
  void* user_data;
  int disconnect_requested;
  void* on_disconnected_user_data;
  mdb_data_on_disconnected_t on_disconnected;
  /* Losing redis is no failure of the connection: it is reported once per
   * outage to on_outage (may be NULL) and the contexts are made again;
   * on_reconnected (may be NULL) hears when both are logged in again. Both
   * get user_data. A refused login (the first, or one on a reconnection)
   * goes to on_outage too, once per outage, and the next try reads the
   * credentials again. A redis that cannot be had at the start (no socket,
   * nobody listening, no readable credentials, a login it refuses) is such
   * an outage too: reported once, logged once at warning level, and tried
   * again until both contexts log in. */
  mdb_error_callback_t on_outage;
  mdb_data_on_reconnected_t on_reconnected;
  struct ev_loop* loop;
  char* login_user;            /* the login of the first connection, kept for the next ones */
  char* login_password;
  /* redis refused the kept login on a reconnection (its password rotated
   * while it was away): the credentials are read again for the next try. */
  int reread_login;
  int refusal_reported;        /* once per outage */
  ev_timer watch;              /* reply deadline and the next reconnection */
  int waiting;                 /* commands sent that still wait for their reply */
  int64_t progress_ns;         /* last reply (or first wait), steady clock */
  int logins_accepted;         /* AUTH replies accepted on the current contexts */
  int outage;                  /* lost until both contexts are logged in again */
  int dropping;                /* the contexts are being freed by us */
  const char* drop_reason;     /* what the commands that waited are told */
  int64_t next_attempt_ns;
  int64_t backoff_ms;
  /* The commands of one loop turn go out in one write, before the loop
   * sleeps, instead of arming the write watcher for each. */
  ev_prepare flush;
  int flush_due;
  char* command;               /* PUBLISH as sent, reused */
  size_t command_size;
  /* While redis takes no publish (away, not logged in yet, or a reply
   * overdue by MDB_REDIS_STALL_MS) they wait here, each counted among its
   * channel's publishes in flight, and go out in order once it does; one
   * that waited MDB_REDIS_REPLY_TIMEOUT_SECONDS is dropped (its callback
   * gets an error), as is every one still waiting when the connection
   * closes. The log says so once per spell, with the count at its end. */
  struct mdb_held_publishes* held;
  /* The start's outage waits for the loop to be reported (once on_outage is
   * set), with its reason in reason_text: why the last context could not be
   * set up, or the last refused reply. */
  int start_report_due;
  char reason_text[128];
  int logged_in_once;          /* both contexts logged in at least once */
  /* The declared size of a reply array that the readers refused, 0 for
   * none: why the context that read it was dropped. */
  int refused_elements;
} mdb_data_connection_t;

typedef struct mdb_data_channel {
  mdb_data_connection_t* connection;
  char* channel_name;
  mdb_slot_container_t* publishes;
} mdb_data_channel_t;

/* A consumer's data side; messages shorter than the header are dropped. */
typedef void (*mdb_data_subscriber_on_message_t)(const mdb_message_t* message, void* user_data);

typedef struct mdb_data_subscriber {
  mdb_data_connection_t* connection;
  mdb_data_subscriber_on_message_t on_message;
  mdb_data_on_subscribed_t on_subscribed;
  void* user_data;
  mdb_data_subscription_entry_t* entry;
} mdb_data_subscriber_t;

mdb_data_connection_t* mdb_data_connection_create(struct ev_loop* loop, mdb_error_callback_t error_callback,
                                                  void* user_data);
void mdb_data_connection_disconnect(mdb_data_connection_t** connection, mdb_data_on_disconnected_t on_disconnected,
                                    void* user_data);
void mdb_data_connection_destroy(mdb_data_connection_t** connection);

char* mdb_data_redis_topic_create(const char* topic, const char* data_channel_id);

mdb_data_channel_t* mdb_data_channel_create(mdb_data_connection_t* connection, const char* topic, const char* source,
                                            const char* data_channel_id);
void mdb_data_channel_destroy(mdb_data_channel_t** channel);
/* 1 when the PUBLISH was sent or waits for redis to take it (see held). */
int mdb_data_channel_publish(mdb_data_channel_t* channel, const uint8_t* packed, size_t packed_length,
                             mdb_data_on_published_t callback, void* user_data, mdb_slot_destroy_t destroy);

int mdb_data_subscription_manager_redis_init(mdb_data_subscription_manager_redis_t* manager,
                                             struct redisAsyncContext* context, mdb_error_callback_t error_callback,
                                             void* user_data);
int mdb_data_subscription_manager_redis_terminate(mdb_data_subscription_manager_redis_t* manager);
/* While redis is away the entry waits and the reconnection subscribes it;
 * NULL when a callback is missing, the 32 entries are taken, the connection
 * is closing or the command cannot be queued. */
mdb_data_subscription_entry_t* mdb_data_subscription_manager_redis_subscribe(
    mdb_data_subscription_manager_redis_t* manager, const char* channel_name, mdb_data_on_message_t on_message,
    mdb_data_on_subscribed_t on_subscribed, void* user_data);
int mdb_data_subscription_manager_redis_unsubscribe(mdb_data_subscription_manager_redis_t* manager,
                                                    mdb_data_subscription_entry_t* entry);

mdb_data_subscriber_t* mdb_data_subscriber_create(mdb_data_connection_t* connection, const char* topic,
                                                  const char* source, const char* data_channel_id,
                                                  mdb_data_subscriber_on_message_t on_message,
                                                  mdb_data_on_subscribed_t on_subscribed, void* user_data);
void mdb_data_subscriber_destroy(mdb_data_subscriber_t** subscriber);

#ifdef __cplusplus
}
#endif

namespace tidewire {
// Where root finds its fallback redis login when it has no credentials file:
// a file of the same two-word form, owned by root. There is no built-in login.
extern const char* const rootFallbackCredentialsPath;
// The longest user name or password a credentials file may hold.
constexpr size_t maxCredentialsWord = 63;
// Reads "<user> <password>" from path: a regular file (not a link, FIFO or
// device: -4), owned by root or by owner and writable by its owner only
// (else -5); the redis_credentials codes.
int readCredentialsFile(const char* path, uid_t owner, char** user, char** password);
// Exactly two whitespace-separated words of at most maxCredentialsWord
// characters and no NUL: 0 with both set; else -5 (-2 out of memory).
int parseCredentials(const char* data, size_t size, char** user, char** password);
// Handles one reply of the subscribe context: messages and confirmations go
// to the entries of their channel name.
void handleSubscriptionReply(mdb_data_subscription_manager_redis_t* manager, const struct redisReply* reply,
                             const char* contextError);
// Points a data channel at the redis channel of another data channel id;
// false (and unchanged) when the name cannot be made.
bool renameDataChannel(mdb_data_channel_t* channel, const char* topic, const char* data_channel_id);
// Delivers raw bytes to a data subscriber as a message view.
void deliverToSubscriber(const uint8_t* bytes, size_t length, void* subscriber);
// Makes reader refuse a reply array of more than MDB_REDIS_MAX_REPLY_ELEMENTS
// (or a negative count other than nil) before allocating anything for it:
// the reader then fails (hiredis names it "Out of memory") and *refused (may
// be null) holds the declared count. hiredis' own functions build the rest.
//
//   redisReader* reader = redisReaderCreate();
//   tidewire::boundReplies(reader, &refused);
void boundReplies(struct redisReader* reader, int* refused);
}  // namespace tidewire
