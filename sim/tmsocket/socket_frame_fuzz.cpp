// libFuzzer target: any bytes from the socket, fed in pieces whose sizes the
// input's first byte picks. Frames come out whole and within the limit, and
// the decoder never reads past what it was fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/tmsocket/SocketFrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 31;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t count = size - 1;
  SocketFrameDecoder decoder(4096);
  std::size_t taken = 0;
  for (std::size_t at = 0; at < count; at += piece) {
    decoder.feed(bytes + at, at + piece <= count ? piece : count - at);
    while (auto frame = decoder.next()) {
      if (frame->payload.size() > 4096) std::abort();
      taken += SocketFrameDecoder::kHeaderSize + frame->payload.size();
    }
  }
  if (taken > count) std::abort();
  return 0;
}
