// The mixed-radix paths of the batched real FFT, for lengths without a planned transform. They
// hold L rows side by side in a lane block (L = 8 in double, 16 in float; lane j of position t
// at re[t·L + j], im[t·L + j]) and run the generic mixed-radix transform on all lanes at once.
// Odd n packs two rows per lane (a in the real parts, b in the imaginary parts); even n packs
// each row as h = n/2 complex values x[2t] + i·x[2t+1] and splits the half-length spectrum
// with the twiddles of n. A task with fewer than L units fills the remaining lanes with copies
// of its last one and drops their results. Every loop over a lane block walks positions in
// order with the lanes innermost, so the block is read and written contiguously.
#include <algorithm>
#include <vector>

#include "engine/fft/generic/mixed_radix.h"
#include "engine/fft/twiddles.h"
#include "engine/rfft/paths.h"
#include "engine/rfft/support.h"
#include "engine/simd/lanes.h"

namespace wispen::rfft_detail {
namespace {

// Lanes of a block: 8 rows side by side in double, 16 in float.
template <class Real>
inline constexpr int kLanes = sizeof(Real) == sizeof(double) ? 8 : 16;

// The four lane-block arrays of one task in the thread's scratch, and the transform over them.
template <class Real>
struct LaneBlock {
  static constexpr int L = kLanes<Real>;
  FftThreadScratch<Real>* scratch;
  Real *re, *im, *re2, *im2;
  explicit LaneBlock(int len) : scratch(thread_fft_scratch<Real>()) {
    const std::int64_t size = static_cast<std::int64_t>(L) * len;
    grow(scratch->buffer, 4 * size);
    re = scratch->buffer.data();
    im = re + size;
    re2 = im + size;
    im2 = re2 + size;
  }
  // Transforms the block in (re, im); returns the arrays that hold the result.
  std::pair<const Real*, const Real*> transform(int len, const std::vector<int>& factors,
                                                const std::complex<double>* tw, bool inverse) {
    const bool in_second =
        mixed_radix_fft<Real>(re, im, re2, im2, len, factors, tw, inverse, &scratch->aux);
    return in_second ? std::pair<const Real*, const Real*>{re2, im2}
                     : std::pair<const Real*, const Real*>{re, im};
  }
};

// Units [first, first + count) of a task of at most L units.
struct LaneTask {
  std::int64_t first;
  int count;
  std::int64_t unit(int lane) const { return first + std::min(lane, count - 1); }
};

// The radix list and twiddle tables of a path for one length, looked up once per thread and
// length: the transform's length len, its twiddles and those of the full length n.
struct MixedTables {
  std::vector<int> factors;
  const std::complex<double>* tw = nullptr;       // twiddle_table(len)
  const std::complex<double>* tw_full = nullptr;  // twiddle_table(n)
};

template <class Tag>
const MixedTables& mixed_tables(int n, int len) {
  return last_tables<MixedTables>(n, [&] {
    return MixedTables{mixed_radix_factors(len), twiddle_table(len).data(),
                       twiddle_table(n).data()};
  });
}
struct ForwardPairs;
struct InversePairs;
struct ForwardHalf;
struct InverseHalf;

template <class Real>
LaneTask lane_task(std::int64_t task, std::int64_t units) {
  constexpr std::int64_t L = kLanes<Real>;  // 64-bit, so positions times L never wrap
  const std::int64_t first = task * L;
  return {first, static_cast<int>(std::min<std::int64_t>(L, units - first))};
}

// Calls body(g) for every lane group g of `units` units (L units each, the last one possibly
// short) with blocks of whole groups as the pool tasks; len is the transform length.
template <class Real, class Body>
void for_each_lane_group(std::int64_t units, int len, const Body& body) {
  constexpr std::int64_t L = kLanes<Real>;
  const std::int64_t groups = ceil_div(units, L);
  const std::int64_t group_values = L * len;
  const auto cap = static_cast<std::int32_t>(std::max<std::int64_t>(16384 / group_values, 1));
  for_each_block(groups, batch_task_units(groups, group_values, cap),
                 [&](std::int64_t begin, std::int64_t end) {
                   for (std::int64_t g = begin; g < end; ++g) body(g);
                 });
}

}  // namespace

template <class Real>
void forward_mixed_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  constexpr std::int64_t L = kLanes<Real>;  // 64-bit, so positions times L never wrap
  constexpr int kBlock = 64;                // positions gathered per sweep over the lanes
  const std::int64_t bins = n / 2 + 1;
  const std::int64_t pairs = rows / 2 + rows % 2;
  const MixedTables& tables = mixed_tables<ForwardPairs>(n, n);
  const std::vector<int>& factors = tables.factors;
  const std::complex<double>* tw = tables.tw;
  for_each_lane_group<Real>(pairs, n, [&](std::int64_t index) {
    const LaneTask task = lane_task<Real>(index, pairs);
    LaneBlock<Real> block(n);
    const Real* a[L];
    const Real* b[L];
    for (int j = 0; j < L; ++j) {
      const std::int64_t p = task.unit(j);
      a[j] = in + 2 * p * n;
      b[j] = row_or_null(in, 2 * p + 1, rows, std::int64_t{n});
    }
    for (int t0 = 0; t0 < n; t0 += kBlock) {
      const int t1 = std::min(n, t0 + kBlock);
      for (int j = 0; j < L; ++j) {
        for (int t = t0; t < t1; ++t) {
          block.re[t * L + j] = a[j][t];
          block.im[t * L + j] = b[j] != nullptr ? b[j][t] : Real(0);
        }
      }
    }
    const auto [zr, zi] = block.transform(n, factors, tw, false);
    std::complex<Real>* xa[L];
    std::complex<Real>* xb[L];
    for (int j = 0; j < task.count; ++j) {
      const std::int64_t p = task.first + j;
      xa[j] = out + 2 * p * bins;
      xb[j] = row_or_null(out, 2 * p + 1, rows, bins);
    }
    alignas(64) Real ar[L], ai[L], br[L], bi[L];
    for (int k = 0; k < bins; ++k) {
      const Real* kr = zr + k * L;
      const Real* ki = zi + k * L;
      const Real* cr = zr + (k == 0 ? 0 : n - k) * L;
      const Real* ci = zi + (k == 0 ? 0 : n - k) * L;
      for (int j = 0; j < L; ++j) {
        ar[j] = Real(0.5) * (kr[j] + cr[j]);
        ai[j] = Real(0.5) * (ki[j] - ci[j]);
        br[j] = Real(0.5) * (ki[j] + ci[j]);
        bi[j] = Real(-0.5) * (kr[j] - cr[j]);
      }
      for (int j = 0; j < task.count; ++j) {
        xa[j][k] = {ar[j], ai[j]};
        if (xb[j] != nullptr) xb[j][k] = {br[j], bi[j]};
      }
    }
  });
}

