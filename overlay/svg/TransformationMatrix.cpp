#include "overlay/svg/TransformationMatrix.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The float nearest to 1e-5, widened: the smallest determinant accepted.
constexpr double kMinDeterminant = static_cast<double>(1e-5f);

double determinant(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace

bool TransformationMatrix::isInvertible(const double* values, int count) {
  return values != nullptr && count == 9 && std::fabs(determinant(values)) >= kMinDeterminant;
}

std::string TransformationMatrix::createSVGTransform(const double* values, int count) {
  const std::string flipY = "<g transform=\"matrix(1 0 0 -1 0 0)";
  if (values == nullptr || count != 9) {
    ovk::log::write(LOG_WARNING, "The Matrix needs 9 data values to be created.\n");
    return flipY + "\" >";
  }
  if (!isInvertible(values, count)) {
    ovk::log::write(LOG_WARNING, "The TransformationMatrix must be invertible.\n");
    return flipY + "\" >";
  }
  const double* m = values;
  const double det = determinant(m);
  const double inverse[9] = {
      (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
      (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
      (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
  std::ostringstream out;
  out << flipY << " matrix(" << std::fixed << std::setprecision(4);
  // SVG's matrix(a b c d e f): columns 1 and 2 of rows 1 and 2, then the translation.
  for (int index : {0, 3, 1, 4, 2, 5}) out << inverse[index] << " ";
  out << ")\" >";
  return out.str();
}

}  // namespace scw
