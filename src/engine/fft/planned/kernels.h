// The kernels of the planned fast-length transform. Each performs one step of a Stockham
// (self-sorting) decimation-in-time schedule on one row of n interleaved complex values: for a
// step of radix p at span m (the product of the earlier radices), every group g < n/(p·m) and
// column j < m,
//   x_r = in[g·m + j + r·(n/p)],  t_r = x_r · w_r[j],
//   out[g·p·m + q·m + j] = scale · Σ_r t_r · exp(σ·2πi·r·q/p),
// σ = −1 forward, +1 inverse, with the twiddles w_r[j] read from the plan's blocks (first
// passes, at span 1, have none). Fused kernels do two such stages in one pass over the row.
// All work on 256-bit AVX2 vectors of W = 2 complex doubles or 4 complex floats, with a scalar
// path where a kernel finishes leftover groups or columns itself. in and out never overlap.
// A scale of exactly 1 multiplies nothing; any other value (NaN included) scales every output.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/fft/planned/row_kernel.h"

namespace wispen {

// 32 bytes XOR-ed onto a part-swapped vector to multiply it by −i (forward: the sign bits of
// the imaginary lanes) or +i (inverse: the sign bits of the real lanes).
struct alignas(32) RotationMask {
  std::uint64_t word[4];
};
constexpr RotationMask rotation_mask_f64(bool inverse) {
  constexpr std::uint64_t kSign = 1ull << 63;
  return inverse ? RotationMask{{kSign, 0, kSign, 0}} : RotationMask{{0, kSign, 0, kSign}};
}
constexpr RotationMask rotation_mask_f32(bool inverse) {
  constexpr std::uint64_t kImag = 1ull << 63, kReal = 1ull << 31;
  const std::uint64_t w = inverse ? kReal : kImag;
  return RotationMask{{w, w, w, w}};
}
template <class Real>
constexpr RotationMask rotation_mask(bool inverse) {
  if constexpr (sizeof(Real) == sizeof(double)) {
    return rotation_mask_f64(inverse);
  } else {
    return rotation_mask_f32(inverse);
  }
}
// The direction a mask encodes (the kernels fix it at compile time once per call): forward
// masks flip the imaginary lanes, so the first (real) lane of a double mask is clear, and bit
// 31 (the real part of a float) is set only in an inverse one.
inline bool mask_is_inverse(const RotationMask* mask, double) {
  return mask->word[0] != 0;
}
inline bool mask_is_inverse(const RotationMask* mask, float) {
  return (mask->word[0] & 0xFFFFFFFFu) != 0;
}

using c128 = std::complex<double>;
using c64 = std::complex<float>;

// A part of one step, so that several threads can run a step together: the groups
// [group_begin, group_end) and, in each of them, the columns [column_begin, column_end) (a
// first pass has one column per group). The kernels that take one compute every value of the
// part exactly as the whole step does, as long as the bounds are whole multiples of
// kStepSliceGroups groups (first passes) or kStepSliceColumns columns (stages; the paired odd
// stages kStepSlicePairColumns), or the step's own ends. A null slice is the whole step.
struct StepSlice {
  int group_begin = 0, group_end = 0;
  int column_begin = 0, column_end = 0;
};
// The part a kernel runs: the slice, or the whole step of `groups` groups of `columns` columns.
inline StepSlice slice_or_whole(const StepSlice* slice, int groups, int columns) {
  return slice != nullptr ? *slice : StepSlice{0, groups, 0, columns};
}
// Whole 512-bit vectors of groups at either precision.
inline constexpr int kStepSliceGroups = 16;
// Whole tiles and column pairs at either width and precision.
inline constexpr int kStepSliceColumns = 64;
// Whole vectors at either width and precision, all that the paired odd stages need.
inline constexpr int kStepSlicePairColumns = 16;

// ---- power-of-two first passes (span 1; vectorised over W groups) -------------------------
// re_dup/im_dup: the optional element-wise premultiplier (see FftPremultiplier). kBits is the
// vector width, as for the stages below: radix 4, 8, 16 and 64 are also built at 512 bits
// (W = 4 complex doubles or 8 floats; the groups past the 512-bit vectors on 256-bit vectors,
// then on scalar lanes, which the two builds may round differently).

// Any even n (the first stage of double plans of twice an odd number); 256 bits only, and with
// no premultiplier (which applies to multiples of 4 only).
template <class Real>
void radix2_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const StepSlice* slice = nullptr);
inline void radix2_first_pass_f64(const c128* in, c128* out, int n) {
  radix2_first_pass<double>(in, out, n);
}
inline void radix2_first_pass_f32(const c64* in, c64* out, int n) {
  radix2_first_pass<float>(in, out, n);
}
template <class Real, int kBits = 256>
void radix4_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const RotationMask* mask, bool inverse, const Real* re_dup,
                       const Real* im_dup, const StepSlice* slice = nullptr);
