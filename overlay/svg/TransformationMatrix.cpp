#include "overlay/svg/TransformationMatrix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The float nearest to 1e-5, widened: the least area, against the product of
// its sides, of the parallelogram the written inverse maps the unit square
// onto. 1 for a matrix that only scales, rotates or shifts the picture.
constexpr double kMinRegularity = static_cast<double>(1e-5f);
// Every value is written with at least four decimals, and with more where it
// needs them for four significant digits, up to this many: enough for an
// inverse of 1e-12, a picture scaled up 1e12 times.
constexpr int kMinDecimals = 4;
constexpr int kMaxDecimals = 15;

double determinant(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The decimals that give the value four significant digits, at least
// kMinDecimals; taken from the value as printed, so that one just below a
// power of ten that rounds up to it counts as that power.
int decimalsForFourDigits(double value) {
  if (value == 0.0 || !std::isfinite(value)) return kMinDecimals;
  char text[32];
  std::snprintf(text, sizeof text, "%.3e", value);
  const char* exponent = std::strchr(text, 'e');
  return std::max(kMinDecimals, 3 - std::atoi(exponent + 1));
}

int decimalsFor(double value) { return std::min(kMaxDecimals, decimalsForFourDigits(value)); }

std::string written(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimalsFor(value)) << value;
  return out.str();
}

// The value as a reader of written() gets it back.
double asWritten(double value) {
  std::istringstream in(written(value));
  double read = 0.0;
  in >> read;
  return read;
}

// SVG's matrix(a b c d e f) of the inverse: columns 1 and 2 of rows 1 and 2,
// then the translation. Only these six values are written, so they decide:
// none when the matrix has no finite inverse, when a row's linear part is too
// small for four significant digits within the decimals written, or when the
// written linear part maps the picture onto (nearly) a line or a point. That
// last test is scale-free and leaves the translation out: what a matrix
// shifts, scales or rotates never makes it singular, while a matrix with two
// (nearly) equal rows, or a perspective that flattens the picture, gives a
// written inverse of (nearly) parallel columns.
std::optional<std::array<double, 6>> svgInverse(const double* m) {
  const double det = determinant(m);
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  const double inverse[9] = {
      (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
      (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
      (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
  std::array<double, 6> svg{};
  std::size_t next = 0;
  for (int index : {0, 3, 1, 4, 2, 5}) {
    if (!std::isfinite(inverse[index])) return std::nullopt;
    svg[next++] = inverse[index];
  }
  // Rows of the written matrix: (a, c) and (b, d). A value of a row smaller
  // than the decimals reach is then off by less than 0.05% of the row.
  for (std::size_t row = 0; row < 2; ++row) {
    const double largest = std::max(std::fabs(svg[row]), std::fabs(svg[row + 2]));
    if (decimalsForFourDigits(largest) > kMaxDecimals) return std::nullopt;
  }
  const double a = asWritten(svg[0]), b = asWritten(svg[1]), c = asWritten(svg[2]), d = asWritten(svg[3]);
  const double area = a * d - c * b;
  const double sides = std::hypot(a, b) * std::hypot(c, d);
  if (!std::isfinite(area) || !std::isfinite(sides) || sides == 0.0 || std::fabs(area) < kMinRegularity * sides) {
    return std::nullopt;
  }
  return svg;
}

}  // namespace

bool TransformationMatrix::isInvertible(const double* values, int count) {
  return values != nullptr && count == 9 && svgInverse(values).has_value();
}

std::string TransformationMatrix::createSVGTransform(const double* values, int count) {
  const std::string flipY = "<g transform=\"matrix(1 0 0 -1 0 0)";
  if (values == nullptr || count != 9) {
    ovk::log::write(LOG_WARNING, "The Matrix needs 9 data values to be created.\n");
    return flipY + "\" >";
  }
  const std::optional<std::array<double, 6>> inverse = svgInverse(values);
  if (!inverse) {
    ovk::log::write(LOG_WARNING, "The TransformationMatrix must be invertible.\n");
    return flipY + "\" >";
  }
  std::string text = flipY + " matrix(";
  for (double value : *inverse) text += written(value) + " ";
  return text + ")\" >";
}

}  // namespace scw
