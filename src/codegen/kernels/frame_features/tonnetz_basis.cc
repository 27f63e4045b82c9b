#include <array>
#include <sstream>
#include <string>

#include "codegen/kernels/frame_features/frame_feature_kernels.h"

namespace wispen::codegen {
namespace {

// Sine and cosine coordinates of the circle of fifths (rows 0, 1), of minor thirds (2, 3) and
// of major thirds (4, 5, radius 0.5), per pitch class. Written into the text as they stand.
constexpr double kS = 0.8660254037844386;
constexpr double kQ = 0.4330127018922193;
constexpr std::array<std::array<double, 12>, 6> kBasis{{
    {0, -0.5, kS, -1, kS, -0.5, 0, 0.5, -kS, 1, -kS, 0.5},
    {1, -kS, 0.5, 0, -0.5, kS, -1, kS, -0.5, 0, 0.5, -kS},
    {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1},
    {1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0},
    {0, kQ, -kQ, 0, kQ, -kQ, 0, kQ, -kQ, 0, kQ, -kQ},
    {0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25},
}};

}  // namespace

std::string emit_tonnetz_basis_function(const std::string& type, const Backend& backend) {
  std::ostringstream s;
  s.precision(17);
  s << backend.device_fn_qualifier() << type << " wispen_tonnetz_basis(int d, int p) {\n"
    << "  switch (d) {\n";
  for (int d = 0; d < 6; ++d) {
    s << "    case " << d << ": switch (p) {\n";
    for (int p = 0; p < 12; ++p) {
      s << "      case " << p << ": return (" << type << ")" << kBasis[d][p] << ";\n";
    }
    s << "    }\n";
  }
  s << "  }\n  return (" << type << ")0;\n}\n";
  return s.str();
}

}  // namespace wispen::codegen
