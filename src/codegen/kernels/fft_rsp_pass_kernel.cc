/*
 * Writes either pass of a four-step FFT of length n = n1 · n2. A block gathers T neighbouring
 * columns into shared memory, runs T transforms of length L over them and stores the tile. Pass 0
 * transforms along n2, multiplies by the twiddles of n and stores transposed, so that pass 1 can
 * gather with stride n2, transform along n1 and leave the result in natural order. The inverse
 * conjugates on the load of pass 0 and on the store of pass 1, so both passes must be generated
 * with the same inverse flag.
 */
#include "codegen/kernels/fft_rsp_pass_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

bool rsp_pass_vector_path(int n, int n1, int n2, int pass, int T, Precision prec,
                          const Backend& backend, Precision io_prec) {
  const int L = pass == 0 ? n2 : n1;
  const int O = pass == 0 ? n1 : n2;
  const Precision sp = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  // One float4 carries two float complex values. The even T, L, O and n keep each float4 access an
  // even number of elements from the plane's start, hence on 16 bytes when the plane itself is
  // aligned.
  return backend.vector_loads_ok() && prec == Precision::kFloat && sp == prec && T >= 2 &&
         T % 2 == 0 && L % 2 == 0 && O % 2 == 0 && n % 2 == 0;
}

GeneratedKernel gen_fft_rsp_pass_kernel(int n, int n1, int n2, int pass, int T, int threads,
                                        Precision prec, const Backend& backend, bool inverse,
                                        Precision io_prec) {
  // The product is formed in 64 bits so that an overflow cannot pass for n.
  check_invariant(n1 >= 1 && n2 >= 1 && static_cast<long long>(n1) * n2 == n,
                  "four-step pass: n must be n1 * n2");
  check_invariant(pass == 0 || pass == 1, "four-step pass: pass is 0 or 1");
  const int L = pass == 0 ? n2 : n1;
  const int O = pass == 0 ? n1 : n2;
  // A T that did not divide O would leave columns outside the O / T blocks of a row.
  check_invariant(T >= 1 && O % T == 0, "four-step pass: T must divide the other dimension");
  check_invariant(threads >= 1 && threads <= 1024, "four-step pass: threads outside 1..1024");
  check_invariant(prec != Precision::kHalf, "four-step pass: half has no arithmetic here");
  const Backend& d = backend;
  const Precision sp = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string Ts = d.scalar_type(prec);
  const std::string io_t = sp == prec ? std::string("cplx") : d.vector2_type(sp);
  // Only the outer ends, the input of pass 0 and the output of pass 1, use the storage type; the
  // plane between the passes stays in compute precision.
  const std::string in_t = pass == 0 ? io_t : std::string("cplx");
  const std::string out_t = pass == 0 ? std::string("cplx") : io_t;
  const bool V = rsp_pass_vector_path(n, n1, n2, pass, T, prec, d, io_prec);
  // The inverse uses conj(FFT(conj(x))) / n, so the forward twiddles and radix stages serve both
  // directions.
  const std::string conj_load = pass == 0 && inverse ? "-" : "";

  std::string src = precision_include(d, sp, prec) + complex_prelude(d, prec);
  src += format_template("#define TPF $\n", threads);
  // Leaves one empty slot after every 16 elements: 15 stays at 15, 16 moves to 17 and 32 to 34.
  // Each access to scb in this function goes through it.
  src += "#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n";
  // Only pass 1 scales; scaling in both passes would divide by n twice.
  if (pass == 1 && inverse) src += format_template("#define INVSC (($)(1.0 / $))\n", Ts, n);
  KernelDef def("wispen_fft", d);
  def.max_threads = static_cast<unsigned>(threads);
  def.add_input(in_t, "x");
  def.add_output(out_t, "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared("cplx", "shbuf");
  src += def.head();

  KernelBody b(prec, d);
  int leftover = 1;
  register_fft_twiddle_tables(b, prec, n, "tw", factorize_fft_radices(L, false, leftover));
  b.line("int tid = $;", d.thread_index());
  // Block x covers columns t0 to t0 + T - 1: with T = 8, block 3 handles columns 24 to 31.
  b.line("int t0 = $ * $;", d.block_index_x(), T);
  b.line("I64 row = $;", d.block_index_y());
  b.emit("TG cplx* scb = shbuf;");
  b.line("const DEV $* xb = x + row * $;", in_t, n);
  b.line("DEV $* ob = out + row * $;", out_t, n);
  const int h = T / 2;
  if (V) {
    b.for_loop("i", "tid", std::to_string(L * h), "TPF", [&](const std::string& i) {
      b.line("float4 q = ((const float4*)(xb + (I64)($ / $) * $ + t0))[$ % $];", i, h, O, i, h);
      b.line("int sb = ($ / $) * $ + 2 * ($ % $);", i, h, T, i, h);
      b.line("scb[RSP(sb)] = cmk(q.x, $q.y);", conj_load);
      b.line("scb[RSP(sb + 1)] = cmk(q.z, $q.w);", conj_load);
    });
  } else {
    b.for_loop("i", "tid", std::to_string(L * T), "TPF", [&](const std::string& i) {
      b.line(tmpl::kStridedGather, in_t, i, T, O, i, T);
      b.line("scb[RSP($)] = cmk(($)g.x, $($)g.y);", i, Ts, conj_load, Ts);
    });
  }
  // The radix stage reads elements that other threads gathered, so the whole tile must be written
  // first.
  b.barrier();
  emit_batched_radix_stage(b, "scb", T, L, threads);
  if (pass == 0 && V) {
    b.for_loop("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      // Pass 0 stores each transform as a contiguous run, so the pairs are neighbouring bins k2
      // and k2 + 1 of one column.
      b.line("int k2 = 2 * ($ % $); int t = $ / $;", i, L / 2, i, L / 2);
      b.line("cplx va = scb[RSP(k2 * $ + t)];", T);
      b.line("cplx vb = scb[RSP((k2 + 1) * $ + t)];", T);
      // The exponent is at most (n1 - 1)(n2 - 1), which is below n, so it needs no reduction
      // modulo n.
      const CplxValue wa = b.twiddle("((t0 + t) * k2)", n, false, false);
      const CplxValue wb = b.twiddle("((t0 + t) * (k2 + 1))", n, false, false);
      const CplxValue pa = b.cmul("va", wa.name);
      const CplxValue pb = b.cmul("vb", wb.name);
      b.line("float4 q; q.x = $.x; q.y = $.y; q.z = $.x; q.w = $.y;", pa, pa, pb, pb);
      // k2 is even, so k2 / 2 is the exact float4 index within the run.
      b.line("((float4*)(ob + (I64)(t0 + t) * $))[k2 / 2] = q;", L);
    });
  } else if (pass == 0) {
    b.for_loop("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.line("int k2 = $ % $; int t = $ / $;", i, L, i, L);
      b.line("cplx v = scb[RSP(k2 * $ + t)];", T);
      const CplxValue w = b.twiddle("((t0 + t) * k2)", n, false, false);
      const CplxValue p = b.cmul("v", w.name);
      b.line("ob[(I64)(t0 + t) * $ + k2] = $;", L, p);
    });
  } else if (V) {
    const std::string sc = inverse ? " * INVSC" : "";
    const std::string neg = inverse ? "-" : "";
    b.for_loop("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      // Pass 1 stores neighbouring columns side by side, so here the pairs run across columns at a
      // fixed k1, not along the bins as in pass 0.
      b.line("int k1 = $ / $; int u2 = $ % $;", i, h, i, h);
      b.line("cplx va = scb[RSP(k1 * $ + 2 * u2)];", T);
      b.line("cplx vb = scb[RSP(k1 * $ + 2 * u2 + 1)];", T);
      b.line(tmpl::kFloat4Pack, sc, neg, sc, sc, neg, sc);
      b.line("((float4*)(ob + (I64)k1 * $ + t0))[u2] = q;", O);
    });
  } else {
    b.for_loop("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.line(tmpl::kSplitIndex, i, T, i, T);
      b.line("cplx v = scb[RSP(k1 * $ + t)];", T);
      b.line("ob[(I64)k1 * $ + t0 + t] = $;", O,
             inverse ? d.complex_value(sp, "v.x * INVSC", "-v.y * INVSC")
                     : d.complex_value(sp, "v.x", "v.y"));
    });
  }

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key(pass == 0 ? "cfs1v2_" : "cfs2v2_",
                    {n, n1, n2, T, threads, mode_code(prec), inverse ? 1 : 0, mode_code(sp)});
  k.launch.entry = "wispen_fft";
  k.launch.block = static_cast<unsigned>(threads);
  k.launch.blocks_per_row = static_cast<std::uint32_t>(O / T);
  const int tile = T * L;
  // Room for the padded tile: 512 elements end at slot 511 + 31 = 542, within the 544 counted
  // here, or 4352 bytes in float.
  k.launch.shared_bytes = static_cast<std::uint32_t>(complex_elem_bytes(prec)) *
                          static_cast<std::uint32_t>(tile + (tile - 1) / 16 + 1);
  k.launch.params = {"x", "out", "tw", "nrows"};
  // The float4 accesses need rows on 16 bytes; the scalar path asks for nothing.
  k.launch.row_alignment = V ? 16u : 0u;
  return k;
}

}  // namespace wispen::codegen
