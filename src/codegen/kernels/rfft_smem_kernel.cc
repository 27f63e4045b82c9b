/*
 * Emits the body of a real forward transform that runs wholly in shared memory, either on two
 * packed rows or on one row folded to half length. Both paths load the points with one thread in
 * TPF taking each, pass a barrier, run the in-place stages, and then derive the half spectrum from
 * bins and their mirrors. Slots beyond the row count follow along on clamped input and return
 * after the stages. The stage emitter returns the name of the buffer to read, which the store
 * loops must use.
 */
#include "codegen/kernels/rfft_smem_kernel.h"

#include <cmath>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"

namespace wispen::codegen {
namespace {

constexpr double kMinusTwoPi = -6.283185307179586;

// Here the transform length L equals the row length, with one sample of each row per complex
// point. Mirrored bins separate the rows, so k only has to run to L / 2.
void emit_two_row_forward(KernelBody& b, const RealSmemShape& s, const std::string& T,
                          const std::string& Tio) {
  const Backend& d = b.dialect();
  const int L = s.L();
  emit_two_row_indices(b);
  b.line("const DEV $* xa = x + r0c * $;", Tio, s.n);
  b.line("const DEV $* xc = x + r1c * $;", Tio, s.n);
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
    b.line("bufA[SHP($)] = cmk(($)xa[$], ($)xc[$]);", j, T, j, T, j);
  });
  // The stages combine points loaded by different threads, so the loads must be complete first.
  b.barrier();
  const std::string R = emit_fft_stages_inplace(b, "bufA", L, s.radices, s.tpf, false);
  b.emit("if (row0 >= nrows) return;");
  b.for_loop("k", "tid", std::to_string(L / 2 + 1), "TPF", [&](const std::string& k) {
    b.line("cplx Zk = $[SHP($)];", R, k);
    b.line(tmpl::kSharedMirrorLoad, k, R, R, L, k);
    b.line("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", T, T, T);
    b.line("$ br = ($)0.5 * (Zk.y + Znk.y), bi = ($)(-0.5) * (Zk.x - Znk.x);", T, T, T);
    b.emit(output_kind_store(d, OutputKind::kComplex, s.io, T,
                             format_template("out[row0 * $ + $]", s.bins(), k), "ar", "ai"));
    b.line("if (row1 < nrows) { $ }",
           output_kind_store(d, OutputKind::kComplex, s.io, T,
                             format_template("out[row1 * $ + $]", s.bins(), k), "br", "bi"));
  });
}

// Folds even samples into real parts and odd ones into imaginary parts, so L is half the row
// length and L + 1 bins come out.
void emit_single_row_forward(KernelBody& b, const RealSmemShape& s, const std::string& T,
                             const std::string& Tio) {
  const Backend& d = b.dialect();
  const int L = s.L();
  b.emit("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  b.line("const DEV $* xb = x + brow * $;", Tio, s.n);
  // A 16-byte copy moves four floats, which are two neighbouring complex values. That needs float
  // on both sides, since a raw copy cannot convert, an even L, and no shared index remapping that
  // could part the two. With L = 8, j = 3 copies samples 12 to 15 into elements 6 and 7.
  if (s.prec == Precision::kFloat && s.io == Precision::kFloat && L % 2 == 0 && !s.shp) {
    // Opens the preprocessor condition that the #else and #endif below complete; the plain loop
    // between them does the same load.
    b.emit(d.async_copy_guard());
    b.for_loop("j", "tid", std::to_string(L / 2), "TPF", [&](const std::string& j) {
      b.line("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP(2 * $)]);", j);
      b.line(
          "  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
          "\"l\"(((const float4*)xb) + $)); }",
          j);
    });
    // The copies are asynchronous and the barrier below does not wait for them, so each thread
    // must commit and wait for its own first.
    b.emit("asm volatile(\"cp.async.commit_group;\");");
    b.emit("asm volatile(\"cp.async.wait_group 0;\");");
    b.emit("#else");
    b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
      b.line("bufA[SHP($)] = cmk(xb[2 * $], xb[2 * $ + 1]);", j, j, j);
    });
    b.emit("#endif");
  } else {
    b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
      b.line("bufA[SHP($)] = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", j, T, j, T, j);
    });
  }
  b.barrier();
  const std::string R = emit_fft_stages_inplace(b, "bufA", L, s.radices, s.tpf, false);
  b.emit("if (batch >= nrows) return;");
  // A registered table whose length is a multiple of n can supply the split factor for any k.
  // Failing that, each thread computes the factor for its tid once and advances it through the
  // loop.
  bool table = false;
  for (const TwiddleTableEntry& t : b.tables) {
    if (t.n % s.n == 0) {
      table = true;
      break;
    }
  }
  std::string wc;
  if (!table) {
    wc = b.fresh_name("wc");
    b.line("cplx $ = $;", wc, b.twiddle("tid", s.n, false, false));
  }
  b.for_loop("k", "tid", std::to_string(L + 1), "TPF", [&](const std::string& k) {
    b.emit("cplx r;");
    // Bin L has no entry of its own in the L-point result; it is the real minus the imaginary part
    // of entry 0. An entry 0 of 10 + 4i gives 6 here, while k = 0 takes the general branch and
    // gives 14.
    b.line("if ($ == $) {", k, L);
    b.line("r = cmk($[0].x - $[0].y, ($)0);", R, R, T);
    b.emit("}");
    b.emit("else {");
    b.line("cplx Zk = $[SHP($)];", R, k);
    b.line(tmpl::kSharedMirrorLoad, k, R, R, L, k);
    b.line("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", T, T, T);
    b.line("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", T);
    b.line("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", T, T, T);
    const std::string w = table ? b.twiddle(k, s.n, false, false).name : wc;
    b.line("$ wr = $.x, wi = $.y;", T, w, w);
    b.emit("r = cmk(xer + wr * xor_ - wi * xoi, xei + wr * xoi + wi * xor_);");
    b.emit("}");
    b.emit(output_kind_store(d, OutputKind::kComplex, s.io, T,
                             format_template("out[batch * $ + $]", L + 1, k), "r.x", "r.y"));
    if (!table) {
      // k advances by TPF, so the factor turns by that many steps of the n-point circle: n = 16
      // and tpf = 4 give a quarter turn, taking thread 1 from k = 1 to k = 5. The update sits
      // outside the branch above to stay in step with k.
      const double theta = s.tpf * kMinusTwoPi / s.n;
      const CplxValue next = b.cmul_const(wc, std::cos(theta), std::sin(theta));
      b.line("$ = $;", wc, next);
    }
  });
}

}  // namespace

GeneratedKernel gen_rfft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                     const Backend& backend, int rpb, Precision io_prec,
                                     bool two_row, bool shp) {
  const RealSmemShape s = real_smem_shape(n, radices, prec, tpf, rpb, io_prec, two_row, shp);
  return assemble_real_smem_kernel(
      s, backend, false, [&](KernelBody& b, const std::string& T, const std::string& Tio) {
        // Tests the resolved shape rather than the argument, so the body matches the lengths and
        // strides taken from that same shape.
        if (s.two_row) {
          emit_two_row_forward(b, s, T, Tio);
        } else {
          emit_single_row_forward(b, s, T, Tio);
        }
      });
}

}  // namespace wispen::codegen
