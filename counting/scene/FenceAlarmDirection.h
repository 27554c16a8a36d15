// Which crossing of a fence or counting line counts: left to right means
// from the left of the directed line A->B to its right.
#pragma once

namespace scw {

enum class FenceAlarmDirection { LeftToRight = 0, RightToLeft = 1 };

}  // namespace scw