inline void radix4_first_pass_f64(const c128* in, c128* out, int n, const RotationMask* mask,
                                  bool inverse, const double* re_dup, const double* im_dup) {
  radix4_first_pass<double>(in, out, n, mask, inverse, re_dup, im_dup);
}
inline void radix4_first_pass_f32(const c64* in, c64* out, int n, const RotationMask* mask,
                                  bool inverse, const float* re_dup, const float* im_dup) {
  radix4_first_pass<float>(in, out, n, mask, inverse, re_dup, im_dup);
}
// Any n that is a multiple of 8 (groups beyond whole vectors are computed on scalar lanes).
template <class Real, int kBits = 256>
void radix8_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const RotationMask* mask, bool inverse, const Real* re_dup,
                       const Real* im_dup, const StepSlice* slice = nullptr);
inline void radix8_first_pass_f64(const c128* in, c128* out, int n, const RotationMask* mask,
                                  bool inverse, const double* re_dup, const double* im_dup) {
  radix8_first_pass<double>(in, out, n, mask, inverse, re_dup, im_dup);
}
inline void radix8_first_pass_f32(const c64* in, c64* out, int n, const RotationMask* mask,
                                  bool inverse, const float* re_dup, const float* im_dup) {
  radix8_first_pass<float>(in, out, n, mask, inverse, re_dup, im_dup);
}
// Stages 0 and 1 of an all-radix-4 plan; tw_dup_1 is the plan's stage-1 tw_dup block.
// whole_lines: the 256-bit build reads two vectors of each input stream in turn, one cache line,
// for two group blocks at once, so that streams which share the sets of a small-way L1 read
// each line once (the same sums; a 512-bit vector is a whole line already; not with a real
// premultiplier, see pow2_first_passes.cc).
template <class Real, int kBits = 256>
void radix16_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const RotationMask* mask, bool inverse, Real scale,
                        const Real* re_dup, const Real* im_dup, const StepSlice* slice = nullptr,
                        bool whole_lines = false);
inline void radix16_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                                   const RotationMask* mask, bool inverse, double scale,
                                   const double* re_dup, const double* im_dup) {
  radix16_first_pass<double>(in, out, n, tw_dup_1, mask, inverse, scale, re_dup, im_dup);
}
inline void radix16_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                                   const RotationMask* mask, bool inverse, float scale,
                                   const float* re_dup, const float* im_dup) {
  radix16_first_pass<float>(in, out, n, tw_dup_1, mask, inverse, scale, re_dup, im_dup);
}
// Stages 0, 1 and 2 of a plan starting 4, 4, 4 (any n that is a multiple of 64); tw_dup_1 and
// tw_dup_2 are the plan's stage-1 and stage-2 tw_dup blocks; whole_lines as above.
template <class Real, int kBits = 256>
void radix64_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const Real* tw_dup_2, const RotationMask* mask,
                        Real scale, const Real* re_dup, const Real* im_dup,
                        const StepSlice* slice = nullptr, bool whole_lines = false);
inline void radix64_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                                   const double* tw_dup_2, const RotationMask* mask, double scale,
                                   const double* re_dup, const double* im_dup) {
  radix64_first_pass<double>(in, out, n, tw_dup_1, tw_dup_2, mask, scale, re_dup, im_dup);
}
inline void radix64_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                                   const float* tw_dup_2, const RotationMask* mask, float scale,
                                   const float* re_dup, const float* im_dup) {
  radix64_first_pass<float>(in, out, n, tw_dup_1, tw_dup_2, mask, scale, re_dup, im_dup);
}
// Stages 0 (radix 8) and 1 (radix 4); n/32 must be a multiple of W. (The planned transform
// runs a radix-8 first pass instead, which measured faster.)
template <class Real>
void radix32_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const RotationMask* mask, bool inverse, Real scale,
                        const Real* re_dup, const Real* im_dup);
inline void radix32_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                                   const RotationMask* mask, bool inverse, double scale,
                                   const double* re_dup, const double* im_dup) {
  radix32_first_pass<double>(in, out, n, tw_dup_1, mask, inverse, scale, re_dup, im_dup);
}
inline void radix32_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                                   const RotationMask* mask, bool inverse, float scale,
                                   const float* re_dup, const float* im_dup) {
  radix32_first_pass<float>(in, out, n, tw_dup_1, mask, inverse, scale, re_dup, im_dup);
}
// The 16-point transform of one row (radix16_first_pass with n = 16 and no premultiplier), in
// the direction and with or without the scale asked.
template <class Real, int kBits = 256>
RowKernel<Real> radix16_row_kernel(bool inverse, bool scaled);
// Writes 32 staged result vectors of groups g (low halves) and g+1 (high halves).
void radix32_store_pair_f64(const double* staged, c128* out, int g);
// Each width's first passes are instantiated only in the build of pow2_first_passes.cc at
// that width.
extern template void radix4_first_pass<double, 256>(const c128*, c128*, int, const RotationMask*,
                                                    bool, const double*, const double*,
                                                    const StepSlice*);
