// trackmerge as the whole-program tests run it: the product's daemon, with an
// observer that its environment tells what to journal and which failure to
// inject. The product's own program is the same daemon with an observer that
// does nothing.
//
//   TRACKMERGE_READY_FILE=<path>   created when the daemon begins to wait for a stop
//   TRACKMERGE_JOURNAL=<path>      the receivers' "register", "unregister", "start", "stop" and
//                                  "release" lines (and a held step's "hold"), one line each;
//                                  "release-on-dispatcher" for a receiver that ended on the
//                                  bus's dispatcher (known once something started or stopped)
//   TRACKMERGE_FAIL_AT=<step>      start-up throws std::runtime_error before that step
//   TRACKMERGE_HOLD_AT=<step>      start-up journals "hold <step>" before that step and waits
//   TRACKMERGE_HOLD_FIFO=<path>    there until a writer opens this named pipe
//   TRACKMERGE_THROW_ON_START=<receiver>              that receiver's start throws
//   TRACKMERGE_CONFIG_OBJECT_FAILURE=create|register  the configuration object fails that step
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "trackmerge/core/DeviceConfigService.h"
#include "trackmerge/core/Message.h"
#include "trackmerge/daemon/Daemon.h"
#include "trackmerge/daemon/DaemonObserver.h"

namespace trackmerge {
namespace {

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class JournalingObserver : public DaemonObserver {
 public:
  void beforeStep(const char* step) override {
    if (failAt == step) throw std::runtime_error(std::string("injected failure before step ") + step);
    if (holdFifo.empty() || holdAt != step) return;
    journal(std::string("hold ") + step);
    // Opening a named pipe for reading blocks until the test opens it for writing.
    int fd;
    while ((fd = open(holdFifo.c_str(), O_RDONLY)) < 0 && errno == EINTR) {
    }
    if (fd >= 0) close(fd);
  }

  void registered(const MessageReceiver& receiver) override {
    journal("register " + className(typeid(receiver)));
  }
  void unregistered(const MessageReceiver& receiver) override {
    journal("unregister " + className(typeid(receiver)));
  }

  void starting(const MessageReceiver& receiver, int channel) override {
    noteDispatcher();
    const std::string name = className(typeid(receiver));
    journal("start " + name + " " + std::to_string(channel));
    if (name == throwOnStart) throw std::runtime_error("injected failure in " + name);
  }
  void stopping(const MessageReceiver& receiver, int channel) override {
    noteDispatcher();
    journal("stop " + className(typeid(receiver)) + " " + std::to_string(channel));
  }

  void released(std::type_index receiverClass) override {
    const std::string name = className(receiverClass);
    if (onDispatcher()) journal("release-on-dispatcher " + name);
    // The release orders the tests check are those of the receivers besides
    // the configuration service.
    if (name == "ConfigurationAdapter") return;
    journal("release " + name);
  }

  void waiting() override {
    if (readyFile.empty()) return;
    if (std::FILE* file = std::fopen(readyFile.c_str(), "w")) std::fclose(file);
  }

  std::unique_ptr<ConfigApiObject> makeConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection,
                                                       const Configuration& configuration,
                                                       const std::string& configPath,
                                                       ConfigApiObject::Post post) override {
    if (configObjectFailure == "create") {
      throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "injected failure to create");
    }
    // An object already serving the interface on the path makes the
    // registration fail.
    std::unique_ptr<ConfigApiObject> squatter;
    if (configObjectFailure == "register") {
      squatter = trackmerge::makeConfigApiObject(connection, configuration, configPath, nullptr);
    }
    return trackmerge::makeConfigApiObject(connection, configuration, configPath, std::move(post));
  }

 private:
  // Starts and stops run on the dispatcher.
  void noteDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    dispatcher = std::this_thread::get_id();
  }
  bool onDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    return dispatcher == std::this_thread::get_id();
  }

  void journal(const std::string& line) {
    if (journalPath.empty()) return;
    std::lock_guard<std::mutex> lock(journalMutex);
    if (std::FILE* file = std::fopen(journalPath.c_str(), "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }

  const std::string readyFile = fromEnvironment("TRACKMERGE_READY_FILE");
  const std::string journalPath = fromEnvironment("TRACKMERGE_JOURNAL");
  const std::string failAt = fromEnvironment("TRACKMERGE_FAIL_AT");
  const std::string holdAt = fromEnvironment("TRACKMERGE_HOLD_AT");
  const std::string holdFifo = fromEnvironment("TRACKMERGE_HOLD_FIFO");
  const std::string throwOnStart = fromEnvironment("TRACKMERGE_THROW_ON_START");
  const std::string configObjectFailure = fromEnvironment("TRACKMERGE_CONFIG_OBJECT_FAILURE");
  std::mutex journalMutex;  // the lines of several threads stay whole
  std::mutex dispatcherMutex;
  std::thread::id dispatcher;  // guarded by dispatcherMutex; none until a start or stop
};

}  // namespace
}  // namespace trackmerge

int main() {
  trackmerge::JournalingObserver observer;
  return trackmerge::runDaemon(observer);
}
