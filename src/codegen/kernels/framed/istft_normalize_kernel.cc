/*
 * Generates the last step of the inverse transform, where each thread finds the frames covering
 * its output sample, gathers their sum and divides by the summed squared window. Block and thread
 * index give the sample, and adding pad gives its position in the padded row. No thread depends on
 * another.
 */
#include "codegen/kernels/framed/istft_normalize_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_istft_normalize_kernel(const FramePlan& plan, const Backend& dialect) {
  const std::string t = dialect.scalar_type(plan.prec);
  const std::string to = dialect.scalar_type(plan.out_prec);
  const bool half = plan.prec == Precision::kHalf || plan.in_prec == Precision::kHalf ||
                    plan.out_prec == Precision::kHalf;
  KernelDef def("istft_normalize", dialect);
  def.add_input(t, "yraw");
  def.add_output(to, "y");
  def.add_input(t, "win");
  for (const char* name : {"L", "pad", "NF"}) def.add_scalar("int", name);
  def.add_scalar("I64", "out_len");
  KernelBody body(plan.prec, dialect);
  body.line("I64 i = (I64)$ * $ + $;", dialect.block_index_x(), dialect.block_dim(),
            dialect.thread_index());
  body.line("int batch = $;", dialect.block_index_y());
  body.emit("if (i >= L) return;");
  body.emit("I64 p = (I64)pad + i;");
  // The first covering frame is (p - (n_fft - 1)) / hop rounded up, the last p / hop rounded down.
  // With n_fft 400, hop 160 and p = 500 that is 260 / 160 = 1 to 3. Early positions give a
  // negative or zero quotient, which ends at 0.
  body.line("int t0 = (int)((p - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", plan.n_fft - 1, plan.hop,
            plan.hop);
  body.line("int t1 = (int)(p / $); if (t1 > NF-1) t1 = NF-1;", plan.hop);
  body.line("$ env=($)0;", t, t);
  if (plan.deterministic) {
    body.line("$ acc=($)0;", t, t);
    // Summing in the envelope loop fixes the order of the additions, so rounding does not depend
    // on thread timing.
    emit_istft_window_envelope(
        body, plan, [&] { body.line("  acc += yraw[((I64)batch*NF + t)*$ + j];", plan.n_fft); });
  } else {
    emit_istft_window_envelope(body, plan);
    body.line("$ acc = yraw[(I64)batch*out_len + p];", t);
  }
  // A sample no frame covers keeps env = 0 and takes the zero branch, avoiding a division by 0.
  body.line("y[(I64)batch*L + i] = ($)((env > ($)1e-8) ? acc/env : ($)0);", to, t, t);
  GeneratedKernel k;
  k.source = cat({dialect.precision_include(half ? Precision::kHalf : plan.prec),
                  codegen_prelude(dialect), def.head(), body.str(), "}\n"});
  k.launch.entry = "istft_normalize";
  k.launch.block = 256;
  k.launch.rows_per_block = 256;
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
