// The detector's class names, read from the detector once at start-up.
#pragma once

#include "app/params/Capabilities.h"

namespace scw {

class VodProvider : public ParamProvider<AnalyticsCapabilities> {
 public:
  // availableClasses: the detector's class names; unset when it reports none.
  void provide(std::function<void(AnalyticsCapabilities&)> callback) override;
};

}  // namespace scw
