/*
 * Reads the head strings of a request and builds replies as jansson objects: the envelope first,
 * then "data" or "error" set on it, then one text from serialize. A step that fails drops the
 * member or the whole envelope, and the caller still gets a JSON object, at worst "{}".
 */
#include "api/cgi/CGI_Request.h"

#include "ovk/sys/Log.h"

namespace scw {

namespace {

Json::Ptr createEnvelope(const std::string& method, const std::string& context, const std::string& apiVersion) {
  // json_pack gives null for text that is not valid UTF-8; serialize turns that into "{}".
  return Json::Ptr(json_pack("{s:s, s:s, s:s}", "apiVersion", apiVersion.c_str(), "context", context.c_str(),
                             "method", method.c_str()),
                   &Json::decref);
}

std::string serialize(const Json::Ptr& reply) {
  if (!reply) return "{}";
  char* text = json_dumps(reply.get(), JSON_REAL_PRECISION(4));
  if (text == nullptr) return "{}";
  std::string result(text);
  // The text from json_dumps belongs to the caller, so it is copied and then freed.
  free(text);
  return result;
}

}  // namespace

CGI_RequestHead CGI_Request::getHead(const Json::Ptr& request) {
  return CGI_RequestHead{Json::getString(request.get(), "apiVersion"), Json::getString(request.get(), "context"),
                         Json::getString(request.get(), "method")};
}

std::string CGI_Response::createDataResponse(const std::string& method, const std::string& context,
                                             const std::string& apiVersion, const std::string& data) {
  Json::Ptr reply = createEnvelope(method, context, apiVersion);
  json_t* value = json_loads(data.c_str(), 0, nullptr);
  // json_object_set_new takes over the reference to value and fails on a null one, which is how
  // data text that did not load ends in the warning.
  if (!reply || json_object_set_new(reply.get(), "data", value) != 0) {
    ovk::log::write(LOG_WARNING, "Could not append data to CGI response\n");
  }
  return serialize(reply);
}

std::string CGI_Response::createErrorResponse(const std::string& method, const std::string& context,
                                              const std::string& apiVersion, const std::string& message,
                                              const std::string& code) {
  Json::Ptr reply = createEnvelope(method, context, apiVersion);
  json_t* error = json_pack("{s:s, s:s}", "code", code.c_str(), "message", message.c_str());
  if (!reply || json_object_set_new(reply.get(), "error", error) != 0) {
    ovk::log::write(LOG_WARNING, "Could not append error data to CGI response\n");
  }
  return serialize(reply);
}

}  // namespace scw
