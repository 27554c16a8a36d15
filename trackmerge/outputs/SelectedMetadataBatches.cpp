/*
 * Serializes each track and packs the texts greedily, in order, into envelopes that stay within
 * the size limit where they can.
 */
#include "trackmerge/outputs/SelectedMetadataBatches.h"

#include <syslog.h>

#include "ovk/sys/Log.h"

namespace trackmerge {

std::vector<std::string> toSelectedMetadataBatches(const std::vector<kse::ConsolidatedTrack>& tracks) {
  static const std::string prefix = R"({"version":"1.0.0-beta1","tracks":[)";
  static const std::string suffix = "]}";
  std::vector<std::string> batches;
  std::string current = prefix;
  for (const auto& track : tracks) {
    const std::string text = dumpJson(nlohmann::json(track));
    // The first track of a batch goes in unchecked, so an oversize one still gets sent, alone.
    // Later ones count the comma and closing suffix too: with a 35-byte prefix, two tracks of
    // 399981 bytes make exactly 800000 and share a batch.
    if (current.size() != prefix.size()) {
      if (current.size() + 1 + text.size() + suffix.size() > kSelectedMetadataBatchLimit) {
        batches.push_back(current + suffix);
        current = prefix;
      } else {
        current += ",";
      }
    }
    current += text;
  }
  batches.push_back(current + suffix);
  for (const auto& batch : batches) {
    if (batch.size() <= kSelectedMetadataBatchLimit) continue;
    ovk::log::write(LOG_ERR, "Sending track of size %ld, exceeding the limit of %ld\n", static_cast<long>(batch.size()),
                    static_cast<long>(kSelectedMetadataBatchLimit));
  }
  return batches;
}

}  // namespace trackmerge
