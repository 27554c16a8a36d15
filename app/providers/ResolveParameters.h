// Resolves every capability of the device, the product and the start
// options into one snapshot, once, at start-up.
#pragma once

#include "app/params/Capabilities.h"

namespace scw {

// Builds the providers, registers them by priority and resolves. Any
// provider's exception passes out and ends the start-up.
FullParamSnapshot resolveParameters(ParamProvider<DebugOptions>& commandLine);

}  // namespace scw
