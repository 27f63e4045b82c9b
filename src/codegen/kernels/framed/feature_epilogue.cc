/*
 * Writes the kernel text that reduces each frame's spectrum to a few feature values inside shared
 * memory. The split loop of the real FFT first fills the magnitude row, and a barrier makes it
 * visible to the whole frame. Contrast then sorts each band in place, while the other features
 * gather per-thread sums and fold them with a halving tree into slot 0, which thread 0 turns into
 * the result. Loops and barriers run for frames beyond the last one too, since all threads of a
 * block must meet at each barrier; only the stores are guarded by the frame number.
 */
#include "codegen/kernels/framed/feature_epilogue.h"

#include "codegen/format.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

// 10/ln 10, the factor that turns a difference of natural logarithms into decibels.
constexpr double kDbFactor = 4.342944819032518;

int complex_bytes(Precision p) {
  return p == Precision::kDouble ? 16 : p == Precision::kFloat ? 8 : 4;
}

// Sorts one band at a time in `vals` and averages its two ends. The loop bounds depend on the band
// alone, so all frames of the block pass the same number of barriers.
void emit_contrast(KernelBody& body, const FramePlan& plan, const std::string& t, bool dbl) {
  const Backend& d = body.dialect();
  const std::string padv = dbl ? "(double)1e308" : "3.0e38f";
  body.line("for (int band = 0; band < $; ++band) {", plan.n_bands);
  body.emit("  int lo = bt[band], nin = bt[band + 1] - lo, q = bq[band];");
  // The network needs a power-of-two length: a band of 5 bins gets pad 8, with slots 5 to 7 filled
  // by the padding value. The scratch per frame must therefore hold the widest band after rounding
  // up.
  body.emit("  int pad = 1; while (pad < nin) pad <<= 1;");
  body.line("  for (int i = tid; i < pad; i += TPF) vals[i] = i < nin ? mag[lo + i] : $;", padv);
  body.barrier();
  // Bitonic network over the padded band, ascending; the padding sorts behind the band.
  body.emit("  for (int kk = 2; kk <= pad; kk <<= 1) {");
  body.emit("    for (int j = kk >> 1; j > 0; j >>= 1) {");
  body.emit("      for (int i = tid; i < pad; i += TPF) {");
  body.emit("        int ix = i ^ j;");
  // Only the thread that owns the lower index handles a pair, so no slot has two writers between
  // barriers. The partner i ^ j stays below pad because both are bounded by the same power of two.
  body.emit("        if (ix > i) {");
  body.line("          $ a = vals[i], c = vals[ix];", t);
  // Bit kk of the index sets the direction: with kk = 2, slots 0 and 1 go up and slots 2 and 3 go
  // down. In the last round kk equals pad, the bit is clear for every slot, and the whole band
  // ends ascending.
  body.emit("          bool sw = (i & kk) != 0 ? (a < c) : (a > c);");
  body.emit("          if (sw) { vals[i] = c; vals[ix] = a; }");
  body.emit("        }");
  body.emit("      }");
  body.barrier();
  body.emit("    }");
  body.emit("  }");
  body.if_block("frame < NFRAMES && tid == 0", [&] {
    body.line("$ pv = ($)0, vv = ($)0;", t, t, t);
    body.emit("for (int i = 0; i < q; ++i) vv += vals[i];");
    // The upper end is counted from nin, not pad, to leave the padding out: nin = 5 and q = 2
    // average slots 3 and 4 here and slots 0 and 1 above. This needs q between 1 and nin.
    body.emit("for (int i = nin - q; i < nin; ++i) pv += vals[i];");
    body.line("pv /= ($)q; vv /= ($)q;", t, t);
    body.line("$ r;", t);
    // For contrast, a nonzero `roll` selects the plain difference. Zero selects decibels, with
    // both means raised to `amin` before the logarithm: means of 10 and 1 give 4.3429 * 2.3026 =
    // 10.
    body.line("if (roll != ($)0) { r = pv - vv; } else {", t);
    body.emit("  if (pv < amin) pv = amin; if (vv < amin) vv = amin;");
    body.line("  r = ($)$ * ($ - $);", t, format_double(kDbFactor), emit_log_expr(dbl, d, "pv"),
              emit_log_expr(dbl, d, "vv"));
    body.emit("}");
    body.line("I64 oi = ((I64)batch * NFRAMES + frame) * $ + band;", plan.n_bands);
    body.line("out[oi] = $;", d.store_convert(plan.out_prec, "r"));
  });
  // The next band overwrites `vals`, so thread 0 must have finished reading it.
  body.barrier();
  body.emit("}");
}

