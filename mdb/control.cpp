/*
 * Talks to the metadata broker over the system D-Bus with sd-bus, driven by a libev loop. Before
 * the loop sleeps, a prepare watcher arms descriptor and timer as the bus asks; after it wakes, a
 * check watcher processes messages, and that runs the reply and signal handlers. The broker's
 * current bus owner is tracked throughout, and signals from other senders are dropped. Channels
 * listen for Start and Stop, subscribers issue calls kept in a slot container, and monitors
 * combine one listing with the registration signals that follow it. They all borrow the
 * connection, so they have to be destroyed before it.
 */
#include "mdb/control.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdb/internal.h"
#include "ovk/sys/Clock.h"

extern "C" {

const char* const mdb_service_name = "com.orvane.MetadataBroker1";
const char* const mdb_object_path = "/com/orvane/MetadataBroker1";
const char* const mdb_interface = "com.orvane.MetadataBroker1";
const char* const mdb_dbus_object_manager_interface = "org.freedesktop.DBus.ObjectManager";
const char* const mdb_producer_interface = "com.orvane.MetadataBroker1.Producer";
const char* const mdb_consumer_interface = "com.orvane.MetadataBroker1.Consumer";

}  // extern "C"

namespace {

using Manager = mdb_control_channel_registration_signal_manager_dbus_t;

// The text belongs to the message and lasts no longer than it. The fallback keeps a null pointer
// from reaching the "%s" formats of the callers.
const char* errorText(sd_bus_message* message) {
  const sd_bus_error* error = sd_bus_message_get_error(message);
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Only the broker's current owner speaks for the broker; anyone on the bus
// can send a signal with its paths and interfaces.
bool fromBroker(sd_bus_message* message, const char* owner) {
  // Both sides are unique bus names such as ":1.42". While no owner is known, owner is null and
  // every signal is refused.
  const char* sender = sd_bus_message_get_sender(message);
  return owner != nullptr && sender != nullptr && std::strcmp(sender, owner) == 0;
}

// Bus driving ------------------------------------------------------------

void onPrepare(struct ev_loop* loop, ev_prepare* watcher, int) {
  // Runs just before the loop blocks and carries sd-bus's wishes over to libev: which descriptor,
  // which events and how long to wait at most. They can change with each message handled, so they
  // are asked for again at every turn.
  auto* c = static_cast<mdb_control_connection_t*>(watcher->data);
  const int fd = sd_bus_get_fd(c->bus);
  // A failure in one step is passed down as -1 to the next, so the single check of r below covers
  // all three calls.
  const int events = fd >= 0 ? sd_bus_get_events(c->bus) : -1;
  uint64_t timeout = 0;
  const int r = events >= 0 ? sd_bus_get_timeout(c->bus, &timeout) : -1;
  if (r < 0) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "%s", mdb_error_messages_unexpected_dbus_error);
    return;
  }
  // sd-bus gives an absolute monotonic time in microseconds, and UINT64_MAX for no deadline. With
  // a timeout of 5250000 and a clock at 5000000, the timer is set to 0.25 seconds.
  if (timeout != UINT64_MAX) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         ovk::clock::steadyNow().time_since_epoch())
                         .count();
    // A deadline already passed gives a delay of zero or less: at once.
    const double delay = (static_cast<double>(timeout) - static_cast<double>(now)) / 1e6;
    // libev allows ev_timer_set only on a stopped timer, which holds because onCheck stops it in
    // each turn. The zero repeat makes it fire once.
    ev_timer_set(&c->timer, delay, 0.0);
    ev_timer_start(loop, &c->timer);
  }
  // Translates poll flags into libev's: POLLIN alone gives EV_READ, POLLIN with POLLOUT gives
  // both, and neither gives 0, which leaves the io watcher stopped.
  const int wanted = ((events & POLLIN) != 0 ? EV_READ : 0) | ((events & POLLOUT) != 0 ? EV_WRITE : 0);
  // The watcher stays as it is while the bus wants the same: no re-arming
  // (and no epoll_ctl) at every turn of the loop.
  if (ev_is_active(&c->io) && c->io.fd == fd && (c->io.events & (EV_READ | EV_WRITE)) == wanted) return;
  // An active ev_io must not be changed, so it is stopped before the new descriptor and events are
  // set.
  ev_io_stop(loop, &c->io);
  if (wanted != 0) {
    ev_io_set(&c->io, fd, wanted);
    ev_io_start(loop, &c->io);
  }
}

// Whichever runs first in a turn of the loop, the watcher's callback or the
// check, the bus is driven only when its descriptor or time-out woke it.
void onCheck(struct ev_loop* loop, ev_check* watcher, int) {
  auto* c = static_cast<mdb_control_connection_t*>(watcher->data);
  // bus_ready covers a watcher callback that ran earlier in this turn, the pending checks one that
  // is still to run. This has to be worked out before the lines below, since stopping the timer
  // also clears its pending state.
  const bool due = c->bus_ready || ev_is_pending(&c->io) || ev_is_pending(&c->timer);
  c->bus_ready = 0;
  ev_timer_stop(loop, &c->timer);
  // Without this, onWake would run after the check and set bus_ready again, and the next turn
  // would drive the bus for an event already dealt with.
  if (ev_is_pending(&c->io)) ev_clear_pending(loop, &c->io);
  if (!due) return;
  int r;
  // One call handles at most one piece of work and returns a positive number while there may be
  // more, so it is repeated until 0. Messages already read into sd-bus's own queue are thus not
  // left waiting.
  while ((r = sd_bus_process(c->bus, nullptr)) > 0) {
  }
  if (r < 0) {
    // A bus that cannot be driven any more is reported first and then ends the loop, whatever the
    // nesting of ev_run calls.
    mdb_error_callback(c->error_callback, c->user_data, -2, "Failed to drive the dbus connection");
    ev_break(loop, EVBREAK_ALL);
  }
}