extern template void radix8_first_pass<double, 256>(const c128*, c128*, int, const RotationMask*,
                                                    bool, const double*, const double*,
                                                    const StepSlice*);
extern template void radix16_first_pass<double, 256>(const c128*, c128*, int, const double*,
                                                     const RotationMask*, bool, double,
                                                     const double*, const double*, const StepSlice*,
                                                     bool);
extern template void radix64_first_pass<double, 256>(const c128*, c128*, int, const double*,
                                                     const double*, const RotationMask*, double,
                                                     const double*, const double*, const StepSlice*,
                                                     bool);
extern template void radix4_first_pass<float, 256>(const c64*, c64*, int, const RotationMask*, bool,
                                                   const float*, const float*, const StepSlice*);
extern template void radix8_first_pass<float, 256>(const c64*, c64*, int, const RotationMask*, bool,
                                                   const float*, const float*, const StepSlice*);
extern template void radix16_first_pass<float, 256>(const c64*, c64*, int, const float*,
                                                    const RotationMask*, bool, float, const float*,
                                                    const float*, const StepSlice*, bool);
extern template void radix64_first_pass<float, 256>(const c64*, c64*, int, const float*,
                                                    const float*, const RotationMask*, float,
                                                    const float*, const float*, const StepSlice*,
                                                    bool);
extern template RowKernel<double> radix16_row_kernel<double, 256>(bool, bool);
extern template RowKernel<float> radix16_row_kernel<float, 256>(bool, bool);
extern template RowKernel<double> radix16_row_kernel<double, 512>(bool, bool);
extern template RowKernel<float> radix16_row_kernel<float, 512>(bool, bool);
extern template void radix4_first_pass<double, 512>(const c128*, c128*, int, const RotationMask*,
                                                    bool, const double*, const double*,
                                                    const StepSlice*);
extern template void radix64_first_pass<double, 512>(const c128*, c128*, int, const double*,
                                                     const double*, const RotationMask*, double,
                                                     const double*, const double*, const StepSlice*,
                                                     bool);
extern template void radix64_first_pass<float, 512>(const c64*, c64*, int, const float*,
                                                    const float*, const RotationMask*, float,
                                                    const float*, const float*, const StepSlice*,
                                                    bool);
extern template void radix8_first_pass<double, 512>(const c128*, c128*, int, const RotationMask*,
                                                    bool, const double*, const double*,
                                                    const StepSlice*);
extern template void radix16_first_pass<double, 512>(const c128*, c128*, int, const double*,
                                                     const RotationMask*, bool, double,
                                                     const double*, const double*, const StepSlice*,
                                                     bool);
extern template void radix4_first_pass<float, 512>(const c64*, c64*, int, const RotationMask*, bool,
                                                   const float*, const float*, const StepSlice*);
extern template void radix8_first_pass<float, 512>(const c64*, c64*, int, const RotationMask*, bool,
                                                   const float*, const float*, const StepSlice*);
extern template void radix16_first_pass<float, 512>(const c64*, c64*, int, const float*,
                                                    const RotationMask*, bool, float, const float*,
                                                    const float*, const StepSlice*, bool);

// ---- power-of-two stages (s >= 1; vectorised over W columns; m a multiple of W) -----------
// tw_s, tw_s1: the tw_cplx blocks of stages s and s+1. kBits is the vector width: 256 (W = 2
// complex doubles or 4 floats) or 512 (W = 4 or 8, only when the processor has AVX-512;
// simd/kernel_width.h). Both widths give the same bits.

template <class Real, int kBits = 256>
void radix4_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const RotationMask* mask, Real scale,
                  const StepSlice* slice = nullptr);
inline void radix4_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                             const RotationMask* mask, double scale) {
  radix4_stage<double>(in, out, n, m, tw_s, mask, scale);
}
inline void radix4_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                             const RotationMask* mask, float scale) {
  radix4_stage<float>(in, out, n, m, tw_s, mask, scale);
}
// Radix 8 with the stage's tw_cplx block (the last stage of a few double power-of-two plans).
template <class Real, int kBits = 256>
void radix8_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const RotationMask* mask, Real scale,
                  const StepSlice* slice = nullptr);