template <class Real>
void inverse_mixed_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  constexpr std::int64_t L = kLanes<Real>;  // 64-bit, so positions times L never wrap
  const std::int64_t bins = n / 2 + 1;
  const std::int64_t pairs = rows / 2 + rows % 2;
  const MixedTables& tables = mixed_tables<InversePairs>(n, n);
  const std::vector<int>& factors = tables.factors;
  const std::complex<double>* tw = tables.tw;
  const Real scale = static_cast<Real>(1.0 / n);
  for_each_lane_group<Real>(pairs, n, [&](std::int64_t index) {
    const LaneTask task = lane_task<Real>(index, pairs);
    LaneBlock<Real> block(n);
    const std::complex<Real>* xa[L];
    const std::complex<Real>* xb[L];
    for (int j = 0; j < L; ++j) {
      const std::int64_t p = task.unit(j);
      xa[j] = in + 2 * p * bins;
      xb[j] = row_or_null(in, 2 * p + 1, rows, bins);
    }
    alignas(64) Real ar[L], ai[L], br[L], bi[L];
    for (int t = 0; t < n; ++t) {
      // Bin t of the full spectrum: bin s of the half spectrum, conjugated above n/2.
      const bool mirrored = t > n / 2;
      const int s = mirrored ? n - t : t;
      const bool real_bin = s == 0 || 2 * s == n;
      const Real sign = mirrored ? Real(-1) : Real(1);
      for (int j = 0; j < L; ++j) {
        ar[j] = xa[j][s].real();
        ai[j] = real_bin ? Real(0) : sign * xa[j][s].imag();
        br[j] = xb[j] != nullptr ? xb[j][s].real() : Real(0);
        bi[j] = xb[j] != nullptr && !real_bin ? sign * xb[j][s].imag() : Real(0);
      }
      Real* re = block.re + t * L;
      Real* im = block.im + t * L;
      for (int j = 0; j < L; ++j) {
        re[j] = ar[j] - bi[j];
        im[j] = ai[j] + br[j];
      }
    }
    const auto [yr, yi] = block.transform(n, factors, tw, true);
    Real* a[L];
    Real* b[L];
    for (int j = 0; j < task.count; ++j) {
      const std::int64_t p = task.first + j;
      a[j] = out + 2 * p * n;
      b[j] = row_or_null(out, 2 * p + 1, rows, std::int64_t{n});
    }
    for (int t = 0; t < n; ++t) {
      for (int j = 0; j < task.count; ++j) {
        a[j][t] = scale * yr[t * L + j];
        if (b[j] != nullptr) b[j][t] = scale * yi[t * L + j];
      }
    }
  });
}