// The watchers only wake the loop; the check watcher does the work.
void onWake(struct ev_loop*, ev_io* watcher, int) {
  static_cast<mdb_control_connection_t*>(watcher->data)->bus_ready = 1;
}
void onTimeout(struct ev_loop*, ev_timer* watcher, int) {
  static_cast<mdb_control_connection_t*>(watcher->data)->bus_ready = 1;
}

// Keeps the current owner; true when it is a process other than the last
// one that owned the name (the same one taking it back keeps its channels).
bool setOwner(mdb_control_connection_t* c, const char* owner) {
  // For the owners ":1.5", "", ":1.5", ":1.9" in turn this returns true, false, false, true. The
  // empty name means that nobody owns it; broker_owner is then null while last_owner still holds
  // ":1.5", which is how the return of the same process is recognised. The owner passed in must
  // not be broker_owner itself, as that is freed first.
  std::free(c->broker_owner);
  c->broker_owner = owner != nullptr && owner[0] != '\0' ? strdup(owner) : nullptr;
  if (c->broker_owner == nullptr || (c->last_owner != nullptr && std::strcmp(c->last_owner, c->broker_owner) == 0)) {
    return false;
  }
  std::free(c->last_owner);
  c->last_owner = strdup(c->broker_owner);
  return true;
}

// Only the bus daemon tells who owns a name: anyone can send a signal of
// that name to our unique name, and sd-bus hands it to the match.
bool fromBusDaemon(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") == 0;
}

// Handles NameOwnerChanged, whose three strings are the name, its old owner and its new one; the
// old one is read just to reach the new one. Returning 0 lets sd-bus offer the message to further
// handlers.
int onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
  if (!fromBusDaemon(message)) return 0;
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return 0;
  auto* c = static_cast<mdb_control_connection_t*>(data);
  // setOwner stores the name before the callback runs, so whatever on_new_owner sets going already
  // accepts signals from the new owner.
  if (std::strcmp(name, mdb_service_name) == 0 && setOwner(c, after) && c->on_new_owner != nullptr) {
    c->on_new_owner(c->new_owner_user_data);
  }
  return 0;
}

int onOwnerReply(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* c = static_cast<mdb_control_connection_t*>(data);
  const char* owner = nullptr;
  // No owner yet is not an error: NameOwnerChanged tells when it comes.
  if (fromBusDaemon(message) && !sd_bus_message_is_method_error(message, nullptr) &&
      sd_bus_message_read(message, "s", &owner) >= 0) {
    // The result is not used: the owner found by the first query is recorded without calling
    // on_new_owner. It does become last_owner, so a different process taking the name later counts
    // as new.
    setOwner(c, owner);
  }
  // The call is finished, and the unref returns null, which clears the field in the same step.
  // sd-bus holds its own reference to the slot while the handler runs.
  c->owner_call = sd_bus_slot_unref(c->owner_call);
  return 0;
}

// Follows who owns the broker's name: the match first, so that a change
// after the first answer is not missed.
bool watchOwner(mdb_control_connection_t* c) {
  // The arg0 part narrows the match to changes of the broker's own name, so the daemon does not
  // send those of every other client on the bus.
  std::string rule = std::string(
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                     mdb_service_name + "'";
  return sd_bus_add_match_async(c->bus, &c->owner_match, rule.c_str(), onOwnerChanged, nullptr, c) >= 0 &&
         sd_bus_call_method_async(c->bus, &c->owner_call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", onOwnerReply, c, "s",
                                  mdb_service_name) >= 0;
}

// Registration signals ---------------------------------------------------

void notifyReady(Manager* manager) {
  // Holds back until both matches have been answered. Someone listing channels with just one of
  // them in place could miss a channel that comes or goes between the list and the missing match.
  if (!manager->added_installed || !manager->removed_installed) return;
  for (auto* entry : manager->entries) {
    if (entry != nullptr && entry->on_ready != nullptr) entry->on_ready(entry->user_data);
  }
}

int onMatchInstalled(sd_bus_message* message, Manager* manager, int& flag) {
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, "Failed to setup monitor callback: %s",
                       errorText(message));
  }
  // Set after an error too. If adding one match fails, the error is reported, but the entries
  // still become ready once the other is answered, and monitors still ask for their list.
  flag = 1;
  notifyReady(manager);
  return 0;
}

int onAddedInstalled(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* manager = static_cast<Manager*>(data);
  return onMatchInstalled(message, manager, manager->added_installed);
}

int onRemovedInstalled(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* manager = static_cast<Manager*>(data);
  return onMatchInstalled(message, manager, manager->removed_installed);
}

// The texts for one direction, so that a single handler can serve both added and removed. failed
// is itself a format; the other two are printed through "%s".
struct RegistrationTexts {
  const char* failed;    // "... : %s"
  const char* unread;
  const char* unparsed;
};

const RegistrationTexts addedTexts{"Failed to get registered channel object path : %s",
                                   "Failed to get registered channel object path",
                                   "Failed to parse registered channel object path"};