inline void radix8_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                             const RotationMask* mask, double scale) {
  radix8_stage<double>(in, out, n, m, tw_s, mask, scale);
}
inline void radix8_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                             const RotationMask* mask, float scale) {
  radix8_stage<float>(in, out, n, m, tw_s, mask, scale);
}
template <class Real, int kBits = 256>
void radix16_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                   const StepSlice* slice = nullptr);
inline void radix16_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                              const double* tw_s1, const RotationMask* mask, double scale) {
  radix16_stage<double>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
inline void radix16_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                              const float* tw_s1, const RotationMask* mask, float scale) {
  radix16_stage<float>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
// The radix-16 stage reading the tw_dup blocks of stages s and s+1 instead (no twiddle
// shuffles; twice the twiddle bytes, so the schedule uses it while those blocks are small).
template <class Real, int kBits = 256>
void radix16_stage_dup(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                       const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                       const StepSlice* slice = nullptr);
inline void radix16_stage_dup_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                                  const double* tw_s1, const RotationMask* mask, double scale) {
  radix16_stage_dup<double>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
inline void radix16_stage_dup_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                                  const float* tw_s1, const RotationMask* mask, float scale) {
  radix16_stage_dup<float>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
// The radix-16 stage on tiles of a few whole cache lines per stream (tw_cplx twiddles), for
// strides that make the streams collide in the L1 cache; m must be a multiple of the tile's
// column count, radix16_tile_columns_*() (the same at both kernel widths).
template <class Real, int kBits = 256>
void radix16_stage_tiled(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                         const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                         const StepSlice* slice = nullptr);
inline void radix16_stage_tiled_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                                    const double* tw_s1, const RotationMask* mask, double scale) {
  radix16_stage_tiled<double>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
inline void radix16_stage_tiled_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                                    const float* tw_s1, const RotationMask* mask, float scale) {
  radix16_stage_tiled<float>(in, out, n, m, tw_s, tw_s1, mask, scale);
}
// A tile is 128 bytes (two cache lines) of every stream.
template <class Real>
constexpr int radix16_tile_columns() {
  return 128 / (2 * sizeof(Real));
}
inline int radix16_tile_columns_f64() {
  return radix16_tile_columns<double>();
}
inline int radix16_tile_columns_f32() {
  return radix16_tile_columns<float>();
}
// Radix-2 stage on the columns j < W·⌊m/W⌋; tw is the stage's tw_cplx block.
template <class Real, int kBits = 256>
void radix2_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, Real scale, const StepSlice* slice = nullptr);
inline void radix2_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                             double scale) {
  radix2_stage<double>(in, out, n, m, tw, scale);
}
inline void radix2_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, float scale) {
  radix2_stage<float>(in, out, n, m, tw, scale);
}
// Each width's stages are instantiated only in the build of pow2_stages.cc at that width (the
// 512-bit build must not emit 256-bit entry points, nor the other way round).
extern template void radix8_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                               const RotationMask*, double, const StepSlice*);
extern template void radix4_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                               const RotationMask*, double, const StepSlice*);
extern template void radix16_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                                const double*, const RotationMask*, double,
                                                const StepSlice*);
extern template void radix16_stage_dup<double, 256>(const c128*, c128*, int, int, const double*,
                                                    const double*, const RotationMask*, double,
                                                    const StepSlice*);
extern template void radix2_stage<double, 256>(const c128*, c128*, int, int, const double*, double,
                                               const StepSlice*);
extern template void radix8_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                              const RotationMask*, float, const StepSlice*);
extern template void radix4_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                              const RotationMask*, float, const StepSlice*);
extern template void radix16_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                               const float*, const RotationMask*, float,
                                               const StepSlice*);
extern template void radix16_stage_dup<float, 256>(const c64*, c64*, int, int, const float*,
                                                   const float*, const RotationMask*, float,
                                                   const StepSlice*);
extern template void radix2_stage<float, 256>(const c64*, c64*, int, int, const float*, float,
                                              const StepSlice*);
extern template void radix8_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                               const RotationMask*, double, const StepSlice*);
extern template void radix4_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                               const RotationMask*, double, const StepSlice*);
extern template void radix16_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                                const double*, const RotationMask*, double,
                                                const StepSlice*);
extern template void radix16_stage_dup<double, 512>(const c128*, c128*, int, int, const double*,
                                                    const double*, const RotationMask*, double,
                                                    const StepSlice*);
extern template void radix2_stage<double, 512>(const c128*, c128*, int, int, const double*, double,
                                               const StepSlice*);
extern template void radix8_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                              const RotationMask*, float, const StepSlice*);
extern template void radix4_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                              const RotationMask*, float, const StepSlice*);
extern template void radix16_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                               const float*, const RotationMask*, float,
                                               const StepSlice*);
