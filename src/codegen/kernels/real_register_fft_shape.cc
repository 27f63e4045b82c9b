/*
 * Derives from a real FFT shape its cache-style name, its validity check and the opening text of
 * its kernel source. All three read the same shape fields, and none of them changes the shape.
 */
#include "codegen/kernels/real_register_fft_shape.h"

#include <stdexcept>

#include "codegen/kernels/kernel_contract.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

std::string RealRegisterFftShape::key(bool inverse) const {
  // A field added to the shape must be listed here too, or shapes differing only in it would share
  // a key.
  return shape_key(inverse ? "cirfftregs_" : "crfftregs_",
                   {n, static_cast<int>(precision), rows, io_full ? 1 : 0, ept, two_rows ? 1 : 0},
                   radices);
}

void check_real_register_fft_shape(const RealRegisterFftShape& shape, const char* op) {
  // op must not be null, since it is copied into a string before any check runs.
  const std::string o(op);
  check_arg<std::logic_error>(shape.precision != Precision::kHalf,
                              o + ": the arithmetic is float or double");
  check_arg<std::logic_error>(shape.rows >= 1, o + ": rows must be at least 1");
  check_arg<std::logic_error>(!shape.two_rows || shape.n % 2 == 1,
                              o + ": two-row mode takes odd lengths");
}

std::string real_register_fft_prelude(const RealRegisterFftShape& shape, const Backend& dialect) {
  const Precision io = shape.io_full ? shape.precision : Precision::kHalf;
  // The typedef comes after the complex prelude because it may name cplx.
  return precision_include(dialect, io, shape.precision) +
         complex_prelude(dialect, shape.precision) + "typedef " +
         (io == shape.precision ? std::string("cplx") : dialect.vector2_type(io)) + " iot;\n";
}

}  // namespace wispen::codegen