const RegistrationTexts removedTexts{"Failed to get unregistered channel object path : %s",
                                     "Failed to get unregistered channel object path",
                                     "Failed to parse unregistered channel object path"};

int onRegistrationSignal(sd_bus_message* message, Manager* manager, bool added) {
  // broker_owner points at the connection's field rather than holding a copy, so a change of owner
  // takes effect here at once.
  if (manager->broker_owner == nullptr || !fromBroker(message, *manager->broker_owner)) return 0;
  const RegistrationTexts& texts = added ? addedTexts : removedTexts;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, texts.failed, errorText(message));
    return 0;
  }
  const char* path = nullptr;
  // Reads just the leading object path; the interface data behind it is not needed. The path
  // points into the message, while the two names made from it below are heap copies, freed after
  // the last handler has run.
  if (sd_bus_message_read(message, "o", &path) < 0) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, "%s", texts.unread);
    return 0;
  }
  char* producer = nullptr;
  char* channel = nullptr;
  mdb_control_get_producer_name_and_channel(path, &producer, &channel);
  if (producer == nullptr || channel == nullptr) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, "%s", texts.unparsed);
  } else {
    // The places are read one at a time and an entry is not touched after its handler returns, so
    // a handler may remove its own entry or another one.
    for (auto* entry : manager->entries) {
      if (entry == nullptr) continue;
      auto handler = added ? entry->on_added : entry->on_removed;
      if (handler != nullptr) handler(producer, channel, entry->user_data, entry);
    }
  }
  std::free(producer);
  std::free(channel);
  return 0;
}

int onInterfacesAdded(sd_bus_message* message, void* data, sd_bus_error*) {
  return onRegistrationSignal(message, static_cast<Manager*>(data), true);
}

int onInterfacesRemoved(sd_bus_message* message, void* data, sd_bus_error*) {
  return onRegistrationSignal(message, static_cast<Manager*>(data), false);
}

// Registration monitor ---------------------------------------------------

void monitorAdded(const char* producer, const char* channel, void* data, mdb_control_registration_entry_t*) {
  auto* monitor = static_cast<mdb_control_monitor_t*>(data);
  // Signals are passed on only once the list is in. One sender's messages arrive in order, so a
  // change signalled before the reply is taken to be part of that list and would otherwise be told
  // twice.
  if (monitor->listed) monitor->on_registered(producer, channel, monitor->user_data);
}

void monitorRemoved(const char* producer, const char* channel, void* data, mdb_control_registration_entry_t*) {
  auto* monitor = static_cast<mdb_control_monitor_t*>(data);
  // The same gate as for additions: before the list has been told, there is nothing for the user
  // to take back.
  if (monitor->listed) monitor->on_unregistered(producer, channel, monitor->user_data);
}

// Reads the object paths of GetManagedObjects' reply; false on a bad one.
bool listChannels(sd_bus_message* message, mdb_control_monitor_t* monitor) {
  // The reply is an array of dictionary entries, each an object path with its interfaces and their
  // properties. Just the paths are used.
  if (sd_bus_message_enter_container(message, 'a', "{oa{sa{sv}}}") < 0) return false;
  for (;;) {
    const int r = sd_bus_message_enter_container(message, 'e', "oa{sa{sv}}");
    if (r < 0) return false;
    // Zero from enter_container means the end of the array, the only way out of the loop that is
    // not a failure.
    if (r == 0) break;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "o", &path) < 0) return false;
    char* producer = nullptr;
    char* channel = nullptr;
    mdb_control_get_producer_name_and_channel(path, &producer, &channel);
    const bool parsed = producer != nullptr && channel != nullptr;
    // Channels are told while the reply is being read, so those ahead of a bad entry have already
    // been heard when false is returned. The monitor is used again after the callback, so
    // on_registered must not destroy it.
    if (parsed) monitor->on_registered(producer, channel, monitor->user_data);
    std::free(producer);
    std::free(channel);
    // sd-bus refuses to leave a container that still has unread content, so the interfaces are
    // skipped before the exit. Names are freed above on either path.
    if (!parsed || sd_bus_message_skip(message, "a{sa{sv}}") < 0 || sd_bus_message_exit_container(message) < 0) {
      return false;
    }
  }
  return sd_bus_message_exit_container(message) >= 0;
}

int onManagedObjects(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* monitor = static_cast<mdb_control_monitor_t*>(data);
  mdb_control_connection_t* c = monitor->connection;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Failed to get registered channel object paths : %s",
                       errorText(message));
  } else if (!listChannels(message, monitor)) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "%s",
                       mdb_error_messages_failed_to_parse_reg_channel_path);
  } else {
    // Set only after the whole list has been read; from here on the registration signals get
    // through.
    monitor->listed = 1;
  }
  // Released after success and failure alike, so that list_call is non-null just while a reply is
  // outstanding, which monitorReady relies on.
  monitor->list_call = sd_bus_slot_unref(monitor->list_call);
  return 0;
}

void monitorReady(void* data) {
  auto* monitor = static_cast<mdb_control_monitor_t*>(data);
  // At most one list is asked for: not while a reply is outstanding and not after one has been
  // read. To get another, relistMonitor resets both fields first.
  if (monitor->list_call != nullptr || monitor->listed) return;
  mdb_control_connection_t* c = monitor->connection;
  if (sd_bus_call_method_async(c->bus, &monitor->list_call, mdb_service_name, mdb_object_path,
                               mdb_dbus_object_manager_interface, "GetManagedObjects", onManagedObjects, monitor,
                               "") < 0) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Failed to get managed object paths");
  }
}

