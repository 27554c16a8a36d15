/*
 * Builds the providers, registers each one per capability struct with a priority, and lets the
 * resolver combine them into one snapshot. A higher number wins, which is why the product provider
 * has the highest one in each struct it fills. The services behind the reader and the inference
 * provider must already answer, because nothing here retries.
 */
#include "app/providers/ResolveParameters.h"

#include "app/constants/Constants.h"
#include "app/params/ParamResolver.h"
#include "app/providers/CapabilityProviders.h"
#include "app/providers/NemraProvider.h"
#include "app/providers/ProductProvider.h"
#include "app/providers/Setstore.h"
#include "app/providers/VodProvider.h"

namespace scw {

FullParamSnapshot resolveParameters(ParamProvider<DebugOptions>& commandLine) {
  ParamResolver resolver;
  // Must be declared before the device provider, which keeps a reference to it and reads through
  // it again during resolve.
  SetstoreReaderOvsys reader("scenewatch");
  SetstoreProvider device(reader);
  DefaultProvider defaults;
  ProductProvider product(productManifestFilePath, reader.readProductId());
  StreamDrawerProvider streamDrawer;
  NemraProvider nemra;
  FileSystemProvider files;
  VodProvider detector;
  ChipsetProvider chipset(reader);

  resolver.addProvider<VideoCapabilities>(device, 1);
  resolver.addProvider<VideoCapabilities>(product, 2);
  resolver.addProvider<RadarCapabilities>(device, 1);
  resolver.addProvider<AnalyticsCapabilities>(defaults, 1);
  // The chip ranks below the inference service for analytics but above it for feature flags, so
  // the two lists cannot share one order.
  resolver.addProvider<AnalyticsCapabilities>(chipset, 2);
  resolver.addProvider<AnalyticsCapabilities>(nemra, 3);
  resolver.addProvider<AnalyticsCapabilities>(detector, 4);
  resolver.addProvider<AnalyticsCapabilities>(product, 5);
  resolver.addProvider<ApplicationCapabilities>(defaults, 1);
  resolver.addProvider<ApplicationCapabilities>(streamDrawer, 2);
  resolver.addProvider<ApplicationCapabilities>(product, 3);
  resolver.addProvider<FeatureFlags>(defaults, 1);
  resolver.addProvider<FeatureFlags>(nemra, 2);
  resolver.addProvider<FeatureFlags>(files, 3);
  resolver.addProvider<FeatureFlags>(chipset, 4);
  resolver.addProvider<FeatureFlags>(product, 5);
  resolver.addProvider<DebugOptions>(commandLine, 1);
  resolver.addProvider<DebugOptions>(files, 2);
  resolver.addProvider<DeviceInfo>(device, 1);
  return resolver.resolve();
}

}  // namespace scw
