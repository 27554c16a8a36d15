// The SD-card log: the scene descriptions of video channel 1, appended to
// one file per UTC hour on the card, once the log directory exists there.
//
//   auto sdcard = std::make_shared<SdcardOutputAdapter>(sendTopNAlternatives);
//   Channel::registerReceiver(sdcard);   // a tick finding the directory starts fusion on channel 1
//
// The card is removable media: nothing on it is followed. Each hourly file is
// opened from the mount point one component at a time without following
// symbolic links, never blocks, and is used only when it is a regular file.
// Everything runs on the dispatcher thread.
#pragma once

#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

class SdcardOutputAdapter : public MessageReceiver {
 public:
  // Bytes available to the process on the file system at that (device)
  // path; empty when the query fails.
  using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& path)>;

  static const char* const kMountPoint;    // "/var/spool/storage/areas/SD_DISK/"
  static const char* const kLogDirectory;  // kMountPoint + "root/trackmerge/"
  // An hour's file is opened only with more than this many bytes free.
  static constexpr std::uint64_t kMinimumFreeSpace = 2147483648ULL;

  explicit SdcardOutputAdapter(bool sendTopNAlternatives);
  SdcardOutputAdapter(bool sendTopNAlternatives, FreeSpaceQuery freeSpace);
  // Writes out what is buffered.
  ~SdcardOutputAdapter() override;
  SdcardOutputAdapter(const SdcardOutputAdapter&) = delete;
  SdcardOutputAdapter& operator=(const SdcardOutputAdapter&) = delete;

  std::vector<ReceiverType> dependencies() const override { return {typeid(FusionAdapter)}; }
  // Fused scenes of channel 1 while on; ticks until the directory is found.
  void receive(const std::shared_ptr<Message>& message) override;

 private:
  void writeScene(const FusedScene& scene);
  void openLogFile(const std::string& path);
  void closeLogFile();

  bool enabled = false;
  // The open hourly file: the stream writes through the buffer, which owns
  // the descriptor. Both empty while no file is open.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> logBuffer;
  std::unique_ptr<std::ostream> logFile;
  std::string currentFileName;
  bool sendTopNAlternatives;
  FreeSpaceQuery freeSpace;
};

}  // namespace trackmerge
