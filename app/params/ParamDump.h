// The parameter dump: the resolved capabilities as a JSON document in
// "params.json", a debugging aid written once per start.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/params/Capabilities.h"

namespace scw::Debug {

using DumpedSnapshot = ParamSnapshot<VideoCapabilities, RadarCapabilities, AnalyticsCapabilities,
                                     ApplicationCapabilities, FeatureFlags, DebugOptions>;

// The document; throws when a source's isPtz or isFisheye is unset where the
// product checks reach it.
nlohmann::json paramsToJson(const DumpedSnapshot& snapshot);

// Writes the document, indented by four spaces; a failed write is only logged.
void writeParamsToFile(const DumpedSnapshot& snapshot, const std::string& path);

}  // namespace scw::Debug
