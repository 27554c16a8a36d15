// Stand-in for the device's metadata broker service on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS). Producers register channels, which appear as
// objects under the broker object (with InterfacesAdded/Removed); a channel's
// first consumer makes it emit Start with the channel's data channel id, its
// last leaving one Stop. A producer's channels go with its bus connection, as
// a D-Bus service frees what a client that went away held: a producer killed
// and started again registers them anew. A control interface on the broker
// object lets tests and the demo emit Start and Stop, fail or hold calls, drop
// and retake the name and read the call log.
//
//   mdbroker-standin        serve; prints "ready <unique name>" once the name is
//                           owned, or queued for when another stand-in has it
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const serviceName = "com.orvane.MetadataBroker1";
const char* const objectPath = "/com/orvane/MetadataBroker1";
const char* const brokerInterface = "com.orvane.MetadataBroker1";
const char* const producerInterface = "com.orvane.MetadataBroker1.Producer";
const char* const consumerInterface = "com.orvane.MetadataBroker1.Consumer";
const char* const controlInterface = "com.orvane.MetadataBroker1.Control";
const char* const invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

struct Broker;

struct Channel {
  Broker* broker;
  std::string topic;
  std::string source;
  std::string path;
  std::string info;
  std::string id;
  std::string owner;  // the producer's unique name on the bus
  uint32_t subscribers = 0;
  sd_bus_slot* consumerSlot = nullptr;
  sd_bus_slot* producerSlot = nullptr;
  ~Channel() {
    sd_bus_slot_unref(consumerSlot);
    sd_bus_slot_unref(producerSlot);
  }
};

struct Broker {
  sd_bus* bus = nullptr;
  std::map<std::string, std::unique_ptr<Channel>> channels;  // by path
  std::map<std::string, std::string> failures;              // method -> error name, for its next call
  std::map<std::string, std::vector<sd_bus_message*>> held;  // method -> calls waiting for a reply
  std::vector<std::string> log;
  bool replaying = false;  // answering held calls: they were admitted already
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

std::string channelPath(const std::string& topic, const std::string& source) {
  return std::string(objectPath) + "/Producers/" + replaceAll(topic, ".", "__") + "/Channels/" +
         replaceAll(source, ".", "__");
}

// The unique name of this process: a broker started again hands out other ids.
std::string idSalt;

// The same topic and source always get the same id from one broker process.
std::string dataChannelId(const std::string& topic, const std::string& source) {
  uint32_t hash = 2166136261u;
  for (char c : idSalt + "\n" + topic + "\n" + source) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

int emit(sd_bus* bus, const std::string& path, const char* member, const char* id) {
  if (id != nullptr) return sd_bus_emit_signal(bus, path.c_str(), producerInterface, member, "s", id);
  return sd_bus_emit_signal(bus, path.c_str(), producerInterface, member, "");
}

// Records the call; answers false (and the caller returns at once) when the
// call is to fail or to be held.
bool admit(Broker& broker, sd_bus_message* call, const std::string& detail, sd_bus_error* error, int& r) {
  if (broker.replaying) return true;
  const std::string member = sd_bus_message_get_member(call);
  broker.log.push_back(member + (detail.empty() ? "" : " " + detail));
  // A failure asked for this channel's call comes before one for any call.
  auto failure = broker.failures.find(member + " " + detail);
  if (failure == broker.failures.end()) failure = broker.failures.find(member);
  if (failure != broker.failures.end()) {
    const std::string name = failure->second;
    broker.failures.erase(failure);
    r = sd_bus_error_set(error, name.c_str(), "failure asked for by the test");
    return false;
  }
  auto hold = broker.held.find(member);
  if (hold != broker.held.end()) {
    hold->second.push_back(sd_bus_message_ref(call));
    r = 1;  // answered later
    return false;
  }
  return true;
}

Channel* channelOf(void* data) { return static_cast<Channel*>(data); }

int subscribe(sd_bus_message* call, void* data, sd_bus_error* error) {
  Channel* channel = channelOf(data);
  int r = 0;
  if (!admit(*channel->broker, call, channel->topic + " " + channel->source, error, r)) return r;
  if (channel->subscribers++ == 0) {
    r = emit(sd_bus_message_get_bus(call), channel->path, "Start", channel->id.c_str());
    if (r < 0) return r;
  }
  return sd_bus_reply_method_return(call, "");
}

int unsubscribe(sd_bus_message* call, void* data, sd_bus_error* error) {
  Channel* channel = channelOf(data);
  int r = 0;
  if (!admit(*channel->broker, call, channel->topic + " " + channel->source, error, r)) return r;
  if (channel->subscribers > 0 && --channel->subscribers == 0) {
    r = emit(sd_bus_message_get_bus(call), channel->path, "Stop", nullptr);
    if (r < 0) return r;
  }
  return sd_bus_reply_method_return(call, "");
}

int getDataChannelId(sd_bus_message* call, void* data, sd_bus_error* error) {
  Channel* channel = channelOf(data);
  int r = 0;
  if (!admit(*channel->broker, call, channel->topic + " " + channel->source, error, r)) return r;
  return sd_bus_reply_method_return(call, "s", channel->id.c_str());
}

int getInfo(sd_bus_message* call, void* data, sd_bus_error* error) {
  Channel* channel = channelOf(data);
  int r = 0;
  if (!admit(*channel->broker, call, channel->topic + " " + channel->source, error, r)) return r;
  return sd_bus_reply_method_return(call, "s", channel->info.c_str());
}

const sd_bus_vtable consumerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unsubscribe", "", "", unsubscribe, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDataChannelId", "", "s", getDataChannelId, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetInfo", "", "s", getInfo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable producerVtable[] = {SD_BUS_VTABLE_START(0), SD_BUS_SIGNAL("Start", "s", 0),
                                        SD_BUS_SIGNAL("Stop", "", 0), SD_BUS_VTABLE_END};

int registerChannel(sd_bus_message* call, void* data, sd_bus_error* error) {
  auto& broker = *static_cast<Broker*>(data);
  const char* topic = nullptr;
  const char* source = nullptr;
  const char* info = nullptr;
  int r = sd_bus_message_read(call, "sss", &topic, &source, &info);
  if (r < 0) return r;
  if (!admit(broker, call, std::string(topic) + " " + source, error, r)) return r;
  const std::string path = channelPath(topic, source);
  if (!sd_bus_object_path_is_valid(path.c_str())) return sd_bus_error_set(error, invalidArgs, "bad topic or source");
  if (broker.channels.count(path) != 0) {
    return sd_bus_error_set(error, "com.orvane.MetadataBroker1.Error.AlreadyRegistered", "channel already registered");
  }
  auto channel = std::make_unique<Channel>();
  const char* sender = sd_bus_message_get_sender(call);
  *channel = {&broker, topic, source, path, info, dataChannelId(topic, source), sender != nullptr ? sender : ""};
  sd_bus* bus = sd_bus_message_get_bus(call);
  r = sd_bus_add_object_vtable(bus, &channel->consumerSlot, path.c_str(), consumerInterface, consumerVtable,
                               channel.get());
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, &channel->producerSlot, path.c_str(), producerInterface, producerVtable,
                                 channel.get());
  }
  if (r < 0) return r;
  broker.channels[path] = std::move(channel);
  r = sd_bus_emit_object_added(bus, path.c_str());
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

