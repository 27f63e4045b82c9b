/*
 * Generates the body of an inverse real FFT kernel that works on complex points in shared memory.
 * Both variants load conjugated points into `bufA`, pass a barrier, run the forward in-place FFT
 * of length L and store the result with the sign of the imaginary part flipped, which makes the
 * forward transform act as an inverse. The two-row variant packs two spectra into one transform,
 * the single-row variant packs the even and odd samples of one row; a shared assembler wraps the
 * chosen body into a full kernel.
 */
#include "codegen/kernels/irfft_smem_kernel.h"

#include <cmath>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/kernels/real_smem_common.h"

namespace wispen::codegen {
namespace {

constexpr double kTwoPi = 6.283185307179586;

void emit_two_row_inverse(KernelBody& b, const RealSmemShape& s, const std::string& T,
                          const std::string& Tio) {
  const Backend& d = b.dialect();
  const int L = s.L();
  const int half = s.n / 2;
  emit_two_row_indices(b);
  b.line("const DEV iot* Xa = X + r0c * $;", s.bins());
  b.line("const DEV iot* Xc = X + r1c * $;", s.bins());
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
    b.emit("cplx u;");
    b.line("if ($ <= $) {", j, half);
    b.line("iot ta = Xa[$]; iot tb = Xc[$];", j, j);
    // Bin 0 is real; so is bin n/2 of an even length (its partner is itself).
    const std::string real_bin = s.n % 2 == 0 ? format_template("($ == 0 || $ == $)", j, j, half)
                                              : format_template("$ == 0", j);
    b.line("$ ay = $ ? ($)0 : ($)ta.y, by = $ ? ($)0 : ($)tb.y;", T, real_bin, T, T, real_bin, T,
           T);
    b.line("u = cmk(($)ta.x - by, -(ay + ($)tb.x));", T, T);
    b.emit("} else {");
    // The mirrored bins enter conjugated, so conj(A + iB) becomes (ta.x + tb.y, ta.y - tb.x). For
    // L = 8, j = 6 reads bin 2.
    b.line("iot ta = Xa[$ - $]; iot tb = Xc[$ - $];", L, j, L, j);
    b.line("u = cmk(($)ta.x + ($)tb.y, ($)ta.y - ($)tb.x);", T, T, T, T);
    b.emit("}");
    b.line("bufA[SHP($)] = u;", j);
  });
  // The FFT reads points stored by other threads, so the loads must be complete first.
  b.barrier();
  const std::string R = emit_fft_stages_inplace(b, "bufA", L, s.radices, s.tpf, false);
  // Leaving before the FFT would take these threads out of its barriers. The result is read
  // through R, the buffer name the stage emitter returned.
  b.emit("if (row0 >= nrows) return;");
  b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
    b.line("cplx r = $[SHP($)];", R, j);
    b.line("out[row0 * $ + $] = ($)(r.x * INVSC);", s.n, j, Tio);
    b.line("if (row1 < nrows) out[row1 * $ + $] = ($)(-r.y * INVSC);", s.n, j, Tio);
  });
}

void emit_single_row_inverse(KernelBody& b, const RealSmemShape& s, const std::string& T,
                             const std::string& Tio) {
  const Backend& d = b.dialect();
  const int L = s.L();
  b.emit("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  b.line("const DEV iot* Xb = X + brow * $;", L + 1);
  // A registered table serves the factors exp(+2πik/n) if its length is a multiple of n: a table
  // of 1024 entries covers n = 256 at every fourth entry. Otherwise each thread computes the
  // factor for k = tid once and carries it along in `wc`.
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
    b.line("cplx $ = $;", wc, b.twiddle("tid", s.n, false, true));
  }
  b.for_loop("k", "tid", std::to_string(L), "TPF", [&](const std::string& k) {
    b.line("iot Xks = Xb[$]; cplx Xk = cmk(($)Xks.x, ($)Xks.y);", k, T, T);
    b.line("iot Xms = Xb[$ - $]; cplx Xmk = cmk(($)Xms.x, ($)Xms.y);", L, k, T, T);
    // For k = 0 the partner is bin L, the other bin that counts as real.
    b.line("if ($ == 0) { Xk.y = ($)0; Xmk.y = ($)0; }", k, T, T);
    b.line("$ er = ($)0.5 * (Xk.x + Xmk.x), ei = ($)0.5 * (Xk.y - Xmk.y);", T, T, T);
    b.line("$ dr = ($)0.5 * (Xk.x - Xmk.x), di = ($)0.5 * (Xk.y + Xmk.y);", T, T, T);
    const std::string w = table ? b.twiddle(k, s.n, false, true).name : wc;
    b.line("$ twr = $.x, twi = $.y;", T, w, w);
    b.line("$ tr = -(twr * di + twi * dr), ti = twr * dr - twi * di;", T);
    b.line("bufA[SHP($)] = cmk(er + tr, -(ei + ti));", k);
    if (!table) {
      // k grows by TPF per pass, so `wc` turns by TPF steps of 2π/n, after its use in this pass.
      // For n = 64 and tpf = 8 that is 45 degrees, and thread 3 visits k = 3, 11, 19, 27.
      const double theta = s.tpf * kTwoPi / s.n;
      const CplxValue next = b.cmul_const(wc, std::cos(theta), std::sin(theta));
      b.line("$ = $;", wc, next);
    }
  });
  b.barrier();
  const std::string R = emit_fft_stages_inplace(b, "bufA", L, s.radices, s.tpf, false);
  b.emit("if (batch >= nrows) return;");
  b.for_loop("j", "tid", std::to_string(L), "TPF", [&](const std::string& j) {
    b.line("cplx r = $[SHP($)];", R, j);
    // Point j holds samples 2j and 2j + 1, so L points fill a row of n = 2L samples.
    b.line("out[batch * $ + 2 * $] = ($)(r.x * INVSC);", s.n, j, Tio);
    b.line("out[batch * $ + 2 * $ + 1] = ($)(-r.y * INVSC);", s.n, j, Tio);
  });
}

}  // namespace

GeneratedKernel gen_irfft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                      const Backend& backend, int rpb, Precision io_prec,
                                      bool two_row, bool shp) {
  const RealSmemShape s = real_smem_shape(n, radices, prec, tpf, rpb, io_prec, two_row, shp);
  // The emitted text relies on names such as `shbuf`, `iot`, `INVSC` and `nrows`, which have to
  // come from the assembler; T is the arithmetic type and Tio the type the stores cast to.
  return assemble_real_smem_kernel(
      s, backend, true, [&](KernelBody& b, const std::string& T, const std::string& Tio) {
        if (s.two_row) {
          emit_two_row_inverse(b, s, T, Tio);
        } else {
          emit_single_row_inverse(b, s, T, Tio);
        }
      });
}

}  // namespace wispen::codegen
