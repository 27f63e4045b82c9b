/*
 * Generates a reduction kernel in which 256 threads share one row's bins, leave their partial sums
 * in shared memory and fold them pairwise until thread 0 can store the mean. The slot count, the
 * stride of the bin loop and the first tree step all depend on the block being 256 threads.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One block per frame-major row: the mean over bins of the rises against the previous frame of
// the same batch item (lag one frame); the first frame of every item is 0.
GeneratedKernel gen_onset_kernel(Precision compute, Precision storage, const Backend& backend) {
  const Backend& d = backend;
  const std::string ct = d.scalar_type(compute);
  const std::string st = d.scalar_type(storage);
  std::string src = d.precision_include(storage) + codegen_prelude(d);
  KernelDef def("wispen_onset", d);
  def.add_input(st, "m");
  def.add_output(st, "out");
  def.add_scalar("I64", "frames");
  def.add_scalar("I64", "bins");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(ct) + " red = (" + d.plain_ptr(ct) + ")smem;\n";
  KernelBody b(compute, d);
  b.line("int tid = $;", d.thread_index());
  b.line("I64 row = (I64)$;", d.block_index_x());
  b.line("I64 frame = row % frames;");
  b.line("$ sum = ($)0;", ct, ct);
  // Thread 3 takes bins 3, 259, 515 and so on; with fewer bins than threads the idle ones still
  // publish a 0. The frame test also keeps row - 1 from reaching into the previous batch item.
  b.line("if (frame > 0) for (I64 k = tid; k < bins; k += 256) {");
  b.line("  $ d = ($)m[row * bins + k] - ($)m[(row - 1) * bins + k];", ct, ct, ct);
  b.line("  if (d > 0) sum += d;");
  b.line("}");
  b.line("red[tid] = sum;");
  b.barrier();
  // Step 128 folds slots 128..255 onto 0..127, and after eight halvings slot 0 holds the total.
  // The barrier in each step keeps a thread from reading a slot before its partner has updated it.
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line("  if (tid < s) red[tid] += red[tid + s];");
  b.barrier();
  b.line("}");
  b.line("if (tid == 0)");
  b.line("  out[row] = $;", d.store_convert(storage, "red[0] / (" + ct + ")bins"));
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_onset";
  k.launch.block = kFrameFeatureBlock;
  k.launch.shared_bytes = compute == Precision::kDouble ? 2048 : 1024;
  k.launch.params = {"m", "out", "frames", "bins"};
  return k;
}

}  // namespace wispen::codegen
