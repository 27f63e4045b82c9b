// Twiddled stages s >= 1 of the odd prime radices 3, 5, 7, 11 and 13, and the direct-sum
// kernel that finishes the columns a vector loop leaves over. The stage kernels vectorise over
// W adjacent columns with the duplicated tw_dup twiddles (no shuffle of the twiddle data) and
// finish the last m mod W columns of each group with the same butterfly on one-value lanes
// (Cx128). The direct-sum kernel finishes the remainder columns of the radix-2 stage. Built at
// 256 and at 512 bits (see simd/complex_lanes.h); the direct-sum kernel only at 256.
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/odd_butterfly_setup.h"

namespace wispen {
namespace {

using namespace simd;

// Columns [j_begin, j_end) of group g, in steps of the lane width of L.
template <class L, int P, bool kScale>
void stage_columns(const RealT<L>* src, RealT<L>* dst, std::int64_t stride, int m, int j_begin,
                   int j_end, const RealT<L>* tw, const OddButterfly<L, P>& butterfly,
                   Const<L> scale) {
  constexpr int kLanes = kLanesOf<L>;
  // A block runs only if it fits whole: with four lanes and columns [0, 10), blocks start at 0 and
  // 4, and columns 8 and 9 stay untouched for a sweep on narrower lanes.
  for (int j = j_begin; j + kLanes <= j_end; j += kLanes) {
    L t[P], y[P];
    // The twiddle of input 0 is 1 in every column, so the table has no block for it and input r
    // uses block r - 1.
    t[0] = load_lane<L>(src + 2 * j);
    for (int r = 1; r < P; ++r) {
      const RealT<L>* w = tw + 2 * (2 * static_cast<std::int64_t>(r - 1) * m + j);
      // The P inputs of a column lie n/P values apart over the whole row, while their twiddles are
      // contiguous in j. The sines start 2·m reals after the cosines because each of the m values
      // is stored twice.
      t[r] = cmul_dup(load_lane<L>(src + 2 * (r * stride + j)), load_dup<L>(w),
                      load_dup<L>(w + 2 * m));
    }
    butterfly(t, y);
    for (int q = 0; q < P; ++q) {
      // The outputs of a column lie m values apart: with P = 3 and m = 4, column 1 goes to values
      // 1, 5 and 9 of its group. kScale is fixed at compile time, so the unscaled form carries no
      // multiplication.
      store_lane<L>(dst + 2 * (static_cast<std::int64_t>(q) * m + j),
                    kScale ? mul(y[q], scale) : y[q]);
    }
  }
}

// Runs the stage over all groups and columns, or over the part that slice names. vector_sweeps
// hands the lambda a lane type and a column range, and the lambda passes every group of the range
// through stage_columns at that width. in and out must not overlap when there are several groups.
template <class Real, int P, bool kScale>
void odd_stage(const Real* in, Real* out, int n, int m, const Real* tw, bool inverse, Real scale,
               const StepSlice* slice) {
  const std::int64_t stride = n / P;
  const StepSlice range = slice_or_whole(slice, n / (P * m), m);
  vector_sweeps<Real>(
      m,
      [&](auto lane, int j_begin, int j_end) WISPEN_INLINE_LAMBDA {
        using L = decltype(lane);
        // The argument lane serves only for its type. The butterfly and the scale vector depend on
        // that type but not on the group, so they are set up once per sweep, ahead of the group
        // loop.
        const auto butterfly = make_odd_butterfly<L, P>(inverse, kRadix3Rounded);
        const L vscale = bcast<L>(scale);
        for (int g = range.group_begin; g < range.group_end; ++g) {
          // Groups start m values apart in the input but P·m apart in the output: with n = 60, P =
          // 3, m = 4, group 2 reads from values 8, 28 and 48 and writes from value 24.
          const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
          Real* dst = out + 2 * static_cast<std::int64_t>(g) * P * m;
          stage_columns<L, P, kScale>(src, dst, stride, m, j_begin, j_end, tw, butterfly, vscale);
        }
      },
      range.column_begin, range.column_end);
}

template <class Real, int P>
void run(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, const Real* tw,
         bool inverse, Real scale, const StepSlice* slice) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  // Turns the runtime scale into the template flag, so that the test happens once per call and not
  // in the column loop.
  if (scale != Real(1)) {
    odd_stage<Real, P, true>(src, dst, n, m, tw, inverse, scale, slice);
  } else {
    odd_stage<Real, P, false>(src, dst, n, m, tw, inverse, scale, slice);
  }
}

// Scalar form for a radix known only at run time, at p² terms per column. With m = 15 and j_start
// = 12 it computes columns 12, 13 and 14 of every group and leaves the others as they are; j_start
// = m does nothing. Both local arrays hold 16 values, which bounds p.
template <class Real>
void dft_columns(const Real* in, Real* out, int n, int p, int m, const Real* tw,
                 const Real* cos_table, const Real* sin_table, Real scale, int j_start) {
  const std::int64_t stride = n / p;
  const int groups = n / (p * m);
  const bool apply_scale = scale != Real(1);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * p * m;
    for (int j = j_start; j < m; ++j) {
      Real t_re[16], t_im[16];
      t_re[0] = src[2 * j];
      t_im[0] = src[2 * j + 1];
      for (int r = 1; r < p; ++r) {
        const Real* x = src + 2 * (r * stride + j);
        const Real* w = tw + 2 * (2 * static_cast<std::int64_t>(r - 1) * m + j);
        const Real wr = w[0], wi = w[2 * m];
        // One product is rounded before the fma and the other is not, so rewriting this as plain
        // products and a sum can change the last bits of the result.
        t_re[r] = std::fma(x[0], wr, -x[1] * wi);
        t_im[r] = std::fma(x[1], wr, x[0] * wi);
      }
      for (int q = 0; q < p; ++q) {
        Real re = t_re[0], im = t_im[0];
        for (int r = 1; r < p; ++r) {
          // For p = 2 the only nontrivial case is q = r = 1, which reads entry 1, the root -1, and
          // gives the difference of the two inputs; q = 0 reads entry 0 and gives their sum.
          const int k = (q * r) % p;
          const Real c = cos_table[k], s = sin_table[k];
          re += std::fma(t_re[r], c, -t_im[r] * s);
          im += std::fma(t_im[r], c, t_re[r] * s);
        }
        if (apply_scale) {
          re *= scale;
          im *= scale;
        }
        dst[2 * (static_cast<std::int64_t>(q) * m + j)] = re;
        dst[2 * (static_cast<std::int64_t>(q) * m + j) + 1] = im;
      }
    }
  }
}

}  // namespace

