// The IIR filter's kernels. Every product of the FIR and of the feedback sums is rounded before
// its addition (separate statements; only the lag-1 step is an explicit fused multiply-add),
// so the result follows the documented order whatever the compiler may contract. The FIR runs
// tap by tap over blocks of samples, which keeps each sample's increasing-tap order and lets
// the compiler vectorise over the samples. Orders up to 8 keep their last outputs in registers
// (one template per order); higher orders take the lag-2 … lag-na sum as one dot product over
// the output row itself.
#include "engine/filters/lfilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/filters/conv_direct.h"
#include "engine/simd/vector_primitives.h"

namespace wispen {
namespace {

// Block length in samples for the tap loops of fir_filter. Each tap passes over one block before
// the next tap starts, so a short block (16 KiB of doubles) is still in cache when it is read
// again. The value does not affect the results, because each sample still adds its taps in
// increasing order.
constexpr std::int64_t kFirBlock = 2048;

inline double dot(const double* a, const double* b, std::int64_t n) {
  return dot_f64(a, b, n);
}
inline float dot(const float* a, const float* b, std::int64_t n) {
  return dot_f32(a, b, n);
}

// Order N with the last N outputs in z (z[0] = y[n − 1]); history oldest first or null.
template <int N, class Real>
void feedback_order(Real* row, const Real* a, std::int64_t L, const Real* history) {
  Real c[N];
  Real z[N];
  for (int i = 0; i < N; ++i) {
    c[i] = a[i];
    // The history is oldest first and z is latest first, so the index is mirrored: for N = 3, z[0]
    // takes history[2], which is y[−1], and z[2] takes history[0], which is y[−3].
    z[i] = history ? history[N - 1 - i] : Real(0);
  }
  for (std::int64_t n = 0; n < L; ++n) {
    Real s = row[n];
    for (int i = N - 1; i >= 1; --i) {
      const Real term = c[i] * z[i];
      s = s - term;
    }
    const Real out = std::fma(-c[0], z[0], s);
    // The shift runs from the oldest slot down, so each value is copied before it is overwritten;
    // the slot z[0] is then free for the new output.
    for (int i = N - 1; i >= 1; --i) z[i] = z[i - 1];
    z[0] = out;
    row[n] = out;
  }
}

// Even-lag order N from rest: chain e holds the even samples' past outputs, o the odd ones'
// (e[0] the latest of its parity).
template <int N, class Real>
void even_lags_order(Real* row, const Real* p, std::int64_t L) {
  Real c[N];
  Real e[N] = {};
  Real o[N] = {};
  for (int i = 0; i < N; ++i) c[i] = p[i];
  // One step of a single chain. Within a chain, neighbouring entries are two samples apart, so
  // c[i] multiplies y[n − 2(i + 1)].
  auto step = [&c](Real s, Real* chain) {
    for (int i = N - 1; i >= 1; --i) {
      const Real term = c[i] * chain[i];
      s = s - term;
    }
    const Real out = std::fma(-c[0], chain[0], s);
    for (int i = N - 1; i >= 1; --i) chain[i] = chain[i - 1];
    chain[0] = out;
    return out;
  };
  std::int64_t n = 0;
  // Neither step of a pair reads the other's chain, so the two recursions can overlap in the
  // processor instead of waiting for each other's output.
  for (; n + 1 < L; n += 2) {
    row[n] = step(row[n], e);
    row[n + 1] = step(row[n + 1], o);
  }
  // For odd L one sample is left over; n is even here, so it belongs to the even chain.
  if (n < L) row[n] = step(row[n], e);
}

// Feedback for orders without an unrolled kernel. The outputs already written to the row serve as
// the recursion's memory, so the samples must be handled in order. It needs na >= 2, since the
// lag-1 coefficient is kept apart from the reversed ones.
template <class Real>
void feedback_general(Real* row, const Real* a, std::int32_t na, std::int64_t L,
                      const Real* history) {
  // Coefficients of y[n − na] … y[n − 2] in memory order.
  std::vector<Real> reversed(static_cast<std::size_t>(na - 1));
  // For na = 3 this gives {a[2], a[1]}, which lines up with y[n − 3], y[n − 2] in the row.
  for (std::int32_t j = 0; j + 1 < na; ++j) reversed[j] = a[na - 1 - j];
  // Output at index m, which may lie before the row: m = −1 reads history[na − 1], the newest
  // stored value, and m = −na reads history[0].
  auto past = [&](std::int64_t m) {
    return m >= 0 ? row[m] : (history ? history[na + m] : Real(0));
  };
  // The first na samples still need outputs from before the row, so they go term by term through
  // past; from n = na on, row + n − na lies inside the row.
  const std::int64_t head = std::min<std::int64_t>(L, na);
  for (std::int64_t n = 0; n < head; ++n) {
    Real s = row[n];
    for (std::int32_t i = na; i >= 2; --i) {
      const Real term = a[i - 1] * past(n - i);
      s = s - term;
    }
    row[n] = std::fma(-a[0], past(n - 1), s);
  }
  for (std::int64_t n = head; n < L; ++n) {
    // The dot product covers y[n − na] … y[n − 2] only. It stops short of y[n − 1], which enters
    // through the fused step, and of row[n], which still holds the FIR value.
    const Real sum = dot(reversed.data(), row + n - na, na - 1);
    const Real s = row[n] - sum;
    row[n] = std::fma(-a[0], row[n - 1], s);
  }
}

// The FIR fills y with the numerator's output and the feedback then turns it into the final output
// in place, so the two calls cannot be swapped. The caller must pass q and coeffs of the same
// form: both original, or both from even_lag_coefficients.
template <class Real>
void filter_row_from_rest(const Real* x, const Real* q, std::int32_t nq, const Real* coeffs,
                          std::int32_t na, bool even_lags, std::int64_t L, Real* y) {
  fir_filter<Real>(x, q, nq, L, y, nullptr);
  if (even_lags) {
    iir_feedback_even_lags<Real>(y, coeffs, na, L);
  } else {
    iir_feedback<Real>(y, coeffs, na, L, nullptr);
  }
}

}  // namespace

// Samples whose taps reach before the row are summed one at a time; the rest are accumulated in w
// block by block. x and w must not overlap, because a block of w is cleared before the inputs are
// read.
template <class Real>
void fir_filter(const Real* x, const Real* q, std::int32_t nq, std::int64_t L, Real* w,
                const Real* h) {
  const std::int64_t head = std::min<std::int64_t>(L, nq - 1);
  for (std::int64_t n = 0; n < head; ++n) {
    Real acc = 0;
    for (std::int32_t k = 0; k < nq; ++k) {
      const std::int64_t m = n - k;
      // m only falls as k grows, so without a history the first negative index ends the sum.
      if (m < 0 && !h) break;
      // With nq = 3 and n = 0, tap 1 has m = −1 and reads h[1], the newest past input, and tap 2
      // has m = −2 and reads h[0].
      const Real term = q[k] * (m >= 0 ? x[m] : h[nq - 1 + m]);
      acc = acc + term;
    }
    w[n] = acc;
  }
  for (std::int64_t first = head; first < L; first += kFirBlock) {
    const std::int64_t last = std::min(L, first + kFirBlock);
    for (std::int64_t n = first; n < last; ++n) w[n] = 0;
    for (std::int32_t k = 0; k < nq; ++k) {
      const Real qk = q[k];
      // xs[n] is x[n − k]. Since n >= nq − 1 >= k in these blocks, the reads start no earlier than
      // x[0].
      const Real* xs = x - k;
      for (std::int64_t n = first; n < last; ++n) {
        const Real term = qk * xs[n];
        w[n] = w[n] + term;
      }
    }
  }
}

// Turns the run-time order into a template argument, so the loops over the lags have fixed
// lengths. Order 0 leaves the row as it is.
template <class Real>
void iir_feedback(Real* row, const Real* a, std::int32_t na, std::int64_t L, const Real* history) {
  switch (na) {
    case 0:
      return;
    case 1:
      return feedback_order<1>(row, a, L, history);
    case 2:
      return feedback_order<2>(row, a, L, history);
    case 3:
      return feedback_order<3>(row, a, L, history);
    case 4:
      return feedback_order<4>(row, a, L, history);
    case 5:
      return feedback_order<5>(row, a, L, history);
    case 6:
      return feedback_order<6>(row, a, L, history);
    case 7:
      return feedback_order<7>(row, a, L, history);
    case 8:
      return feedback_order<8>(row, a, L, history);
    default:
      return feedback_general(row, a, na, L, history);
  }
}

template <class Real>
void iir_feedback_even_lags(Real* row, const Real* p, std::int32_t na, std::int64_t L) {
  switch (na) {
    case 1:
      return even_lags_order<1>(row, p, L);
    case 2:
      return even_lags_order<2>(row, p, L);
    case 3:
      return even_lags_order<3>(row, p, L);
    case 4:
      return even_lags_order<4>(row, p, L);
    default:
      return;
  }
}

template <class Real>
void even_lag_coefficients(const Real* b, std::int32_t nb, const Real* a, std::int32_t na, Real* p,
                           Real* q) {
  // Five entries hold the leading 1 and up to four coefficients, which is why na must not exceed
  // 4.
  double alpha[5] = {1, 0, 0, 0, 0};
  double alt[5] = {1, 0, 0, 0, 0};
  for (std::int32_t i = 1; i <= na; ++i) {
    alpha[i] = static_cast<double>(a[i - 1]);
    // Replacing z by −z flips the sign of the odd powers.
    alt[i] = i % 2 ? -alpha[i] : alpha[i];
  }
  // The odd powers of A(z)·A(−z) cancel, so only the powers 2k are computed. For na = 1 and a[0] =
  // −0.5, alpha is {1, −0.5} and alt is {1, 0.5}, giving p[0] = −0.25, that is y[n] = w[n] +
  // 0.25·y[n − 2].
  for (std::int32_t k = 1; k <= na; ++k) {
    double sum = 0;
    // The bounds keep both i and 2k − i within 0 … na.
    for (std::int32_t i = std::max(2 * k - na, 0); i <= std::min(2 * k, na); ++i) {
      const double term = alpha[i] * alt[2 * k - i];
      sum = sum + term;
    }
    p[k - 1] = static_cast<Real>(sum);
  }
  // The product has degree (nb − 1) + na and so nb + na coefficients. With b = {1} and the example
  // above, q is {1, 0.5}.
  for (std::int32_t m = 0; m < nb + na; ++m) {
    double sum = 0;
    for (std::int32_t j = std::max(m - na, 0); j <= std::min(nb - 1, m); ++j) {
      const double term = static_cast<double>(b[j]) * alt[m - j];
      sum = sum + term;
    }
    q[m] = static_cast<Real>(sum);
  }
}

template <class Real>
void lfilter_kernel(const Real* x, const Real* b, std::int32_t nb, const Real* a, std::int32_t na,
                    std::int64_t rows, std::int64_t L, Real* y) {
  if (rows < 1 || L < 1) return;
  if (na == 0) {
    conv_direct_kernel<Real>(x, b, rows, 1, L, nb, 0, L, y);
    return;
  }
  const bool even_lags = na <= 4;
  // These own the even-lag coefficients that num and den point to. They are filled before the
  // parallel loop and only read by its workers.
  std::vector<Real> p, q;
  const Real* num = b;
  const Real* den = a;
  std::int32_t nq = nb;
  if (even_lags) {
    p.resize(static_cast<std::size_t>(na));
    q.resize(static_cast<std::size_t>(nb) + static_cast<std::size_t>(na));
    even_lag_coefficients<Real>(b, nb, a, na, p.data(), q.data());
    num = q.data();
    den = p.data();
    nq = nb + na;
  }
  parallel_for_range(rows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      filter_row_from_rest(x + r * L, num, nq, den, na, even_lags, L, y + r * L);
    }
  });
}