extern template void radix16_stage_dup<float, 512>(const c64*, c64*, int, int, const float*,
                                                   const float*, const RotationMask*, float,
                                                   const StepSlice*);
extern template void radix2_stage<float, 512>(const c64*, c64*, int, int, const float*, float,
                                              const StepSlice*);
extern template void radix16_stage_tiled<double, 256>(const c128*, c128*, int, int, const double*,
                                                      const double*, const RotationMask*, double,
                                                      const StepSlice*);
extern template void radix16_stage_tiled<float, 256>(const c64*, c64*, int, int, const float*,
                                                     const float*, const RotationMask*, float,
                                                     const StepSlice*);
extern template void radix16_stage_tiled<double, 512>(const c128*, c128*, int, int, const double*,
                                                      const double*, const RotationMask*, double,
                                                      const StepSlice*);
extern template void radix16_stage_tiled<float, 512>(const c64*, c64*, int, int, const float*,
                                                     const float*, const RotationMask*, float,
                                                     const StepSlice*);

// ---- 9-, 25- and 49-point first passes (stages 0 and 1 of equal radices 3, 5 or 7) --------

template <class Real>
void radix9_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice = nullptr);
inline void radix9_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix9_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix9_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix9_first_pass<float>(in, out, n, inverse, scale);
}
// in is an interleaved row, or the real parts when im (the imaginary parts) is not null.
template <class Real>
void radix25_first_pass(const Real* in, std::complex<Real>* out, int n, bool inverse, Real scale,
                        const Real* im, const StepSlice* slice = nullptr);
inline void radix25_first_pass_f64(const double* in, c128* out, int n, bool inverse, double scale,
                                   const double* im) {
  radix25_first_pass<double>(in, out, n, inverse, scale, im);
}
inline void radix25_first_pass_f32(const float* in, c64* out, int n, bool inverse, float scale,
                                   const float* im) {
  radix25_first_pass<float>(in, out, n, inverse, scale, im);
}
template <class Real>
void radix49_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice = nullptr);
inline void radix49_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix49_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix49_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix49_first_pass<float>(in, out, n, inverse, scale);
}
// Groups g_begin..g_end-1 (g_end = n/R) one at a time; sign is σ.
template <class Real>
void radix9_groups_scalar(const std::complex<Real>* in, std::complex<Real>* out, int g_end,
                          int g_begin, Real sign, Real scale, bool apply_scale);
inline void radix9_groups_scalar_f64(const c128* in, c128* out, int g_end, int g_begin, double sign,
                                     double scale, bool apply_scale) {
  radix9_groups_scalar<double>(in, out, g_end, g_begin, sign, scale, apply_scale);
}
inline void radix9_groups_scalar_f32(const c64* in, c64* out, int g_end, int g_begin, float sign,
                                     float scale, bool apply_scale) {
  radix9_groups_scalar<float>(in, out, g_end, g_begin, sign, scale, apply_scale);
}
template <class Real>
void radix25_groups_scalar(const Real* in, std::complex<Real>* out, int g_end, int g_begin,
                           Real sign, Real scale, bool apply_scale, const Real* im);
inline void radix25_groups_scalar_f64(const double* in, c128* out, int g_end, int g_begin,
                                      double sign, double scale, bool apply_scale,
                                      const double* im) {
  radix25_groups_scalar<double>(in, out, g_end, g_begin, sign, scale, apply_scale, im);
}
inline void radix25_groups_scalar_f32(const float* in, c64* out, int g_end, int g_begin, float sign,
                                      float scale, bool apply_scale, const float* im) {
  radix25_groups_scalar<float>(in, out, g_end, g_begin, sign, scale, apply_scale, im);
}
template <class Real>
void radix49_groups_scalar(const std::complex<Real>* in, std::complex<Real>* out, int g_end,
                           int g_begin, Real sign, Real scale, bool apply_scale);
inline void radix49_groups_scalar_f64(const c128* in, c128* out, int g_end, int g_begin,
                                      double sign, double scale, bool apply_scale) {
  radix49_groups_scalar<double>(in, out, g_end, g_begin, sign, scale, apply_scale);
}
inline void radix49_groups_scalar_f32(const c64* in, c64* out, int g_end, int g_begin, float sign,
                                      float scale, bool apply_scale) {
  radix49_groups_scalar<float>(in, out, g_end, g_begin, sign, scale, apply_scale);
}
// Store steps: staged result vectors of W groups written as each group's contiguous outputs.
void radix25_store_pair_f64(const double* staged, c128* out, int g);
void radix25_store_quad_f32(const float* staged, c64* out, int g);
void radix49_store_quad_f32(const float* staged, c64* out, int g);

