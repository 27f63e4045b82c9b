// Spectral contrast. Counts up to 8 use two 8-slot insertion buffers in one pass over the band
// (no allocation, no sort of the band); larger counts use partial selection on a scratch vector
// each task allocates once. The adjoint selects under the strict order (value, index) so that
// ties give a defined gradient.
#include "engine/features/contrast.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"

namespace wispen {
namespace {

// Returned by brace initialisation as {peak, valley}, so swapping the two fields would silently
// swap the results.
template <typename Real>
struct PeakValley {
  Real peak;
  Real valley;
};

// Keeps the q smallest and q largest values seen so far. Needs 1 <= q <= 8 and q <= w, since the
// buffers have eight slots and the first q values fill them unconditionally. For v = {3, 1, 4, 1,
// 5} and q = 2, lo goes from {1, 3} to {1, 1} and hi from {3, 1} through {4, 3} to {5, 4}, which
// gives valley 1 and peak 4.5.
template <typename Real>
PeakValley<Real> small_count_means(const Real* v, std::int32_t w, std::int32_t q) {
  Real lo[8], hi[8];
  // The first q values, insertion-sorted ascending into lo and descending into hi.
  for (std::int32_t k = 0; k < q; ++k) {
    std::int32_t s = k;
    while (s > 0 && lo[s - 1] > v[k]) {
      lo[s] = lo[s - 1];
      --s;
    }
    lo[s] = v[k];
    s = k;
    while (s > 0 && hi[s - 1] < v[k]) {
      hi[s] = hi[s - 1];
      --s;
    }
    hi[s] = v[k];
  }
  for (std::int32_t k = q; k < w; ++k) {
    const Real x = v[k];
    // lo[q - 1] is the largest of the kept small values, so one comparison rejects most of a long
    // band; a value equal to it would change nothing. The test against hi is separate, not an
    // else, because with w < 2q one value can belong to both ends.
    if (x < lo[q - 1]) {
      std::int32_t s = q - 1;
      while (s > 0 && lo[s - 1] > x) {
        lo[s] = lo[s - 1];
        --s;
      }
      lo[s] = x;
    }
    if (x > hi[q - 1]) {
      std::int32_t s = q - 1;
      while (s > 0 && hi[s - 1] < x) {
        hi[s] = hi[s - 1];
        --s;
      }
      hi[s] = x;
    }
  }
  Real sl = 0, sh = 0;
  for (std::int32_t k = 0; k < q; ++k) {
    sl += lo[k];
    sh += hi[k];
  }
  return {sh / static_cast<Real>(q), sl / static_cast<Real>(q)};
}

// Two partial selections on a copy; only membership of the two ends matters, not the order within
// them.
template <typename Real>
PeakValley<Real> selected_means(const Real* v, std::int32_t w, std::int32_t q,
                                std::vector<Real>& scratch) {
  // The selection reorders its input, and the row is const and shared with the other bands, so it
  // works on a copy.
  scratch.assign(v, v + w);
  std::nth_element(scratch.begin(), scratch.begin() + (q - 1), scratch.end());
  // The valley is summed before the second selection, which may move these elements when the two
  // ends overlap.
  Real sl = 0;
  for (std::int32_t k = 0; k < q; ++k) sl += scratch[k];
  // The first q slots now hold the smallest values. If 2q <= w, the top q slots lie beyond them
  // and the second selection can leave them out: w = 20, q = 9 selects position 11 within 9..19.
  // With w = 12, q = 9 the position is 3, inside the first nine, so the whole copy must be
  // searched again.
  const auto from = 2 * q <= w ? scratch.begin() + q : scratch.begin();
  std::nth_element(from, scratch.begin() + (w - q), scratch.end());
  Real sh = 0;
  for (std::int32_t k = w - q; k < w; ++k) sh += scratch[k];
  return {sh / static_cast<Real>(q), sl / static_cast<Real>(q)};
}

template <typename Real>
Real decibel_log10(Real v) {
  return std::log10(v);
}

template <typename Real>
void contrast_frame(const Real* row, const ContrastBands<Real>& b, std::vector<Real>& scratch,
                    Real* out_row) {
  for (std::int32_t j = 0; j < b.n_bands; ++j) {
    const std::int32_t s = b.edges[j], w = b.edges[j + 1] - s, q = b.counts[j];
    const PeakValley<Real> pv =
        q <= 8 ? small_count_means(row + s, w, q) : selected_means(row + s, w, q, scratch);
    if (b.linear) {
      out_row[j] = pv.peak - pv.valley;
    } else {
      // The floor applies to the means, not to single values, and only in decibel mode. Peak 100
      // and valley 1 over a tiny amin give 10 · (2 - 0) = 20; when both means are under the floor
      // the contrast is 0.
      const Real P = pv.peak > b.amin ? pv.peak : b.amin;
      const Real V = pv.valley > b.amin ? pv.valley : b.amin;
      out_row[j] = Real(10) * (decibel_log10(P) - decibel_log10(V));
    }
  }
}

// Redoes the forward selection on bin indices instead of values, then gives each selected bin 1/q
// of its mean's derivative. order and valley are only working storage and carry nothing from row
// to row.
template <typename Real>
void contrast_adjoint_row(const Real* row, const Real* g_row, std::int32_t bins,
                          const ContrastBands<Real>& b, std::vector<std::int32_t>& order,
                          std::vector<std::int32_t>& valley, Real* grad) {
  // The bands below add into grad, and bins outside every band or in the middle of one are never
  // touched, so the row has to start at zero.
  std::fill(grad, grad + bins, Real(0));
  // Derivative factor of 10 · log10(P), which is (10 / ln 10) / P.
  constexpr Real kDb = static_cast<Real>(10.0 / std::numbers::ln10);
  for (std::int32_t j = 0; j < b.n_bands; ++j) {
    const std::int32_t s = b.edges[j], w = b.edges[j + 1] - s, q = b.counts[j];
    const Real* v = row + s;
    // Indices are relative to the band start. With three equal values and q = 1, the valley is
    // index 0 and the peak index 2. Comparing values alone would leave the choice among ties to
    // the selection algorithm.
    const auto before = [v](std::int32_t a, std::int32_t c) {
      return v[a] < v[c] || (v[a] == v[c] && a < c);
    };
    order.resize(static_cast<std::size_t>(w));
    for (std::int32_t k = 0; k < w; ++k) order[k] = k;
    // With q == w every bin is in both sets, so neither selection is needed.
    if (q < w) std::nth_element(order.begin(), order.begin() + (q - 1), order.end(), before);
    // Copied out because the next selection runs over the whole of order and may move the valley
    // indices.
    valley.assign(order.begin(), order.begin() + q);
    if (q < w) std::nth_element(order.begin(), order.begin() + (w - q), order.end(), before);
    const Real inv_q = Real(1) / static_cast<Real>(q);
    Real sv = 0, sp = 0;
    for (std::int32_t a : valley) sv += v[a];
    for (std::int32_t k = w - q; k < w; ++k) sp += v[order[k]];
    const Real V = sv * inv_q, P = sp * inv_q;
    const Real gamma = g_row[j];
    Real dP, dV;
    if (b.linear) {
      dP = gamma;
      dV = -gamma;
    } else {
      // Under the floor the forward result does not depend on the mean, so its gradient is 0; a
      // mean equal to amin still passes its gradient.
      dP = P >= b.amin ? gamma * kDb / P : Real(0);
      dV = V >= b.amin ? gamma * -kDb / V : Real(0);
    }
    // Both loops add, because a bin in both sets (2q > w) must receive the valley and the peak
    // share.
    for (std::int32_t a : valley) grad[s + a] = std::fma(dV, inv_q, grad[s + a]);
    for (std::int32_t k = w - q; k < w; ++k) grad[s + order[k]] += dP / static_cast<Real>(q);
  }
}

}  // namespace

// Rows are independent and each writes its own n_bands outputs, so the tasks need no locking.
template <typename Real>
void contrast_plane(const Real* x, std::int64_t rows, std::int32_t bins,
                    const ContrastBands<Real>& bands, Real* out) {
  parallel_for_range(rows, chunk_rows(bins, rows, 1), effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       // Grows only when a band with a count above 8 is met, and is then reused
                       // for the remaining rows of the task.
                       std::vector<Real> scratch;
                       for (std::int64_t i = begin; i < end; ++i) {
                         contrast_frame(x + i * bins, bands, scratch, out + i * bands.n_bands);
                       }
                     });
}

template <typename Real>
void contrast_plane_adjoint(const Real* g, const Real* x, std::int64_t rows, std::int32_t bins,
                            const ContrastBands<Real>& bands, Real* grad) {
  parallel_for_range(rows, chunk_rows(bins, rows, 1), effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       std::vector<std::int32_t> order, valley;
                       for (std::int64_t i = begin; i < end; ++i) {
                         contrast_adjoint_row(x + i * bins, g + i * bands.n_bands, bins, bands,
                                              order, valley, grad + i * bins);
                       }
                     });
}

template void contrast_plane<float>(const float*, std::int64_t, std::int32_t,
                                    const ContrastBands<float>&, float*);
template void contrast_plane<double>(const double*, std::int64_t, std::int32_t,
                                     const ContrastBands<double>&, double*);
template void contrast_plane_adjoint<float>(const float*, const float*, std::int64_t, std::int32_t,
                                            const ContrastBands<float>&, float*);
template void contrast_plane_adjoint<double>(const double*, const double*, std::int64_t,
                                             std::int32_t, const ContrastBands<double>&, double*);

}  // namespace wispen
