// The opening group element of a visual-confirmation frame: y turned upwards,
// then the inverse of the client's 3x3 matrix (row order), each value with
// four decimals or, where it needs them, more for four significant digits
// (up to fifteen: an inverse of 1e-12).
//
//   TransformationMatrix::createSVGTransform(identity, 9) gives
//   "<g transform=\"matrix(1 0 0 -1 0 0) matrix(1.0000 0.0000 0.0000 1.0000 0.0000 0.0000 )\" >"
//   and for {2e4, 0, 0, 0, 2e4, 0, 0, 0, 1} "... matrix(0.00005000 0.0000 0.0000 0.00005000 0.0000 0.0000 )\" >"
#pragma once

#include <string>

namespace scw {

class TransformationMatrix {
 public:
  // Without nine values, or for a matrix that cannot be inverted, one warning
  // and the group element without the inverse.
  static std::string createSVGTransform(const double* values, int count);
  // True when the nine values (row order) have a finite inverse whose
  // written part keeps four significant digits and still maps the picture
  // onto an area (judged on its shape, not its size or shift: the area is at
  // least the float 1e-5 times the product of its sides); the test
  // createSVGTransform makes.
  static bool isInvertible(const double* values, int count);
};

}  // namespace scw