// ---- odd-prime first passes (stage 0 of radix 3, 5, 7, 11, 13) ----------------------------
// kBits is the vector width, as for the power-of-two kernels: the odd first passes and stages
// below (single and paired) are built at 256 and 512 bits, each width's forms only in the
// build of their file at that width. The 512-bit forms run 256-bit vectors on what their
// vectors leave of the 256-bit forms' vector range, so both widths give the same bits.

template <class Real, int kBits = 256>
void radix3_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice = nullptr);
inline void radix3_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix3_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix3_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix3_first_pass<float>(in, out, n, inverse, scale);
}
template <class Real, int kBits = 256>
void radix5_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice = nullptr);
inline void radix5_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix5_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix5_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix5_first_pass<float>(in, out, n, inverse, scale);
}
template <class Real, int kBits = 256>
void radix7_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice = nullptr);
inline void radix7_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix7_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix7_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix7_first_pass<float>(in, out, n, inverse, scale);
}
template <class Real, int kBits = 256>
void radix11_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice = nullptr);
inline void radix11_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix11_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix11_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix11_first_pass<float>(in, out, n, inverse, scale);
}
template <class Real, int kBits = 256>
void radix13_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice = nullptr);
inline void radix13_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale) {
  radix13_first_pass<double>(in, out, n, inverse, scale);
}
inline void radix13_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale) {
  radix13_first_pass<float>(in, out, n, inverse, scale);
}

// Stages 0 and 1 of a list that starts with the odd prime p (3, 5, 7, 11 or 13) and 2, as one
// 2p-point pass; tw_dup_1: the tw_dup block of stage 1.
template <class Real, int kBits = 256>
void odd_radix2_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, int p,
                           const Real* tw_dup_1, bool inverse, Real scale,
                           const StepSlice* slice = nullptr);

// Each width's odd first passes are instantiated only in the build of odd_first_passes.cc at that
// width.
extern template void radix3_first_pass<double, 256>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix3_first_pass<float, 256>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix3_first_pass<double, 512>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix3_first_pass<float, 512>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix5_first_pass<double, 256>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix5_first_pass<float, 256>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix5_first_pass<double, 512>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix5_first_pass<float, 512>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix7_first_pass<double, 256>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix7_first_pass<float, 256>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix7_first_pass<double, 512>(const c128*, c128*, int, bool, double,
                                                    const StepSlice*);
extern template void radix7_first_pass<float, 512>(const c64*, c64*, int, bool, float,
                                                   const StepSlice*);
extern template void radix11_first_pass<double, 256>(const c128*, c128*, int, bool, double,
                                                     const StepSlice*);
extern template void radix11_first_pass<float, 256>(const c64*, c64*, int, bool, float,
                                                    const StepSlice*);
extern template void radix11_first_pass<double, 512>(const c128*, c128*, int, bool, double,
                                                     const StepSlice*);
extern template void radix11_first_pass<float, 512>(const c64*, c64*, int, bool, float,
                                                    const StepSlice*);
extern template void radix13_first_pass<double, 256>(const c128*, c128*, int, bool, double,
                                                     const StepSlice*);
extern template void radix13_first_pass<float, 256>(const c64*, c64*, int, bool, float,
                                                    const StepSlice*);
extern template void radix13_first_pass<double, 512>(const c128*, c128*, int, bool, double,
                                                     const StepSlice*);
extern template void radix13_first_pass<float, 512>(const c64*, c64*, int, bool, float,
                                                    const StepSlice*);
extern template void odd_radix2_first_pass<double, 256>(const c128*, c128*, int, int, const double*,
                                                        bool, double, const StepSlice*);
extern template void odd_radix2_first_pass<float, 256>(const c64*, c64*, int, int, const float*,
                                                       bool, float, const StepSlice*);
extern template void odd_radix2_first_pass<double, 512>(const c128*, c128*, int, int, const double*,
                                                        bool, double, const StepSlice*);
extern template void odd_radix2_first_pass<float, 512>(const c64*, c64*, int, int, const float*,
                                                       bool, float, const StepSlice*);

// ---- paired odd stages (stages s and s+1 of equal radix 3, 5 or 7; all columns) -----------
// tw_s, tw_s1: the tw_dup blocks of stages s and s+1.

