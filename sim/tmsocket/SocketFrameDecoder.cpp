/*
 * Collects stream bytes in feed() and cuts whole frames from them in next(), which moves offset_
 * past each one. The first error sticks: from then on feed() drops its input and next() returns
 * nothing.
 */
#include "sim/tmsocket/SocketFrameDecoder.h"

namespace {

const char kMagic[4] = {'\x1C', '\xE1', '\xCE', '\xBB'};

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

void SocketFrameDecoder::feed(const char* bytes, std::size_t count) {
  if (!error_.empty()) return;
  // Drop what was handed out before growing the buffer.
  buffer_.erase(0, offset_);
  offset_ = 0;
  buffer_.append(bytes, count);
}

std::optional<SocketFrame> SocketFrameDecoder::next() {
  // offset_ never passes the end of buffer_, so the unsigned subtraction cannot wrap.
  if (!error_.empty() || buffer_.size() - offset_ < kHeaderSize) return std::nullopt;
  if (buffer_.compare(offset_, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    error_ = "bad frame magic";
    return std::nullopt;
  }
  const std::uint64_t length = bigEndian(buffer_, offset_ + 12, 4);
  // Judged from the header alone, before the payload is awaited, so an oversized length is refused
  // without buffering up to it.
  if (length > maxPayload_) {
    error_ = "payload of " + std::to_string(length) + " bytes over the limit";
    return std::nullopt;
  }
  if (buffer_.size() - offset_ - kHeaderSize < length) return std::nullopt;
  SocketFrame frame;
  frame.timestamp = static_cast<std::int64_t>(bigEndian(buffer_, offset_ + 4, 8));
  frame.payload = buffer_.substr(offset_ + kHeaderSize, static_cast<std::size_t>(length));
  offset_ += kHeaderSize + static_cast<std::size_t>(length);
  return frame;
}