// Producer channel signals -----------------------------------------------

int onStart(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* channel = static_cast<mdb_control_channel_t*>(data);
  mdb_control_connection_t* c = channel->connection;
  // The match names the service, but the sender is compared with the tracked owner as well, so
  // until an owner is known no Start gets through.
  if (!fromBroker(message, c->broker_owner)) return 0;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Error in on_start message: %s", errorText(message));
    return 0;
  }
  const char* id = nullptr;
  if (sd_bus_message_read(message, "s", &id) < 0) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Failed to read data channel id");
    return 0;
  }
  // id points into the message, so a callback that wants to keep it has to copy it. The channel is
  // not used again after the call.
  if (channel->on_start != nullptr) channel->on_start(id, channel->user_data);
  return 0;
}

int onStop(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* channel = static_cast<mdb_control_channel_t*>(data);
  mdb_control_connection_t* c = channel->connection;
  if (!fromBroker(message, c->broker_owner)) return 0;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Error in on stop message: %s", errorText(message));
    return 0;
  }
  // Stop carries no arguments, so once the sender has been checked there is nothing to read.
  if (channel->on_stop != nullptr) channel->on_stop(channel->user_data);
  return 0;
}

int onChannelMatchInstalled(sd_bus_message* message, mdb_control_channel_t* channel, int& flag) {
  mdb_control_connection_t* c = channel->connection;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    mdb_error_callback(c->error_callback, c->user_data, -2, "Error in match signal done: %s", errorText(message));
  }
  // A refused match still counts as answered, so on_ready is not held up by it. Its error goes to
  // the connection's error callback, and on_ready gets a null error in either case.
  flag = 1;
  // The two answers may come in either order; the second one to arrive passes this test and calls
  // on_ready.
  if (channel->start_installed && channel->stop_installed && channel->on_ready != nullptr) {
    channel->on_ready(channel->user_data, nullptr);
  }
  return 0;
}

int onStartInstalled(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* channel = static_cast<mdb_control_channel_t*>(data);
  return onChannelMatchInstalled(message, channel, channel->start_installed);
}

int onStopInstalled(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* channel = static_cast<mdb_control_channel_t*>(data);
  return onChannelMatchInstalled(message, channel, channel->stop_installed);
}

// Pending calls ------------------------------------------------------------

// Runs the slot's callback, then removes the slot unless the callback did;
// the extra reference keeps the container through a callback that destroys
// its owner.
template <typename Invoke>
void completeSlot(mdb_slot_t* slot, Invoke invoke) {
  mdb_slot_container_t* container = slot->container;
  // Taken before the callback because slot may be freed by then. Searching by serial instead of by
  // address also avoids mistaking a new slot, put at the same address by the callback, for the
  // finished one.
  const uint64_t serial = slot->serial;
  mdb_slot_container_ref(container);
  invoke(slot);
  mdb_slot_t* still = tidewire::findSlotBySerial(container, serial);
  if (still != nullptr) mdb_slot_container_erase(container, still);
  mdb_slot_container_unref(&container);
}

// A string literal cannot be a template argument, so the address of a named pointer to the text is
// passed. Each text thus gets its own plain function that sd-bus can call, leaving data free for
// the slot.
template <const char* const* Text>
int onPlainReply(sd_bus_message* message, void* data, sd_bus_error*) {
  mdb_error_t* error = nullptr;
  // The error stays null on success. It belongs to this function and is destroyed after the
  // callback, which has to copy what it wants to keep.
  if (sd_bus_message_is_method_error(message, nullptr)) error = tidewire::newErrorf(-2, *Text, errorText(message));
  completeSlot(static_cast<mdb_slot_t*>(data), [&](mdb_slot_t* slot) {
    auto callback = reinterpret_cast<mdb_control_on_reply_t>(slot->callback);
    if (callback != nullptr) callback(slot->user_data, error);
  });
  mdb_error_destroy(&error);
  return 0;
}

template <const char* const* FailedText, const char* const* UnreadText>
int onStringReply(sd_bus_message* message, void* data, sd_bus_error*) {
  mdb_error_t* error = nullptr;
  // Starts as an empty string so that the callback gets a valid string even with an error. On
  // success it points into the message and lasts only for the callback.
  const char* value = "";
  if (sd_bus_message_is_method_error(message, nullptr)) {
    error = tidewire::newErrorf(-2, *FailedText, errorText(message));
  } else if (sd_bus_message_read(message, "s", &value) < 0) {
    value = "";
    error = tidewire::newErrorf(-2, "%s", *UnreadText);
  }
  completeSlot(static_cast<mdb_slot_t*>(data), [&](mdb_slot_t* slot) {
    auto callback = reinterpret_cast<mdb_control_on_string_reply_t>(slot->callback);
    if (callback != nullptr) callback(value, slot->user_data, error);
  });
  mdb_error_destroy(&error);
  return 0;
}

// Leaves the slot alone, so it stays in the subscriber's container until the subscriber is
// destroyed.
int onIgnoredReply(sd_bus_message*, void*, sd_bus_error*) { return 0; }

const char* const subscribeFailed = "Failed to subscribe: %s";
const char* const unsubscribeFailed = "Failed to unsubscribe: %s";
const char* const dataChannelIdFailed = "Failed to get data channel id: %s";
const char* const dataChannelIdUnread = "Failed to read metadata_data_channel_id";
const char* const infoFailed = "Failed to get info: %s";
const char* const infoUnread = "Failed to read info";