template <class Real, int kBits>
void radix3_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice) {
  // kBits is part of the function's type, so the 256- and 512-bit builds of this source yield
  // distinct symbols that can be linked together. The assertion stops a build from instantiating
  // the kernel under the other width's number.
  static_assert(kBits == kKernelBits);
  run<Real, 3>(in, out, n, m, tw, inverse, scale, slice);
}
template <class Real, int kBits>
void radix5_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 5>(in, out, n, m, tw, inverse, scale, slice);
}
template <class Real, int kBits>
void radix7_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 7>(in, out, n, m, tw, inverse, scale, slice);
}
template <class Real, int kBits>
void radix11_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 11>(in, out, n, m, tw, inverse, scale, slice);
}
// The widest radix here: its twiddle table holds 12 blocks of 4·m reals, 48·m in all, and each
// column block keeps 13 inputs and 13 outputs in locals.
template <class Real, int kBits>
void radix13_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 13>(in, out, n, m, tw, inverse, scale, slice);
}

// Emits the double and the float version of one stage at this build's width. The template bodies
// are visible only in this source, so a new stage needs a line below to be linkable from
// elsewhere.
#define WISPEN_ODD_STAGE_INSTANCES(name)                                                        \
  template void name<double, kKernelBits>(const c128*, c128*, int, int, const double*, bool,    \
                                          double, const StepSlice*);                            \
  template void name<float, kKernelBits>(const c64*, c64*, int, int, const float*, bool, float, \
                                         const StepSlice*);
WISPEN_ODD_STAGE_INSTANCES(radix3_stage)
WISPEN_ODD_STAGE_INSTANCES(radix5_stage)
WISPEN_ODD_STAGE_INSTANCES(radix7_stage)
WISPEN_ODD_STAGE_INSTANCES(radix11_stage)
WISPEN_ODD_STAGE_INSTANCES(radix13_stage)
#undef WISPEN_ODD_STAGE_INSTANCES

#if !defined(WISPEN_KERNEL_BITS) || WISPEN_KERNEL_BITS != 512
template <class Real>
void dft_stage_columns(const std::complex<Real>* in, std::complex<Real>* out, int n, int p, int m,
                       const Real* tw, const Real* cos_table, const Real* sin_table, Real scale,
                       int j_start) {
  // std::complex guarantees that an array of it can be read as alternating real and imaginary
  // parts, which is the layout the kernel indexes.
  dft_columns(reinterpret_cast<const Real*>(in), reinterpret_cast<Real*>(out), n, p, m, tw,
              cos_table, sin_table, scale, j_start);
}

// These names carry no width, unlike the stages above, so instantiating them in both builds would
// define the same symbols twice; the surrounding condition keeps them out of the 512-bit one.
template void dft_stage_columns<double>(const c128* in, c128* out, int n, int p, int m,
                                        const double* tw, const double* cos_table,
                                        const double* sin_table, double scale, int j_start);
template void dft_stage_columns<float>(const c64* in, c64* out, int n, int p, int m,
                                       const float* tw, const float* cos_table,
                                       const float* sin_table, float scale, int j_start);
#endif

}  // namespace wispen
