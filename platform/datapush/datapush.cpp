// The stand-in service: one thread runs every callback; the producer's calls
// and the test controls share one lock with it.
#include "platform/datapush/datapush.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/datapush/datapush_control.h"

// The handle carries only the id. The callbacks live in Service::connections, so the service
// thread never touches this object.
struct MetaprodConnection {
  int id = 0;
};

struct MetaprodStream {
  int id = 0;
  std::map<std::string, std::string> options;
};

namespace {

struct ConnectionState {
  MetaprodNewStreamCallback onNewStream = nullptr;
  MetaprodErrorCallback onError = nullptr;
  void* userData = nullptr;
};

// The condition variable serves three waits: the worker for a job, runAndWait for its job's end,
// and unregistering for a running callback. That is why it is always signalled with notify_all and
// each wait checks its own condition.
struct Service {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  std::thread::id threadId;
  int jobsDone = 0;                      // guarded by mutex
  int jobsPosted = 0;                    // guarded by mutex
  int callbackConnection = 0;            // the connection whose callback runs, 0: none
  std::map<int, ConnectionState> connections;  // active ones, by id
  int nextConnectionId = 1;
  int nextStreamId = 1;
  std::optional<datapush::Refusal> refusal;
  std::vector<datapush::RegistrationRecord> registrations;
  std::map<int, datapush::StreamRecord> streams;
  std::map<int, std::pair<int, std::string>> failures;  // by stream id

  // The thread starts in the body, once the members it uses are initialised. Its id is taken
  // before detach, which would leave the thread object with an empty one.
  Service() {
    std::thread worker([this] { run(); });
    threadId = worker.get_id();
    // Lives as long as the process, like the device's service.
    worker.detach();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !jobs.empty(); });
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      // The lock is released for the job, since callback() takes it again and a producer may write
      // to its stream from inside a callback.
      lock.unlock();
      job();
      lock.lock();
      ++jobsDone;
      changed.notify_all();
    }
  }

  // Runs the job on the service thread and waits for it. Not with the lock held.
  void runAndWait(std::function<void()> job) {
    // Jobs run one at a time in the order posted, so the fifth job posted has ticket 5 and is done
    // once jobsDone reaches 5. The count may have moved past that before the waiter wakes, hence
    // the >=. A job must not call this, as it would wait for itself.
    std::unique_lock<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    const int ticket = ++jobsPosted;
    changed.notify_all();
    changed.wait(lock, [&] { return jobsDone >= ticket; });
  }

  // Calls a callback of the connection when it is still active; the
  // connection cannot be unregistered meanwhile. Service thread only.
  template <typename Call>
  void callback(int connectionId, Call call) {
    // The state is copied under the lock and used without it, so the callback can call back into
    // the library. callbackConnection marks the connection as busy in the meantime.
    ConnectionState state;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto found = connections.find(connectionId);
      if (found == connections.end()) return;
      state = found->second;
      callbackConnection = connectionId;
    }
    call(state);
    std::lock_guard<std::mutex> lock(mutex);
    callbackConnection = 0;
    changed.notify_all();
  }
};

Service& service() {
  // Allocated once and never destroyed, because the detached worker may still be waiting on its
  // mutex while the process exits.
  static Service* instance = new Service;
  return *instance;
}

MetaprodError* newError(int code, const char* message) {
  // malloc and strdup match the two calls to free in metaprod_error_free.
  auto* error = static_cast<MetaprodError*>(std::malloc(sizeof(MetaprodError)));
  error->code = code;
  error->message = message != nullptr ? strdup(message) : nullptr;
  return error;
}

void setError(MetaprodError** error, int code, const char* message) {
  // A caller that passes no error pointer gets none allocated, so nothing is left to free.
  if (error != nullptr) *error = newError(code, message);
}

}  // namespace

extern "C" {

void metaprod_error_free(MetaprodError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  std::free(error);
}

int metaprod_connection_register(const char* name, const char* description, const int* channels,
                                 const char* sample_frame, MetaprodNewStreamCallback on_new_stream,
                                 MetaprodErrorCallback on_error, void* user_data, MetaprodConnection** connection,
                                 MetaprodError** error) {
  if (connection == nullptr) {
    setError(error, METAPROD_ERROR_INVALID_ARGUMENT, "connection argument is null");
    return 0;
  }
  *connection = nullptr;
  if (name == nullptr || description == nullptr || channels == nullptr || sample_frame == nullptr ||
      on_new_stream == nullptr) {
    setError(error, METAPROD_ERROR_INVALID_ARGUMENT, "Invalid argument");
    return 0;
  }
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  datapush::RegistrationRecord record{name, description, {}, sample_frame};
  // The closing 0 is not stored: {1, 2, 0} is recorded as 1 and 2.
  for (const int* channel = channels; *channel != 0; ++channel) record.channels.push_back(*channel);
  // Recorded before the refusal is looked at, so refused attempts also show up in
  // registrationsForTest.
  s.registrations.push_back(record);
  if (s.refusal && !s.refusal->halfMade) {
    setError(error, s.refusal->code, s.refusal->message.c_str());
    return 0;
  }
  const int id = s.nextConnectionId++;
  s.connections[id] = ConnectionState{on_new_stream, on_error, user_data};
  *connection = new MetaprodConnection{id};
  // A half-made connection already has its id and its entry in connections here, so it counts as
  // active until it is unregistered.
  if (s.refusal) {
    setError(error, s.refusal->code, s.refusal->message.c_str());
    return 0;
  }
  return 1;
}

void metaprod_connection_unregister(MetaprodConnection* connection) {
  if (connection == nullptr) return;
  Service& s = service();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    // Erasing first keeps any new callback from finding the connection; the wait then covers one
    // that is already running. The service thread skips the wait because it would be waiting for
    // itself.
    s.connections.erase(connection->id);
    // A callback already running finishes first.
    if (std::this_thread::get_id() != s.threadId) {
      s.changed.wait(lock, [&] { return s.callbackConnection != connection->id; });
    }
  }
  delete connection;
}

