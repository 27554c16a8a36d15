#include "app/StartupSeams.h"

#include "app/constants/Constants.h"
#include "ovk/event/Handler.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace scw {

StartupSeams::StartupSeams(const CommandLineParser& commandLine) : commandLine_(commandLine) {}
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

void StartupSeams::resolveParameters() {}
void StartupSeams::writeParameterDump() {}
void StartupSeams::createStylingFactory() {}
void StartupSeams::selectFusionConfigPath() {}
void StartupSeams::createReceiverFactory() {}
void StartupSeams::createClassificationPolicy() {}
void StartupSeams::createConfigParser() {}
void StartupSeams::initializeEventHandler() {
  ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", platformTopic);
}
void StartupSeams::initializePtzEventHandler() {}

std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createHttpReceivers() { return {}; }
std::vector<std::shared_ptr<MessageReceiver>> StartupSeams::createReceivers() { return {}; }

void StartupSeams::registerHttpHandlers() {}
void StartupSeams::startHttpEndpoint() {}
void StartupSeams::postStoredConfiguration() {}
void StartupSeams::postMetadataOverlayOptions() {}

void StartupSeams::stopHttpEndpoint() {}
void StartupSeams::deinitializeEventHandler() { ovk::Event::Handler::deinitialize(); }
void StartupSeams::deinitializePtzEventHandler() {}

}  // namespace scw
