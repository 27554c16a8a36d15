#include "overlay/svg/TransformationMatrix.h"

#include <array>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The float nearest to 1e-5, widened: the smallest determinant accepted.
constexpr double kMinDeterminant = static_cast<double>(1e-5f);
// The frame writes the inverse with four decimals.
constexpr double kWrittenScale = 1e4;

double determinant(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// SVG's matrix(a b c d e f) of the inverse: columns 1 and 2 of rows 1 and 2,
// then the translation. None when the determinant is too small or not finite
// (it overflowed), or when the inverse is not finite or, as written with four
// decimals, maps the picture onto a line or a point.
std::optional<std::array<double, 6>> svgInverse(const double* m) {
  const double det = determinant(m);
  if (!std::isfinite(det) || std::fabs(det) < kMinDeterminant) return std::nullopt;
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
  const auto written = [](double value) { return std::round(value * kWrittenScale); };
  if (written(svg[0]) * written(svg[3]) - written(svg[2]) * written(svg[1]) == 0) return std::nullopt;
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
  std::ostringstream out;
  out << flipY << " matrix(" << std::fixed << std::setprecision(4);
  for (double value : *inverse) out << value << " ";
  out << ")\" >";
  return out.str();
}

}  // namespace scw
