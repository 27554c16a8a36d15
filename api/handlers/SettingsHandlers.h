// The settings methods of the HTTP API: "getData", "setData",
// "getFeatureFlags", "setFeatureFlags", "getMetadataOverlayOptions" and
// "setMetadataOverlayOptions".
//
// The handlers of the data and overlay options files wait on the start-up
// latch (null: no waiting) like the configuration handlers. "setData" keeps
// the stored "fusion" member, which records that the one-time scenario
// rotation was done, when the client's object leaves it out; "getData" then
// answers it too.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/cgi/RequestLatch.h"
#include "api/handlers/MessagePoster.h"
#include "app/params/Capabilities.h"

namespace scw {

// "getData" and "getMetadataOverlayOptions": the file's text, {} when unreadable.
class CGI_MethodHandlerGetFile : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetFile(std::string method, const std::set<std::string>& versions, std::string path,
                           std::shared_ptr<RequestLatch> latch);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
  std::shared_ptr<RequestLatch> latch_;
};

class CGI_MethodHandlerGetData : public CGI_MethodHandlerGetFile {
 public:
  CGI_MethodHandlerGetData(const std::set<std::string>& versions, std::string path,
                           std::shared_ptr<RequestLatch> latch = nullptr);
};

class CGI_MethodHandlerGetMetadataOverlayOptions : public CGI_MethodHandlerGetFile {
 public:
  CGI_MethodHandlerGetMetadataOverlayOptions(const std::set<std::string>& versions, std::string path,
                                             std::shared_ptr<RequestLatch> latch = nullptr);
};

class CGI_MethodHandlerSetData : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerSetData(const std::set<std::string>& versions, std::string path,
                           std::shared_ptr<RequestLatch> latch = nullptr);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
  std::shared_ptr<RequestLatch> latch_;
};

class CGI_MethodHandlerGetFeatureFlags : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetFeatureFlags(const std::set<std::string>& versions, scw::ParamSnapshot<scw::FeatureFlags> flags);
  std::string handle(const std::string& request) override;

 private:
  scw::ParamSnapshot<scw::FeatureFlags> flags_;
};

class CGI_MethodHandlerSetFeatureFlags : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerSetFeatureFlags(const std::set<std::string>& versions, std::string path);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
};

class CGI_MethodHandlerSetMetadataOverlayOptions : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerSetMetadataOverlayOptions(const std::set<std::string>& versions, std::string path,
                                             std::shared_ptr<RequestLatch> latch = nullptr,
                                             MessagePoster post = defaultPoster());
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
  std::shared_ptr<RequestLatch> latch_;
  MessagePoster post_;
};

}  // namespace scw
