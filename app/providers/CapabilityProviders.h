// The built-in, stream-drawer, package-file and chip providers of the
// capability structs. Each sets what it knows; what it leaves unset never
// overrides another provider.
#pragma once

#include <string>

#include "app/params/Capabilities.h"
#include "app/providers/Setstore.h"

namespace scw {

class DefaultProvider : public ParamProvider<AnalyticsCapabilities>,
                        public ParamProvider<ApplicationCapabilities>,
                        public ParamProvider<FeatureFlags> {
 public:
  void provide(std::function<void(AnalyticsCapabilities&)> callback) override;
  void provide(std::function<void(ApplicationCapabilities&)> callback) override;
  void provide(std::function<void(FeatureFlags&)> callback) override;
};

// Whether the installed stream drawer honours per-camera resolutions.
class StreamDrawerProvider : public ParamProvider<ApplicationCapabilities> {
 public:
  void provide(std::function<void(ApplicationCapabilities&)> callback) override;
};

// The debug settings and feature-flag files of the package.
class FileSystemProvider : public ParamProvider<DebugOptions>, public ParamProvider<FeatureFlags> {
 public:
  void provide(std::function<void(DebugOptions&)> callback) override;
  void provide(std::function<void(FeatureFlags&)> callback) override;
};

class ChipsetProvider : public ParamProvider<AnalyticsCapabilities>, public ParamProvider<FeatureFlags> {
 public:
  explicit ChipsetProvider(const SetstoreReader& reader);

  void provide(std::function<void(AnalyticsCapabilities&)> callback) override;
  void provide(std::function<void(FeatureFlags&)> callback) override;

 private:
  std::string chip_;
};

}  // namespace scw
