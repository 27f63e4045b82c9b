/*
 * Builds the second pass of a two-pass real FFT, which finishes the length-L transform and splits
 * it into real-row bins in the same launch. A block gathers a group of columns together with their
 * mirrors, because the split of bin k also needs Z[L - k]. A barrier separates the gather from the
 * column FFTs, and the split then reads both halves from shared memory and writes to `out`. Slot
 * numbering, mirror formulas and store conditions depend on each other and have to change
 * together.
 */
#include "codegen/kernels/framed/rfft2_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

// For b = 16 and val = 4, d is 128 and the result is 128 + 7 + 1 = 136 values, while the highest
// padded index is 127 + 7 = 134. The 2LL keeps the product in 64 bits until the final cast.
std::uint32_t rfft2_shared_bytes(int b, int val, Precision prec) {
  const long long d = 2LL * val * b;
  return static_cast<std::uint32_t>(complex_elem_bytes(prec) * (d + (d - 1) / 16 + 1));
}

GeneratedKernel gen_rfft2_kernel(int L, int b, int value, int val, int tpf, Precision prec,
                                 const Backend& dialect, Precision io_prec) {
  check_invariant(b >= 1 && value >= 2 && static_cast<long long>(b) * value == L,
                  "staged real FFT second pass: L must be b * value");
  // Because val divides value / 2, column value / 2 is always the first column of a block. With
  // value 16 and val 4 the blocks start at columns 0, 4 and 8, and the last one owns only column
  // 8.
  check_invariant(value % 2 == 0 && val >= 1 && (value / 2) % val == 0,
                  "staged real FFT second pass: val must divide value / 2 (value even)");
  check_invariant(tpf >= 1 && tpf <= 1024, "staged real FFT second pass: tpf outside 1..1024");
  check_invariant(prec != Precision::kHalf, "staged real FFT second pass: no half arithmetic");
  const Backend& d = dialect;
  const int n = 2 * L;
  const int slots = 2 * val;
  const int mid = value / 2;
  const Precision io = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string t = d.scalar_type(prec);
  const std::string oe = io == prec ? std::string("cplx") : d.vector2_type(io);

  KernelDef def("wispen_rfft2", d);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "x");
  def.add_output(oe, "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared("cplx", "shbuf");

  KernelBody body(prec, d);
  int leftover = 1;
  register_fft_twiddle_tables(body, prec, n, "tw", factorize_fft_radices(b, false, leftover));
  body.line("int tid = $;", d.thread_index());
  body.line("int u0 = $ * $;", d.block_index_x(), val);
  body.line("I64 row = $;", d.block_index_y());
  body.emit("TG cplx* scb = shbuf;");
  body.line("const DEV cplx* xb = x + row * $;", L);
  body.line("DEV $* ob = out + row * $;", oe, L + 1);
  // Gather: slot r < val is column u0 + r, slot val + r its mirror.
  body.for_loop("i", "tid", std::to_string(b * slots), "TPF", [&](const std::string& i) {
    body.line("int r = $ % $; int p = $ / $;", i, slots, i, slots);
    // The outer modulo handles column 0, which is its own mirror: value - 0 would be one past the
    // last column. With u0 = 0, val = 4 and value = 16, slots 4..7 hold columns 0, 15, 14 and 13.
    body.line("int c = r < $ ? u0 + r : ($ - (u0 + r - $)) % $;", val, value, val, value);
    body.line("scb[RSP($)] = xb[(I64)p * $ + c];", i, value);
  });
  body.barrier();
  emit_batched_radix_stage(body, "scb", slots, b, tpf);
  body.for_loop("i", "tid", std::to_string(val * b), "TPF", [&](const std::string& i) {
    body.line(tmpl::kSplitIndex, i, val, i, val);
    body.emit("int c = u0 + t;");
    // L - k lies in the mirror column, at row b - 1 - k1, or at (b - k1) mod b for column 0. With
    // b = 4 and value = 8, k = 11 is row 1 of column 3, and 32 - 11 = 21 is row 2 of column 5.
    body.line("int kp = c == 0 ? ($ - k1) % $ : $ - 1 - k1;", b, b, b);
    body.line("cplx zk = scb[RSP(k1 * $ + t)];", slots);
    body.line("cplx zn = scb[RSP(kp * $ + $ + t)];", slots, val);
    body.line("$ er = ($)0.5 * (zk.x + zn.x), ei = ($)0.5 * (zk.y - zn.y);", t, t, t);
    // `or_` and `oi` are the odd part before its factor -i. That factor is applied in the stores
    // below, which is why `ti` is added to the real part and `tr` subtracted from the imaginary
    // part.
    body.line("$ or_ = ($)0.5 * (zk.x - zn.x), oi = ($)0.5 * (zk.y + zn.y);", t, t, t);
    body.line("int k = k1 * $ + c;", value);
    const std::string w = body.twiddle("k", n, false, false).name;
    body.line("$ tr = $.x * or_ - $.y * oi;", t, w, w);
    body.line("$ ti = $.x * oi + $.y * or_;", t, w, w);
    // One writer per bin: see the header.
    body.line("if (c <= $) ob[k] = $;", mid, d.complex_value(io, "er + ti", "ei - tr"));
    body.line("int km = $ - k;", L);
    const std::string w2 = body.twiddle("km", n, false, false).name;
    body.line("$ t2r = $.x * or_ + $.y * oi;", t, w2, w2);
    body.line("$ t2i = $.y * or_ - $.x * oi;", t, w2, w2);
    // Column value / 2 is its own mirror, so its bins are already covered by the first store. The
    // same holds for column 0, except at k1 = 0, where km is L, a bin that no k reaches.
    body.line("if (c < $ && (c > 0 || k1 == 0)) ob[km] = $;", mid,
              d.complex_value(io, "er - t2i", "t2r - ei"));
  });

  GeneratedKernel k;
  k.source =
      cat({precision_include(d, io, prec), complex_prelude(d, prec), "#define TPF ",
           std::to_string(tpf), "\n", "#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n",
           def.head(), body.str(), "}\n"});
  // The key lists each size and precision that changes the text, so two different kernels cannot
  // share a cache entry.
  k.key = shape_key("cfr2_", {L, b, value, val, tpf, mode_code(prec), mode_code(io)});
  k.launch.entry = "wispen_rfft2";
  k.launch.block = static_cast<unsigned>(tpf);
  // The extra block is the one for column value / 2: value 16 with 8 slots gives 16 / 8 + 1 = 3
  // blocks.
  k.launch.blocks_per_row = static_cast<std::uint32_t>(value / slots + 1);
  k.launch.shared_bytes = rfft2_shared_bytes(b, val, prec);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
