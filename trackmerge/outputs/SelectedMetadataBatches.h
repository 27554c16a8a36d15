// Consolidated tracks as JSON batches of bounded size, for the object
// descriptions on the broker and the selected-metadata socket:
// {"version":"1.0.0-beta1","tracks":[track,...]}, each batch at most 800000
// bytes unless its single track is larger. Never empty: no tracks give one
// batch with an empty list.
//
//   for (const std::string& batch : toSelectedMetadataBatches(tracks.completed)) send(batch);
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trackmerge/kse/Kse.h"

namespace trackmerge {

constexpr std::size_t kSelectedMetadataBatchLimit = 800000;

// Tracks keep their order and are never split; an oversize batch is logged.
std::vector<std::string> toSelectedMetadataBatches(const std::vector<kse::ConsolidatedTrack>& tracks);

}  // namespace trackmerge