// Returns 1 when the call is queued, with the outcome to come through the callback, and 0 when
// nothing was sent and the callback will not run.
int issueSubscriberCall(mdb_control_subscriber_t* subscriber, const char* member, sd_bus_message_handler_t handler,
                        mdb_slot_callback_t callback, void* user_data) {
  if (subscriber == nullptr || subscriber->calls == nullptr) return 0;
  mdb_slot_t* slot = mdb_slot_create(callback, user_data, nullptr);
  if (slot == nullptr) return 0;
  // The container owns the slot from here on, which is why a failure at this point destroys it
  // directly while a failure to send erases it from the container. Inserting before sending means
  // that completeSlot finds the slot there.
  if (mdb_slot_container_insert(subscriber->calls, slot) == nullptr) {
    mdb_slot_destroy(&slot);
    return 0;
  }
  if (sd_bus_call_method_async(subscriber->connection->bus, &slot->bus_slot, mdb_service_name, subscriber->path,
                               mdb_consumer_interface, member, handler, slot, "") < 0) {
    mdb_slot_container_erase(subscriber->calls, slot);
    return 0;
  }
  return 1;
}

template <const char* const* Label>
int onBrokerReply(sd_bus_message* message, void* data, sd_bus_error*) {
  // Unlike a subscriber's, this slot is in no container and belongs to whoever made the call, so
  // it is not removed here. It is not used after the callback, which may therefore destroy it.
  auto* slot = static_cast<mdb_slot_t*>(data);
  mdb_error_t* error = nullptr;
  if (sd_bus_message_is_method_error(message, nullptr)) error = tidewire::newErrorf(-2, "%s: %s", *Label, errorText(message));
  auto callback = reinterpret_cast<mdb_control_on_reply_t>(slot->callback);
  if (callback != nullptr) callback(slot->user_data, error);
  mdb_error_destroy(&error);
  return 0;
}

const char* const registeringFailed = "Failed registering channel";
const char* const unregisteringFailed = "Failed unregistering channel";

}  // namespace