template <class Real>
void forward_mixed_half(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  constexpr std::int64_t L = kLanes<Real>;  // 64-bit, so positions times L never wrap
  const int h = n / 2;
  const std::int64_t bins = h + 1;
  const MixedTables& tables = mixed_tables<ForwardHalf>(n, h);
  const std::vector<int>& factors = tables.factors;
  const std::complex<double>* tw_h = tables.tw;
  const std::complex<double>* tw_n = tables.tw_full;
  const auto* packed = reinterpret_cast<const std::complex<Real>*>(in);
  for_each_lane_group<Real>(rows, h, [&](std::int64_t index) {
    const LaneTask task = lane_task<Real>(index, rows);
    LaneBlock<Real> block(h);
    gather_lanes<Real>(packed, task.first, task.count, h, block.re, block.im);
    const auto [zr, zi] = block.transform(h, factors, tw_h, false);
    std::complex<Real>* x[L];
    for (int j = 0; j < task.count; ++j) x[j] = out + (task.first + j) * bins;
    alignas(64) Real xr[L], xi[L], yr[L], yi[L];
    for (int k = 0; k <= h / 2; ++k) {
      const Real* kr = zr + k * L;
      const Real* ki = zi + k * L;
      const Real* cr = zr + (k == 0 ? 0 : h - k) * L;
      const Real* ci = zi + (k == 0 ? 0 : h - k) * L;
      const Real wr = static_cast<Real>(tw_n[k].real()), wi = static_cast<Real>(tw_n[k].imag());
      for (int j = 0; j < L; ++j) {
        const Real e_re = Real(0.5) * (kr[j] + cr[j]), e_im = Real(0.5) * (ki[j] - ci[j]);
        const Real o_re = Real(0.5) * (ki[j] + ci[j]), o_im = Real(-0.5) * (kr[j] - cr[j]);
        const Real t_re = wr * o_re - wi * o_im, t_im = wr * o_im + wi * o_re;
        xr[j] = e_re + t_re;
        xi[j] = e_im + t_im;
        yr[j] = e_re - t_re;
        yi[j] = t_im - e_im;
      }
      for (int j = 0; j < task.count; ++j) {
        x[j][k] = {xr[j], xi[j]};
        x[j][h - k] = {yr[j], yi[j]};
      }
    }
  });
}

template <class Real>
void inverse_mixed_half(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  constexpr std::int64_t L = kLanes<Real>;  // 64-bit, so positions times L never wrap
  const int h = n / 2;
  const std::int64_t bins = h + 1;
  const MixedTables& tables = mixed_tables<InverseHalf>(n, h);
  const std::vector<int>& factors = tables.factors;
  const std::complex<double>* tw_h = tables.tw;
  const std::complex<double>* tw_n = tables.tw_full;
  const Real scale = static_cast<Real>(1.0 / h);
  for_each_lane_group<Real>(rows, h, [&](std::int64_t index) {
    const LaneTask task = lane_task<Real>(index, rows);
    LaneBlock<Real> block(h);
    const std::complex<Real>* x[L];
    for (int j = 0; j < L; ++j) x[j] = in + task.unit(j) * bins;
    // Z[k] = E + i·D·conj W; the block receives conj Z, whose forward transform is the
    // conjugate of the inverse one.
    alignas(64) Real ar[L], ai[L], cr[L], ci[L];
    for (int k = 0; k < h; ++k) {
      for (int j = 0; j < L; ++j) {
        ar[j] = x[j][k].real();
        ai[j] = x[j][k].imag();
        cr[j] = x[j][h - k].real();
        ci[j] = x[j][h - k].imag();
      }
      if (k == 0) {  // bins 0 and h are real
        for (int j = 0; j < L; ++j) ai[j] = ci[j] = Real(0);
      }
      const Real wr = static_cast<Real>(tw_n[k].real()), wi = static_cast<Real>(tw_n[k].imag());
      Real* re = block.re + k * L;
      Real* im = block.im + k * L;
      for (int j = 0; j < L; ++j) {
        const Real e_re = Real(0.5) * (ar[j] + cr[j]), e_im = Real(0.5) * (ai[j] - ci[j]);
        const Real d_re = Real(0.5) * (ar[j] - cr[j]), d_im = Real(0.5) * (ai[j] + ci[j]);
        const Real o_re = d_re * wr + d_im * wi, o_im = d_im * wr - d_re * wi;  // D·conj W
        re[j] = e_re - o_im;
        im[j] = -(e_im + o_re);
      }
    }
    const auto [yr, yi] = block.transform(h, factors, tw_h, false);
    Real* row[L];
    for (int j = 0; j < task.count; ++j) row[j] = out + (task.first + j) * n;
    for (int t = 0; t < h; ++t) {
      for (int j = 0; j < task.count; ++j) {
        row[j][2 * t] = scale * yr[t * L + j];
        row[j][2 * t + 1] = -scale * yi[t * L + j];
      }
    }
  });
}

#define WISPEN_INSTANTIATE(R)                                                          \
  template void forward_mixed_pairs<R>(const R*, std::complex<R>*, std::int64_t, int); \
  template void inverse_mixed_pairs<R>(const std::complex<R>*, R*, std::int64_t, int); \
  template void forward_mixed_half<R>(const R*, std::complex<R>*, std::int64_t, int);  \
  template void inverse_mixed_half<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