int unregisterChannel(sd_bus_message* call, void* data, sd_bus_error* error) {
  auto& broker = *static_cast<Broker*>(data);
  const char* topic = nullptr;
  const char* source = nullptr;
  int r = sd_bus_message_read(call, "ss", &topic, &source);
  if (r < 0) return r;
  if (!admit(broker, call, std::string(topic) + " " + source, error, r)) return r;
  auto found = broker.channels.find(channelPath(topic, source));
  if (found == broker.channels.end()) return sd_bus_error_set(error, invalidArgs, "no such channel");
  r = sd_bus_emit_object_removed(sd_bus_message_get_bus(call), found->first.c_str());
  broker.channels.erase(found);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable brokerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterProducerChannel", "sss", "", registerChannel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnregisterProducerChannel", "ss", "", unregisterChannel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// NameOwnerChanged: a unique name that lost its owner is a connection that
// ended; its channels are unregistered as if it had asked.
int onNameOwnerChanged(sd_bus_message* signal, void* data, sd_bus_error*) {
  auto& broker = *static_cast<Broker*>(data);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (name[0] != ':' || newOwner[0] != '\0') return 0;
  for (auto channel = broker.channels.begin(); channel != broker.channels.end();) {
    if (channel->second->owner != name) {
      ++channel;
      continue;
    }
    sd_bus_emit_object_removed(broker.bus, channel->first.c_str());
    channel = broker.channels.erase(channel);
  }
  return 0;
}

// Control: StartChannel(sss topic, source, id) emits Start with any id.
int startChannel(sd_bus_message* call, void*, sd_bus_error*) {
  const char* topic = nullptr;
  const char* source = nullptr;
  const char* id = nullptr;
  int r = sd_bus_message_read(call, "sss", &topic, &source, &id);
  if (r >= 0) r = emit(sd_bus_message_get_bus(call), channelPath(topic, source), "Start", id);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// StopChannel(ss topic, source).
int stopChannel(sd_bus_message* call, void*, sd_bus_error*) {
  const char* topic = nullptr;
  const char* source = nullptr;
  int r = sd_bus_message_read(call, "ss", &topic, &source);
  if (r >= 0) r = emit(sd_bus_message_get_bus(call), channelPath(topic, source), "Stop", nullptr);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// FailNext(ss method, error name): the next call of that method fails;
// "method topic source" names the call of one channel.
int failNext(sd_bus_message* call, void* data, sd_bus_error*) {
  const char* method = nullptr;
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "ss", &method, &name);
  if (r < 0) return r;
  static_cast<Broker*>(data)->failures[method] = name;
  return sd_bus_reply_method_return(call, "");
}

// HoldCalls(sb method, hold): held calls get no reply until released.
int holdCalls(sd_bus_message* call, void* data, sd_bus_error*) {
  auto& broker = *static_cast<Broker*>(data);
  const char* method = nullptr;
  int hold = 0;
  int r = sd_bus_message_read(call, "sb", &method, &hold);
  if (r < 0) return r;
  if (hold) {
    broker.held[method];
    return sd_bus_reply_method_return(call, "");
  }
  auto found = broker.held.find(method);
  if (found != broker.held.end()) {
    std::vector<sd_bus_message*> calls = std::move(found->second);
    broker.held.erase(found);
    // Answered as if they came now.
    for (sd_bus_message* held : calls) {
      sd_bus_message_rewind(held, 1);
      sd_bus_error error = SD_BUS_ERROR_NULL;
      void* target = &broker;
      auto channel = broker.channels.find(sd_bus_message_get_path(held));
      if (channel != broker.channels.end()) target = channel->second.get();
      const std::string member = sd_bus_message_get_member(held);
      int (*handler)(sd_bus_message*, void*, sd_bus_error*) =
          member == "RegisterProducerChannel"     ? registerChannel
          : member == "UnregisterProducerChannel" ? unregisterChannel
          : member == "Subscribe"                 ? subscribe
          : member == "Unsubscribe"               ? unsubscribe
          : member == "GetDataChannelId"          ? getDataChannelId
                                                  : getInfo;
      broker.replaying = true;
      const int result = handler(held, target, &error);
      broker.replaying = false;
      if (sd_bus_error_is_set(&error)) {
        sd_bus_reply_method_error(held, &error);
      } else if (result < 0) {
        sd_bus_reply_method_errno(held, result, nullptr);
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(held);
    }
  }
  return sd_bus_reply_method_return(call, "");
}

int releaseName(sd_bus_message* call, void*, sd_bus_error*) {
  int r = sd_bus_release_name(sd_bus_message_get_bus(call), serviceName);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

int requestName(sd_bus_message* call, void*, sd_bus_error*) {
  int r = sd_bus_request_name(sd_bus_message_get_bus(call), serviceName, 0);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// CallLog() -> as: "Member topic source" per call, oldest first.
int callLog(sd_bus_message* call, void* data, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& line : static_cast<Broker*>(data)->log) {
    if (r >= 0 && !line.empty()) r = sd_bus_message_append(reply, "s", line.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable controlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartChannel", "sss", "", startChannel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopChannel", "ss", "", stopChannel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FailNext", "ss", "", failNext, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("HoldCalls", "sb", "", holdCalls, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReleaseName", "", "", releaseName, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestName", "", "", requestName, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CallLog", "", "as", callLog, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
  std::fprintf(stderr, "mdbroker-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  Broker broker;
  int r = sd_bus_open_system(&broker.bus);
  if (r < 0) return fail("cannot open the system bus", r);
  r = sd_bus_add_object_vtable(broker.bus, nullptr, objectPath, brokerInterface, brokerVtable, &broker);
  if (r >= 0) r = sd_bus_add_object_vtable(broker.bus, nullptr, objectPath, controlInterface, controlVtable, &broker);
  if (r >= 0) r = sd_bus_add_object_manager(broker.bus, nullptr, objectPath);
  if (r < 0) return fail("cannot add the broker object", r);
  r = sd_bus_match_signal(broker.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, &broker);
  if (r < 0) return fail("cannot follow the bus's clients", r);
  // A second stand-in waits in the queue and takes over when the first goes.
  r = sd_bus_request_name(broker.bus, serviceName, SD_BUS_NAME_QUEUE);
  if (r < 0) return fail("cannot own the service name", r);
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(broker.bus, &unique);
  if (r < 0) return fail("cannot read the unique name", r);
  idSalt = unique;
  // Control calls go to the unique name, which stays while the service name
  // is dropped.
  std::printf("ready %s\n", unique);
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(broker.bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    if (r > 0) continue;
    r = sd_bus_wait(broker.bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
}
