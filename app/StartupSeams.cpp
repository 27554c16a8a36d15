#include "app/StartupSeams.h"

#include "app/StoredConfiguration.h"
#include "app/constants/Constants.h"
#include "app/factory/MessageReceiverFactory.h"
#include "app/params/ParamDump.h"
#include "app/providers/ResolveParameters.h"
#include "ovk/event/Handler.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace scw {

std::unique_ptr<ConfigParser> configParser;

StartupSeams::StartupSeams(CommandLineParser& commandLine) : commandLine_(commandLine) {}
StartupSeams::~StartupSeams() = default;

void StartupSeams::beforeStep([[maybe_unused]] int step) {
#ifdef SW_TEST_HOOKS
  // SCENEWATCH_READY_FILE=<path> is created once start-up is complete, so
  // tests know when a stop signal finds the handlers in place.
  const char* readyFile = std::getenv("SCENEWATCH_READY_FILE");
  if (step == 21 && readyFile != nullptr) {
    if (std::FILE* ready = std::fopen(readyFile, "w")) std::fclose(ready);
  }
  // SCENEWATCH_FAIL_AT_STEP=<n> throws before step n; with
  // SCENEWATCH_FAIL_KIND=other the exception is of no standard type.
  const char* failAt = std::getenv("SCENEWATCH_FAIL_AT_STEP");
  if (failAt == nullptr || std::atoi(failAt) != step) return;
  const char* kind = std::getenv("SCENEWATCH_FAIL_KIND");
  if (kind != nullptr && std::string(kind) == "other") throw step;
  throw std::runtime_error("injected failure before step " + std::to_string(step));
#endif
}

void StartupSeams::resolveParameters() { snapshot_ = scw::resolveParameters(commandLine_); }

void StartupSeams::writeParameterDump() { Debug::writeParamsToFile(snapshot_, paramsFilePath); }

void StartupSeams::createStylingFactory() {
  // Visual confirmation draws every icon unless only the light model runs.
  allIcons_ = !snapshot_.get<AnalyticsCapabilities>().cnnLite.get();
  stylingFactory_ = std::make_unique<VisualConfirmationStylingFactory>(allIcons_);
}

void StartupSeams::selectFusionConfigPath() { fusionConfigPath_ = scw::selectFusionConfigPath(snapshot_); }

void StartupSeams::createReceiverFactory() {
  using namespace std::chrono_literals;
  receiverFactory_ = std::make_unique<MessageReceiverFactory>(snapshot_, fusionConfigPath_, 3000ms, 1000ms, stylingFactory_);
}

void StartupSeams::createClassificationPolicy() {
  policy_ = std::make_unique<ClassificationConfigurationPolicy>(
      snapshot_.get<AnalyticsCapabilities>().availableClasses.get(),
      snapshot_.get<ApplicationCapabilities>().supportSubclasses.get(),
      snapshot_.get<FeatureFlags>().isPPEMonitoringEnabled.isEnabled());
}

void StartupSeams::createConfigParser() { configParser = std::make_unique<ConfigParser>(snapshot_, *policy_); }
void StartupSeams::initializeEventHandler() {
  ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", platformTopic);
}
void StartupSeams::initializePtzEventHandler() { hasPtz_ = hasPtzVideoSource(snapshot_.get<VideoCapabilities>()); }

std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createHttpReceivers() { return {}; }
std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createReceivers() {
  return receiverFactory_->createReceivers();
}

void StartupSeams::registerHttpHandlers() {}
void StartupSeams::startHttpEndpoint() {}
void StartupSeams::postStoredConfiguration() { scw::postStoredConfiguration(snapshot_, *configParser); }
void StartupSeams::postMetadataOverlayOptions() { scw::postMetadataOverlayOptions(); }

void StartupSeams::stopHttpEndpoint() {}
void StartupSeams::deinitializeEventHandler() { ovk::Event::Handler::deinitialize(); }
void StartupSeams::deinitializePtzEventHandler() {}

}  // namespace scw
