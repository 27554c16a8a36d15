// A sample overlay holding every kind of renderable, made through the
// overlay styles: for the picture test and the demo.
//
//   auto renderables = overlay::testing::sampleScene(scw::DefaultStreamDrawerStylingFactory::createIcons(), font, now);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlay/styles/StreamDrawerAdapterStyles.h"

namespace overlay::testing {

// On 1920 x 1080: a red human box from (480, 270) to (960, 540) with its
// progress bars 10 pixels below, a yellow car box with none done, a dashed
// flagged box, the include area 96 pixels in from the edges, a fence, a
// trail, a counting line at y 162 with its count table, and an occupancy
// table at (1640, 282), 78 x 86 pixels. time: steady-clock microseconds.
std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> sampleScene(const scw::Icons& icons,
                                                                       const scw::TextRendererPtr& font,
                                                                       std::int64_t time);

// The icons with their mask files looked up under another package
// directory (the source tree's package/ rather than the device's).
scw::Icons iconsUnder(const scw::Icons& icons, const std::string& packageDir);

// The stream size a sample program is given ("2048x2048"): false unless the
// text is exactly two positive whole numbers joined by "x".
bool parseStreamSize(const char* text, int& width, int& height);

}  // namespace overlay::testing
