// Fuzzes what the history code reads from disk: the bytes of a history file.
// Each input becomes the file of three small kinds (the two event-interval
// kinds and a three-bucket long-term one); readers open, interval and read it,
// then a writer validates (recreating it when damaged) and updates it.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"
#include "ovk/sys/Log.h"

namespace {

namespace fs = std::filesystem;
using scw::ObjectCountingHistory::Resolution;

const std::string kDirectory = "/history";

struct Tree {
  Tree() {
    char pattern[] = "/tmp/history_fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
    fs::create_directories(root / kDirectory.substr(1));
  }
  ~Tree() { fs::remove_all(root); }
  fs::path root;
};

template <typename Reader, typename Writer>
void exercise(const Tree& tree, const std::string& name, const std::uint8_t* data, std::size_t size,
              unsigned int buckets, unsigned int seconds, Resolution resolution) {
  const std::string prefix = kDirectory + "/" + name + "_";
  {
    std::ofstream file(tree.root / kDirectory.substr(1) / (name + "_1"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    Reader reader(1, {}, prefix, buckets, seconds);
    if (const auto interval = reader.getDataInterval())
      reader.getFromInterval(interval->second, interval->first + buckets * seconds, resolution);
  } catch (const scw::ResourceNotAccessibleException&) {
  }
  try {
    Writer writer(1, {"human", "car"}, prefix, buckets, seconds);
    writer.append(boost::posix_time::ptime(boost::gregorian::date(2026, 12, 14)), {{"human", 1}, {"vehicle", 2}});
    writer.updateClasses({"bus"});
  } catch (const scw::ResourceNotAccessibleException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  static ovk::log::CaptureForTest quiet;  // the damaged-file lines are expected
  exercise<scw::CrosslineIntervalReader, scw::CrosslineIntervalWriter>(tree, "crossline_interval", data, size, 2, 60,
                                                                      Resolution::oneMinute);
  exercise<scw::OccupancyIntervalReader, scw::OccupancyIntervalWriter>(tree, "occupancy_interval", data, size, 2, 60,
                                                                      Resolution::oneMinute);
  exercise<scw::OccupancyHistoryReader, scw::OccupancyHistoryWriter>(tree, "occupancy_history", data, size, 3, 900,
                                                                    Resolution::oneHour);
  quiet.clear();
  return 0;
}
