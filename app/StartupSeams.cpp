/*
 * Carries out the single steps that Program in app/Lifecycle.cpp calls in its fixed order at
 * start-up and shutdown. Early steps leave their results in members for later ones: the parameter
 * snapshot feeds the dump, the factories, the fusion config path, the policy, the parser and
 * several HTTP handlers. Two shared objects tie HTTP requests to start-up: the latch, opened when
 * start-up has succeeded or failed, and the start-up window, begun just before the endpoint starts
 * and ended first at shutdown. The steps do not check that earlier ones have run, so a new step
 * must come after those whose members it uses.
 */
#include "app/StartupSeams.h"

#include "api/cgi/CGI_Handler.h"
#include "api/cgi/RequestLatch.h"
#include "api/commands/CommandHandlers.h"
#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "api/counting/StartupWindow.h"
#include "api/handlers/ConfigurationHandlers.h"
#include "api/handlers/SettingsHandlers.h"
#include "api/thresholds/ThresholdHandlers.h"
#include "app/StoredConfiguration.h"
#include "app/constants/Constants.h"
#include "app/factory/MessageReceiverFactory.h"
#include "app/params/ParamDump.h"
#include "app/providers/ResolveParameters.h"
#include "app/providers/StartupDependencies.h"
#include "events/ptz/handler/PtzEventHandler.h"
#include "ovk/event/Handler.h"

#include <optional>
#include <string>

namespace scw {

// Null until createConfigParser runs. registerHttpHandlers and postStoredConfiguration dereference
// it at once, the counting and scenario lookups only when they are called. At namespace scope it
// is not destroyed together with StartupSeams.
std::unique_ptr<ConfigParser> configParser;

// The latch and the window are made here and not in a step, because a failed start-up opens the
// one and ends the other whichever step it failed in.
StartupSeams::StartupSeams(CommandLineParser& commandLine, std::chrono::milliseconds dependencyWait,
                           std::optional<std::chrono::milliseconds> trackerAwayHold)
    : commandLine_(commandLine),
      dependencyWait_(dependencyWait),
      trackerAwayHold_(trackerAwayHold),
      requestLatch_(std::make_shared<RequestLatch>()),
      startupWindow_(std::make_shared<api::StartupWindow>()) {}
StartupSeams::~StartupSeams() = default;

void StartupSeams::resolveParameters() {
  // A camera may start these after scenewatch; without them the parameters
  // would resolve to a start-up failure.
  waitForStartupDependencies(startupDependencies(), dependencyWait_);
  // The following steps read this snapshot, so it has to be filled before any of them runs.
  snapshot_ = scw::resolveParameters(commandLine_);
}

void StartupSeams::writeParameterDump() { Debug::writeParamsToFile(snapshot_, paramsFilePath); }

void StartupSeams::createStylingFactory() {
  // Visual confirmation draws every icon unless only the light model runs.
  allIcons_ = !snapshot_.get<AnalyticsCapabilities>().cnnLite.get();
  stylingFactory_ = std::make_unique<DefaultVisualConfirmationStylingFactory>(allIcons_);
}

// The qualifier is needed: inside this member the bare name would find the member itself, which
// takes no argument, and hide the free function.
void StartupSeams::selectFusionConfigPath() { fusionConfigPath_ = scw::selectFusionConfigPath(snapshot_); }

// Needs the path that selectFusionConfigPath has chosen.
void StartupSeams::removeCutShortWrites() {
  scw::removeCutShortWrites(fusionConfigPath_);
}

void StartupSeams::createReceiverFactory() {
  using namespace std::chrono_literals;
  // Takes the snapshot, the fusion config path and the styling factory, so the steps that make
  // these three come first.
  receiverFactory_ = std::make_unique<MessageReceiverFactory>(snapshot_, fusionConfigPath_, 3000ms, 1000ms, stylingFactory_,
                                                              trackerAwayHold_);
}

void StartupSeams::createClassificationPolicy() {
  policy_ = std::make_unique<ClassificationConfigurationPolicy>(
      snapshot_.get<AnalyticsCapabilities>().availableClasses.get(),
      snapshot_.get<ApplicationCapabilities>().supportSubclasses.get(),
      snapshot_.get<FeatureFlags>().isPPEMonitoringEnabled.isEnabled());
}

// Dereferences the policy, so createClassificationPolicy must have run.
void StartupSeams::createConfigParser() { configParser = std::make_unique<ConfigParser>(snapshot_, *policy_); }
void StartupSeams::initializeEventHandler() {
  ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", platformTopic);
}
void StartupSeams::initializePtzEventHandler() {
  // Kept for the shutdown, so that deinitialize runs only where initialize did.
  hasPtz_ = hasPtzVideoSource(snapshot_.get<VideoCapabilities>());
  if (hasPtz_) PtzEventHandler::initialize();
}

// Each call gives a new reader but the same start-up window, so the counting handlers share one
// window. The reader holds this object and uses configParser when it is called, not when it is
// made: it must not run before createConfigParser or after this object is gone. It yields nullopt
// when no stored configuration comes back.
api::CountingStartup StartupSeams::countingStartup() {
  return {startupWindow_, [this]() -> std::optional<Configuration> {
            std::optional<StoredConfiguration> stored =
                readStoredConfiguration(configFilePath, *configParser, requestLatch_);
            if (!stored) return std::nullopt;
            return std::move(stored->configuration);
          }};
}

// These five objects are HTTP method handlers and bus receivers at once. Program registers the
// returned list with the bus, and registerHttpHandlers inserts the same objects from
// receiverHandlers_; if it ran before this step, that list would still be empty and the five
// methods would be missing from the API. The second list also keeps them alive after Program drops
// its receivers.
std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createHttpReceivers() {
  const std::set<std::string>& versions = supportedApiVersions;
  auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot_, versions, countingStartup());
  auto history = std::make_shared<CGI_MethodHandlerGetCountingHistory>(snapshot_, versions, countingStartup());
  auto occupancy = std::make_shared<CGI_MethodHandlerGetOccupancy>(snapshot_, versions, countingStartup());
  auto resetCounts =
      std::make_shared<CGI_MethodHandlerResetAccumulatedCounts>(versions, defaultPoster(), countingStartup());
  auto resetPassthrough =
      std::make_shared<CGI_MethodHandlerResetPassthrough>(versions, defaultPoster(), countingStartup());
  receiverHandlers_ = {counts, history, occupancy, resetCounts, resetPassthrough};
  return {counts, history, occupancy, resetCounts, resetPassthrough};
}
std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createReceivers() {
  return receiverFactory_->createReceivers();
}

