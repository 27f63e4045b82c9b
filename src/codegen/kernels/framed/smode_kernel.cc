/*
 * Generates the source text and launch contract of a kernel that converts finished complex bins to
 * an output kind, one bin per thread. The body is written first and then joined behind the defines
 * and the head. The contract's parameter names are read back from the definition that wrote the
 * head, so argument order and signature cannot drift apart.
 */
#include "codegen/kernels/framed/smode_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_smode_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                 OutputKind kind, Precision out_prec, double eps) {
  // Bin n/2 is stored too: n = 512 gives 257 bins, and with tpf = 64 the rounded-up division below
  // gives (257 + 63)/64 = 5 blocks.
  const int bins = n / 2 + 1;
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_smode", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "z");
  def.add_output(
      kind == OutputKind::kComplex ? dialect.vector2_type(out_prec) : dialect.scalar_type(out_prec),
      "out");
  def.add_scalar("int", "nrows");
  KernelBody body(prec, dialect);
  row_prologue(body, "k", bins, false, false);
  body.line("cplx zk = z[row * $ + k];", bins);
  body.emit(output_kind_store(dialect, kind, out_prec, t,
                              cat({"out[row * ", std::to_string(bins), " + k]"}), "zk.x", "zk.y"));
  GeneratedKernel k;
  // EPS is defined for the dB kind alone, so the text of the other kinds does not change with eps.
  k.source = cat({precision_include(dialect, out_prec, prec), complex_prelude(dialect, prec),
                  "#define TPF ", std::to_string(tpf), "\n",
                  kind == OutputKind::kDb ? cat({"#define EPS ", eps_text(eps), "\n"}) : "",
                  def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_smode";
  k.launch.block = static_cast<unsigned>(tpf);
  // The bins of a row along x, the rows along y.
  k.launch.blocks_per_row = static_cast<std::uint32_t>((bins + tpf - 1) / tpf);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
