// Test-only helpers of the schema tests: bytes written as hex ("0A 00"),
// tables of encodings checked both ways, and a capture of the protobuf
// runtime's log.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace schemas::testing {

// "0A 08 00 00 80 3F": upper-case byte pairs separated by one blank.
inline std::string toHex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    if (!hex.empty()) hex += ' ';
    hex += pair;
  }
  return hex;
}

inline std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// A message filled in one way and the exact bytes it must give; the bytes
// must read back into a message that writes them again, and pass check.
template <typename M>
struct Encoding {
  Encoding(const char* what, std::function<void(M&)> fill, std::string hex, std::function<void(const M&)> check = {})
      : what(what), fill(std::move(fill)), hex(std::move(hex)), check(std::move(check)) {}

  const char* what;
  std::function<void(M&)> fill;
  std::string hex;
  std::function<void(const M&)> check;
};

template <typename M>
void expectEncodings(const std::vector<Encoding<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    M message;
    c.fill(message);
    EXPECT_EQ(toHex(message.SerializeAsString()), c.hex);
    M back;
    ASSERT_TRUE(back.ParseFromString(fromHex(c.hex)));
    EXPECT_EQ(toHex(back.SerializeAsString()), c.hex);
    if (c.check) c.check(back);
  }
}

// Bytes that read into a message which writes other bytes (a packed list
// read from its unpacked form, unknown fields moved behind the known ones).
template <typename M>
struct Rewrite {
  Rewrite(const char* what, std::string in, std::string out, std::function<void(const M&)> check = {})
      : what(what), in(std::move(in)), out(std::move(out)), check(std::move(check)) {}

  const char* what;
  std::string in;
  std::string out;
  std::function<void(const M&)> check;
};

template <typename M>
void expectRewrites(const std::vector<Rewrite<M>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    M message;
    ASSERT_TRUE(message.ParseFromString(fromHex(c.in)));
    EXPECT_EQ(toHex(message.SerializeAsString()), c.out);
    if (c.check) c.check(message);
  }
}

// While alive, the protobuf runtime's log lines land here. Not nestable.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() {
    lines().clear();
    previous_ = google::protobuf::SetLogHandler(&record);
  }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  struct Line {
    google::protobuf::LogLevel level;
    std::string message;
  };
  static std::vector<Line>& lines() {
    static std::vector<Line> captured;
    return captured;
  }

 private:
  static void record(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    lines().push_back({level, message});
  }

  google::protobuf::LogHandler* previous_;
};

}  // namespace schemas::testing
