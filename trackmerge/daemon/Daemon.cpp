/*
 * Runs the process from start to end: numbered start-up steps build the message channel, the D-Bus
 * connection, the configuration and the receivers, then the main thread blocks until a stop is
 * requested and shutdown takes everything down. Receivers are created first and registered
 * together while the channel holds delivery, so messages start to flow only once the whole set is
 * in place. A signal or a flag change just sets one atomic flag and wakes the main thread, which
 * does the teardown itself. Shutdown also follows a start-up that threw part way, so it has to
 * cope with members that were never filled.
 */
#include "trackmerge/daemon/Daemon.h"

#include <syslog.h>
#include <time.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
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
#include "trackmerge/core/FsrcInput.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/ServiceClients.h"
#include "trackmerge/core/SystemHelpers.h"
#include "trackmerge/core/VodInput.h"
#include "trackmerge/outputs/BrokerOutputs.h"
#include "trackmerge/outputs/EventOutput.h"
#include "trackmerge/outputs/SdcardOutput.h"
#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"
#include "trackmerge/tracking/ClassInformation.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/Snapshots.h"
#include "trackmerge/tracking/StatisticsService.h"
#include "trackmerge/tracking/TimeFormat.h"

namespace trackmerge {

namespace {

// Nothing here clears it, so a request that arrives during start-up is still set when waitForStop
// passes the flag to the wakeup.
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
  // On EINTR nanosleep writes the unslept time back into remaining, so the next round sleeps only
  // the rest: interrupted after 50 ms, it goes on for 150 ms. The loop is needed because
  // SA_RESTART does not resume nanosleep.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Blocks the caller while it retries. Only sdbus::Error leads to another attempt; any other
// exception leaves at once. When all attempts fail, the runtime_error ends start-up and runDaemon
// returns 1.
std::shared_ptr<sdbus::IConnection> connectToSystemBus() {
  for (int attempt = 1;; ++attempt) {
    try {
      return sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
      ovk::log::write(LOG_WARNING, "Failed setting upp DBus connection, retry count %i of %i. Error message: %s\n",
                      attempt, kConnectionAttempts, error.what());
      // Leaves before the sleep, so ten failed attempts are spaced by nine sleeps, about 1.8 s in
      // all, and the final failure is reported without a further delay.
      if (attempt == kConnectionAttempts) break;
      sleepBeforeRetry();
    }
  }
  throw std::runtime_error("Failed setting upp DBus connection");
}

// The product's observer: it sees nothing and makes the configuration
// service's object as the service would.
class SilentObserver : public DaemonObserver {
 public:
  void beforeStep(const char*) override {}
  void registered(const MessageReceiver&) override {}
  void unregistered(const MessageReceiver&) override {}
  void starting(const MessageReceiver&, int) override {}
  void stopping(const MessageReceiver&, int) override {}
  void released(std::type_index) override {}
  void waiting() override {}
  std::unique_ptr<ConfigApiObject> makeConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection,
                                                       const Configuration& configuration,
                                                       const std::string& configPath,
                                                       ConfigApiObject::Post post) override {
    // The namespace must be spelled out: the bare name would find this member function first, and
    // it would call itself without end.
    return trackmerge::makeConfigApiObject(connection, configuration, configPath, std::move(post));
  }
};

// Holds what start-up builds, apart from the statistics adapter, which lives at namespace scope.
// Meant for one run: initialize, waitForStop, shutdown. No destructor calls shutdown, so the owner
// must do it even after a failed initialize; destroying a std::thread that is still joinable
// terminates the process.
class Daemon {
 public:
  explicit Daemon(DaemonObserver& observer) : observer(observer) {}

  // The start-up steps below, in this order.
  void initialize();
  void waitForStop();
  void shutdown();

 private:
  void openLogAndHandleSignals();     // steps 1 to 3
  void startLoopsAndBus();            // 4 and 5
  void connectToDbus();               // 6 to 9, with initializeDbusLoop
  void readFeatureFlags();            // 10
  void readConfiguration();           // 11 to 13, with its service
  void createFusionAndInputs();       // 14 to 18
  void createOutputs();               // 19 to 22
  void handleConfUnitFile();          // 23
  void createSelectedMetadata();      // 24.1 to 24.5
  void createTrackerInput();          // 25
  void registerReceivers();           // 26
  void startSelectedMetadataChain();  // 27
  void releaseFactories();            // 28

