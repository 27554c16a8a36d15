/*
 * Captures camera frames on one thread per started channel and posts them on the bus. FsrcAdapter
 * decides which channels run: a start, a stop or a configuration change creates or destroys an
 * FsrcFrameFetcher. A fetcher picks the capture size, opens a stream, then polls the stream
 * together with an eventfd that its destructor writes to end the thread. Frames leave as shared
 * wrappers that hold both buffer and stream, so a stream outlives its fetcher while a receiver
 * still keeps a frame. Library failures become std::runtime_error, which is retried while opening
 * a stream and otherwise ends the thread with a log line.
 */
#include "trackmerge/core/FsrcInput.h"

#include <glib-object.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"

namespace trackmerge {

namespace {

// The last attempt is not followed by a wait, so 30 attempts mean 29 waits of 1000 ms: about 29 s,
// plus the time of the calls, before the error gets out.
constexpr int kOpenAttempts = 30;
constexpr std::chrono::milliseconds kRetryWait{1000};
// Stands in for a "channel" setting the detector stream lacks, so that such a stream does not pass
// for one on channel 0.
constexpr std::uint32_t kAllChannels = UINT32_MAX;

// The library's error text; frees the error.
std::string takeMessage(GError* error) {
  // The text is copied before the error is freed. Only this function's own pointer is cleared, so
  // the caller must not use or free its error afterwards.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

[[noreturn]] void fail(const std::string& what, GError* error) { throw std::runtime_error(what + takeMessage(error)); }

// Library objects are released with their last owner.
template <typename T>
std::shared_ptr<T> own(T* object) {
  // A shared_ptr built from a null pointer still runs its deleter, hence the null check; callers
  // test the result after wrapping it.
  return std::shared_ptr<T>(object, [](T* o) {
    if (o != nullptr) g_object_unref(o);
  });
}

void freeObjects(GList* list) { g_list_free_full(list, g_object_unref); }

// An empty list yields 0 x 0, and of several entries with the same area the first is kept.
std::pair<std::uint32_t, std::uint32_t> getLargestResolution(std::uint32_t captureChannel) {
  GError* error = nullptr;
  auto channel = own(fsrc_channel_get(captureChannel, &error));
  if (!channel) fail("Failed to get fsrc channel: ", error);
  GList* resolutions = nullptr;
  if (!fsrc_channel_get_resolutions(channel.get(), nullptr, &resolutions, &error)) {
    fail("Failed to get fsrc resolutions: ", error);
  }
  std::pair<std::uint32_t, std::uint32_t> largest{0, 0};
  std::uint64_t largestArea = 0;
  bool any = false;
  for (GList* item = resolutions; item != nullptr; item = item->next) {
    const auto* r = static_cast<const fsrc_resolution*>(item->data);
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const std::uint64_t area = static_cast<std::uint64_t>(r->width) * r->height;
    if (!any || area > largestArea) {
      largest = {r->width, r->height};
      largestArea = area;
      any = true;
    }
  }
  // The entries are plain structs released with g_free, unlike the object lists that go through
  // freeObjects.
  g_list_free_full(resolutions, g_free);
  return largest;
}

// A detector on another channel is logged and the search goes on. Finding none throws, which
// openStream treats as a failed attempt and tries again.
std::uint32_t findDetectorStreamId(std::uint32_t captureChannel) {
  GError* error = nullptr;
  GList* streams = nullptr;
  if (!fsrc_stream_get_all(&streams, &error)) fail("Failed to get all streams: ", error);
  // Frees the list on every way out, throws included. The stream pointers are borrowed from it, so
  // the id is read before it goes.
  std::unique_ptr<GList, void (*)(GList*)> held(streams, freeObjects);
  for (GList* item = streams; item != nullptr; item = item->next) {
    auto* stream = static_cast<fsrc_stream*>(item->data);
    auto settings = own(fsrc_stream_get_settings(stream, &error));
    if (!settings) fail("Failed to get stream settings: ", error);
    if (std::string(fsrc_map_get_string(settings.get(), "identity", "")) != "video-object-detection") continue;
    const std::uint32_t channel = fsrc_map_get_uint32(settings.get(), "channel", kAllChannels);
    if (channel == captureChannel) return fsrc_stream_get_id(stream);
    ovk::log::write(LOG_ERR, "VOD found on unexpected channel %u, expected it on %u\n", channel, captureChannel);
  }
  throw std::runtime_error("Failed to get VOD stream id or channel number.");
}

FsrcStream createStream(std::pair<std::uint32_t, std::uint32_t> size, std::uint32_t captureChannel,
                        std::optional<std::uint32_t> syncStreamId) {
  auto settings = own(fsrc_map_new());
  fsrc_map_set_uint32(settings.get(), "channel", captureChannel);
  fsrc_map_set_uint32(settings.get(), "format", 3);
  fsrc_map_set_string(settings.get(), "subformat", "NV12");
  fsrc_map_set_uint32(settings.get(), "buffer.count", 1);
  fsrc_map_set_uint32(settings.get(), "width", size.first);
  fsrc_map_set_uint32(settings.get(), "height", size.second);
  // The thread does its waiting in poll, where it also hears a stop request; a fetch that blocked
  // would delay the stop.
  fsrc_map_set_boolean(settings.get(), "socket.blocking", FALSE);
  if (syncStreamId) fsrc_map_set_uint32(settings.get(), "sync.stream_id", *syncStreamId);

  GError* error = nullptr;
  fsrc_stream* created = fsrc_stream_new(settings.get(), &error);
  if (created == nullptr) fail("Failed to create new fsrc stream: ", error);
  FsrcStream stream;
  // Stopped and released once neither the fetcher nor a frame holds it.
  stream.handle = std::shared_ptr<fsrc_stream>(created, [](fsrc_stream* s) {
    GError* stopError = nullptr;
    // Also reached when a later step of createStream throws, possibly before the stream was
    // started. A stop error is dropped so that the release still happens.
    if (!fsrc_stream_stop(s, &stopError)) g_clear_error(&stopError);
    g_object_unref(s);
  });
  auto info = own(fsrc_stream_get_info(stream.handle.get(), &error));
  if (!info) fail("Failed to get info about fsrc stream: ", error);
  // Taken from the created stream, not from the request: the frames compute their data length from
  // these values.
  stream.width = fsrc_map_get_uint32(info.get(), "width", 0);
  stream.height = fsrc_map_get_uint32(info.get(), "height", 0);
  if (!fsrc_stream_start(stream.handle.get(), &error)) fail("Failed to start fsrc stream: ", error);
  stream.fd = fsrc_stream_get_fd(stream.handle.get(), &error);
  if (stream.fd < 0) fail("Failed to get fsrc stream fd: ", error);
  const std::string sync = syncStreamId ? std::to_string(*syncStreamId) : "none";
  ovk::log::write(LOG_INFO, "Started FSRC stream with resolution %d x %d on channel %u with sync stream id %s\n",
                  static_cast<int>(stream.width), static_cast<int>(stream.height), captureChannel, sync.c_str());
  return stream;
}

// What the capture loop does next: post the frame, poll again, or open a new stream.
enum class Fetch { frame, none, closed };

// Sets frame only for Fetch::frame. After Fetch::closed the optional is empty and must be filled
// before the next poll; other failures throw.
Fetch fetchFrame(std::optional<FsrcStream>& stream, std::shared_ptr<VideoFrame>& frame) {
  if (!stream) throw std::runtime_error("Fsrc stream not started.");
  GError* error = nullptr;
  fsrc_buffer* buffer = nullptr;
  if (!fsrc_stream_get_buffer(stream->handle.get(), &buffer, &error)) {
    // Checked ahead of the expected errors, so this code leaves the stream open and sends the
    // caller back to poll without a log line.
    if (error != nullptr && error->code == 13) {
      g_clear_error(&error);
      return Fetch::none;
    }
    if (fsrc_error_is_expected(error)) {
      ovk::log::write(LOG_INFO, "Got expected fsrc error: %s\n", takeMessage(error).c_str());
      // Drops the fetcher's share only; frames still held by receivers keep the old stream alive,
      // even while a new one is being opened.
      stream.reset();
      return Fetch::closed;
    }
    fail("Failed to get fsrc buffer: ", error);
  }
  // From here on the buffer goes back with the wrapper, also on a failure.
  const std::uint8_t* data = fsrc_buffer_get_data(buffer);
  fsrc_frame* captured = fsrc_buffer_get_frame(buffer);
  // The wrapper shares the stream because its destructor needs it to return the buffer. The
  // timestamp 0 goes nowhere: a missing frame throws below.
  auto wrapper = std::make_shared<FsrcFrameWrapper>(buffer, stream->handle, data,
                                                    captured ? fsrc_frame_get_timestamp(captured) : 0, stream->width,
                                                    stream->height);
  if (data == nullptr) throw std::runtime_error("Failed to get data from fsrc buffer.");
  if (captured == nullptr) throw std::runtime_error("Failed to get frame from fsrc buffer.");
  frame = std::move(wrapper);
  return Fetch::frame;
}

// Waits on the descriptors, resuming after signals.
int pollResuming(pollfd* fds, nfds_t count, int timeoutMs) {
  // An interrupted wait starts over with the full timeout, so signals can stretch it.
  for (;;) {
    const int result = poll(fds, count, timeoutMs);
    if (result >= 0) return result;
    if (errno != EINTR) throw std::runtime_error("Poll error: " + errnoToString());
  }
}

// Waits up to the timeout, measured on the clock facade, for a stop request;
// true when one came. Short slices let a test's manual clock be noticed.
bool waitForStopRequest(int stopFd, std::chrono::milliseconds timeout) {
  const auto deadline = ovk::clock::steadyNow() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ovk::clock::steadyNow());
    if (left.count() <= 0) return false;
    pollfd stop{stopFd, POLLIN, 0};
    // The eventfd is not read here, so a stop request stays visible to later polls.
    if (pollResuming(&stop, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20))) > 0) return true;
  }
}

}  // namespace

