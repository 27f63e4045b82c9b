// Inverse mel scale. Output rows are made four at a time so that each loaded block of plane
// values feeds four table rows; frames go in register blocks of 8 doubles or 16 floats, m in
// increasing order with fused multiply-adds. Thread counts stay capped (32, or 8/16 for a small
// batch) because the product is memory-bound.
#include "engine/features/inverse_mel.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/parallel_loops.h"

namespace wispen {
namespace {

// A NaN fails the comparison and stays as it is instead of becoming 0.
template <typename Real>
void clamp_negative(Real* v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (Real(0) > v[i]) v[i] = Real(0);
  }
}

// Four output rows y0..y3 (each T values) from table rows w (4 x n_mels) and the plane xb.
template <typename Real>
void matmul_4rows(const Real* w, const Real* xb, Real* y, std::int32_t n_mels, std::int64_t T) {
  constexpr int kBlock = sizeof(Real) == 8 ? 8 : 16;
  const Real* w0 = w;
  const Real* w1 = w + n_mels;
  // Widened before multiplying so that the offset is computed in 64 bits.
  const Real* w2 = w + 2 * static_cast<std::int64_t>(n_mels);
  const Real* w3 = w + 3 * static_cast<std::int64_t>(n_mels);
  std::int64_t t = 0;
  for (; t + kBlock <= T; t += kBlock) {
    // The sums stay in local arrays until all bands are in, and y is then assigned, not added to,
    // so the caller need not clear it.
    Real a0[kBlock] = {}, a1[kBlock] = {}, a2[kBlock] = {}, a3[kBlock] = {};
    for (std::int32_t m = 0; m < n_mels; ++m) {
      // Rows of the plane are T apart and frames are contiguous, so a block is one straight load
      // that serves all four output rows.
      const Real* xr = xb + m * T + t;
      const Real c0 = w0[m], c1 = w1[m], c2 = w2[m], c3 = w3[m];
      for (int l = 0; l < kBlock; ++l) {
        a0[l] = std::fma(c0, xr[l], a0[l]);
        a1[l] = std::fma(c1, xr[l], a1[l]);
        a2[l] = std::fma(c2, xr[l], a2[l]);
        a3[l] = std::fma(c3, xr[l], a3[l]);
      }
    }
    for (int l = 0; l < kBlock; ++l) {
      y[t + l] = a0[l];
      y[T + t + l] = a1[l];
      y[2 * T + t + l] = a2[l];
      y[3 * T + t + l] = a3[l];
    }
  }
  // Leftover frames use the same band order and fused steps as the blocks, so a frame's value does
  // not depend on which loop handled it. For T = 20 in double, the blocks start at 0 and 8 and
  // this loop takes frames 16 to 19.
  for (; t < T; ++t) {
    Real a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::int32_t m = 0; m < n_mels; ++m) {
      const Real v = xb[m * T + t];
      a0 = std::fma(w0[m], v, a0);
      a1 = std::fma(w1[m], v, a1);
      a2 = std::fma(w2[m], v, a2);
      a3 = std::fma(w3[m], v, a3);
    }
    y[t] = a0;
    y[T + t] = a1;
    y[2 * T + t] = a2;
    y[3 * T + t] = a3;
  }
}

}  // namespace

// A work item is a group of up to four output rows of one batch entry; items write disjoint rows
// and only read x and W.
template <typename Real>
void inverse_mel(const Real* x, const Real* W, Real* y, std::int64_t B, std::int64_t T,
                 std::int32_t n_mels, std::int32_t n_out, bool clamp) {
  // Rounded up so that the last group may be short: n_out = 10 gives three groups of 4, 4 and 2
  // rows.
  const std::int64_t groups = (static_cast<std::int64_t>(n_out) + 3) / 4;
  const std::int32_t requested = B >= 4 ? 32 : (T <= 1 ? 8 : 16);
  parallel_for_range_capped(B * groups, requested, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t b = i / groups;
      const std::int64_t r0 = 4 * (i % groups);
      const std::int64_t rows = std::min<std::int64_t>(n_out - r0, 4);
      const Real* xb = x + b * n_mels * T;
      Real* yr = y + (b * n_out + r0) * T;
      if (rows == 4) {
        matmul_4rows(W + r0 * n_mels, xb, yr, n_mels, T);
      } else {
        // A short last group is computed row by row, adding one scaled band at a time straight
        // into the output, which is why each row is cleared first.
        for (std::int64_t r = 0; r < rows; ++r) {
          Real* out = yr + r * T;
          std::fill(out, out + T, Real(0));
          const Real* w = W + (r0 + r) * n_mels;
          for (std::int32_t m = 0; m < n_mels; ++m) {
            const Real* xr = xb + m * T;
            for (std::int64_t t = 0; t < T; ++t) out[t] = std::fma(w[m], xr[t], out[t]);
          }
        }
      }
      // Runs only after the group's sums are complete, since clamping partial sums would change
      // the result, and covers only the rows this task wrote.
      if (clamp) clamp_negative(yr, rows * T);
    }
  });
}

