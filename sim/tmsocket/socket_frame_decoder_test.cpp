// Frames from the socket's byte stream, however it is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/tmsocket/SocketFrameDecoder.h"

namespace {

// header12 is what follows the magic: 8 bytes of time, then 4 of length. The length is not worked
// out from payload, so a case can make the two disagree.
std::string frame(const std::string& header12, const std::string& payload) {
  return std::string("\x1C\xE1\xCE\xBB", 4) + header12 + payload;
}

const std::string kGreeting = frame(std::string(12, '\0'), "");
// 0x59682F00 is 1,500,000,000 ns. The explicit 12 is needed because the string would otherwise end
// at its first null byte.
const std::string kBatch = frame(std::string("\0\0\0\0\x59\x68\x2F\x00\0\0\0\x02", 12), "{}");  // 1.5 s
const std::string kNegative = frame(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\0\0\0\x01", 12), "x");

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::pair<std::int64_t, std::string>> frames;
  std::string error;
};

TEST(SocketFrameDecoder, TakesWholeFramesFromAnyCut) {
  // The batch cut to 17 bytes has its header and one of two payload bytes, so it gives neither a
  // frame nor an error.
  const std::vector<Case> cases = {
      {"greeting, batch, keep-alive", kGreeting + kBatch + kGreeting, {{0, ""}, {1500000000, "{}"}, {0, ""}}, ""},
      {"negative time", kNegative, {{-2, "x"}}, ""},
      {"incomplete frame waits", kGreeting + kBatch.substr(0, 17), {{0, ""}}, ""},
      {"bad magic after a frame", kGreeting + "\x1C\xE1\xCE\xBC" + std::string(12, '\0'), {{0, ""}}, "bad frame magic"},
      {"payload over the limit", frame(std::string("\0\0\0\0\0\0\0\0\0\0\x04\x01", 12), ""), {},
       "payload of 1025 bytes over the limit"},
  };
  for (const auto& c : cases) {
    // Every cut must give the same frames and the same error.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // With this limit the length 0x0401, 1025, is one byte too many.
      SocketFrameDecoder decoder(1024);
      std::vector<std::pair<std::int64_t, std::string>> seen;
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        decoder.feed(c.stream.data() + at, std::min(piece, c.stream.size() - at));
        while (auto next = decoder.next()) seen.emplace_back(next->timestamp, next->payload);
      }
      EXPECT_EQ(seen, c.frames);
      EXPECT_EQ(decoder.error(), c.error);
    }
  }
}

}  // namespace