  void initializeDbusLoop();
  void stopDbusLoop();
  void step(const char* number) { observer.beforeStep(number); }
  // A receiver whose starts, stops and release the observer sees.
  template <typename Receiver, typename... Args>
  std::shared_ptr<Receiver> make(Args&&... args);
  template <typename Receiver>
  void registerReceiver(const std::shared_ptr<Receiver>& receiver);
  template <typename Receiver>
  void unregisterReceiver(const std::shared_ptr<Receiver>& receiver);

  DaemonObserver& observer;
  std::vector<int> channels;
  ovk::GMainLoopThread gMainLoop;
  // True from the end of step 5 until shutdown has stopped the channel. It keeps shutdown from
  // waiting on or stopping a channel that an early start-up failure never started.
  bool busStarted = false;
  // Shared by the loop thread, both factories and the feature-flag client.
  std::shared_ptr<sdbus::IConnection> dbusConnection;
  std::thread dbusLoopThread;
  std::shared_ptr<VideoRotationFactory> rotationFactory;   // for the inputs, until step 28
  std::shared_ptr<SystemdUnitFactory> systemdUnitFactory;  // never used; released in step 28
  std::shared_ptr<FeatureFlag> featureFlags;
  // These four stay false if the flag service cannot be reached, so a failed read means the
  // optional features are off.
  bool selectedMetadataEnabled = false;
  bool selectedMetadataEventsEnabled = false;
  bool selectedMetadataRtspProducerEnabled = false;
  bool sendTopNAlternatives = false;
  Configuration configuration;

