/*
 * Generates a kernel that reduces each signal frame to one root-mean-square value, with 256
 * threads squaring strided samples and a shared-memory tree adding their partial sums.
 * Out-of-range positions are folded back at read time, so no padded copy of the signal is needed.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One block per output frame: the frame's samples (reflected about the first and last sample,
// period 2·(length − 1), where the frame reaches outside the signal) squared and summed by a
// 256-slot shared tree, then the root of the mean over frame_length samples.
GeneratedKernel gen_rms_kernel(Precision compute, Precision storage, const Backend& backend) {
  const Backend& d = backend;
  const std::string ct = d.scalar_type(compute);
  const std::string st = d.scalar_type(storage);
  std::string src = d.precision_include(storage) + codegen_prelude(d);
  KernelDef def("wispen_rms", d);
  def.add_input(st, "x");
  def.add_output(st, "out");
  def.add_scalar("I64", "length");
  def.add_scalar("I64", "frames");
  def.add_scalar("int", "frame_length");
  def.add_scalar("int", "hop");
  def.add_scalar("int", "pad");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(ct) + " red = (" + d.plain_ptr(ct) + ")smem;\n";
  KernelBody b(compute, d);
  b.line("int tid = $;", d.thread_index());
  b.line("I64 row = (I64)$;", d.block_index_x());
  b.line("I64 batch = row / frames, frame = row - batch * frames;");
  // Negative for the leading frames when pad is positive: frame 1 with hop 512 and pad 1024 starts
  // at -512.
  b.line("I64 start = frame * hop - pad;");
  b.line("$ sum = ($)0;", ct, ct);
  b.line("for (int j = tid; j < frame_length; j += 256) {");
  b.line("  I64 q = start + j;");
  b.line("  if (q < 0 || q >= length) {");
  b.line("    I64 period = 2 * (length - 1);");
  // The remainder keeps the sign of q, hence the correction. For length 5 the period is 8: q = -2
  // becomes 6 and then 8 - 6 = 2, the mirror image of -2 about sample 0.
  b.line("    q %= period; if (q < 0) q += period;");
  b.line("    if (q >= length) q = period - q;");
  b.line("  }");
  // Converting before squaring matters for half storage, where 256 * 256 = 65536 would already
  // exceed the largest finite half.
  b.line("  $ v = ($)x[batch * length + q];", ct, ct);
  b.line("  sum += v * v;");
  b.line("}");
  b.line("red[tid] = sum;");
  // Slots must all be written before the tree reads its partners' values.
  b.barrier();
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line("  if (tid < s) red[tid] += red[tid + s];");
  b.barrier();
  b.line("}");
  const std::string mean = "red[0] / (" + ct + ")frame_length";
  const std::string root = compute == Precision::kDouble ? "sqrt(" + mean + ")" : d.sqrt_f32(mean);
  b.line("if (tid == 0)");
  b.line("  out[row] = $;", d.store_convert(storage, root));
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_rms";
  k.launch.block = kFrameFeatureBlock;
  // 256 slots of 8 or 4 bytes, matching the cast of `smem` to the compute type.
  k.launch.shared_bytes = compute == Precision::kDouble ? 2048 : 1024;
  k.launch.params = {"x", "out", "length", "frames", "frame_length", "hop", "pad"};
  return k;
}

}  // namespace wispen::codegen