// Runs on whichever thread lets go of the frame last. The stream member is released after this
// body, so the buffer goes back before the stream can be stopped.
FsrcFrameWrapper::~FsrcFrameWrapper() {
  GError* error = nullptr;
  if (!fsrc_stream_buffer_unref(stream.get(), buffer, &error) && !fsrc_error_is_expected(error)) {
    ovk::log::write(LOG_ERR, "Failed to unref fsrc buffer: %s\n", takeMessage(error).c_str());
    // takeMessage has already freed the error, and the pointer here still holds the old address;
    // falling through would free it twice.
    return;
  }
  // Frees an expected error silently; after a success there is nothing to clear.
  g_clear_error(&error);
}

PlatformInfo getPlatformInfo() {
  GError* error = nullptr;
  auto system = own(fsrc_system_new(&error));
  if (!system) fail("Failed to get fsrc system object: ", error);
  auto info = own(fsrc_system_get_info(system.get(), &error));
  if (!info) fail("Failed to get fsrc system info: ", error);
  // A missing key reads as "", so it is refused below just like an empty value.
  PlatformInfo platform{fsrc_map_get_string(info.get(), "platform.chip", ""),
                        fsrc_map_get_string(info.get(), "platform.vendor", "")};
  if (platform.chip.empty()) throw std::runtime_error("Failed to get platform chip info.");
  if (platform.vendor.empty()) throw std::runtime_error("Failed to get platform vendor info.");
  return platform;
}

