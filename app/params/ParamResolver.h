// Merges the values that providers of differing priority give for each
// capability struct: a higher priority applies later and wins for every
// value it sets; a value nobody sets stays unset.
//
//   ParamResolver resolver;
//   resolver.addProvider<VideoCapabilities>(deviceProvider, 1);
//   resolver.addProvider<VideoCapabilities>(productProvider, 2);
//   FullParamSnapshot snapshot = resolver.resolve();
#pragma once

#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "app/params/Capabilities.h"

namespace scw {

class ParamResolver {
 public:
  // The resolver refers to the provider; it must outlive the resolver.
  template <typename T>
  void addProvider(ParamProvider<T>& provider, unsigned priority) {
    std::get<ProviderMap<T>>(providers_)[priority].push_back(
        [&provider](std::function<void(T&)> callback) { provider.provide(std::move(callback)); });
  }

  // Merges one provider's struct into the resolved values.
  void update(VideoCapabilities& incoming);
  void update(RadarCapabilities& incoming);
  void update(AnalyticsCapabilities& incoming);
  void update(ApplicationCapabilities& incoming);
  void update(FeatureFlags& incoming);
  void update(DebugOptions& incoming);
  void update(DeviceInfo& incoming);

  // Runs every provider, struct by struct, priorities ascending.
  FullParamSnapshot resolve();

 private:
  template <typename T>
  using ProviderMap = std::map<unsigned, std::vector<std::function<void(std::function<void(T&)>)>>>;

  template <typename T>
  void resolveStruct() {
    for (auto& [priority, list] : std::get<ProviderMap<T>>(providers_)) {
      (void)priority;
      for (auto& provide : list) provide([this](T& incoming) { update(incoming); });
    }
  }

  FullParamSnapshot values_;
  std::tuple<ProviderMap<VideoCapabilities>, ProviderMap<RadarCapabilities>, ProviderMap<AnalyticsCapabilities>,
             ProviderMap<ApplicationCapabilities>, ProviderMap<FeatureFlags>, ProviderMap<DebugOptions>,
             ProviderMap<DeviceInfo>>
      providers_;
};

}  // namespace scw