// Builds the masked gradient Z first, then multiplies it by the transposed table. Z is as large as
// the whole forward output, so the call allocates n_out · B · T values.
template <typename Real>
void inverse_mel_adjoint(const Real* g, const Real* x, const Real* W, Real* dx, std::int64_t B,
                         std::int64_t T, std::int32_t n_mels, std::int32_t n_out, bool clamp) {
  const std::int64_t z_rows = static_cast<std::int64_t>(n_out) * B;
  std::vector<Real> Z(static_cast<std::size_t>(z_rows * T));
  if (clamp) {
    // The forward product is recomputed without the clamp, because the mask needs to see which
    // values were negative.
    inverse_mel(x, W, Z.data(), B, T, n_mels, n_out, false);
    parallel_for_range_capped(z_rows, 32, [&](std::int64_t begin, std::int64_t end) {
      // Replaces each forward value by its masked gradient in place. A forward value of -0.3 gives
      // 0, while one of exactly 0 still passes g.
      for (std::int64_t e = begin * T; e < end * T; ++e) Z[e] = Real(0) > Z[e] ? Real(0) : g[e];
    });
  } else {
    std::copy(g, g + z_rows * T, Z.begin());
  }
  // Four result rows (bands m0..m0+3 of one batch entry) share each pass over a Z row, in
  // frame chunks that stay in the first-level cache; every value still sums r in order.
  const std::int64_t mgroups = (static_cast<std::int64_t>(n_mels) + 3) / 4;
  // For T = 2500 the chunks are 1024, 1024 and 452 frames. They are disjoint, so each output value
  // gets every table row exactly once.
  constexpr std::int64_t kChunk = 1024;
  parallel_for_range_capped(mgroups * B, 32, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t b = i / mgroups, m0 = 4 * (i % mgroups);
      const std::int64_t rows = std::min<std::int64_t>(n_mels - m0, 4);
      Real* out = dx + (b * n_mels + m0) * T;
      // Cleared once before the chunk loop, since everything below accumulates into these rows.
      std::fill(out, out + rows * T, Real(0));
      for (std::int64_t t0 = 0; t0 < T; t0 += kChunk) {
        const std::int64_t len = std::min(kChunk, T - t0);
        for (std::int32_t r = 0; r < n_out; ++r) {
          // Points at up to four neighbouring entries of table row r, one for each result row, so
          // the transposed product needs no transposed copy of W.
          const Real* wr = W + static_cast<std::int64_t>(r) * n_mels + m0;
          const Real* z = Z.data() + (b * n_out + r) * T + t0;
          for (std::int64_t k = 0; k < rows; ++k) {
            const Real w = wr[k];
            Real* o = out + k * T + t0;
            for (std::int64_t t = 0; t < len; ++t) o[t] = std::fma(w, z[t], o[t]);
          }
        }
      }
    }
  });
}

template void inverse_mel<float>(const float*, const float*, float*, std::int64_t, std::int64_t,
                                 std::int32_t, std::int32_t, bool);
template void inverse_mel<double>(const double*, const double*, double*, std::int64_t, std::int64_t,
                                  std::int32_t, std::int32_t, bool);
template void inverse_mel_adjoint<float>(const float*, const float*, const float*, float*,
                                         std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                         bool);
template void inverse_mel_adjoint<double>(const double*, const double*, const double*, double*,
                                          std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                          bool);

}  // namespace wispen
