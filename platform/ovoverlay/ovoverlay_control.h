// Test controls of the overlay library stand-in.
//
//   ovoverlay::control::reset();
//   ovoverlay::control::waitForRedraws(1, std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace ovoverlay::control {

// Forgets the failures set below and the counts.
void reset();
// Makes the palette size read, or the overlay creation, fail.
void failPaletteRead(bool fail);
void failCreate(bool fail);
// Redraws the library completed (all streams called back); waits until at
// least this many happened, false on timeout.
int redraws();
bool waitForRedraws(int count, std::chrono::milliseconds timeout);
// Waits until every redraw so far is in the picture files, which are
// written a few times a second at most; false on timeout.
bool waitForPictures(std::chrono::milliseconds timeout);
// Waits until the library is initialised; false on timeout.
bool waitForInit(std::chrono::milliseconds timeout);
// The palette as last set, 16 entries of 0xRRGGBBAA.
std::vector<std::uint32_t> palette();
// The latest render of a stream: the overlay's size and position type as
// adjusted, and its indices, one per pixel, row by row (none when the stream
// was not drawn).
struct Picture {
  int width = 0;
  int height = 0;
  int positionType = 0;
  std::vector<std::uint8_t> indices;
  int at(int x, int y) const { return indices.at(static_cast<std::size_t>(y * width + x)); }
};
Picture lastPicture(int camera, int streamWidth, int streamHeight);
// Overlays created and not yet destroyed.
int liveOverlays();

}  // namespace ovoverlay::control