template <class Real, int kBits = 256>
void radix9_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                  const StepSlice* slice = nullptr);
inline void radix9_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                             const double* tw_s1, bool inverse, double scale) {
  radix9_stage<double>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
inline void radix9_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                             const float* tw_s1, bool inverse, float scale) {
  radix9_stage<float>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
template <class Real, int kBits = 256>
void radix25_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                   const StepSlice* slice = nullptr);
inline void radix25_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                              const double* tw_s1, bool inverse, double scale) {
  radix25_stage<double>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
inline void radix25_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                              const float* tw_s1, bool inverse, float scale) {
  radix25_stage<float>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
template <class Real, int kBits = 256>
void radix49_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                   const StepSlice* slice = nullptr);
inline void radix49_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                              const double* tw_s1, bool inverse, double scale) {
  radix49_stage<double>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
inline void radix49_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                              const float* tw_s1, bool inverse, float scale) {
  radix49_stage<float>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}

// Stages s (radix p1) and s+1 (radix p2 != p1) of odd radices in one pass; odd_pair_fused
// tells which pairs are served (3·5, 3·7, 5·7, 7·11).
bool odd_pair_fused(int p1, int p2);
template <class Real, int kBits = 256>
void odd_pair_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, int p1,
                    int p2, const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                    const StepSlice* slice = nullptr);
inline void odd_pair_stage_f64(const c128* in, c128* out, int n, int m, int p1, int p2,
                               const double* tw_s, const double* tw_s1, bool inverse,
                               double scale) {
  odd_pair_stage<double>(in, out, n, m, p1, p2, tw_s, tw_s1, inverse, scale);
}
inline void odd_pair_stage_f32(const c64* in, c64* out, int n, int m, int p1, int p2,
                               const float* tw_s, const float* tw_s1, bool inverse, float scale) {
  odd_pair_stage<float>(in, out, n, m, p1, p2, tw_s, tw_s1, inverse, scale);
}

// Each width's paired stages are instantiated only in the build of paired_odd_stages.cc at that
// width.
extern template void radix9_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                               const double*, bool, double, const StepSlice*);
extern template void radix9_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                              const float*, bool, float, const StepSlice*);
extern template void radix9_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                               const double*, bool, double, const StepSlice*);
extern template void radix9_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                              const float*, bool, float, const StepSlice*);
extern template void radix25_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                                const double*, bool, double, const StepSlice*);
extern template void radix25_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                               const float*, bool, float, const StepSlice*);
extern template void radix25_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                                const double*, bool, double, const StepSlice*);
extern template void radix25_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                               const float*, bool, float, const StepSlice*);
extern template void radix49_stage<double, 256>(const c128*, c128*, int, int, const double*,
                                                const double*, bool, double, const StepSlice*);
extern template void radix49_stage<float, 256>(const c64*, c64*, int, int, const float*,
                                               const float*, bool, float, const StepSlice*);
extern template void radix49_stage<double, 512>(const c128*, c128*, int, int, const double*,
                                                const double*, bool, double, const StepSlice*);
extern template void radix49_stage<float, 512>(const c64*, c64*, int, int, const float*,
                                               const float*, bool, float, const StepSlice*);
extern template void odd_pair_stage<double, 256>(const c128*, c128*, int, int, int, int,
                                                 const double*, const double*, bool, double,
                                                 const StepSlice*);
extern template void odd_pair_stage<float, 256>(const c64*, c64*, int, int, int, int, const float*,
                                                const float*, bool, float, const StepSlice*);
extern template void odd_pair_stage<double, 512>(const c128*, c128*, int, int, int, int,
                                                 const double*, const double*, bool, double,
                                                 const StepSlice*);
extern template void odd_pair_stage<float, 512>(const c64*, c64*, int, int, int, int, const float*,
                                                const float*, bool, float, const StepSlice*);

// ---- twiddled odd stages (s >= 1; tw is the stage's tw_dup block) -------------------------
// Radix 3, 5 and 7 compute the columns j < W·⌊m/W⌋ only (the rest: dft_stage_columns);
// radix 11 and 13 compute every column.

template <class Real, int kBits = 256>
void radix3_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice = nullptr);
inline void radix3_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                             bool inverse, double scale) {
  radix3_stage<double>(in, out, n, m, tw, inverse, scale);
}
inline void radix3_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                             float scale) {
  radix3_stage<float>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits = 256>
void radix5_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice = nullptr);
inline void radix5_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                             bool inverse, double scale) {
  radix5_stage<double>(in, out, n, m, tw, inverse, scale);
}
inline void radix5_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                             float scale) {
  radix5_stage<float>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits = 256>
void radix7_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale, const StepSlice* slice = nullptr);
inline void radix7_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                             bool inverse, double scale) {
  radix7_stage<double>(in, out, n, m, tw, inverse, scale);
}
inline void radix7_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                             float scale) {
  radix7_stage<float>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits = 256>
void radix11_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale, const StepSlice* slice = nullptr);
inline void radix11_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                              bool inverse, double scale) {
  radix11_stage<double>(in, out, n, m, tw, inverse, scale);
}
inline void radix11_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                              float scale) {
  radix11_stage<float>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits = 256>
void radix13_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale, const StepSlice* slice = nullptr);
inline void radix13_stage_f64(const c128* in, c128* out, int n, int m, const double* tw,
                              bool inverse, double scale) {
  radix13_stage<double>(in, out, n, m, tw, inverse, scale);
}
inline void radix13_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                              float scale) {
  radix13_stage<float>(in, out, n, m, tw, inverse, scale);
}
// Each width's odd stages are instantiated only in the build of odd_stages.cc at that width.
extern template void radix3_stage<double, 256>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix3_stage<float, 256>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix3_stage<double, 512>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix3_stage<float, 512>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix5_stage<double, 256>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix5_stage<float, 256>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix5_stage<double, 512>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix5_stage<float, 512>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix7_stage<double, 256>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix7_stage<float, 256>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix7_stage<double, 512>(const c128*, c128*, int, int, const double*, bool,
                                               double, const StepSlice*);