  std::shared_ptr<ConfigurationAdapter> configurationAdapter;
  std::shared_ptr<KinetChannelAdapter> kinetChannelAdapter;
  std::shared_ptr<VodChannelAdapter> vodChannelAdapter;
  std::shared_ptr<SnapshotAdapter> snapshotAdapter;
  std::shared_ptr<FsrcAdapter> fsrcAdapter;
  std::shared_ptr<FusedOutputAdapterVLT> fusedOutputAdapterVLT;
  std::shared_ptr<FusedOutputAdapterKSE> fusedOutputAdapterKSE;
  std::shared_ptr<SdcardOutputAdapter> sdcardOutputAdapter;
  std::shared_ptr<SelectedMetadataAdapter> selectedMetadataAdapter;
  std::shared_ptr<SelectedMetadataSocketOutputAdapter> selectedMetadataSocketOutputAdapter;
  std::shared_ptr<SelectedMetadataBrokerOutputAdapter> selectedMetadataBrokerOutputAdapter;
  std::shared_ptr<EventOutputAdapter> eventOutputAdapter;
  std::shared_ptr<SelectedMetadataRtspBrokerOutputAdapter> selectedMetadataRtspBrokerOutputAdapter;
  // Filled in step 14, with one adapter.
  std::vector<std::shared_ptr<NN_FusionChannelAdapter>> fusionAdapters;
};

template <typename Receiver, typename... Args>
std::shared_ptr<Receiver> Daemon::make(Args&&... args) {
  // The deleter keeps the observer's address and not the Daemon's, so it depends only on the
  // observer still being alive when the last reference goes, on whichever thread that happens.
  DaemonObserver* seen = &observer;
  std::shared_ptr<Receiver> receiver(new Receiver(std::forward<Args>(args)...), [seen](Receiver* gone) {
    // Reported before the delete, so the observer hears of the release ahead of anything the
    // receiver's destructor does.
    seen->released(typeid(Receiver));
    delete gone;
  });
  receiver->observeWith(seen);
  return receiver;
}

template <typename Receiver>
void Daemon::registerReceiver(const std::shared_ptr<Receiver>& receiver) {
  // An empty pointer stands for an optional receiver that is switched off or whose creation
  // failed; skipping it here lets registerReceivers list them without conditions.
  if (!receiver) return;
  observer.registered(*receiver);
  Channel::registerReceiver(receiver);
}

template <typename Receiver>
void Daemon::unregisterReceiver(const std::shared_ptr<Receiver>& receiver) {
  // Also covers a start-up that ended before this receiver was made. A receiver that was made but
  // not yet registered, because start-up failed before step 26, does go on to the channel.
  if (!receiver) return;
  observer.unregistered(*receiver);
  Channel::unregisterReceiver(receiver);
}

// Later steps use what earlier ones stored: the rotation factory from step 8 goes into the inputs
// of steps 18 and 25, and the flags from step 10 decide steps 19 to 27. An exception that a step
// does not handle skips the remaining ones and reaches runDaemon.
void Daemon::initialize() {
  openLogAndHandleSignals();
  startLoopsAndBus();
  connectToDbus();
  readFeatureFlags();
  readConfiguration();
  createFusionAndInputs();
  createOutputs();
  handleConfUnitFile();
  createSelectedMetadata();
  createTrackerInput();
  registerReceivers();
  startSelectedMetadataChain();
  releaseFactories();
}

void Daemon::openLogAndHandleSignals() {
  step("1");
  ovk::log::open("trackmerge", LOG_NDELAY, LOG_USER);
  step("2");
  // Must come before the handlers are installed, since a signal may arrive right after sigaction
  // and onSignal notifies this object.
  stopWakeup.create();
  struct sigaction action {};
  action.sa_handler = onSignal;
  // System calls that can be restarted resume after the handler instead of failing with EINTR in
  // code that does not expect it.
  action.sa_flags = SA_RESTART;
  // No further signals are blocked while the handler runs. One of the other two may interrupt it,
  // which only sets the same flag and notifies again.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGQUIT, SIGINT}) sigaction(signal, &action, nullptr);
  step("3");
  ovk::log::write(LOG_INFO, "Fusion algorithm: %s\n", "dl");
}

void Daemon::startLoopsAndBus() {
  step("4");
  gMainLoop.start();
  step("5");
  Channel::start(100, OverflowPolicy::ClearQueue);
  // Until the receivers are registered (step 26).
  Channel::holdDelivery(true);
  busStarted = true;
}

void Daemon::connectToDbus() {
  step("6");
  dbusConnection = connectToSystemBus();
  step("7");
  initializeDbusLoop();
  step("8");
  rotationFactory = std::make_shared<Dbus::DbusVideoRotationFactory>(dbusConnection);
  step("9");
  systemdUnitFactory = std::make_shared<Dbus::DbusSystemdUnitFactory>(dbusConnection);
}

void Daemon::initializeDbusLoop() {
  // The thread captures its own reference, so the connection lives as long as the loop runs and
  // the thread never touches the Daemon.
  std::shared_ptr<sdbus::IConnection> connection = dbusConnection;
  dbusLoopThread = std::thread([connection] {
    // An exception that escaped the thread function would terminate the process. After a logged
    // failure the thread ends but remains joinable, so stopDbusLoop still joins it; no stop is
    // requested.
    try {
      connection->enterEventLoop();
    } catch (const sdbus::Error& error) {
      ovk::log::write(LOG_CRIT, "Dbus event loop failure. Error %s\n", error.what());
    }
  });
}

void Daemon::readFeatureFlags() {
  step("10");
  // A bus error here is not fatal. If the constructor throws, featureFlags stays null and all four
  // values stay false; if a later isEnabled throws, the values already read are kept.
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

// The channel list, the configuration file and the service that serves it.
void Daemon::readConfiguration() {
  step("11");
  // The channel list is fixed to channel 1; the capture channels and the outputs are derived from
  // it.
  channels = {1};
  step("12");
  const std::string configurationPath = ovk::devicePath(kConfigurationPath);
  // Assigned only here, so the adapters of steps 16 to 24 are built from the settings as they were
  // at start-up.
  configuration = loadConfiguration(configurationPath);
  step("13");
  DaemonObserver* seen = &observer;
  // The last argument routes the making of the service's object through the observer, so that a
  // test can replace it or make it fail. It captures the observer's pointer, because the call
  // comes later and from another thread.
  configurationAdapter = make<ConfigurationAdapter>(
      configuration, configurationPath,
      [seen](const std::shared_ptr<sdbus::IConnection>& connection, const Configuration& served,
             const std::string& path, ConfigApiObject::Post post) {
        return seen->makeConfigApiObject(connection, served, path, std::move(post));
      });
}

// The fusion, the snapshots and the detector and frame inputs.
void Daemon::createFusionAndInputs() {
  step("14");
  fusionAdapters.push_back(make<NN_FusionChannelAdapter>(NN_FusionConfig::parse(getDefaultFusionConfigJson())));
  step("15");
  const PlatformInfo platform = getPlatformInfo();
  // Both parts must match: vendor "ambarella" with chip "cv25" or "cv75" gives true, while the
  // same vendor with another chip, or another vendor with "cv25", gives false. Snapshots and frame
  // input receive the same value.
  const bool ambarellaCv = platform.vendor == "ambarella" && (platform.chip == "cv25" || platform.chip == "cv75");
  step("16");
  snapshotAdapter =
      make<SnapshotAdapter>(configuration.bestSnapshotEnabled, configuration.bestSnapshotMargin, ambarellaCv);
  step("17");
  fsrcAdapter = make<FsrcAdapter>(configuration.bestSnapshotEnabled, mapCaptureChannels(channels), ambarellaCv);
  step("18");
  vodChannelAdapter = make<VodChannelAdapter>(getSupportedKnownClasses(getVodInfoUsingOvk()), rotationFactory);
}

void Daemon::createOutputs() {
  step("19");
  fusedOutputAdapterVLT =
      make<FusedOutputAdapterVLT>(channels, configuration.bestSnapshotEnabled, sendTopNAlternatives);
  step("20");
  fusedOutputAdapterKSE =
      make<FusedOutputAdapterKSE>(channels, configuration.bestSnapshotEnabled, sendTopNAlternatives);
  step("21");
  sdcardOutputAdapter = make<SdcardOutputAdapter>(sendTopNAlternatives);
  step("22");
  // Stored at namespace scope rather than in the Daemon, so shutdown leaves it alive and runDaemon
  // releases it afterwards.
  iddAdapter = make<IDDAdapter>();
}

void Daemon::handleConfUnitFile() {
  step("23");
  // Either flag alone is enough to need the file. With both off, which includes an unreachable
  // flag service, a file left by an earlier run is removed. A failure either way is logged and
  // start-up goes on.
  if (selectedMetadataEnabled || selectedMetadataEventsEnabled) {
    if (!installConfUnitFile(kUnitFileName)) ovk::log::write(LOG_ERR, "Failed to write selected metadata api-def file.\n");
  } else if (!removeConfUnitFile(kUnitFileName)) {
    ovk::log::write(LOG_ERR, "Failed to remove selected metadata api-def file\n");
  }
}

void Daemon::createSelectedMetadata() {
  // A std::runtime_error in these steps, sdbus::Error included, costs the selected-metadata
  // feature but not the process: it is logged and start-up continues with step 25. Other exception
  // types still end start-up. The first three adapters are made whatever the flags say; only the
  // event and RTSP ones depend on a flag.
  try {
    step("24.1");
    selectedMetadataAdapter = make<SelectedMetadataAdapter>(
        configuration.boundingBoxesEnabled, configuration.removeUnclassifiedObjects, formatTimestamp,
        generateTrackUuid);
    step("24.2");
    selectedMetadataSocketOutputAdapter = make<SelectedMetadataSocketOutputAdapter>(channels);
    step("24.3");
    selectedMetadataBrokerOutputAdapter = make<SelectedMetadataBrokerOutputAdapter>(channels);
    step("24.4");
    if (selectedMetadataEventsEnabled) {
      eventOutputAdapter = make<EventOutputAdapter>(channels);
      // If this throws, the handler below drops the adapter again, so step 27 finds a null pointer
      // and does not start the chain.
      eventOutputAdapter->declareEvents();
    }
    step("24.5");
    if (selectedMetadataRtspProducerEnabled) {
      selectedMetadataRtspBrokerOutputAdapter = make<SelectedMetadataRtspBrokerOutputAdapter>(channels);
    }
  } catch (const std::runtime_error& error) {
    selectedMetadataRtspBrokerOutputAdapter.reset();
    selectedMetadataSocketOutputAdapter.reset();
    selectedMetadataAdapter.reset();
    eventOutputAdapter.reset();
    ovk::log::write(LOG_ERR, "Failed to initialize selected metadata: %s\n", error.what());
  }
}

void Daemon::createTrackerInput() {
  step("25");
  kinetChannelAdapter = make<KinetChannelAdapter>(6, rotationFactory);
}

void Daemon::registerReceivers() {
  step("26");
  // Pointers left empty by step 24 are skipped. Delivery stays held through the whole list, so no
  // receiver gets a message before the others are registered.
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
  // A change accepted, or a consumer come, while the receivers were still
  // being made reaches them now.
  configurationAdapter->startDelivery();
  Channel::holdDelivery(false);
}

void Daemon::startSelectedMetadataChain() {
  step("27");
  // The adapter is null when the events flag is off or step 24 failed, and then nothing is
  // started.
  if (eventOutputAdapter && (selectedMetadataEnabled || selectedMetadataEventsEnabled)) {
    eventOutputAdapter->startSelectedMetadata(typeid(SelectedMetadataAdapter));
  }
}

// The unit factory is never used; the inputs keep their own rotation factory.
void Daemon::releaseFactories() {
  step("28");
  // When start-up fails before this step, both factories simply live until the Daemon is
  // destroyed.
  systemdUnitFactory.reset();
  rotationFactory.reset();
}

// The observer is told first, so it sees the daemon reach this point even if a stop was already
// requested during start-up.
void Daemon::waitForStop() {
  observer.waiting();
  stopWakeup.waitFor(stopRequested);
}

// Works from the consumers down: unregister the receivers, wait for the channel to let go of them,
// release them, then stop the channel, the main loop and the D-Bus loop. Each stage accepts that
// start-up may not have got that far.
void Daemon::shutdown() {
  unregisterReceiver(configurationAdapter);
  unregisterReceiver(kinetChannelAdapter);
  unregisterReceiver(vodChannelAdapter);
  unregisterReceiver(snapshotAdapter);
  unregisterReceiver(fsrcAdapter);
  unregisterReceiver(fusedOutputAdapterVLT);
  unregisterReceiver(fusedOutputAdapterKSE);
  unregisterReceiver(sdcardOutputAdapter);
  // Unregistered like the others but not reset below; runDaemon drops it last.
  unregisterReceiver(iddAdapter);
  unregisterReceiver(selectedMetadataAdapter);
  unregisterReceiver(selectedMetadataSocketOutputAdapter);
  unregisterReceiver(eventOutputAdapter);
  unregisterReceiver(selectedMetadataRtspBrokerOutputAdapter);
  unregisterReceiver(selectedMetadataBrokerOutputAdapter);
  for (const auto& fusionAdapter : fusionAdapters) unregisterReceiver(fusionAdapter);
  // Released once the bus delivers them nothing more, so that none ends on
  // the dispatcher with its services gone; and before the bus stops, so that
  // the inputs among them end their subscriptions while their last scenes
  // can still be queued.
  if (busStarted) Channel::waitForRemovals();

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
  // Comes last because stopDbusLoop may still write to the log.
  ovk::log::close();
}

void Daemon::stopDbusLoop() {
  // The case when start-up failed before step 7 and no loop thread was created; it is logged and
  // shutdown continues.
  if (!dbusLoopThread.joinable()) {
    ovk::log::write(LOG_ERR, "Failed to stop dbus event loop thread. Not joinable.\n");
    return;
  }
  try {
    // Must precede the join, which would otherwise wait for a loop that nobody has told to end.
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
  // Set before the notify, so that a main thread woken by it finds the request already there.
  stopRequested.store(true);
  stopWakeup.notify();
}

// The new value is only logged, not applied to the running daemon. Nothing here starts the process
// again: it stops in the normal way, and the flags are read afresh at the next start-up.
void onFeatureFlagChanged(const std::string& name, bool enabled) {
  ovk::log::write(LOG_INFO, "Feature flag %s changed to %s, restarting service.\n", name.c_str(),
                  enabled ? "enabled" : "disabled");
  stopRequested.store(true);
  stopWakeup.notify();
}

int runDaemon(DaemonObserver& observer) {
  Daemon daemon(observer);
  int status = 0;
  try {
    daemon.initialize();
    daemon.waitForStop();
  } catch (...) {
    // Has to be called inside the handler, because it describes the exception currently being
    // handled.
    ovk::log::write(LOG_ERR, "Unexpected error. Terminating program. Error info: %s\n",
                    boost::current_exception_diagnostic_information().c_str());
    status = 1;
  }
  // Reached both after a normal stop and after a failed start-up, so the cleanup is written once.
  daemon.shutdown();
  // A stop the daemon raised itself ends the wait like any other, so the cause is asked for
  // separately. It can turn 0 into 1 but never the reverse.
  if (errorStopRaised()) status = 1;
  // The adapter's deleter reports to the observer, so it must run before this function returns,
  // while the observer is sure to exist.
  iddAdapter.reset();
  return status;
}

int runDaemon() {
  SilentObserver silent;
  // The observer sits on this stack frame and so outlives the call, as the receivers' deleters
  // require.
  return runDaemon(silent);
}

}  // namespace trackmerge