// Folds per-thread values into slot 0. With TPF = 8 the distances are 4, 2 and 1; in a step the
// slots being read, rs to 2*rs - 1, are not written, so one barrier per step is enough. Halving
// reaches each slot only when TPF is a power of two.
void emit_tree(KernelBody& body, const std::string& step) {
  body.emit("for (int rs = TPF / 2; rs > 0; rs >>= 1) {");
  body.emit(step);
  body.barrier();
  body.emit("}");
}

}  // namespace

std::string emit_log_expr(bool dbl, const Backend& dialect, const std::string& x) {
  return dbl ? cat({"log(", x, ")"}) : dialect.log_f32(x);
}

std::string emit_exp_expr(bool dbl, const Backend& dialect, const std::string& x) {
  return dbl ? cat({"exp(", x, ")"}) : dialect.exp_f32(x);
}

std::string emit_pow_expr(bool dbl, const Backend& dialect, const std::string& x,
                          const std::string& y) {
  return dbl ? cat({"pow(", x, ", ", y, ")"}) : dialect.pow_f32(x, y);
}

std::string emit_sqrt_expr(bool dbl, const Backend& dialect, const std::string& x) {
  return dbl ? cat({"sqrt(", x, ")"}) : dialect.sqrt_f32(x);
}

void emit_spectral_feature_epilogue(KernelBody& body, const FramePlan& plan,
                                    const std::string& buf) {
  const Backend& d = body.dialect();
  const bool dbl = plan.prec == Precision::kDouble;
  const std::string t = d.scalar_type(plan.prec);
  const std::string eps = dbl ? "(double)1e-10" : "1e-10f";
  // `sh_all` is indexed in complex elements, so the byte size is divided by the complex size: 8192
  // bytes of float work area become an offset of 1024.
  const int fft_elems = plan.fft_smem_bytes() / complex_bytes(plan.prec);
  const bool contrast = plan.feature == 4;
  const std::string stride = contrast ? cat({"(NB + ", std::to_string(plan.contrast_scratch), ")"})
                                      : std::string("(NB + 2 * TPF)");
  const std::string ptr = d.plain_ptr(t);
  // The first offset counts complex elements and the second counts real values; the cast between
  // them changes the unit. The stride has to agree with the scratch that block_smem_bytes()
  // reserves.
  body.line("$ work = ($)(sh_all + $) + (I64)f_local * $;", ptr, ptr, fft_elems, stride);
  body.line("TG $* mag = work;", t);
  if (contrast) {
    body.line("TG $* vals = mag + NB;", t);
  } else {
    body.line("TG $* red0 = mag + NB;", t);
    body.line("TG $* red1 = red0 + TPF;", t);
  }
  emit_rfft_post_twiddle_loop(
      body, plan, buf,
      [&](const std::string& k, const std::string& re, const std::string& im) {
        body.line("mag[$] = $;", k,
                  emit_sqrt_expr(dbl, d, cat({"(", re, ")*(", re, ") + (", im, ")*(", im, ")"})));
      },
      [&](const std::string& x) {
        // The last bin is purely real, so the root of its square is its absolute value. The
        // callback's text runs on all threads, hence the single writer.
        body.line("if (tid == 0) mag[NB - 1] = $;",
                  emit_sqrt_expr(dbl, d, cat({"(", x, ")*(", x, ")"})));
      });
  // Contrast and the rolloff scan read magnitudes written by other threads.
  body.barrier();
  if (contrast) {
    emit_contrast(body, plan, t, dbl);
    return;
  }
  body.line("$ a0 = ($)0, a1 = ($)0;", t, t, t);
  body.emit("for (int i = tid; i < NB; i += TPF) {");
  if (plan.feature == 2) {
    // The floor keeps the logarithm away from zero, and the same floored value enters both sums so
    // that the two means describe the same data.
    body.line("  $ pw = mag[i] * mag[i]; if (pw < amin) pw = amin;", t);
    body.line("  a0 += pw; a1 += $;", emit_log_expr(dbl, d, "pw"));
  } else {
    body.line("  $ v = mag[i];", t);
    body.line("  a0 += v; a1 += (fstep * ($)i) * v;", t);
  }
  body.emit("}");
  body.emit("red0[tid] = a0; red1[tid] = a1;");
  body.barrier();
  emit_tree(body, "  if (tid < rs) { red0[tid] += red0[tid + rs]; red1[tid] += red1[tid + rs]; }");
  const auto sc = [&](const std::string& x) { return d.store_convert(plan.out_prec, x); };
  // The weighted sum over the plain sum is the centroid. The floor on the denominator makes a
  // silent frame give 0 instead of 0/0.
  if (plan.feature == 0) {
    body.if_block("frame < NFRAMES", [&] {
      body.emit("I64 oi = (I64)batch * NFRAMES + frame;");
      body.line("if (tid == 0) { $ den = red0[0]; if (den < $) den = $; out[oi] = $; }", t, eps,
                eps, sc("red1[0] / den"));
    });
  } else if (plan.feature == 2) {
    body.if_block("frame < NFRAMES", [&] {
      body.emit("I64 oi = (I64)batch * NFRAMES + frame;");
      // Geometric mean over arithmetic mean of the power: values 1 and 4 give 2 / 2.5 = 0.8.
      body.line("if (tid == 0) out[oi] = $;",
                sc(cat({"(", emit_exp_expr(dbl, d, cat({"red1[0] / (", t, ")NB"})),
                        ") / (red0[0] / (", t, ")NB)"})));
    });
  } else if (plan.feature == 1) {
    body.line("$ den = red0[0]; if (den < $) den = $;", t, eps, eps);
    // All threads need the centroid for their share of the second pass, so these lines stand
    // outside the frame guard. `den` is a private copy and survives the reuse of `red0`.
    body.line("$ cen = red1[0] / den;", t);
    // An exponent of 2 takes a plain square and a square root, which spares the power calls per
    // bin.
    body.line("bool sq = pp == ($)2;", t);
    body.line("$ a2 = ($)0;", t, t);
    body.emit("for (int i = tid; i < NB; i += TPF) {");
    body.line("  $ d = fstep * ($)i - cen; if (d < ($)0) d = -d;", t, t, t);
    body.line("  a2 += mag[i] * (sq ? d * d : $);", emit_pow_expr(dbl, d, "d", "pp"));
    body.emit("}");
    // Every thread has read the sums before red0 is reused.
    body.barrier();
    body.emit("red0[tid] = a2;");
    body.barrier();
    emit_tree(body, "  if (tid < rs) red0[tid] += red0[tid + rs];");
    body.if_block("frame < NFRAMES && tid == 0", [&] {
      body.emit("I64 oi = (I64)batch * NFRAMES + frame;");
      body.line("out[oi] = $;",
                sc(cat({"sq ? ", emit_sqrt_expr(dbl, d, "red0[0] / den"), " : ",
                        emit_pow_expr(dbl, d, "red0[0] / den", cat({"((", t, ")1 / pp)"}))})));
    });
  } else {
    body.if_block("frame < NFRAMES && tid == 0", [&] {
      // Thread 0 scans the row alone: magnitudes 1, 2, 3, 4 with roll 0.85 give a threshold of
      // 8.5, and the running sum 1, 3, 6, 10 stops at bin 3.
      body.line("$ thr = roll * red0[0], acc = ($)0;", t, t);
      body.emit("int kk = 0;");
      body.emit("for (; kk < NB; ++kk) { acc += mag[kk]; if (acc >= thr) break; }");
      // The scan adds in another order than the tree, so rounding can leave its total just below
      // the threshold; the index is then held at the last bin.
      body.emit("if (kk >= NB) kk = NB - 1;");
      body.emit("I64 oi = (I64)batch * NFRAMES + frame;");
      body.line("out[oi] = $;", sc(cat({"fstep * (", t, ")kk"})));
    });
  }
}

}  // namespace wispen::codegen