void StartupSeams::registerHttpHandlers() {
  // Each goes to the front: the catch-all is asked last.
  const std::set<std::string>& versions = supportedApiVersions;
  // After the first three inserts the order is SetConfig, ToggleDebugMode, UnsupportedMethod. A
  // handler inserted above this line would end up behind the catch-all.
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerToggleDebugMode>(versions));
  // The latch is where requests on stored files wait until openHttpRequests: the endpoint starts
  // before the stored configuration and the overlay options are posted.
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerSetConfig>(versions, configFilePath, *configParser, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerStopVisualConfirmation>(versions));
  // The scenario ids are looked up when the handler asks for them, not at registration.
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerStartVisualConfirmation>(
      versions, [this] { return storedScenarioIds(configFilePath, *configParser, requestLatch_); }));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerSetMetadataOverlayOptions>(
      versions, metadataOverlayOptionsFilePath, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerGetMetadataOverlayOptions>(
      versions, metadataOverlayOptionsFilePath, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerSendAlarm>(versions));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerSendCount>(versions));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerGetConfig>(versions, configFilePath, *configParser, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerSetData>(versions, dataFilePath, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerGetData>(versions, dataFilePath, requestLatch_));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerGetConfigCapabilities>(snapshot_, versions, *policy_));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerGetSupportedVersions>(versions));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerGetFeatureFlags>(versions, snapshot_));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerSetFeatureFlags>(versions, featureFlagsFilePath));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerSetClassificationsThresholds>(versions, fusionConfigPath_));
  CGI_Handler::insertMethodHandlerFront(
      std::make_shared<CGI_MethodHandlerGetClassificationsThresholds>(versions, fusionConfigPath_));
  // The receivers of createHttpReceivers, shared with the bus.
  for (const std::shared_ptr<CGI_MethodHandler>& handler : receiverHandlers_)
    CGI_Handler::insertMethodHandlerFront(handler);
}

// Without an endpoint the program goes on, without an HTTP API.
void StartupSeams::startHttpEndpoint() {
  // Begun before the endpoint starts, so that even the first request finds the window open.
  startupWindow_->begin();
  CGI_Handler::start(supportedApiVersions);
}
void StartupSeams::postStoredConfiguration() { scw::postStoredConfiguration(snapshot_, *configParser); }
void StartupSeams::postMetadataOverlayOptions() { scw::postMetadataOverlayOptions(); }

// Has to be called after a failed start-up too: requests still parked on the latch would hold the
// GLib thread that shutdown joins.
void StartupSeams::openHttpRequests(bool startupSucceeded) { requestLatch_->open(startupSucceeded); }

// Shutdown calls this first in every case, also when start-up failed before the window was begun.
void StartupSeams::endHttpStartupWindow() { startupWindow_->end(); }
void StartupSeams::stopHttpEndpoint() { CGI_Handler::stop(); }
void StartupSeams::deinitializeEventHandler() { ovk::Event::Handler::deinitialize(); }
void StartupSeams::deinitializePtzEventHandler() {
  // Program calls this once the PTZ step has passed, even on a device without a PTZ video source,
  // where nothing was initialized.
  if (hasPtz_) PtzEventHandler::deinitialize();
}

}  // namespace scw
