#include "trackmerge/daemon/Daemon.h"

#include <syslog.h>
#include <time.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/MainLoop.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/DbusClients.h"
#include "trackmerge/core/DeviceConfigService.h"
#include "trackmerge/core/ErrorStop.h"
#include "trackmerge/core/SystemHelpers.h"
#include "trackmerge/daemon/Receivers.h"
#include "trackmerge/tracking/ClassInformation.h"
#include "trackmerge/tracking/TimeFormat.h"
#include "trackmerge/daemon/TestHooks.h"

namespace trackmerge {

namespace {

std::atomic<bool> stopRequested{false};
// Wakes main from a signal handler or the D-Bus thread.
ovk::SignalWakeup stopWakeup;

// The statistics service stays reachable after shutdown, until runDaemon
// returns: it must end before the statistics record it reads is destroyed
// with the other static objects.
std::shared_ptr<IDDAdapter> iddAdapter;

const char* const kUnitFileName = "api-def_selected-metadata_v0.yaml";
constexpr int kConnectionAttempts = 10;

// 200 ms; a signal does not cut it short.
void sleepBeforeRetry() {
  timespec remaining{0, 200 * 1000 * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::shared_ptr<sdbus::IConnection> connectToSystemBus() {
  for (int attempt = 1;; ++attempt) {
    try {
      return sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
      ovk::log::write(LOG_WARNING, "Failed setting upp DBus connection, retry count %i of %i. Error message: %s\n",
                      attempt, kConnectionAttempts, error.what());
      if (attempt == kConnectionAttempts) break;
      sleepBeforeRetry();
    }
  }
  throw std::runtime_error("Failed setting upp DBus connection");
}

// The class name, for the test journal.
std::string nameOf(const MessageReceiver& receiver) {
  if (const auto* journaled = dynamic_cast<const JournalName*>(&receiver)) return receiverName(journaled->journalType());
  return receiverName(typeid(receiver));
}

template <typename T>
void registerReceiver(const std::shared_ptr<T>& receiver) {
  if (!receiver) return;
  testhooks::journal("register " + nameOf(*receiver));
  Channel::registerReceiver(receiver);
}

template <typename T>
void unregisterReceiver(const std::shared_ptr<T>& receiver) {
  if (!receiver) return;
  testhooks::journal("unregister " + nameOf(*receiver));
  Channel::unregisterReceiver(receiver);
}

class Daemon {
 public:
  void initialize();
  void waitForStop();
  void shutdown();

 private:
  void initializeDbusLoop();
  void stopDbusLoop();
  void readFeatureFlags();
  void handleConfUnitFile();
  void createSelectedMetadata(const Configuration& configuration);
  void registerReceivers();

  std::vector<int> channels;
  ovk::GMainLoopThread gMainLoop;
  bool busStarted = false;
  std::shared_ptr<sdbus::IConnection> dbusConnection;
  std::thread dbusLoopThread;
  std::shared_ptr<FeatureFlag> featureFlags;
  bool selectedMetadataEnabled = false;
  bool selectedMetadataEventsEnabled = false;
  bool selectedMetadataRtspProducerEnabled = false;
  bool sendTopNAlternatives = false;

  std::shared_ptr<ConfigurationAdapter> configurationAdapter;
  std::shared_ptr<KinetChannelAdapter> kinetChannelAdapter;
  std::shared_ptr<VodChannelAdapter> vodChannelAdapter;
  std::shared_ptr<SnapshotAdapter> snapshotAdapter;
  std::shared_ptr<FsrcAdapter> fsrcAdapter;
  std::shared_ptr<Journaled<FusedOutputAdapterVLT>> fusedOutputAdapterVLT;
  std::shared_ptr<Journaled<FusedOutputAdapterKSE>> fusedOutputAdapterKSE;
  std::shared_ptr<SdcardOutputAdapter> sdcardOutputAdapter;
  std::shared_ptr<SelectedMetadataAdapter> selectedMetadataAdapter;
  std::shared_ptr<SelectedMetadataSocketOutputAdapter> selectedMetadataSocketOutputAdapter;
  std::shared_ptr<Journaled<SelectedMetadataBrokerOutputAdapter>> selectedMetadataBrokerOutputAdapter;
  std::shared_ptr<Journaled<EventOutputAdapter>> eventOutputAdapter;
  std::shared_ptr<Journaled<SelectedMetadataRtspBrokerOutputAdapter>> selectedMetadataRtspBrokerOutputAdapter;
  std::vector<std::shared_ptr<NN_FusionChannelAdapter>> fusionAdapters;
};

void Daemon::initialize() {
  testhooks::beforeStep("1");
  ovk::log::open("trackmerge", LOG_NDELAY, LOG_USER);
  testhooks::beforeStep("2");
  stopWakeup.create();
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGQUIT, SIGINT}) sigaction(signal, &action, nullptr);
  testhooks::beforeStep("3");
  ovk::log::write(LOG_INFO, "Fusion algorithm: %s\n", "dl");
  testhooks::beforeStep("4");
  gMainLoop.start();
  testhooks::beforeStep("5");
  Channel::start(100, OverflowPolicy::ClearQueue);
  Channel::holdDelivery(true);
  busStarted = true;
  testhooks::beforeStep("6");
  dbusConnection = connectToSystemBus();
  testhooks::beforeStep("7");
  initializeDbusLoop();
  testhooks::beforeStep("8");
  std::shared_ptr<VideoRotationFactory> rotationFactory = std::make_shared<Dbus::DbusVideoRotationFactory>(dbusConnection);
  testhooks::beforeStep("9");
  std::shared_ptr<SystemdUnitFactory> systemdUnitFactory = std::make_shared<Dbus::DbusSystemdUnitFactory>(dbusConnection);
  testhooks::beforeStep("10");
  readFeatureFlags();
  testhooks::beforeStep("11");
  channels = {1};
  testhooks::beforeStep("12");
  const std::string configurationPath = ovk::devicePath(kConfigurationPath);
  const Configuration configuration = loadConfiguration(configurationPath);
  testhooks::beforeStep("13");
  configurationAdapter = std::make_shared<ConfigurationAdapter>(configuration, configurationPath);
  testhooks::beforeStep("14");
  fusionAdapters.push_back(
      std::make_shared<JournaledFusionAdapter>(NN_FusionConfig::parse(getDefaultFusionConfigJson())));
  testhooks::beforeStep("15");
  const PlatformInfo platform = getPlatformInfo();
  const bool ambarellaCv = platform.vendor == "ambarella" && (platform.chip == "cv25" || platform.chip == "cv75");
  testhooks::beforeStep("16");
  snapshotAdapter = std::make_shared<Journaled<SnapshotAdapter>>(configuration.bestSnapshotEnabled,
                                                      configuration.bestSnapshotMargin, ambarellaCv);
  testhooks::beforeStep("17");
  fsrcAdapter =
      std::make_shared<Journaled<FsrcAdapter>>(configuration.bestSnapshotEnabled, mapCaptureChannels(channels), ambarellaCv);
  testhooks::beforeStep("18");
  vodChannelAdapter =
      std::make_shared<Journaled<VodChannelAdapter>>(getSupportedKnownClasses(getVodInfoUsingOvk()), rotationFactory);
  testhooks::beforeStep("19");
  fusedOutputAdapterVLT = std::make_shared<Journaled<FusedOutputAdapterVLT>>(
      channels, configuration.bestSnapshotEnabled, sendTopNAlternatives);
  testhooks::beforeStep("20");
  fusedOutputAdapterKSE = std::make_shared<Journaled<FusedOutputAdapterKSE>>(
      channels, configuration.bestSnapshotEnabled, sendTopNAlternatives);
  testhooks::beforeStep("21");
  sdcardOutputAdapter = std::make_shared<Journaled<SdcardOutputAdapter>>(sendTopNAlternatives);
  testhooks::beforeStep("22");
  iddAdapter = std::make_shared<Journaled<IDDAdapter>>();
  testhooks::beforeStep("23");
  handleConfUnitFile();
  createSelectedMetadata(configuration);
  testhooks::beforeStep("25");
  kinetChannelAdapter = std::make_shared<Journaled<KinetChannelAdapter>>(6, rotationFactory);
  testhooks::beforeStep("26");
  registerReceivers();
  // A change accepted, or a consumer come, while the receivers were still
  // being made reaches them now.
  configurationAdapter->startDelivery();
  Channel::holdDelivery(false);
  testhooks::beforeStep("27");
  if (eventOutputAdapter && (selectedMetadataEnabled || selectedMetadataEventsEnabled)) {
    eventOutputAdapter->startSelectedMetadata(typeid(SelectedMetadataAdapter));
  }
  testhooks::beforeStep("28");
  // The unit factory is never used; the inputs keep their own rotation factory.
  systemdUnitFactory.reset();
  rotationFactory.reset();
}

void Daemon::initializeDbusLoop() {
  std::shared_ptr<sdbus::IConnection> connection = dbusConnection;
  dbusLoopThread = std::thread([connection] {
    try {
      connection->enterEventLoop();
    } catch (const sdbus::Error& error) {
      ovk::log::write(LOG_CRIT, "Dbus event loop failure. Error %s\n", error.what());
    }
  });
}

void Daemon::readFeatureFlags() {
  try {
    featureFlags = std::make_shared<Dbus::DbusFeatureFlag>(
        dbusConnection,
        std::vector<std::string>{"trackmerge_send_top_n_alternatives", "selected_metadata",
                                 "selected_metadata_rtsp_producer", "selected_metadata_events"},
        onFeatureFlagChanged);
    selectedMetadataEnabled = featureFlags->isEnabled("selected_metadata");
    selectedMetadataEventsEnabled = featureFlags->isEnabled("selected_metadata_events");
    selectedMetadataRtspProducerEnabled = featureFlags->isEnabled("selected_metadata_rtsp_producer");
    sendTopNAlternatives = featureFlags->isEnabled("trackmerge_send_top_n_alternatives");
  } catch (const sdbus::Error& error) {
    ovk::log::write(LOG_ERR, "Feature flag service dbus connection error %s\n", error.what());
  }
}

void Daemon::handleConfUnitFile() {
  if (selectedMetadataEnabled || selectedMetadataEventsEnabled) {
    if (!installConfUnitFile(kUnitFileName)) ovk::log::write(LOG_ERR, "Failed to write selected metadata api-def file.\n");
  } else if (!removeConfUnitFile(kUnitFileName)) {
    ovk::log::write(LOG_ERR, "Failed to remove selected metadata api-def file\n");
  }
}

void Daemon::createSelectedMetadata(const Configuration& configuration) {
  try {
    testhooks::beforeStep("24.1");
    selectedMetadataAdapter = std::make_shared<Journaled<SelectedMetadataAdapter>>(
        configuration.boundingBoxesEnabled, configuration.removeUnclassifiedObjects, formatTimestamp,
        generateTrackUuid);
    testhooks::beforeStep("24.2");
    selectedMetadataSocketOutputAdapter = std::make_shared<Journaled<SelectedMetadataSocketOutputAdapter>>(channels);
    testhooks::beforeStep("24.3");
    selectedMetadataBrokerOutputAdapter = std::make_shared<Journaled<SelectedMetadataBrokerOutputAdapter>>(channels);
    testhooks::beforeStep("24.4");
    if (selectedMetadataEventsEnabled) {
      eventOutputAdapter = std::make_shared<Journaled<EventOutputAdapter>>(channels);
      eventOutputAdapter->declareEvents();
    }
    testhooks::beforeStep("24.5");
    if (selectedMetadataRtspProducerEnabled) {
      selectedMetadataRtspBrokerOutputAdapter =
          std::make_shared<Journaled<SelectedMetadataRtspBrokerOutputAdapter>>(channels);
    }
  } catch (const std::runtime_error& error) {
    selectedMetadataRtspBrokerOutputAdapter.reset();
    selectedMetadataSocketOutputAdapter.reset();
    selectedMetadataAdapter.reset();
    eventOutputAdapter.reset();
    ovk::log::write(LOG_ERR, "Failed to initialize selected metadata: %s\n", error.what());
  }
}

void Daemon::registerReceivers() {
  registerReceiver(configurationAdapter);
  registerReceiver(iddAdapter);
  registerReceiver(kinetChannelAdapter);
  registerReceiver(vodChannelAdapter);
  registerReceiver(snapshotAdapter);
  registerReceiver(fsrcAdapter);
  registerReceiver(fusedOutputAdapterVLT);
  registerReceiver(fusedOutputAdapterKSE);
  registerReceiver(sdcardOutputAdapter);
  registerReceiver(selectedMetadataAdapter);
  registerReceiver(selectedMetadataSocketOutputAdapter);
  registerReceiver(eventOutputAdapter);
  registerReceiver(selectedMetadataRtspBrokerOutputAdapter);
  registerReceiver(selectedMetadataBrokerOutputAdapter);
  for (const auto& fusionAdapter : fusionAdapters) registerReceiver(fusionAdapter);
}

void Daemon::waitForStop() {
  testhooks::ready();
  stopWakeup.waitFor(stopRequested);
}

void Daemon::shutdown() {
  unregisterReceiver(configurationAdapter);
  unregisterReceiver(kinetChannelAdapter);
  unregisterReceiver(vodChannelAdapter);
  unregisterReceiver(snapshotAdapter);
  unregisterReceiver(fsrcAdapter);
  unregisterReceiver(fusedOutputAdapterVLT);
  unregisterReceiver(fusedOutputAdapterKSE);
  unregisterReceiver(sdcardOutputAdapter);
  unregisterReceiver(iddAdapter);
  unregisterReceiver(selectedMetadataAdapter);
  unregisterReceiver(selectedMetadataSocketOutputAdapter);
  unregisterReceiver(eventOutputAdapter);
  unregisterReceiver(selectedMetadataRtspBrokerOutputAdapter);
  unregisterReceiver(selectedMetadataBrokerOutputAdapter);
  for (const auto& fusionAdapter : fusionAdapters) unregisterReceiver(fusionAdapter);

  fusionAdapters.clear();

  kinetChannelAdapter.reset();
  vodChannelAdapter.reset();
  fusedOutputAdapterVLT.reset();
  fusedOutputAdapterKSE.reset();
  selectedMetadataAdapter.reset();
  selectedMetadataSocketOutputAdapter.reset();
  sdcardOutputAdapter.reset();
  snapshotAdapter.reset();
  fsrcAdapter.reset();
  configurationAdapter.reset();
  eventOutputAdapter.reset();
  selectedMetadataBrokerOutputAdapter.reset();
  selectedMetadataRtspBrokerOutputAdapter.reset();

  if (busStarted) Channel::stop();
  busStarted = false;
  gMainLoop.stop();
  stopDbusLoop();
  // The flag client's signal handler must not outlive the loop it runs on.
  featureFlags.reset();
  ovk::log::close();
}

void Daemon::stopDbusLoop() {
  if (!dbusLoopThread.joinable()) {
    ovk::log::write(LOG_ERR, "Failed to stop dbus event loop thread. Not joinable.\n");
    return;
  }
  try {
    dbusConnection->leaveEventLoop();
    dbusLoopThread.join();
  } catch (const std::system_error& error) {
    ovk::log::write(LOG_ERR, "Join failed: %s\n", error.what());
  } catch (const sdbus::Error& error) {
    ovk::log::write(LOG_ERR, "Failed to stop dbus event loop. Error %s\n", error.what());
  }
}

}  // namespace

void onSignal(int) {
  stopRequested.store(true);
  stopWakeup.notify();
}

void onFeatureFlagChanged(const std::string& name, bool enabled) {
  ovk::log::write(LOG_INFO, "Feature flag %s changed to %s, restarting service.\n", name.c_str(),
                  enabled ? "enabled" : "disabled");
  stopRequested.store(true);
  stopWakeup.notify();
}

int runDaemon() {
  Daemon daemon;
  int status = 0;
  try {
    daemon.initialize();
    daemon.waitForStop();
  } catch (...) {
    ovk::log::write(LOG_ERR, "Unexpected error. Terminating program. Error info: %s\n",
                    boost::current_exception_diagnostic_information().c_str());
    status = 1;
  }
  daemon.shutdown();
  if (errorStopRaised()) status = 1;
  iddAdapter.reset();
  return status;
}

}  // namespace trackmerge
