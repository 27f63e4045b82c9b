/*
 * Holds the kernel text and small helpers that the constant-Q generators share. The two emit
 * functions append statements to a body whose index variables already exist, and leave their
 * results in named locals for the caller's next lines.
 */
#include "codegen/kernels/cqt/cqt_kernel_parts.h"

#include <stdexcept>
#include <string>

#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

Precision cqt_storage(Precision prec, Precision flag) {
  return flag == Precision::kHalf ? Precision::kHalf : prec;
}

// The argument t is the scalar type name, while the t inside the text is the frame index. The
// caller must have batch, t and k in scope.
void emit_cqt_bin_dot(KernelBody& body, const std::string& t) {
  body.line("const DEV cplx* Sf = S + (batch * nfl + t) * nb;");
  body.line("const DEV $* wr = br + k * nb; const DEV $* wi = bi + k * nb;", t, t);
  body.line("$ re = ($)0, im = ($)0;", t, t, t);
  body.line("const int lo = blo[k], hi = bhi[k];");
  // Both ends are inclusive; a zero row has lo = nb and hi = -1, so the loop is skipped and the
  // result stays 0.
  body.line("for (int i = lo; i <= hi; ++i) {");
  body.line("  re += wr[i] * Sf[i].x - wi[i] * Sf[i].y;");
  body.line("  im += wr[i] * Sf[i].y + wi[i] * Sf[i].x;");
  body.line("}");
}

// Class numbers index acc unchecked, so each must lie in 0 .. NCHROMA - 1.
void emit_chroma_fold(KernelBody& body, const std::string& t) {
  body.line("$ acc[NCHROMA];", t);
  body.line("for (int c = 0; c < NCHROMA; ++c) acc[c] = ($)0;", t);
  body.line("for (int i = 0; i < n_bins; ++i)");
  body.line("  acc[cls[i]] += mag[((I64)batch * n_bins + i) * nf + t];");
  body.line("$ peak = ($)1e-30;", t, t);
  body.line("for (int c = 0; c < NCHROMA; ++c) if (acc[c] > peak) peak = acc[c];");
}

namespace cqt_detail {

void check_cqt_precision(Precision prec, const char* who) {
  check_arg<std::invalid_argument>(prec == Precision::kFloat || prec == Precision::kDouble,
                                   cat({who, ": constant-Q kernels compute in float or double"}));
}

LaunchContract cqt_contract(const std::string& entry, std::vector<std::string> params) {
  LaunchContract c;
  c.entry = entry;
  c.block = kCqtBlock;
  c.params = std::move(params);
  return c;
}

}  // namespace cqt_detail

}  // namespace wispen::codegen
