// The camera's pictures for the best snapshots: while capture is enabled and
// a channel is started, one FsrcFrameFetcher per channel opens an NV12
// capture stream with the frame capture library and posts every frame on
// the bus as a VideoFrameMessage. A frame keeps the library's buffer until
// its last holder lets go.
//
//   auto fsrc = std::make_shared<FsrcAdapter>(enabled, mapCaptureChannels({1}), ambarellaCv);
//   Channel::registerReceiver(fsrc);   // started on demand by the snapshots
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fsrc/fsrc.h"
#include "trackmerge/core/Message.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

class VideoFrame {
 public:
  virtual ~VideoFrame() = default;
  // The NV12 luma plane (width x height bytes); the chroma rows follow it.
  virtual std::pair<const std::uint8_t*, std::size_t> getData() const = 0;
  virtual std::uint64_t getWidth() const = 0;
  virtual std::uint64_t getHeight() const = 0;
  virtual std::int64_t getTimestamp() const = 0;  // microseconds
};

class VideoFrameMessage : public Message {
 public:
  VideoFrameMessage(std::shared_ptr<VideoFrame> frame, int channel) : frame(std::move(frame)), channel(channel) {}
  std::shared_ptr<VideoFrame> getFrame() const { return frame; }
  int getChannel() const { return channel; }  // the video channel, not the capture channel

 private:
  std::shared_ptr<VideoFrame> frame;
  int channel;
};

// One open capture stream; stopped and released with its last owner.
struct FsrcStream {
  std::shared_ptr<::fsrc_stream> handle;
  int fd = -1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A frame in the library's buffer, given back when destroyed.
class FsrcFrameWrapper : public VideoFrame {
 public:
  FsrcFrameWrapper(fsrc_buffer* buffer, std::shared_ptr<::fsrc_stream> stream, const std::uint8_t* data,
                   std::int64_t timestamp, std::uint32_t width, std::uint32_t height)
      : buffer(buffer), stream(std::move(stream)), data(data), timestamp(timestamp), width(width), height(height) {}
  ~FsrcFrameWrapper() override;
  FsrcFrameWrapper(const FsrcFrameWrapper&) = delete;
  FsrcFrameWrapper& operator=(const FsrcFrameWrapper&) = delete;

  std::pair<const std::uint8_t*, std::size_t> getData() const override {
    return {data, static_cast<std::size_t>(width) * height};
  }
  std::uint64_t getWidth() const override { return width; }
  std::uint64_t getHeight() const override { return height; }
  std::int64_t getTimestamp() const override { return timestamp; }

 private:
  fsrc_buffer* buffer;
  std::shared_ptr<::fsrc_stream> stream;
  const std::uint8_t* data;
  std::int64_t timestamp;
  std::uint32_t width;
  std::uint32_t height;
};

struct PlatformInfo {
  std::string chip;
  std::string vendor;
};

// The platform's vendor and chip; throws std::runtime_error when the library
// cannot tell.
PlatformInfo getPlatformInfo();
// The capture input channels' ids, ascending; empty when they cannot be listed.
std::vector<std::uint32_t> getInputCaptureChannels();
// The i-th video channel to the i-th lowest capture input; throws
// std::runtime_error when there are fewer inputs than channels.
std::map<int, std::uint32_t> mapCaptureChannels(const std::vector<int>& channels);

// The capture thread of one channel; destroying it stops and joins it.
class FsrcFrameFetcher {
 public:
  FsrcFrameFetcher(int source, std::uint32_t captureChannel, bool ambarellaCv);
  ~FsrcFrameFetcher();
  FsrcFrameFetcher(const FsrcFrameFetcher&) = delete;
  FsrcFrameFetcher& operator=(const FsrcFrameFetcher&) = delete;

 private:
  void run();
  // False when a stop was asked for while waiting between attempts.
  bool openStream(const std::pair<std::uint32_t, std::uint32_t>& size, std::optional<FsrcStream>& stream);

  std::thread thread;
  UniqueFd stopFd;
  int source;
  std::uint32_t captureChannel;
  bool ambarellaCv;
};

class FsrcAdapter : public MessageReceiver {
 public:
  FsrcAdapter(bool enabled, std::map<int, std::uint32_t> captureChannels, bool ambarellaCv);

  void onStart(int channel) override;
  void onStop(int channel) override;
  // A ConfigurationMessage turns capture on or off for the started channels.
  void receive(const std::shared_ptr<Message>& message) override;

 private:
  bool enabled;
  std::map<int, std::uint32_t> captureChannels;
  bool ambarellaCv;
  std::map<int, std::shared_ptr<FsrcFrameFetcher>> fetchers;
};

}  // namespace trackmerge