extern template void radix7_stage<float, 512>(const c64*, c64*, int, int, const float*, bool, float,
                                              const StepSlice*);
extern template void radix11_stage<double, 256>(const c128*, c128*, int, int, const double*, bool,
                                                double, const StepSlice*);
extern template void radix11_stage<float, 256>(const c64*, c64*, int, int, const float*, bool,
                                               float, const StepSlice*);
extern template void radix11_stage<double, 512>(const c128*, c128*, int, int, const double*, bool,
                                                double, const StepSlice*);
extern template void radix11_stage<float, 512>(const c64*, c64*, int, int, const float*, bool,
                                               float, const StepSlice*);
extern template void radix13_stage<double, 256>(const c128*, c128*, int, int, const double*, bool,
                                                double, const StepSlice*);
extern template void radix13_stage<float, 256>(const c64*, c64*, int, int, const float*, bool,
                                               float, const StepSlice*);
extern template void radix13_stage<double, 512>(const c128*, c128*, int, int, const double*, bool,
                                                double, const StepSlice*);
extern template void radix13_stage<float, 512>(const c64*, c64*, int, int, const float*, bool,
                                               float, const StepSlice*);

// Columns j_start..m-1 of a stage of any radix p <= 16 by direct summation, with the stage's
// roots cos_table[k] = cos(2πk/p) and sin_table[k] = σ·sin(2πk/p).
template <class Real>
void dft_stage_columns(const std::complex<Real>* in, std::complex<Real>* out, int n, int p, int m,
                       const Real* tw, const Real* cos_table, const Real* sin_table, Real scale,
                       int j_start);
inline void dft_stage_columns_f64(const c128* in, c128* out, int n, int p, int m, const double* tw,
                                  const double* cos_table, const double* sin_table, double scale,
                                  int j_start) {
  dft_stage_columns<double>(in, out, n, p, m, tw, cos_table, sin_table, scale, j_start);
}
inline void dft_stage_columns_f32(const c64* in, c64* out, int n, int p, int m, const float* tw,
                                  const float* cos_table, const float* sin_table, float scale,
                                  int j_start) {
  dft_stage_columns<float>(in, out, n, p, m, tw, cos_table, sin_table, scale, j_start);
}

// ---- whole transforms of short lengths ----------------------------------------------------

// Whether small_composite_row_kernel serves length n. kBits is the vector width: the 512-bit
// form serves a subset of the 256-bit form's lengths.
template <class Real, int kBits = 256>
bool small_composite_length(int n);
inline bool small_composite_length_f64(int n) {
  return small_composite_length<double>(n);
}
inline bool small_composite_length_f32(int n) {
  return small_composite_length<float>(n);
}
// The complete n-point transform as one call (no premultiplier), in the direction and with or
// without the scale asked (null when no such length is served): in to out, the steps before the
// last writing to scratch_a, scratch_b, ... alternately (like the fixed two-pass schedules of 32,
// 64 and 128); the scale is applied by the last step.
template <class Real, int kBits = 256>
RowKernel<Real> small_composite_row_kernel(int n, bool inverse, bool scaled);
// Each width's forms are instantiated only in the build of small_composite_passes.cc at that
// width.
extern template bool small_composite_length<double, 256>(int);
extern template bool small_composite_length<float, 256>(int);
extern template bool small_composite_length<double, 512>(int);
extern template bool small_composite_length<float, 512>(int);
extern template RowKernel<double> small_composite_row_kernel<double, 256>(int, bool, bool);
extern template RowKernel<float> small_composite_row_kernel<float, 256>(int, bool, bool);
extern template RowKernel<double> small_composite_row_kernel<double, 512>(int, bool, bool);
extern template RowKernel<float> small_composite_row_kernel<float, 512>(int, bool, bool);

}  // namespace wispen
