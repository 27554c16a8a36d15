// Opening, checking, creating and mapping one history file: the part that the
// writer and reader templates share. Internal to the history library.
//
// Files are opened relative to their directory's descriptor and never through
// a symbolic link; the directory must be a real directory of this user. A new
// file is written under a fixed temporary name beside it and renamed into
// place, so the file name never shows a half-written file.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "counting/history/HistoryFormat.h"
#include "counting/history/ScenarioSetup.h"

namespace scw::internal {

// The two mapped regions of one file; empty when nothing is mapped.
struct HistoryMapping {
  void* header = nullptr;
  std::size_t headerLength = 0;
  void* entries = nullptr;
  std::size_t entriesLength = 0;
};

// The size and shape of one kind of file.
struct HistoryShape {
  std::size_t headerSize;
  std::size_t entrySize;
  unsigned int bucketCount;
};

// What tells the four kinds apart.
template <typename Entry>
constexpr bool isLongTerm =
    std::is_same_v<Entry, InternalCrosslineCountingEntry> || std::is_same_v<Entry, InternalOccupancyInAreaEntry>;
template <typename Entry>
constexpr bool isOccupancy = std::is_same_v<decltype(Entry::data), InternalOccupancyInAreaData>;

inline CrosslineCountingHistoryHeader& baseOf(CrosslineCountingHistoryHeader& header) { return header; }
inline CrosslineCountingHistoryHeader& baseOf(OccupancyInAreaHistoryHeader& header) { return header.base; }

// Long-term kinds refuse the event-interval parameters (2 buckets or 60 s),
// with std::invalid_argument. Every kind refuses 0-second buckets.
void checkBucketParameters(bool longTerm, unsigned int bucketCount, unsigned int bucketSeconds);

// The system's page size, the offset of the first entry of a new file.
std::uint32_t currentPageSize();

// Where a file names the setup of the scenario it belongs to: a 32-bit token
// in the zero bytes between the header and the entries, 0 in a file written
// before setups were recorded (or by a setup without token).
constexpr std::size_t setupTokenOffset = 256;

// Opens or (re)creates the file and maps both regions read-write. The header
// is written into a file only when it is created. A file of another setup is
// replaced by a new one, never read; one the setup owns from before setups
// were recorded is marked with its token. Throws ResourceNotAccessibleException.
HistoryMapping openForWriting(const std::string& path, const void* header, const HistoryShape& shape,
                              const ScenarioSetup& setup);

// Maps both regions of an existing, matching file of the setup read-only.
// Throws ResourceNotAccessibleException.
HistoryMapping openForReading(const std::string& path, const HistoryShape& shape, const ScenarioSetup& setup);

// Flushes (when asked) and unmaps the entries, then the header.
void unmap(HistoryMapping& mapping, bool flush);

// One mapped file with the shape of its ring, as a writer or reader holds it.
// Only one object ever owns a mapping: moving leaves the source empty (null
// regions, zero counts); destruction unmaps, flushing first when asked.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(HistoryMapping mapping, unsigned int bucketCount, unsigned int bucketSeconds, bool flushOnRelease);
  ~MappedFile() { release(); }
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* header() const { return mapping_.header; }
  void* entries() const { return mapping_.entries; }
  std::size_t mappedLength() const { return mapping_.entriesLength; }
  unsigned int entryCount() const { return entryCount_; }
  unsigned int bucketCount() const { return bucketCount_; }
  unsigned int bucketSeconds() const { return bucketSeconds_; }

 private:
  void release() noexcept { unmap(mapping_, flushOnRelease_); }

  HistoryMapping mapping_;
  unsigned int entryCount_ = 0;
  unsigned int bucketCount_ = 0;
  unsigned int bucketSeconds_ = 0;
  bool flushOnRelease_ = false;
};

// Points in the creation of a file where a test may stop the process.
enum class CreationStep { opened, headerWritten, entriesHalfWritten, beforeRename };
// Installs a function called at each step; null removes it. Only a tree
// built with SW_TEST_HOOKS calls it (creationProbesCompiledInForTest).
void setCreationProbeForTest(void (*probe)(CreationStep));
bool creationProbesCompiledInForTest();

// The fixed temporary name a file is created under.
std::string temporaryPathOf(const std::string& path);

}  // namespace scw::internal
