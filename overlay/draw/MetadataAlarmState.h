// The alarm state of a drawn object or area; the overlay styles are keyed on
// it and a Flagged box is outlined dashed.
#pragma once

namespace scw {

enum class MetadataAlarmState : int { Normal = 0, FilteredOut = 1, InProgress = 2, Alarming = 3, Flagged = 4 };

}  // namespace scw
