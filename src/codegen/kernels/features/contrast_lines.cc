/*
 * Holds the cache keys, the shared memory size and the kernel text that the contrast generators
 * have in common. The emitted lines refer to each other by name: the band head declares tid, band,
 * base, lo, nin and q, and the histogram pieces read those along with red, hist, shf, shi and rng,
 * which the generator declares itself. The histogram pieces run in the order min_max, sides, sums,
 * and the generator sets rng and leaves early on a zero range between the first two.
 */
#include "codegen/format.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/kernels/framed/feature_epilogue.h"

namespace wispen::codegen {
namespace {

// 10/ln 10, the factor that turns a difference of natural logarithms into decibels.
constexpr double kDbFactor = 4.342944819032518;

}  // namespace

std::string contrast_key(Precision prec, Precision io_prec) {
  return shape_key("contrast_", {static_cast<long long>(prec), static_cast<long long>(io_prec)});
}

std::string contrast_adj_key(Precision prec) {
  return shape_key("contrast_adj_", {static_cast<long long>(prec)});
}

std::string contrastg_key(Precision prec, Precision io_prec) {
  return shape_key("contrastg_", {static_cast<long long>(prec), static_cast<long long>(io_prec)});
}

// The key carries prec alone, so it identifies the text only while io_prec equals prec.
std::string contrastg_adj_key(Precision prec) {
  return shape_key("contrastg_adj_", {static_cast<long long>(prec)});
}

// A float band of width 64 needs 64 * 4 = 256 bytes, or 64 * 8 = 512 with the positions. The
// kernel places the positions by its own pad, so a narrower band fits in the same space.
std::uint32_t contrast_sort_shared_bytes(Precision prec, std::int64_t width, bool gradient) {
  const std::int64_t es = prec == Precision::kDouble ? 8 : 4;
  return static_cast<std::uint32_t>(width * (es + (gradient ? 4 : 0)));
}

std::string contrast_db_factor() {
  return format_double(kDbFactor);
}

void emit_contrast_band_head(KernelBody& body) {
  const Backend& d = body.dialect();
  body.line("int tid = $;", d.thread_index());
  body.line("int band = $;", d.block_index_y());
  // The row index is widened before the multiplication, so a large plane does not overflow 32
  // bits.
  body.line("I64 base = (I64)$ * n;", d.block_index_x());
  body.emit("int lo = bt[band], nin = bt[band + 1] - lo, q = bq[band];");
}

// Expects pv, vv, linear and amin in scope and declares r. In decibel mode it raises pv and vv in
// place, so later lines see the raised means.
void emit_contrast_value(KernelBody& body, const std::string& t) {
  const bool dbl = body.precision() == Precision::kDouble;
  const Backend& d = body.dialect();
  body.line("  $ r;", t);
  body.emit("  if (linear) { r = pv - vv; } else {");
  body.emit("    if (pv < amin) pv = amin;");
  body.emit("    if (vv < amin) vv = amin;");
  // Means of 100 and 1 give 4.3429 * (4.6052 - 0) = 20 dB.
  body.line("    r = ($)$ * ($ - $);", t, contrast_db_factor(), emit_log_expr(dbl, d, "pv"),
            emit_log_expr(dbl, d, "vv"));
  body.emit("  }");
}

void emit_contrastg_min_max(KernelBody& body) {
  const std::string bar = body.dialect().barrier();
  // An empty band keeps these start values, so mx stays below mn and the caller's rng <= 0 test
  // catches it.
  body.emit("float mn = 3.0e38f, mx = -3.0e38f;");
  body.emit("for (int i = tid; i < nin; i += 256) {");
  body.emit("  float v = (float)M[base + lo + i];");
  body.emit("  if (v < mn) mn = v; if (v > mx) mx = v;");
  body.emit("}");
  body.emit("red[tid] = mn; " + bar);
  // Each step folds the upper half of the live slots into the lower half, 128 first and 1 last,
  // until red[0] holds the minimum. The barrier is inside the loop because the next step reads
  // slots that other threads have just written.
  body.emit(
      "for (int s2 = 128; s2 > 0; s2 >>= 1) { if (tid < s2 && red[tid + s2] < red[tid]) "
      "red[tid] = red[tid + s2]; " +
      bar + " }");
  body.emit("if (tid == 0) shf[0] = red[0];");
  body.emit(bar + " red[tid] = mx; " + bar);
  body.emit(
      "for (int s2 = 128; s2 > 0; s2 >>= 1) { if (tid < s2 && red[tid + s2] > red[tid]) "
      "red[tid] = red[tid + s2]; " +
      bar + " }");
  body.emit("if (tid == 0) shf[1] = red[0];");
  // Publishes both bounds before the threads copy shf[0] and shf[1].
  body.emit(bar);
}

// Needs rng > 0, since the bin scales divide by it. Both sides measure a distance u from their own
// end, so the same search for the q-th smallest u serves the valley (side 0) and the peak (side
// 1).
void emit_contrastg_sides(KernelBody& body, bool ties) {
  const Backend& d = body.dialect();
  const std::string bar = d.barrier();
  body.emit("float thr[2]; int cnt[2];");
  body.emit("for (int side = 0; side < 2; ++side) {");
  // Coarse histogram of the distance from the side's end, 256 bins over [0, rng].
  body.emit("  hist[tid] = 0; " + bar);
  body.emit("  for (int i = tid; i < nin; i += 256) {");
  body.emit("    float v = (float)M[base + lo + i];");
  body.emit("    float u = side ? (mx - v) : (v - mn);");
  // With rng 8 the scale is 32: u = 3 lands in bin 96, and u = 8 would land in 256, hence the
  // clamp to 255.
  body.emit("    int bin = (int)(u * (256.0f / rng)); if (bin > 255) bin = 255;");
  body.emit("    " + d.atomic_add_stmt_2("hist[bin]", "1"));
  body.emit("  }");
  // The coarse bin that holds the q-th smallest distance, and the count before it.
  body.emit("  " + bar);
  body.emit("  if (tid == 0) {");
  body.emit("    int c = 0, bb = 0;");
  // Stops at the first bin where the running count reaches q. With counts 3, 0, 4 and q = 5 it
  // ends at bb = 2 and c = 3, leaving two values to find in that bin.
  body.emit("    for (; bb < 256; ++bb) { if (c + hist[bb] > q - 1) break; c += hist[bb]; }");
  body.emit("    shi[0] = bb; shi[1] = c;");
  body.emit("  }");
  body.emit("  " + bar);
  // Fine histogram inside that coarse bin.
  body.emit("  int bb = shi[0], cb = shi[1];");
  body.emit("  float e0 = bb * (rng / 256.0f), fw = rng / 256.0f;");
  body.emit("  hist[tid] = 0; " + bar);
  body.emit("  for (int i = tid; i < nin; i += 256) {");
  body.emit("    float v = (float)M[base + lo + i];");
  body.emit("    float u = side ? (mx - v) : (v - mn);");
  body.emit("    if (u >= e0 && u < e0 + fw) {");
  body.emit("      int fb = (int)((u - e0) * (256.0f / fw)); if (fb > 255) fb = 255;");
  body.emit("      " + d.atomic_add_stmt_2("hist[fb]", "1"));
  body.emit("    }");
  body.emit("  }");
  body.emit("  " + bar);
  body.emit("  if (tid == 0) {");
  body.emit("    int c = cb, fb = 0;");
  body.emit("    for (; fb < 256; ++fb) { if (c + hist[fb] > q - 1) break; c += hist[fb]; }");
  if (ties) {
    body.emit("    shf[2] = e0 + fb * (fw / 256.0f);");
    body.emit("    shi[2] = c;");
    // A scan that found no bin (fb 256) reads no counter past the histogram.
    body.emit("    shi[3] = fb < 256 ? hist[fb] : 0;  // tied elements in the threshold fine bin");
  } else {
    body.emit("    shf[2] = e0 + fb * (fw / 256.0f);   // selection threshold (u-space)");
    body.emit("    shi[2] = c;                          // count strictly below it");
  }
  body.emit("  }");
  body.emit("  " + bar);
  // Each thread takes a private copy, because the second side reuses shf[2] and shi[2].
  body.emit("  thr[side] = shf[2]; cnt[side] = shi[2];");
  if (ties) body.emit("  shi[4 + side] = shi[3];");
  body.emit("  " + bar);
  body.emit("}");
}

void emit_contrastg_sums(KernelBody& body) {
  const std::string bar = body.dialect().barrier();
  const std::string sum =
      "for (int s2 = 128; s2 > 0; s2 >>= 1) { if (tid < s2) red[tid] += red[tid + s2]; " + bar +
      " }";
  body.emit("float s0 = 0.0f, s1 = 0.0f;");
  body.emit("for (int i = tid; i < nin; i += 256) {");
  body.emit("  float v = (float)M[base + lo + i];");
  // Only values strictly below the threshold are summed here; the caller adds the remaining q -
  // cnt at the bin centre.
  body.emit("  if (v - mn < thr[0]) s0 += v;");
  body.emit("  if (mx - v < thr[1]) s1 += v;");
  body.emit("}");
  body.emit("red[tid] = s0; " + bar);
  body.emit(sum);
  body.emit("if (tid == 0) shf[3] = red[0];");
  body.emit(bar + " red[tid] = s1; " + bar);
  // The peak sum stays in red[0], so the caller has to read it before red is used again.
  body.emit(sum);
}

}  // namespace wispen::codegen
