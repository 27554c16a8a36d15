// The configuration methods of the HTTP API: "setConfiguration",
// "getConfiguration", "getConfigurationCapabilities" and
// "getSupportedVersions".
//
// The handlers that read or write the configuration file wait on the
// start-up latch first (null: no waiting), so that start-up's own read,
// upgrade and write-back of the file cannot overwrite a client's
// configuration; when start-up failed they answer "1000" and touch nothing.
// "setConfiguration" judges the document as sent and in its stored form,
// refuses ("2004") one whose stored form does not read back, and answers
// "1000", posting nothing, when it cannot be stored, and "1000", the stored
// document untouched, when the bus does not take it; "getConfiguration"
// answers a stored document exactly when start-up runs it (runsAsStored).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/cgi/RequestLatch.h"
#include "api/handlers/MessagePoster.h"
#include "config/ConfigCapabilities.h"
#include "config/ConfigParser.h"

namespace scw {

class CGI_MethodHandlerSetConfig : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerSetConfig(const std::set<std::string>& versions, std::string path, const scw::ConfigParser& parser,
                             std::shared_ptr<RequestLatch> latch = nullptr, MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
  const scw::ConfigParser& parser_;
  std::shared_ptr<RequestLatch> latch_;
  MessagePoster post_;
};

class CGI_MethodHandlerGetConfig : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetConfig(const std::set<std::string>& versions, std::string path, const scw::ConfigParser& parser,
                             std::shared_ptr<RequestLatch> latch = nullptr);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
  const scw::ConfigParser& parser_;
  std::shared_ptr<RequestLatch> latch_;
};

// The stored configuration as text and parsed, once start-up is through
// with it; none when start-up failed or the file does not read or parse.
struct StoredConfiguration {
  std::string text;
  scw::Configuration configuration;
};
std::optional<StoredConfiguration> readStoredConfiguration(const std::string& path, const scw::ConfigParser& parser,
                                                           const std::shared_ptr<RequestLatch>& latch);
// Its scenario ids, each with whether it runs (false: stored on an inactive
// camera), or none as above.
std::optional<std::map<int, bool>> storedScenarioIds(const std::string& path, const scw::ConfigParser& parser,
                                               const std::shared_ptr<RequestLatch>& latch);

class CGI_MethodHandlerGetConfigCapabilities : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetConfigCapabilities(scw::ConfigCapabilities::Snapshot snapshot,
                                         const std::set<std::string>& versions,
                                         const scw::ClassificationConfigurationPolicy& policy);
  std::string handle(const std::string& request) override;

 private:
  scw::ConfigCapabilities capabilities_;
};

class CGI_MethodHandlerGetSupportedVersions : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerGetSupportedVersions(const std::set<std::string>& versions);
  // Answers whatever version was asked for; a JSON value that cannot be
  // built leaves as CGI_Exception.
  std::string handle(const std::string& request) override;

 private:
  std::string greatestText_;
};

}  // namespace scw
