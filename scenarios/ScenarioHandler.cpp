#include "scenarios/ScenarioHandler.h"

#include <utility>

namespace scw {

ScenarioHandler::ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params)
    : MessageReceiver("ScenarioHandler"), params_(std::move(params)) {}

void ScenarioHandler::receive(std::shared_ptr<Message>) {}

}  // namespace scw
