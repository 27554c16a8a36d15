// Test support: the broker's two planes for one test, under the test's own
// short DEVICE_ROOT: a real redis-server on DEVICE_ROOT/run/redis/redis.sock
// with ACL users, and the broker stand-in on a private bus.
//
//   ovk::testing::TempDeviceRoot root;
//   mdbroker::LocalRedis redis(root.path(), {{"root", "secret"}});
//   mdbroker::writeCredentials(root.path(), "root", "root secret\n", 0, 0600);
//   mdbroker::LocalBroker broker;            // needs a PrivateBus alive
//   broker.control("StartChannel", ...);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/privatebus/PrivateBus.h"

struct redisContext;

namespace mdbroker {

struct RedisUser {
  std::string name;
  std::string password;
};

class LocalRedis {
 public:
  // Starts redis-server; returns once it accepts connections. An "admin" user
  // with every right is added for the tests' own inspection.
  LocalRedis(const std::filesystem::path& deviceRoot, std::vector<RedisUser> users);
  ~LocalRedis();

  std::string socketPath() const;
  void stop();
  void start();
  // The user's password from the next start on (a rotated password).
  void setPassword(const std::string& user, const std::string& password);
  // SIGSTOP (true) or SIGCONT (false): a hung redis that keeps its sockets.
  void freeze(bool frozen) const;
  // redis-cli as the admin user; its standard output.
  std::string cli(const std::vector<std::string>& args) const;
  // How often redis has run a command so far (INFO commandstats).
  int commandCalls(const std::string& command) const;
  // How often a command has failed so far (a refused AUTH, say).
  int commandFailures(const std::string& command) const;
  // A consumer's login: it may only subscribe to the broker's channels.
  void addConsumer(const std::string& name, const std::string& password) const;

 private:
  void writeConfig() const;

  std::filesystem::path root_;
  std::filesystem::path config_;
  std::vector<RedisUser> users_;
  std::unique_ptr<privatebus::ChildProcess> server_;
};

// The broker stand-in on the bus that DBUS_SYSTEM_BUS_ADDRESS names (a
// privatebus::PrivateBus in tests). Each control call returns once the
// stand-in replied, so the signals it emitted are on their way.
class LocalBroker {
 public:
  // Returns once the name is owned, or queued for while another stand-in
  // owns it (this one takes over when that one lets go).
  LocalBroker();

  // Start with any data channel id, and Stop, on a channel's object.
  void startChannel(const std::string& topic, const std::string& source, const std::string& id) const;
  void stopChannel(const std::string& topic, const std::string& source) const;
  // The next call of the method fails with that D-Bus error name; a method
  // "RegisterProducerChannel topic source" names one channel's call.
  void failNext(const std::string& method, const std::string& errorName) const;
  // While held, calls of the method get no reply; releasing answers them.
  void holdCalls(const std::string& method, bool hold) const;
  void releaseName() const;
  void requestName() const;
  // Ends the stand-in and starts a new one, which owns the name under a new
  // unique name and knows no channel.
  void restart();
  // "Member topic source" per call of the broker's own interfaces.
  std::vector<std::string> callLog() const;
  // Waits until the call log holds the line; false when the guard ran out.
  bool waitForCall(const std::string& line, std::chrono::milliseconds guard = std::chrono::seconds(60)) const {
    return waitForCalls(line, 1, guard);
  }
  // How often the call log holds the line.
  size_t callCount(const std::string& line) const;
  // Waits until the call log holds the line times times; false when the
  // guard ran out.
  bool waitForCalls(const std::string& line, size_t times,
                    std::chrono::milliseconds guard = std::chrono::seconds(60)) const;
  // A consumer's call on a registered channel's object ("Subscribe",
  // "Unsubscribe", "GetDataChannelId", "GetInfo"); the text it returned.
  std::string consumerCall(const std::string& topic, const std::string& source, const std::string& method) const;

 private:
  std::unique_ptr<privatebus::ChildProcess> service_;
  std::string uniqueName_;
};

// A close that redis answers only once it has begun: with redis held
// (freeze(true) before the closing object was made), runs close on another
// thread, lets redis go once the broker has heard call once more (the
// unregistration of the object's channel, before its connection closes), and
// waits for close to end. False when either did not come within 30 s.
bool closeBeforeRedisAnswers(const LocalRedis& redis, const LocalBroker& broker, const std::string& call,
                             const std::function<void()>& close);

// A consumer on redis, logged in as its own user (hiredis): the messages of
// one broker channel ("orvane_metadata:v1:<topic>:<data channel id>").
class RedisListener {
 public:
  // Returns once redis confirmed the subscription.
  RedisListener(const std::string& socketPath, const std::string& user, const std::string& password,
                const std::string& channel);
  ~RedisListener();
  RedisListener(const RedisListener&) = delete;
  RedisListener& operator=(const RedisListener&) = delete;

  // The next message as sent: the 8-byte header, then the payload. Throws
  // std::runtime_error when none came in time.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  ::redisContext* context_ = nullptr;
};

// Writes DEVICE_ROOT/run/redis-access-control/credentials/<user>.credentials.
void writeCredentials(const std::filesystem::path& deviceRoot, const std::string& user, const std::string& content,
                      uid_t owner, mode_t mode);
// Writes root's fallback login file (etc/tidewire/root-fallback.credentials).
void writeRootFallback(const std::filesystem::path& deviceRoot, const std::string& content);

}  // namespace mdbroker
