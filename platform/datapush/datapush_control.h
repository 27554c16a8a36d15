// Test control of the metadata stream producer stand-in: what was
// registered and written, streams the service opens, and its failures.
//
//   datapush::resetForTest();
//   int stream = datapush::openStreamForTest("1");  // returns after the producer's callback
//   datapush::failWritesForTest(stream, METAPROD_ERROR_STREAM_CLOSED, "Stream closed");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/datapush/datapush.h"

namespace datapush {

struct RegistrationRecord {
  std::string name;
  std::string description;
  std::vector<int> channels;
  std::string sampleFrame;
};

struct StreamRecord {
  int id = 0;
  std::map<std::string, std::string> options;
  std::vector<std::string> writes;  // the payloads taken, in order
  bool closed = false;              // by the producer
};

struct Refusal {
  int code = METAPROD_ERROR_REFUSED;
  std::string message;
  bool halfMade = false;  // a connection is handed out beside the error
};

// Back to a fresh service: no records, refusals or failures. Connections and
// streams still held by a producer keep working.
void resetForTest();

// Registrations fail with this error from now on (empty: they succeed).
void refuseRegistrationsForTest(std::optional<Refusal> refusal);

std::vector<RegistrationRecord> registrationsForTest();
// Connections handed out and not yet unregistered, half-made ones included.
int activeConnectionsForTest();

// The service opens a stream on the newest active connection, with the
// option "channel" when given; returns the stream's id once the producer's
// callback has returned, or -1 when no connection is active.
int openStreamForTest(const std::optional<std::string>& channel);
// Every further write to the stream fails with this error.
void failWritesForTest(int streamId, int code, const std::string& message);
// The service reports an error on every active connection, on its thread;
// returns once the callbacks have returned.
void reportErrorForTest(const std::optional<std::string>& message, bool critical);

std::vector<StreamRecord> streamsForTest();

}  // namespace datapush
