// Reads one channel's consolidated tracks from trackmerge's selected-metadata
// socket, prints them and writes each track's crop as a JPEG file.
//   tm_socket_client [--socket PATH] [--crops DIR] [--seconds N] [--frames N]
// PATH and DIR are device paths, under DEVICE_ROOT when it is set (defaults:
// /run/trackmerge/selected_metadata.sock, channel 1's link, and
// /sim/socket-crops). It stops after N seconds (default 10) or N frames with
// tracks, whichever comes first. Exit status: 0 done, 1 no connection or
// the stream ended or went bad, 2 usage.
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "sim/tmsocket/SocketFrameDecoder.h"
#include "sim/tmsocket/UnixSocket.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string socket = "/run/trackmerge/selected_metadata.sock";
  std::string crops = "/sim/socket-crops";
  int seconds = 10;
  long frames = -1;  // none: no limit
};

// Takes the arguments as pairs of name and value. A name without a value, or an unknown name,
// returns false, which main() answers with the usage text. Numbers go through atoi() and atol(),
// so text that is no number counts as 0, and 0 seconds ends the loop before its first read.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--socket") {
      options.socket = value;
    } else if (name == "--crops") {
      options.crops = value;
    } else if (name == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (name == "--frames") {
      options.frames = std::atol(value.c_str());
    } else {
      return false;
    }
  }
  return true;
}

// A track id as a file name: letters, digits and dashes only.
bool safeName(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // The id comes from the stream and becomes part of a path, so "a/b" or ".." must not get
  // through.
  for (char c : id) {
    if (!g_ascii_isalnum(c) && c != '-') return false;
  }
  return true;
}

// The crop's file (device path) once written; empty when there is none.
std::string writeCrop(const nlohmann::json& track, const Options& options) {
  const auto image = track.find("image");
  // The order matters: each test makes the next lookup valid, since [] on a const object needs the
  // key to be there.
  if (image == track.end() || !image->is_object() || !image->contains("data") || !(*image)["data"].is_string()) {
    return "";
  }
  const std::string id = track.value("id", "");
  if (!safeName(id)) return "";
  gsize size = 0;
  // GLib allocates the decoded bytes and stores their number in size; g_free() below must release
  // them.
  guchar* jpeg = g_base64_decode((*image)["data"].get<std::string>().c_str(), &size);
  const std::string file = options.crops + "/" + id + ".jpg";
  fs::create_directories(ovk::devicePath(options.crops));
  std::ofstream(ovk::devicePath(file), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  g_free(jpeg);
  return file + " (" + std::to_string(size) + " bytes)";
}

// Builds one line per track, such as "  completed 7: from A to B, 2.50 s, car 0.91". The mere
// presence of end_time marks a track as completed; end, duration and class are added only when
// they have the expected type.
void showTrack(const nlohmann::json& track, const Options& options) {
  if (!track.is_object()) return;
  std::string line = "  " + std::string(track.contains("end_time") ? "completed " : "active    ") +
                     track.value("id", "?") + ": from " + track.value("start_time", "?");
  if (track.contains("end_time") && track["end_time"].is_string()) line += " to " + track["end_time"].get<std::string>();
  if (track.contains("duration") && track["duration"].is_number()) {
    char text[32];
    std::snprintf(text, sizeof text, ", %.2f s", track["duration"].get<double>());
    line += text;
  }
  const auto classes = track.find("classes");
  if (classes != track.end() && classes->is_array() && !classes->empty() && (*classes)[0].is_object()) {
    // Only the first class is shown, and a missing or non-numeric score prints as 0.00.
    const auto& best = (*classes)[0];
    char text[64];
    std::snprintf(text, sizeof text, ", %s %.2f", best.value("type", "?").c_str(),
                  best.contains("score") && best["score"].is_number() ? best["score"].get<double>() : 0.0);
    line += text;
  }
  // This also writes the file, so showing a track is what saves its crop.
  const std::string crop = writeCrop(track, options);
  if (!crop.empty()) line += ", crop " + crop;
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--socket PATH] [--crops DIR] [--seconds N] [--frames N]\n", argv[0]);
    return 2;
  }
  const int fd = connectUnixSocket(ovk::devicePath(options.socket));
  if (fd < 0) {
    std::fprintf(stderr, "tm_socket_client: cannot connect to %s: %s\n", options.socket.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("connected to %s\n", options.socket.c_str());

  SocketFrameDecoder decoder;
  long keepAlives = 0, batches = 0, tracks = 0;
  bool greeted = false;
  // One end for the whole run, so time spent on showing frames counts as well as time spent
  // waiting.
  const auto end = ovk::clock::steadyNow() + std::chrono::seconds(options.seconds);
  int status = 0;
  // The frame limit is tested between reads: when one recv() brings several batches, all of them
  // are shown before the loop stops.
  while (options.frames < 0 || batches < options.frames) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - ovk::clock::steadyNow()).count();
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    // A signal cut the wait short; the loop starts again with the time that is left.
    if (polled < 0 && errno == EINTR) continue;
    // Running out of time leaves here with status still 0.
    if (polled <= 0) break;
    char bytes[65536];
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    // recv() returns 0 when the other end has closed and -1 on an error; both end the run with
    // status 1.
    if (got <= 0) {
      std::printf("trackmerge closed the connection\n");
      status = 1;
      break;
    }
    decoder.feed(bytes, static_cast<std::size_t>(got));
    // One read may hold several frames or just a part of one, so the decoder is emptied after each
    // feed().
    while (auto frame = decoder.next()) {
      // Greeting and keep-alive look the same on the wire, so the first such frame is taken as the
      // greeting and the later ones are counted.
      if (frame->isKeepAlive()) {
        if (!greeted) std::printf("greeting received\n");
        else ++keepAlives;
        greeted = true;
        continue;
      }
      // Counted before parsing, so a frame that is no batch of tracks still uses up one of
      // options.frames.
      ++batches;
      // The last argument turns exceptions off: broken JSON gives a discarded value, which the
      // check below catches.
      const auto batch = nlohmann::json::parse(frame->payload, nullptr, false);
      const auto list = batch.is_object() ? batch.find("tracks") : batch.end();
      if (batch.is_discarded() || list == batch.end() || !list->is_array()) {
        std::printf("frame at %.9f s: not a batch of tracks\n", static_cast<double>(frame->timestamp) / 1e9);
        continue;
      }
      std::printf("frame at %.9f s: version %s, %zu tracks\n", static_cast<double>(frame->timestamp) / 1e9,
                  batch.value("version", "?").c_str(), list->size());
      for (const auto& track : *list) showTrack(track, options);
      tracks += static_cast<long>(list->size());
    }
    // Looked at after the loop above, so frames that came before the bad bytes are still shown.
    if (!decoder.error().empty()) {
      std::printf("bad stream: %s\n", decoder.error().c_str());
      status = 1;
      break;
    }
  }
  ::close(fd);
  std::printf("%ld frames with %ld tracks, %ld keep-alives\n", batches, tracks, keepAlives);
  return status;
}