std::vector<std::uint32_t> getInputCaptureChannels() {
  GError* error = nullptr;
  GList* channels = nullptr;
  if (!fsrc_channel_get_all(&channels, &error)) {
    g_clear_error(&error);
    return {};
  }
  std::vector<std::uint32_t> inputs;
  for (GList* item = channels; item != nullptr; item = item->next) {
    auto* channel = static_cast<fsrc_channel*>(item->data);
    auto info = own(fsrc_channel_get_info(channel, &error));
    if (!info) {
      // Cleared before the next round, because GLib calls expect an error pointer that is null on
      // entry.
      g_clear_error(&error);
      ovk::log::write(LOG_WARNING, "Failed to get FSRC channel info\n");
      continue;
    }
    if (std::string(fsrc_map_get_string(info.get(), "type", "")) == "input") inputs.push_back(fsrc_channel_get_id(channel));
  }
  freeObjects(channels);
  // mapCaptureChannels pairs by position, so the order must not depend on how the library lists
  // the channels.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::map<int, std::uint32_t> mapCaptureChannels(const std::vector<int>& channels) {
  const std::vector<std::uint32_t> inputs = getInputCaptureChannels();
  // Surplus inputs are accepted and stay unused. A failed listing arrives here as zero inputs and
  // throws unless no channels were asked for.
  if (inputs.size() < channels.size()) {
    ovk::log::write(LOG_INFO, "Number of existing FSRC input channels (%zu) != the number of supported channels (%zu).\n",
                    inputs.size(), channels.size());
    throw std::runtime_error("Number of supported channels mismatch the number of existing FSRC input channels.");
  }
  std::map<int, std::uint32_t> mapping;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // Video channels {1, 2} with inputs {0, 4} give 1 -> 0 and 2 -> 4. A video channel listed
    // twice keeps the later input.
    mapping[channels[i]] = inputs[i];
    ovk::log::write(LOG_INFO, "Mapping supported channel %u to FSRC input channel %u\n",
                    static_cast<unsigned>(channels[i]), inputs[i]);
  }
  return mapping;
}

FsrcFrameFetcher::FsrcFrameFetcher(int source, std::uint32_t captureChannel, bool ambarellaCv)
    : stopFd(eventfd(0, EFD_CLOEXEC)), source(source), captureChannel(captureChannel), ambarellaCv(ambarellaCv) {
  // Started in the body, once the other members are set, since run() reads them at once.
  thread = std::thread([this] { run(); });
}

