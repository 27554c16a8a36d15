// What the machine-learning inference service tells of the camera: whether
// only the light detection model can run.
#pragma once

#include "app/params/Capabilities.h"

namespace scw {

class NemraProvider : public ParamProvider<AnalyticsCapabilities>, public ParamProvider<FeatureFlags> {
 public:
  // True when no inference device can run the full model. Throws when the
  // service cannot be reached.
  static bool isCnnLite();
  // Whether the inference service can be connected to (a camera may start it
  // after scenewatch).
  static bool isServiceUp();

  void provide(std::function<void(AnalyticsCapabilities&)> callback) override;
  void provide(std::function<void(FeatureFlags&)> callback) override;
};

}  // namespace scw
