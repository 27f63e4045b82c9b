/*
 * Holds what the two-pass and three-pass generators have in common: the cache key, the shape
 * check, the kernel text up to the body, and the store of one result. The check belongs before any
 * text is built. The preamble leaves the function body open for the generator to fill and close,
 * and the store relies on the iot and INVSC names that the preamble defines.
 */
#include "codegen/kernels/lane_fft_shape.h"

#include <cstdint>
#include <stdexcept>

#include "codegen/format.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

std::string LaneFftShape::key() const {
  // The pass count is not a field, so it is derived from n: 256 with e = 16 is two-pass, while 512
  // with e = 8 is not, since 64 differs from 512.
  const bool two_pass = static_cast<std::int64_t>(e) * e == n;
  return format_template(two_pass ? "ceptfft_$_$_p$_i$_r$_f$" : "cept3_$_$_p$_i$_r$_f$", n, e,
                         static_cast<int>(precision), inverse ? 1 : 0, rows_per_block,
                         io_full ? 1 : 0);
}

void check_lane_fft_shape(const LaneFftShape& shape, int passes, const char* op) {
  std::int64_t power = 1;
  for (int i = 0; i < passes && shape.e >= 1; ++i) power *= shape.e;
  // e >= 1 is tested on its own because a skipped loop leaves power at 1, which would match n = 1
  // with e = 0.
  check_arg<std::logic_error>(shape.e >= 1 && power == shape.n,
                              std::string(op) + ": n must be e^" + std::to_string(passes));
  check_arg<std::logic_error>(shape.precision != Precision::kHalf,
                              std::string(op) + ": the arithmetic is float or double");
  check_arg<std::logic_error>(shape.rows_per_block >= 1,
                              std::string(op) + ": rows_per_block must be at least 1");
}

std::string lane_fft_preamble(const LaneFftShape& shape, const Backend& dialect, int threads) {
  const Precision io = shape.io_full ? shape.precision : Precision::kHalf;
  std::string s =
      precision_include(dialect, io, shape.precision) + complex_prelude(dialect, shape.precision);
  s += "typedef " + (io == shape.precision ? std::string("cplx") : dialect.vector2_type(io)) +
       " iot;\n";
  // The scale is defined for inverse kernels alone, matching its use in lane_fft_store, and is
  // cast to the arithmetic type so that the product stays in that type.
  if (shape.inverse) {
    s += format_template("#define INVSC (($)(1.0 / $))\n", dialect.scalar_type(shape.precision),
                         shape.n);
  }
  s += dialect.kernel_qualifier() + dialect.launch_bounds(threads, 0) + " wispen_fft(" +
       dialect.const_restrict_ptr("iot") + " x, " + dialect.restrict_ptr("iot") + " out, " +
       dialect.pointer_param(true, "cplx", "tw") + ", " + dialect.scalar_param("int", "nrows") +
       ") {\n";
  s += "  " + dialect.shared_array_decl("cplx", "shbuf") + "\n";
  return s;
}

std::string lane_fft_store(const LaneFftShape& shape, const Backend& dialect, std::string_view dest,
                           const CplxValue& y) {
  const Precision io = shape.io_full ? shape.precision : Precision::kHalf;
  // Conjugating input and output turns the forward codelets into an inverse transform, so the
  // inverse differs only at load and store. For n = 4, y = 8 + 4i is stored as 2 - 1i.
  const std::string re = shape.inverse ? y.name + ".x * INVSC" : y.name + ".x";
  const std::string im = shape.inverse ? "-(" + y.name + ".y * INVSC)" : y.name + ".y";
  return output_kind_store(dialect, OutputKind::kComplex, io, dialect.scalar_type(shape.precision),
                           dest, re, im);
}

}  // namespace wispen::codegen