template <class Real>
void lfilter_with_history(const Real* x, const Real* b, std::int32_t nb, const Real* a,
                          std::int32_t na, const Real* xh, const Real* zy, std::int64_t rows,
                          std::int64_t L, Real* y) {
  if (rows < 1 || L < 1) return;
  // The output history oldest first, as the recursions read it.
  std::vector<Real> past(static_cast<std::size_t>(rows) * static_cast<std::size_t>(na));
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int32_t i = 0; i < na; ++i) past[r * na + i] = zy[r * na + na - 1 - i];
  }
  parallel_for_range(rows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      Real* out = y + r * L;
      // With nb = 1 no tap reaches before the row, so the history is not needed.
      fir_filter<Real>(x + r * L, b, nb, L, out, nb > 1 ? xh + r * (nb - 1) : nullptr);
      if (na > 0) iir_feedback<Real>(out, a, na, L, past.data() + r * na);
    }
  });
}

// The templates are defined in this source file, so the element types that other sources may link
// against have to be instantiated here.
#define WISPEN_LFILTER_INSTANCES(Real)                                                            \
  template void lfilter_kernel<Real>(const Real*, const Real*, std::int32_t, const Real*,         \
                                     std::int32_t, std::int64_t, std::int64_t, Real*);            \
  template void lfilter_with_history<Real>(const Real*, const Real*, std::int32_t, const Real*,   \
                                           std::int32_t, const Real*, const Real*, std::int64_t,  \
                                           std::int64_t, Real*);                                  \
  template void fir_filter<Real>(const Real*, const Real*, std::int32_t, std::int64_t, Real*,     \
                                 const Real*);                                                    \
  template void iir_feedback<Real>(Real*, const Real*, std::int32_t, std::int64_t, const Real*);  \
  template void iir_feedback_even_lags<Real>(Real*, const Real*, std::int32_t, std::int64_t);     \
  template void even_lag_coefficients<Real>(const Real*, std::int32_t, const Real*, std::int32_t, \
                                            Real*, Real*);
WISPEN_LFILTER_INSTANCES(double)
WISPEN_LFILTER_INSTANCES(float)
#undef WISPEN_LFILTER_INSTANCES

}  // namespace wispen
