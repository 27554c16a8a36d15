// Small pieces the method handlers share.
#pragma once

#include <jansson.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/cgi/RequestLatch.h"
#include "api/handlers/MessagePoster.h"

namespace scw {

namespace api {

// The reply code "1000" with its message.
inline constexpr int internalErrorStatus = -1;
// The "1000" message of a method that acts on a scenario that does not run
// (stored on an inactive camera).
inline constexpr const char* scenarioNotRun = "The scenario does not run: its camera is inactive";

// The value as stored and answered: one line, reals with 4 significant
// digits; no value for anything but an object or an array.
std::optional<std::string> serialize(const json_t* value);

// The refusal (message of a "2004") of a value whose stored form does not
// read back: a real that 4 significant digits carry past the largest double.
// None when every number of the value reads back.
//   1.7976931348623157e308 is stored as 1.798e308, which is no number, so
//   unstorableNumber gives "The number 1.7976931348623157e+308 cannot be
//   stored with 4 significant digits".
std::optional<std::string> unstorableNumber(const json_t* value);
// The same refusal thrown as CGI_Exception, for the handlers that work with them.
void refuseUnstorableNumber(const json_t* value);

// A write that the running program learns of through a message: the new
// text is staged beside the file (one that cannot be written answers
// notStored and posts nothing) and put in place as the bus takes the
// message, so that the file changes exactly when the program is sure to
// learn of it. A message not taken (notTaken) leaves the file as it was.
enum class Write { done, notStored, notTaken };
// `around` wraps the step that puts the file in place, for what must be
// stored with it, before it: it runs the step and answers for both.
Write storeAndPost(const std::string& path, const std::string& text, std::shared_ptr<Message> message,
                   const MessagePoster& post,
                   const std::function<bool(const StoreStep& putInPlace)>& around = nullptr);

// Waits for start-up to be through; false when it failed (or no latch: true).
bool startupSucceeded(const std::shared_ptr<RequestLatch>& latch);

}  // namespace api

}  // namespace scw
