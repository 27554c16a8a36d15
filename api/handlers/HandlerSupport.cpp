/*
 * Finds numbers that the storage format cannot hold, writes JSON as stored text, and changes a
 * file together with posting its message. The number check prints reals with the same 4 digits as
 * serialize; the two must stay equal, or a document could pass the check and still not read back.
 */
#include "api/handlers/HandlerSupport.h"

#include <cstdio>
#include <cstdlib>

#include "api/status/CGI_Exception.h"
#include "ovk/FileSys.h"

namespace scw {

namespace api {

namespace {

bool readsBackAsStored(const json_t* real) {
  char* text = json_dumps(real, JSON_ENCODE_ANY | JSON_REAL_PRECISION(4));
  if (text == nullptr) return false;
  json_t* back = json_loads(text, JSON_DECODE_ANY, nullptr);
  std::free(text);
  if (back == nullptr) return false;
  json_decref(back);
  return true;
}

// Searches depth first and stops at the first hit, which value still owns. Integers, strings and a
// null pointer give null.
const json_t* firstUnstorableReal(json_t* value) {
  if (json_is_real(value)) return readsBackAsStored(value) ? nullptr : value;
  if (json_is_object(value)) {
    const char* key;
    json_t* member;
    json_object_foreach(value, key, member) {
      if (const json_t* found = firstUnstorableReal(member)) return found;
    }
  }
  if (json_is_array(value)) {
    std::size_t index;
    json_t* element;
    json_array_foreach(value, index, element) {
      if (const json_t* found = firstUnstorableReal(element)) return found;
    }
  }
  return nullptr;
}

// The shortest text that reads as the same double, as the client may have written it.
std::string shortestText(double value) {
  char text[32] = "";
  // 17 digits are enough for any finite double. 1.7976e308 stops at 5, since its shorter forms
  // overflow when read.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

std::optional<std::string> unstorableNumber(const json_t* value) {
  const json_t* real = firstUnstorableReal(const_cast<json_t*>(value));
  if (real == nullptr) return std::nullopt;
  return "The number " + shortestText(json_real_value(real)) + " cannot be stored with 4 significant digits";
}

void refuseUnstorableNumber(const json_t* value) {
  if (const std::optional<std::string> refusal = unstorableNumber(value)) {
    throwCgiException(CGI_Exception(*refusal, CGI_Status::InvalidParameter));
  }
}

std::optional<std::string> serialize(const json_t* value) {
  if (value == nullptr) return std::nullopt;
  // Without JSON_ENCODE_ANY, json_dumps returns null for a lone number, string, boolean or null.
  char* text = json_dumps(value, JSON_REAL_PRECISION(4));
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  std::free(text);
  return result;
}

bool startupSucceeded(const std::shared_ptr<RequestLatch>& latch) { return latch == nullptr || latch->wait(); }

Write storeAndPost(const std::string& path, const std::string& text, std::shared_ptr<Message> message,
                   const MessagePoster& post,
                   const std::function<bool(const StoreStep& putInPlace)>& around) {
  ovk::StagedFile staged(path, text);
  if (!staged.isStaged()) return Write::notStored;
  // Both steps refer to locals of this function, so post must run them before it returns.
  const StoreStep putInPlace = [&staged] { return staged.commit(); };
  const StoreStep store =
      around ? StoreStep([&around, &putInPlace] { return around(putInPlace); }) : putInPlace;
  return post(std::move(message), store) ? Write::done : Write::notTaken;
}

}  // namespace api

}  // namespace scw