FsrcFrameFetcher::~FsrcFrameFetcher() {
  // An eventfd takes 8-byte writes. This one wakes both the capture loop and the wait between open
  // attempts.
  const std::uint64_t one = 1;
  if (write(stopFd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    ovk::log::write(LOG_ERR, "Write to eventFd error: %s\n", errnoToString().c_str());
  }
  // The join lets run() finish with the members before they are destroyed; a thread that already
  // ended on an error is joined here too.
  if (thread.joinable()) thread.join();
}

bool FsrcFrameFetcher::openStream(const std::pair<std::uint32_t, std::uint32_t>& size,
                                  std::optional<FsrcStream>& stream) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::optional<std::uint32_t> sync;
      // Looked up again on each attempt, so a detector stream that appears or changes its id
      // between attempts is picked up.
      if (ambarellaCv) sync = findDetectorStreamId(captureChannel);
      stream = createStream(size, captureChannel, sync);
      return true;
    } catch (const std::runtime_error&) {
      // Rethrows the last attempt's error, which run() logs before the thread ends.
      if (attempt >= kOpenAttempts) throw;
    }
    if (waitForStopRequest(stopFd.get(), kRetryWait)) return false;
  }
}

void FsrcFrameFetcher::run() {
  try {
    // Asked once and reused for every reopening; a failure here is not retried and ends the
    // thread.
    const auto size = getLargestResolution(captureChannel);
    ovk::log::write(LOG_INFO, "Starting FSRC frame fetcher for source %d on FSRC channel %u\n", source, captureChannel);
    std::optional<FsrcStream> stream;
    if (!openStream(size, stream)) return;
    for (;;) {
      pollfd fds[2] = {{stopFd.get(), POLLIN, 0}, {stream->fd, POLLIN, 0}};
      pollResuming(fds, 2, -1);
      // Tested before the stream, so a stop wins when both are ready. Any event on the stream,
      // errors included, is left to fetchFrame to sort out.
      if (fds[0].revents != 0) return;
      std::shared_ptr<VideoFrame> frame;
      switch (fetchFrame(stream, frame)) {
        case Fetch::frame:
          Channel::sendMessage(std::make_shared<VideoFrameMessage>(std::move(frame), source));
          break;
        case Fetch::closed:
          // fetchFrame has emptied the optional, and the next round reads its descriptor. The
          // reopening gets a fresh set of attempts.
          if (!openStream(size, stream)) return;
          break;
        case Fetch::none:
          break;
      }
    }
  } catch (const std::runtime_error& error) {
    ovk::log::write(LOG_ERR, "Error while fetching fsrc frames: %s\n", error.what());
  }
}

FsrcAdapter::FsrcAdapter(bool enabled, std::map<int, std::uint32_t> captureChannels, bool ambarellaCv)
    : enabled(enabled), captureChannels(std::move(captureChannels)), ambarellaCv(ambarellaCv) {}

void FsrcAdapter::onStart(int channel) {
  // A channel that already has a fetcher is left alone, which makes repeated starts harmless.
  // While disabled nothing is created; receive() catches up once capture is enabled.
  if (!enabled || fetchers.count(channel) != 0 || channel < 0) return;
  std::uint32_t captureChannel = static_cast<std::uint32_t>(channel);
  // Without ambarellaCv the channel number itself is the capture channel and the mapping is not
  // consulted: with 1 -> 0 mapped, channel 1 captures from 0 or from 1 accordingly.
  if (ambarellaCv) {
    auto found = captureChannels.find(channel);
    if (found == captureChannels.end()) {
      ovk::log::write(LOG_ERR, "No FSRC channel mapping found for source id %d. Cannot start FSRC frame fetcher\n",
                      channel);
      return;
    }
    captureChannel = found->second;
  }
  fetchers.emplace(channel, std::make_shared<FsrcFrameFetcher>(channel, captureChannel, ambarellaCv));
}

// The map holds the sole owner, so erasing blocks until the capture thread has been joined. An
// unknown channel is ignored.
void FsrcAdapter::onStop(int channel) { fetchers.erase(channel); }

void FsrcAdapter::receive(const std::shared_ptr<Message>& message) {
  auto configuration = std::dynamic_pointer_cast<ConfigurationMessage>(message);
  if (!configuration) return;
  // Must be set before the loop, because onStart checks it.
  enabled = configuration->getConfiguration().bestSnapshotEnabled;
  for (int channel : getActiveChannels()) {
    if (enabled) {
      FsrcAdapter::onStart(channel);
    } else {
      FsrcAdapter::onStop(channel);
    }
  }
}

}  // namespace trackmerge