const char* metaprod_stream_get_option(const MetaprodStream* stream, const char* key) {
  if (stream == nullptr || key == nullptr) return nullptr;
  const auto found = stream->options.find(key);
  return found != stream->options.end() ? found->second.c_str() : nullptr;
}

int metaprod_stream_write(MetaprodStream* stream, const char* data, size_t length, MetaprodError** error) {
  // Reads the byte just past the payload, so length + 1 bytes must be readable. For {"a":1} a
  // length of 7 finds the zero byte, while 3 finds a quote and is refused.
  if (stream == nullptr || data == nullptr || data[length] != '\0') {
    setError(error, METAPROD_ERROR_INVALID_ARGUMENT, "Invalid argument");
    return 0;
  }
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto failure = s.failures.find(stream->id);
  if (failure != s.failures.end()) {
    setError(error, failure->second.first, failure->second.second.c_str());
    return 0;
  }
  // Creates the record again if resetForTest dropped it while the producer still held the stream.
  s.streams[stream->id].writes.emplace_back(data, length);
  return 1;
}

void metaprod_stream_close(MetaprodStream* stream) {
  if (stream == nullptr) return;
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.streams.find(stream->id);
    // Only the handle is freed; the record stays, so its writes can still be looked at.
    if (found != s.streams.end()) found->second.closed = true;
  }
  delete stream;
}

}  // extern "C"

namespace datapush {

void resetForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Connections and the id counters are left alone, so a stream opened after a reset never shares
  // an id with one still held from before.
  s.refusal.reset();
  s.registrations.clear();
  s.streams.clear();
  s.failures.clear();
}

void refuseRegistrationsForTest(std::optional<Refusal> refusal) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.refusal = std::move(refusal);
}

std::vector<RegistrationRecord> registrationsForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.registrations;
}

int activeConnectionsForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.connections.size());
}

int openStreamForTest(const std::optional<std::string>& channel) {
  Service& s = service();
  int connectionId = 0;
  auto* stream = new MetaprodStream;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.connections.empty()) {
      delete stream;
      return -1;
    }
    // Ids only grow and the map is sorted by them, so the last entry is the newest connection.
    connectionId = s.connections.rbegin()->first;
    stream->id = s.nextStreamId++;
    if (channel) stream->options["channel"] = *channel;
    // The record exists before the callback runs, so a payload written from inside the callback
    // lands in it.
    s.streams[stream->id] = StreamRecord{stream->id, stream->options, {}, false};
  }
  // Copied now because the producer may close the stream in its callback, which frees it.
  const int id = stream->id;
  bool delivered = false;
  s.runAndWait([&] {
    s.callback(connectionId, [&](const ConnectionState& state) {
      delivered = true;
      state.onNewStream(stream, state.userData);
    });
  });
  if (!delivered) {
    // Unregistered meanwhile: the stream never reached a producer.
    metaprod_stream_close(stream);
    return -1;
  }
  return id;
}

void failWritesForTest(int streamId, int code, const std::string& message) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[streamId] = {code, message};
}

void reportErrorForTest(const std::optional<std::string>& message, bool critical) {
  Service& s = service();
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the ids are collected under the lock, since the job needs it too. callback() looks each
    // one up again and skips a connection that was unregistered in between.
    for (const auto& entry : s.connections) ids.push_back(entry.first);
  }
  s.runAndWait([&] {
    for (int id : ids) {
      s.callback(id, [&](const ConnectionState& state) {
        // Registration accepts a null on_error, so such a connection is passed over.
        if (state.onError == nullptr) return;
        MetaprodError* error = newError(METAPROD_ERROR_IO, message ? message->c_str() : nullptr);
        state.onError(error, critical ? 1 : 0, state.userData);
        // The error is freed as soon as the callback returns, so a producer has to copy what it
        // wants to keep.
        metaprod_error_free(error);
      });
    }
  });
}

std::vector<StreamRecord> streamsForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<StreamRecord> out;
  for (const auto& entry : s.streams) out.push_back(entry.second);
  return out;
}

}  // namespace datapush
