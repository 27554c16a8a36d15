// The settings methods of the HTTP API: "getData", "setData",
// "getFeatureFlags", "setFeatureFlags", "getMetadataOverlayOptions" and
// "setMetadataOverlayOptions".
//
// The handlers of the data and overlay options files wait on the start-up
// latch (null: no waiting) like the configuration handlers. The data file
// also keeps the program's "fusion" member, which records that the stored
// configuration needs no one-time scenario rotation: "setData" adds it (null)
// to an object that leaves it out, and "getData" answers the document
// without it. A stored text that is no JSON object or array is answered
// with "1000".
#pragma once

#include <jansson.h>

#include <memory>
#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/cgi/RequestLatch.h"
#include "api/handlers/MessagePoster.h"
#include "app/params/Capabilities.h"

namespace scw {

// "getData" and "getMetadataOverlayOptions": the file's document, {} when
// unreadable.
class CGI_MethodHandlerGetFile : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetFile(std::string method, const std::set<std::string>& versions, std::string path,
                           std::shared_ptr<RequestLatch> latch);
  std::string handle(const std::string& request) override;

 protected:
  // Edits the stored document into the one answered; the base answers it as stored.
  virtual void shown(json_t* document) const;

 private:
  std::string path_;
  std::shared_ptr<RequestLatch> latch_;
};

class CGI_MethodHandlerGetData : public CGI_MethodHandlerGetFile {
 public:
  CGI_MethodHandlerGetData(const std::set<std::string>& versions, std::string path,
                           std::shared_ptr<RequestLatch> latch = nullptr);

 protected:
  void shown(json_t* document) const override;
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
