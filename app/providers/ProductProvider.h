// Product data: the manifest that maps a product identifier to its
// configuration files, and the provider that turns those files into
// capability values. Product values win over every other source.
//
//   ProductProvider product(productManifestFilePath, reader.readProductId());
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/params/Capabilities.h"

namespace scw {

class ProductManifest {
 public:
  // Throws std::runtime_error when the manifest cannot be read or parsed.
  explicit ProductManifest(const std::filesystem::path& manifestPath);

  // The parsed configuration files of the product, in manifest order; empty
  // for a product the manifest does not list. Throws on a missing or
  // malformed configuration file.
  std::vector<nlohmann::json> getProductConfigs(const std::string& productId) const;

 private:
  nlohmann::json manifest_;
  std::string directory_;
};

class ProductProvider : public ParamProvider<AnalyticsCapabilities>,
                        public ParamProvider<ApplicationCapabilities>,
                        public ParamProvider<VideoCapabilities>,
                        public ParamProvider<FeatureFlags> {
 public:
  ProductProvider(const std::filesystem::path& manifestPath, const std::string& productId);

  void provide(std::function<void(AnalyticsCapabilities&)> callback) override;
  void provide(std::function<void(ApplicationCapabilities&)> callback) override;
  void provide(std::function<void(VideoCapabilities&)> callback) override;
  void provide(std::function<void(FeatureFlags&)> callback) override;

 private:
  std::unique_ptr<std::vector<nlohmann::json>> productConfigs_;
};

// Sets the value from the member of the object named like the parameter;
// leaves it unchanged when there is no such member. Only JSON booleans convert.
void readFromJson(ParamValue<bool>& value, const nlohmann::json& object);

}  // namespace scw
