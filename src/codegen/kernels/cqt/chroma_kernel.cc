/*
 * Generates the kernel that turns bin magnitudes into peak-normalised class values. One thread
 * does a whole frame: it folds the bins into a local array, finds the largest sum and writes all
 * classes of that frame.
 */
#include <stdexcept>
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_chroma_kernel(Precision prec, int n_chroma, Precision out_flag,
                                  const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_chroma");
  // A class array of no element would not compile; refuse it here, by name.
  check_arg<std::invalid_argument>(n_chroma >= 1, "wispen_chroma: n_chroma must be at least 1");
  const Backend& d = dialect;
  // Reduces the flag to the storage really used, so flags that select the same text also share one
  // key.
  const Precision out = cqt_storage(prec, out_flag);
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_chroma", d);
  def.add_input(t, "mag");
  def.add_output(d.scalar_type(out), "out");
  def.add_input("int", "cls");
  def.add_scalar("int", "n_bins");
  def.add_scalar("I64", "nf");
  KernelBody b(prec, d);
  elementwise_prologue(b, "t", "nf", "batch", "");
  emit_chroma_fold(b, t);
  // Division waits until the fold has seen every class, since the peak is known only then: sums 1,
  // 4, 2 are stored as 0.25, 1, 0.5.
  b.line("for (int c = 0; c < NCHROMA; ++c)");
  b.line("  out[((I64)batch * NCHROMA + c) * nf + t] = $;", d.store_convert(out, "acc[c] / peak"));
  GeneratedKernel k;
  // NCHROMA is a compile-time constant because it sizes the local array, which is why n_chroma is
  // part of the key.
  k.source = precision_include(d, out, prec) + codegen_prelude(d) + "#define NCHROMA " +
             std::to_string(n_chroma) + "\n" + def.head() + b.str() + "}\n";
  k.key = shape_key("chroma_", {mode_code(prec), n_chroma, mode_code(out)});
  k.launch = cqt_detail::cqt_contract("wispen_chroma", {"mag", "out", "cls", "n_bins", "nf"});
  return k;
}

}  // namespace wispen::codegen
