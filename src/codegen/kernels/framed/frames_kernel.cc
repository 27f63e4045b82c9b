/*
 * Builds the source text and launch contract of a kernel in which each block copies one frame of
 * one signal row, windowing it on the way. A KernelDef collects the parameters and a KernelBody
 * the lines; they are joined at the end, behind the TPF and reflect macros that the body text
 * relies on.
 */
#include "codegen/kernels/framed/frames_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_frames_kernel(int n_fft, int hop, int pad, int tpf, Precision prec,
                                  const Backend& dialect, int io) {
  const Precision io_prec = io != 0 ? prec : Precision::kHalf;
  const std::string t = dialect.scalar_type(prec);
  const std::string yt = dialect.scalar_type(io_prec);
  KernelDef def("wispen_frames", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(yt, "y");
  def.add_output(t, "frames");
  def.add_input(t, "win");
  def.add_scalar("int", "NFRAMES");
  def.add_scalar("int", "SIG_LEN");
  KernelBody body(prec, dialect);
  body.line("int tid = $;", dialect.thread_index());
  body.line("int t = $;", dialect.block_index_x());
  body.line("I64 batch = $;", dialect.block_index_y());
  body.line("const DEV $* yb = y + batch * SIG_LEN;", yt);
  body.line("DEV $* fb = frames + (batch * NFRAMES + t) * $;", t, n_fft);
  // Empty when both precisions agree; otherwise the sample is converted first, so the product with
  // the window is formed in the compute precision.
  const std::string cast = io_prec == prec ? std::string() : cat({"(", t, ")"});
  // Thread tid steps by TPF: with TPF 128 and n_fft 400, thread 5 writes samples 5, 133, 261 and
  // 389. No element has two writers, so no barrier is needed.
  body.for_loop("j", "tid", std::to_string(n_fft), "TPF", [&](const std::string& j) {
    body.line("fb[$] = win[$] * $yb[refl(t * $ + $)];", j, j, cast, hop, j);
  });
  GeneratedKernel k;
  k.source =
      cat({precision_include(dialect, io_prec, prec), codegen_prelude(dialect), "#define TPF ",
           std::to_string(tpf), "\n", emit_reflect_macros(pad), def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_frames";
  k.launch.block = static_cast<unsigned>(tpf);
  k.launch.rows_per_block = 1;
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
