// The start-up and shutdown steps of scenewatch that belong to other
// subsystems (parameters, receivers, device events, HTTP API, stored
// configuration), gathered in one place so the lifecycle reads as its order.
// Each grows as its subsystem arrives; until then it does the least that the
// order needs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLineParser.h"
#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "config/ConfigParser.h"

namespace scw {

class CGI_MethodHandler;
class RequestLatch;
namespace api {
struct CountingStartup;
class StartupWindow;
}
class MessageReceiverFactory;
class VisualConfirmationStylingFactory;

class StartupSeams {
 public:
  StartupSeams(CommandLineParser& commandLine, std::chrono::milliseconds dependencyWait,
               std::optional<std::chrono::milliseconds> trackerAwayHold = std::nullopt);
  ~StartupSeams();

  // Waits first for the services the parameters are read from.
  void resolveParameters();
  void writeParameterDump();
  void createStylingFactory();
  void selectFusionConfigPath();
  void removeCutShortWrites();
  void createReceiverFactory();
  void createClassificationPolicy();
  void createConfigParser();
  void initializeEventHandler();
  void initializePtzEventHandler();
  std::vector<std::shared_ptr<MessageReceiver>> createHttpReceivers();
  std::vector<std::shared_ptr<MessageReceiver>> createReceivers();
  void registerHttpHandlers();
  void startHttpEndpoint();
  void postStoredConfiguration();
  void postMetadataOverlayOptions();

  // Where the HTTP handlers that use the stored files wait for start-up.
  RequestLatch& httpRequests() { return *requestLatch_; }
  // Lets the HTTP handlers that wait for start-up go on; they answer
  // "1000" and touch no file when it failed.
  void openHttpRequests(bool startupSucceeded);
  // Ends the counting methods' start-up window: a request that waits in it
  // answers now, so the GLib thread is free for the shutdown.
  void endHttpStartupWindow();
  void stopHttpEndpoint();
  void deinitializeEventHandler();
  void deinitializePtzEventHandler();

 private:
  api::CountingStartup countingStartup();

  CommandLineParser& commandLine_;
  std::chrono::milliseconds dependencyWait_;
  std::optional<std::chrono::milliseconds> trackerAwayHold_;
  FullParamSnapshot snapshot_;
  bool allIcons_ = false;
  std::unique_ptr<VisualConfirmationStylingFactory> stylingFactory_;
  std::unique_ptr<MessageReceiverFactory> receiverFactory_;
  std::string fusionConfigPath_;
  std::unique_ptr<ClassificationConfigurationPolicy> policy_;
  bool hasPtz_ = false;
  std::shared_ptr<RequestLatch> requestLatch_;
  // One for the whole program, opened with the endpoint.
  std::shared_ptr<api::StartupWindow> startupWindow_;
  // The method handlers that are also bus receivers, in creation order.
  std::vector<std::shared_ptr<CGI_MethodHandler>> receiverHandlers_;
};

// The one configuration parser of the process; the HTTP handlers keep
// references to it, so it outlives them and is destroyed after main.
extern std::unique_ptr<ConfigParser> configParser;

}  // namespace scw
