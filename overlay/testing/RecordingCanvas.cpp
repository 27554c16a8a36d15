/*
 * Turns each drawing call into one line of text, the operation followed by its integer arguments
 * with a space before each, and appends it to a list in call order. The drawing overrides all go
 * through record(), so the line format is decided in one place, and callsOf() relies on that
 * format to pick lines by operation.
 */
#include "overlay/testing/RecordingCanvas.h"

namespace overlay::testing {

RecordingCanvas::RecordingCanvas(int width, int height, int capabilities) : width_(width), height_(height) {
  this->capabilities = capabilities;
}

void RecordingCanvas::record(const std::string& operation, const std::vector<int>& values) {
  std::string line = operation;
  for (const int value : values) line += " " + std::to_string(value);
  calls_.push_back(line);
}

void RecordingCanvas::translate(int dx, int dy) { record("translate", {dx, dy}); }
void RecordingCanvas::setColor(const ovk::Color& color) { record("setColor", {color.r, color.g, color.b, color.a}); }
void RecordingCanvas::fillRect(int x, int y, int width, int height) { record("fillRect", {x, y, width, height}); }
void RecordingCanvas::drawRect(int x, int y, int width, int height) { record("drawRect", {x, y, width, height}); }

void RecordingCanvas::mask(const scw::PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) {
  record("mask " + std::to_string(mask.width) + "x" + std::to_string(mask.height), {x, y, srcX, srcY, width, height});
}

void RecordingCanvas::drawLine(int x1, int y1, int x2, int y2) { record("drawLine", {x1, y1, x2, y2}); }
void RecordingCanvas::setLineWidth(int width) { record("setLineWidth", {width}); }
void RecordingCanvas::setLineStyle(LineStyle style) { record("setLineStyle", {static_cast<int>(style)}); }

std::vector<std::string> RecordingCanvas::callsOf(const std::string& operation) const {
  std::vector<std::string> found;
  for (const auto& call : calls_) {
    // The space is part of the compared prefix, so "drawLine" finds "drawLine 0 0 960 540" but
    // "draw" does not. "mask" works too, as its size follows a space.
    if (call.compare(0, operation.size() + 1, operation + " ") == 0) found.push_back(call);
  }
  return found;
}

}  // namespace overlay::testing
