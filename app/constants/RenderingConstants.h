// Texts and colours of the drawn and logged outputs: the visual-confirmation
// SVG frame, the fusion log, the default visual-log tags and the icon colours.
#pragma once

#include <string>

#include "ovk/Color.h"

namespace scw {

namespace SvgFrame {
const std::string fenceWord = "fence";
// Opening tag of the svg root: five lines, 197 characters.
const std::string documentHead =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" baseProfile=\"full\" \n"
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" \n"
    "width=\"100%\" height=\"100%\" \n"
    "viewBox=\"-1 -1 2 2 \" \n"
    "preserveAspectRatio=\"none\" >\n";
const std::string documentTail = "</g></svg>";
}  // namespace SvgFrame

namespace FusionLog {
const std::string sourceWord = "fusion";
const std::string confident = "confident";
const std::string confidentWithMotion = "confident_with_motion";
const std::string notConfidentTag = "not_confident";
const std::string motion = "motion";
const std::string noMotion = "no motion";
const std::string tooLowScore = "too low score";
const std::string notConfident = "not confident";
const ovk::Color colorBlack(0, 0, 0, 255);
const ovk::Color colorDarkOlive(51, 51, 0, 255);
const ovk::Color colorGreen(0, 255, 0, 255);
const ovk::Color colorYellow(255, 255, 0, 255);
}  // namespace FusionLog

namespace VisualLogDefaults {
// The whole visual-log configuration when its file cannot be parsed.
const std::string tagPattern = "scenario.*";
}  // namespace VisualLogDefaults

namespace IconColors {
const ovk::Color black(0, 0, 0, 255);
const ovk::Color white(255, 255, 255, 255);
const ovk::Color translucentWhite(255, 255, 255, 190);
}  // namespace IconColors

}  // namespace scw
