// Frames of trackmerge's selected-metadata socket, taken from the byte
// stream as it arrives: the bytes 1C E1 CE BB, the time in nanoseconds
// (int64, big-endian), the payload length (uint32, big-endian), the payload.
// Greeting and keep-alive frames have time 0 and no payload.
//
//   SocketFrameDecoder decoder;
//   decoder.feed(bytes, count);
//   while (auto frame = decoder.next()) show(*frame);
//   if (!decoder.error().empty()) ...   // the stream is unusable from here on
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct SocketFrame {
  std::int64_t timestamp = 0;
  std::string payload;
  bool isKeepAlive() const { return timestamp == 0 && payload.empty(); }
};

class SocketFrameDecoder {
 public:
  static constexpr std::size_t kHeaderSize = 16;

  // Payloads longer than the limit make the stream unusable.
  explicit SocketFrameDecoder(std::size_t maxPayload = 64u << 20) : maxPayload_(maxPayload) {}

  void feed(const char* bytes, std::size_t count);
  // The next whole frame; none until more bytes come, or after an error.
  std::optional<SocketFrame> next();
  // Empty while the stream is sound.
  const std::string& error() const { return error_; }

 private:
  std::size_t maxPayload_;
  std::string buffer_;
  std::size_t offset_ = 0;  // where the next frame begins in buffer_
  std::string error_;
};