extern "C" {

char* mdb_control_replace_string(const char* text, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return nullptr;
  std::string result;
  const size_t patternLength = std::strlen(pattern);
  // An empty pattern would be found at the same place over and over, so the text is handed back as
  // a plain copy.
  if (patternLength == 0) return strdup(text);
  for (const char* at = text;;) {
    const char* found = std::strstr(at, pattern);
    if (found == nullptr) {
      result += at;
      break;
    }
    // Copies what lies before the match, adds the replacement and goes on behind the match, so
    // replaced text is not searched again. "a.b.c" with "." and "__" becomes "a__b__c".
    result.append(at, static_cast<size_t>(found - at));
    result += replacement;
    at = found + patternLength;
  }
  // The result is a heap copy that the caller has to free, as for the other strings returned here.
  return strdup(result.c_str());
}

// Topic "a.b" and source "1" give a path ending in "/Producers/a__b/Channels/1". Dots are replaced
// because D-Bus allows only letters, digits and underscores in a path element. A null topic or
// source gives null.
char* mdb_control_dbus_object_path_create(const char* topic, const char* source) {
  char* producer = mdb_control_replace_string(topic, ".", "__");
  char* channel = mdb_control_replace_string(source, ".", "__");
  char* path = nullptr;
  if (producer != nullptr && channel != nullptr) {
    const std::string text = std::string(mdb_object_path) + "/Producers/" + producer + "/Channels/" + channel;
    path = strdup(text.c_str());
  }
  std::free(producer);
  std::free(channel);
  return path;
}

int mdb_control_is_valid_name_format(const char* topic, const char* source) {
  char* path = mdb_control_dbus_object_path_create(topic, source);
  // The check is made on the finished path, so the rules are those of D-Bus: "a.b" passes because
  // its dot has been replaced, "a-b" does not because the hyphen stays.
  const int valid = path != nullptr && sd_bus_object_path_is_valid(path) ? 1 : 0;
  std::free(path);
  return valid;
}

void mdb_control_get_producer_name_and_channel(const char* path, char** producer, char** channel) {
  // The results are cleared first and filled in together at the end, so a caller finds either both
  // set, and has to free them, or both null.
  if (producer == nullptr || channel == nullptr) return;
  *producer = nullptr;
  *channel = nullptr;
  if (path == nullptr) return;
  const size_t prefix = std::strlen(mdb_object_path) + std::strlen("/Producers/");
  if (std::strlen(path) <= prefix) return;
  // Everything up to the first "/Channels/" is the producer and everything behind it the channel.
  // A path ending in "/Producers/a__b/Channels/1" gives "a.b" and "1".
  const char* marker = std::strstr(path + prefix, "/Channels/");
  if (marker == nullptr) return;
  const std::string producerPart(path + prefix, static_cast<size_t>(marker - (path + prefix)));
  *producer = mdb_control_replace_string(producerPart.c_str(), "__", ".");
  *channel = mdb_control_replace_string(marker + std::strlen("/Channels/"), "__", ".");
  // One of the two copies may have failed; the other is then freed too, so that half a result does
  // not get out.
  if (*producer == nullptr || *channel == nullptr) {
    std::free(*producer);
    std::free(*channel);
    *producer = nullptr;
    *channel = nullptr;
  }
}

mdb_control_connection_t* mdb_control_connection_create(struct ev_loop* loop, mdb_error_callback_t error_callback,
                                                        void* user_data) {
  // Zeroed memory lets the destroy function clean up after any step that fails below, since what
  // has not been made yet is null.
  auto* c = static_cast<mdb_control_connection_t*>(std::calloc(1, sizeof(mdb_control_connection_t)));
  if (c == nullptr) return nullptr;
  c->error_callback = error_callback;
  c->user_data = user_data;
  c->loop = loop;
  if (sd_bus_open_system(&c->bus) < 0 || !watchOwner(c) ||
      (c->signal_manager = mdb_control_channel_registration_signal_manager_dbus_create(c->bus, error_callback,
                                                                                       user_data)) == nullptr) {
    mdb_control_connection_destroy(&c);
    return nullptr;
  }
  // The manager is created from the bus alone and learns here where the owner is kept. No signal
  // can come before that, because messages are processed only from onCheck, when the loop turns.
  c->signal_manager->broker_owner = &c->broker_owner;
  ev_prepare_init(&c->prepare, onPrepare);
  c->prepare.data = c;
  ev_check_init(&c->check, onCheck);
  c->check.data = c;
  // The io and timer watchers are only prepared here, with placeholder values. onPrepare gives
  // them real ones and starts them before the loop first sleeps.
  ev_io_init(&c->io, onWake, 0, 0);
  c->io.data = c;
  ev_timer_init(&c->timer, onTimeout, 0.0, 0.0);
  c->timer.data = c;
  ev_prepare_start(loop, &c->prepare);
  ev_check_start(loop, &c->check);
  return c;
}

void mdb_control_connection_destroy(mdb_control_connection_t** connection) {
  // Channels, subscribers and monitors have to be gone by now: they hold plain pointers to this
  // connection, and a monitor's destroy goes through its signal manager.
  if (connection == nullptr || *connection == nullptr) return;
  mdb_control_connection_t* c = *connection;
  mdb_control_channel_registration_signal_manager_dbus_destroy(&c->signal_manager);
  // Dropping the slots ahead of the bus makes sure that neither owner handler can be called with
  // the freed connection.
  sd_bus_slot_unref(c->owner_match);
  sd_bus_slot_unref(c->owner_call);
  // Flushing lets queued calls (an UnregisterProducerChannel) go out.
  if (c->bus != nullptr) sd_bus_flush_close_unref(c->bus);
  if (c->loop != nullptr) {
    ev_prepare_stop(c->loop, &c->prepare);
    ev_check_stop(c->loop, &c->check);
    ev_io_stop(c->loop, &c->io);
    ev_timer_stop(c->loop, &c->timer);
  }
  std::free(c->broker_owner);
  std::free(c->last_owner);
  std::free(c);
  *connection = nullptr;
}

mdb_control_metadata_broker_t* mdb_control_metadata_broker_create(mdb_control_connection_t* connection) {
  if (connection == nullptr) return nullptr;
  auto* broker = static_cast<mdb_control_metadata_broker_t*>(std::malloc(sizeof(mdb_control_metadata_broker_t)));
  if (broker == nullptr) return nullptr;
  // Both pointers are borrowed, so the broker object must not be used once the connection has been
  // destroyed.
  broker->connection = connection;
  broker->bus = connection->bus;
  return broker;
}

void mdb_control_metadata_broker_destroy(mdb_control_metadata_broker_t** broker) {
  if (broker == nullptr) return;
  std::free(*broker);
  *broker = nullptr;
}

mdb_slot_t* mdb_control_metadata_broker_register_channel(mdb_control_metadata_broker_t* broker, const char* topic,
                                                         const char* source, const char* info,
                                                         mdb_control_on_reply_t callback, void* user_data) {
  // The slot returned belongs to the caller and is in no container. The call is only queued here;
  // whether the broker accepted the channel is told by the callback.
  if (broker == nullptr || topic == nullptr || source == nullptr) return nullptr;
  mdb_slot_t* slot = mdb_slot_create(reinterpret_cast<mdb_slot_callback_t>(callback), user_data, nullptr);
  if (slot == nullptr) return nullptr;
  // A null info is sent as an empty string, since the method's signature "sss" wants three
  // strings.
  if (sd_bus_call_method_async(broker->bus, &slot->bus_slot, mdb_service_name, mdb_object_path, mdb_interface,
                               "RegisterProducerChannel", onBrokerReply<&registeringFailed>, slot, "sss", topic,
                               source, info != nullptr ? info : "") < 0) {
    mdb_slot_destroy(&slot);
  }
  return slot;
}

mdb_slot_t* mdb_control_metadata_broker_unregister_channel(mdb_control_metadata_broker_t* broker, const char* topic,
                                                           const char* source, mdb_control_on_reply_t callback,
                                                           void* user_data) {
  if (broker == nullptr || topic == nullptr || source == nullptr) return nullptr;
  mdb_slot_t* slot = mdb_slot_create(reinterpret_cast<mdb_slot_callback_t>(callback), user_data, nullptr);
  if (slot == nullptr) return nullptr;
  // The message is queued on the bus at once, so it still goes out with the flush in
  // mdb_control_connection_destroy even if the loop does not turn again.
  if (sd_bus_call_method_async(broker->bus, &slot->bus_slot, mdb_service_name, mdb_object_path, mdb_interface,
                               "UnregisterProducerChannel", onBrokerReply<&unregisteringFailed>, slot, "ss", topic,
                               source) < 0) {
    mdb_slot_destroy(&slot);
  }
  return slot;
}

mdb_control_channel_t* mdb_control_channel_create(mdb_control_connection_t* connection, const char* topic,
                                                  const char* source, mdb_control_on_start_t on_start,
                                                  mdb_control_on_stop_t on_stop,
                                                  mdb_control_on_channel_ready_t on_ready, void* user_data) {
  if (connection == nullptr) return nullptr;
  auto* channel = static_cast<mdb_control_channel_t*>(std::calloc(1, sizeof(mdb_control_channel_t)));
  if (channel == nullptr) return nullptr;
  *channel = {connection, on_start, on_stop, user_data, nullptr, nullptr, on_ready, 0, 0};
  char* path = mdb_control_dbus_object_path_create(topic, source);
  // The channel's address goes to sd-bus as handler data, so it has to stay valid until both
  // matches are dropped. If the second match fails, destroy also takes back the first and nulls
  // channel, which makes the return value null.
  const bool ok = path != nullptr &&
                  sd_bus_match_signal_async(connection->bus, &channel->start_match, mdb_service_name, path,
                                            mdb_producer_interface, "Start", onStart, onStartInstalled, channel) >= 0 &&
                  sd_bus_match_signal_async(connection->bus, &channel->stop_match, mdb_service_name, path,
                                            mdb_producer_interface, "Stop", onStop, onStopInstalled, channel) >= 0;
  std::free(path);
  if (!ok) mdb_control_channel_destroy(&channel);
  return channel;
}

void mdb_control_channel_destroy(mdb_control_channel_t** channel) {
  if (channel == nullptr || *channel == nullptr) return;
  // Dropping the matches before the memory keeps a late Start, Stop or match answer from reaching
  // a freed channel.
  sd_bus_slot_unref((*channel)->start_match);
  sd_bus_slot_unref((*channel)->stop_match);
  std::free(*channel);
  *channel = nullptr;
}

mdb_control_subscriber_t* mdb_control_subscriber_create(mdb_control_connection_t* connection, const char* topic,
                                                        const char* source) {
  if (connection == nullptr) return nullptr;
  auto* subscriber = static_cast<mdb_control_subscriber_t*>(std::calloc(1, sizeof(mdb_control_subscriber_t)));
  if (subscriber == nullptr) return nullptr;
  subscriber->connection = connection;
  // The path is built once and reused for each call of this subscriber; it names the same object
  // on which the producer's channel listens.
  subscriber->path = mdb_control_dbus_object_path_create(topic, source);
  subscriber->calls = mdb_slot_container_create();
  if (subscriber->path == nullptr || subscriber->calls == nullptr) mdb_control_subscriber_destroy(&subscriber);
  return subscriber;
}

void mdb_control_subscriber_destroy(mdb_control_subscriber_t** subscriber) {
  if (subscriber == nullptr || *subscriber == nullptr) return;
  std::free((*subscriber)->path);
  // Clearing comes before the unref because completeSlot may hold a reference of its own, when a
  // reply's callback destroys the subscriber. The unref alone would then leave the other calls
  // pending with their callbacks.
  mdb_slot_container_clear((*subscriber)->calls);
  mdb_slot_container_unref(&(*subscriber)->calls);
  std::free(*subscriber);
  *subscriber = nullptr;
}

int mdb_control_subscriber_subscribe(mdb_control_subscriber_t* subscriber, mdb_control_on_reply_t callback,
                                     void* user_data) {
  // The callback is stored under a generic type and cast back in the handler, so handler and
  // callback type have to be chosen as a pair: onPlainReply for this type, onStringReply for the
  // string one.
  return issueSubscriberCall(subscriber, "Subscribe", onPlainReply<&subscribeFailed>,
                             reinterpret_cast<mdb_slot_callback_t>(callback), user_data);
}

int mdb_control_subscriber_unsubscribe(mdb_control_subscriber_t* subscriber, mdb_control_on_reply_t callback,
                                       void* user_data) {
  return issueSubscriberCall(subscriber, "Unsubscribe", onPlainReply<&unsubscribeFailed>,
                             reinterpret_cast<mdb_slot_callback_t>(callback), user_data);
}

int mdb_control_subscriber_unsubscribe_to_terminate(mdb_control_subscriber_t* subscriber) {
  // For a subscriber on its way out: there is no callback, and an error reply is ignored as well.
  return issueSubscriberCall(subscriber, "Unsubscribe", onIgnoredReply, nullptr, nullptr);
}

int mdb_control_subscriber_get_data_channel_id(mdb_control_subscriber_t* subscriber,
                                               mdb_control_on_string_reply_t callback, void* user_data) {
  return issueSubscriberCall(subscriber, "GetDataChannelId", onStringReply<&dataChannelIdFailed, &dataChannelIdUnread>,
                             reinterpret_cast<mdb_slot_callback_t>(callback), user_data);
}

int mdb_control_subscriber_get_info(mdb_control_subscriber_t* subscriber, mdb_control_on_string_reply_t callback,
                                    void* user_data) {
  return issueSubscriberCall(subscriber, "GetInfo", onStringReply<&infoFailed, &infoUnread>,
                             reinterpret_cast<mdb_slot_callback_t>(callback), user_data);
}

Manager* mdb_control_channel_registration_signal_manager_dbus_create(sd_bus* bus, mdb_error_callback_t error_callback,
                                                                     void* user_data) {
  auto* manager = static_cast<Manager*>(std::calloc(1, sizeof(Manager)));
  if (manager == nullptr) return nullptr;
  manager->bus = bus;
  manager->error_callback = error_callback;
  manager->user_data = user_data;
  // Both matches are only queued; their answers arrive through the two installed handlers and open
  // the gate in notifyReady. If either cannot be queued, destroy nulls manager and null is
  // returned.
  if (sd_bus_match_signal_async(bus, &manager->added_match, mdb_service_name, mdb_object_path,
                                mdb_dbus_object_manager_interface, "InterfacesAdded", onInterfacesAdded,
                                onAddedInstalled, manager) < 0 ||
      sd_bus_match_signal_async(bus, &manager->removed_match, mdb_service_name, mdb_object_path,
                                mdb_dbus_object_manager_interface, "InterfacesRemoved", onInterfacesRemoved,
                                onRemovedInstalled, manager) < 0) {
    mdb_control_channel_registration_signal_manager_dbus_destroy(&manager);
  }
  return manager;
}

void mdb_control_channel_registration_signal_manager_dbus_destroy(Manager** manager) {
  if (manager == nullptr || *manager == nullptr) return;
  sd_bus_slot_unref((*manager)->added_match);
  sd_bus_slot_unref((*manager)->removed_match);
  // Entries belong to the manager, so the pointers handed out by add_slot are invalid after this.
  // Taking each place by reference lets it be nulled in the array.
  for (auto*& entry : (*manager)->entries) {
    std::free(entry);
    entry = nullptr;
  }
  std::free(*manager);
  *manager = nullptr;
}

mdb_control_registration_entry_t* mdb_control_channel_registration_signal_manager_dbus_add_slot(
    Manager* manager, mdb_control_on_registration_t on_added, mdb_control_on_registration_t on_removed,
    mdb_control_on_ready_t on_ready, void* user_data) {
  if (manager == nullptr) return nullptr;
  for (auto*& place : manager->entries) {
    // Takes the first free place of a fixed-size array. When none is free the loop runs out and
    // null is returned.
    if (place != nullptr) continue;
    place = static_cast<mdb_control_registration_entry_t*>(std::malloc(sizeof(mdb_control_registration_entry_t)));
    if (place == nullptr) return nullptr;
    *place = {on_added, on_removed, on_ready, user_data};
    mdb_control_registration_entry_t* entry = place;
    // An entry added after both matches were answered has missed notifyReady, so it is told here.
    // That happens before the function returns, so on_ready must not count on the caller already
    // having the entry.
    if (manager->added_installed && manager->removed_installed && on_ready != nullptr) on_ready(user_data);
    return entry;
  }
  return nullptr;
}

void mdb_control_channel_registration_signal_manager_dbus_remove_slot(Manager* manager,
                                                                      mdb_control_registration_entry_t* entry) {
  if (manager == nullptr || entry == nullptr) return;
  for (auto*& place : manager->entries) {
    // Looks the entry up by address and frees it only when it is found, so one that has already
    // been taken out is not freed again.
    if (place != entry) continue;
    std::free(place);
    place = nullptr;
    return;
  }
}

mdb_control_monitor_t* mdb_control_monitor_create(mdb_control_connection_t* connection,
                                                  mdb_control_on_channel_t on_registered,
                                                  mdb_control_on_channel_t on_unregistered, void* user_data) {
  // Both callbacks are required because listChannels and the two signal handlers call them without
  // testing for null.
  if (connection == nullptr || on_registered == nullptr || on_unregistered == nullptr) return nullptr;
  auto* monitor = static_cast<mdb_control_monitor_t*>(std::calloc(1, sizeof(mdb_control_monitor_t)));
  if (monitor == nullptr) return nullptr;
  monitor->connection = connection;
  monitor->on_registered = on_registered;
  monitor->on_unregistered = on_unregistered;
  monitor->user_data = user_data;
  // With both matches in place already, the entry's on_ready asks for the
  // list at once.
  monitor->entry = mdb_control_channel_registration_signal_manager_dbus_add_slot(
      connection->signal_manager, monitorAdded, monitorRemoved, monitorReady, monitor);
  if (monitor->entry == nullptr) {
    sd_bus_slot_unref(monitor->list_call);
    std::free(monitor);
    return nullptr;
  }
  return monitor;
}

void mdb_control_monitor_destroy(mdb_control_monitor_t** monitor) {
  if (monitor == nullptr || *monitor == nullptr) return;
  // The entry goes first, which ends the signals, then the pending list call, whose reply would
  // otherwise reach a freed monitor.
  mdb_control_channel_registration_signal_manager_dbus_remove_slot((*monitor)->connection->signal_manager,
                                                                   (*monitor)->entry);
  sd_bus_slot_unref((*monitor)->list_call);
  std::free(*monitor);
  *monitor = nullptr;
}

}  // extern "C"

namespace tidewire {

// Starts the listing afresh, as is needed when another broker has taken the name. on_registered
// then hears every channel in the new list, including ones it was told of before.
void relistMonitor(mdb_control_monitor_t* monitor) {
  if (monitor == nullptr) return;
  // Dropping the old call keeps its late reply from setting listed with an outdated list. With
  // listed back at 0, signals are held off until the new list has been read.
  monitor->list_call = sd_bus_slot_unref(monitor->list_call);
  monitor->listed = 0;
  const Manager* manager = monitor->connection->signal_manager;
  // If a match is still unanswered nothing is asked here, because notifyReady will call
  // monitorReady when the second answer comes.
  if (manager->added_installed && manager->removed_installed) monitorReady(monitor);
}

}  // namespace tidewire
