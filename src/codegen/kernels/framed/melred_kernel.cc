/*
 * Builds a kernel that turns stored power rows into mel bands, one band per thread. Each thread
 * finds its row and band in the prologue, sums the band's weights times the matching bins and
 * stores one value. No shared memory or barrier is involved, because a thread reads only kernel
 * inputs and writes only its own element.
 */
#include "codegen/kernels/framed/melred_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_melred_kernel(int n_bins, int n_mels, int tpf, Precision prec,
                                  const Backend& dialect, bool db, double eps, int io) {
  // With io 0 only the stored result narrows to half; the powers, the weights and the running sum
  // remain in `prec`.
  const Precision io_prec = io != 0 ? prec : Precision::kHalf;
  const std::string t = dialect.scalar_type(prec);
  const std::string mt = dialect.scalar_type(io_prec);
  KernelDef def("wispen_melred", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "P");
  def.add_output(mt, "mel");
  def.add_input("int", "lo");
  def.add_input("int", "off");
  def.add_input(t, "w");
  def.add_scalar("I64", "row0");
  KernelBody body(prec, dialect);
  row_prologue(body, "m", n_mels, true, false);
  body.line("const DEV $* pb = P + row * $;", t, n_bins);
  // The weight index j runs over the whole weight table, while bins count from l0. With off[m] =
  // 10, off[m + 1] = 13 and lo[m] = 40, weights 10..12 meet bins 40..42.
  body.emit("int j0 = off[m], j1 = off[m + 1], l0 = lo[m];");
  body.line("$ acc = ($)0;", t, t);
  body.emit("for (int j = j0; j < j1; ++j) acc += w[j] * pb[l0 + (j - j0)];");
  // The conversion to the stored type comes after the logarithm, so the decibel value is computed
  // in `prec` even for half output. EPS is defined in the text only when `db` is set, so the plain
  // branch must not refer to it.
  if (!db) {
    body.line("mel[row * $ + m] = ($)acc;", n_mels, mt);
  } else if (prec == Precision::kDouble) {
    body.line("mel[row * $ + m] = ($)(10.0 * log10(acc + (double)EPS));", n_mels, mt);
  } else {
    body.line("mel[row * $ + m] = ($)(10.0f * $);", n_mels, mt,
              dialect.log10_f32("acc + (float)EPS"));
  }
  GeneratedKernel k;
  k.source =
      cat({precision_include(dialect, io_prec, prec), codegen_prelude(dialect), "#define TPF ",
           std::to_string(tpf), "\n", db ? cat({"#define EPS ", eps_text(eps), "\n"}) : "",
           def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_melred";
  k.launch.block = static_cast<unsigned>(tpf);
  k.launch.rows_per_block = static_cast<unsigned>(tpf);  // grid x covers the bands
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
