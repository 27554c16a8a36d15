// The readers of one scenario entry of a configuration document: the four
// scenario creators, the trigger parsers and the filter operations. Each
// reads its JSON object and throws CGI_Exception (status and message) at the
// first fault, so the order of the checks decides what a faulty entry reports.
//
//   Config::MotionScenario scenario = Config::Parser::createMotionScenario(*entry, video, policy, true);
//   Config::Parser::Filters::rejectSwayingFilter(*filters, "Fence");  // throws for a swaying entry
#pragma once

#include <jansson.h>

#include <optional>
#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"

namespace scw::Config::Parser {

using VideoSnapshot = ParamSnapshot<VideoCapabilities>;

// readConditions: read the individual time-in-area conditions of the include area.
MotionScenario createMotionScenario(json_t& entry, const VideoSnapshot& video,
                                    const ClassificationConfigurationPolicy& policy, bool readConditions);
FenceScenario createFenceScenario(json_t& entry, const VideoSnapshot& video,
                                  const ClassificationConfigurationPolicy& policy);
CrosslineCountingScenario createCrosslineCountingScenario(json_t& entry, const VideoSnapshot& video,
                                                          const ClassificationConfigurationPolicy& policy);
OccupancyInAreaScenario createOccupancyInAreaScenario(json_t& entry, const VideoSnapshot& video,
                                                      const ClassificationConfigurationPolicy& policy);

// Triggers: element 0 of a scenario's "triggers".
IncludeArea createIncludeArea(json_t& trigger, bool readConditions);
Fence createFence(json_t& trigger);
CountingLine createCountingLine(json_t& trigger);

namespace Filters {

// One filter entry each.
VertexList createExcludeArea(json_t& entry);
ShortLivedFilter createShortLivedFilter(json_t& entry);
SizeFilter createSizeFilter(json_t& entry);
SwayingFilter createSwayingFilter(json_t& entry);
SpeedFilter createSpeedFilter(json_t& entry);

// A whole "filters" array: every entry of the type, or the first one.
std::vector<ExcludeArea> unpackExcludeAreas(json_t& filters);
std::vector<SpeedFilter> unpackSpeedFilters(json_t& filters);
std::optional<ShortLivedFilter> unpackShortLivedFilter(json_t& filters);
std::optional<SizeFilter> unpackSizePercentageFilter(json_t& filters);
std::optional<SizeFilter> unpackSizePerspectiveFilter(json_t& filters);
std::optional<SwayingFilter> unpackSwayingFilter(json_t& filters);

// Throw (8, "<display word> filter is not supported in a <kind> scenario config")
// when the array holds an entry of the type.
void rejectSwayingFilter(json_t& filters, const std::string& kind);
void rejectShortLivedFilter(json_t& filters, const std::string& kind);
void rejectSpeedFilter(json_t& filters, const std::string& kind);
void rejectSizePercentageFilter(json_t& filters, const std::string& kind);
void rejectExcludeAreaFilter(json_t& filters, const std::string& kind);

}  // namespace Filters
}  // namespace scw::Config::Parser
