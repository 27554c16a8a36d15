#include "overlay/svg/TransformationMatrix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The float nearest to 1e-5, widened: the smallest determinant accepted for
// a matrix of unit rows. Scaled by the rows' lengths, so that a matrix that
// only scales the picture down is no more singular than the identity.
constexpr double kMinDeterminant = static_cast<double>(1e-5f);
// Every value is written with at least four decimals, and with more where it
// needs them for four significant digits, up to this many.
constexpr int kMinDecimals = 4;
constexpr int kMaxDecimals = 12;

double determinant(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

double length(double x, double y, double z = 0.0) { return std::sqrt(x * x + y * y + z * z); }

// Far enough from singular for its size: |det| against the product of the
// row lengths, which bounds it (1 for orthogonal rows).
bool isRegular(double det, double rowLengths) {
  return std::isfinite(det) && std::isfinite(rowLengths) && rowLengths > 0.0 &&
         std::fabs(det) >= kMinDeterminant * rowLengths;
}

int decimalsFor(double value) {
  if (value == 0.0 || !std::isfinite(value)) return kMinDecimals;
  const int wanted = 3 - static_cast<int>(std::floor(std::log10(std::fabs(value))));
  return std::max(kMinDecimals, std::min(kMaxDecimals, wanted));
}

std::string written(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimalsFor(value)) << value;
  return out.str();
}

// The value as a reader of written() gets it back.
double asWritten(double value) {
  const double scale = std::pow(10.0, decimalsFor(value));
  return std::round(value * scale) / scale;
}

// SVG's matrix(a b c d e f) of the inverse: columns 1 and 2 of rows 1 and 2,
// then the translation. None when the matrix is singular for its size or
// its determinant is not finite (it overflowed), or when the inverse is not
// finite or, as written, maps the picture onto a line or a point (a matrix
// with a perspective part can do that).
std::optional<std::array<double, 6>> svgInverse(const double* m) {
  const double det = determinant(m);
  const double rows = length(m[0], m[1], m[2]) * length(m[3], m[4], m[5]) * length(m[6], m[7], m[8]);
  if (!isRegular(det, rows)) return std::nullopt;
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
  std::array<double, 4> linear{};
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = asWritten(svg[i]);
  const double area = linear[0] * linear[3] - linear[2] * linear[1];
  if (!isRegular(area, length(linear[0], linear[2]) * length(linear[1], linear[3]))) return std::nullopt;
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
