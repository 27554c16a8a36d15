// The class ids of the scenario engine's class labels (the table is in
// ProtectionArea.cpp), as a bit set: bit n stands for class id n.
//
//   knownClassIdBits({{"human", 0.9f}, {"car", 0.2f}}) gives 0b101
//   knownClassIdBits({{"kite", 0.9f}}) gives none
#pragma once

#include <map>
#include <optional>
#include <string>

namespace scw {

// The ids of all labels, whatever their scores; none when a label has no id.
// Logs nothing: `toClassIdMap` reports unknown labels.
std::optional<unsigned> knownClassIdBits(const std::map<std::string, float>& classScores);

}  // namespace scw
