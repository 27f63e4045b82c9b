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

// ---- power-of-two first passes (span 1; vectorised over W groups) -------------------------
// re_dup/im_dup: the optional element-wise premultiplier (see FftPremultiplier).

void radix4_first_pass_f64(const c128* in, c128* out, int n, const RotationMask* mask, bool inverse,
                           const double* re_dup, const double* im_dup);
void radix4_first_pass_f32(const c64* in, c64* out, int n, const RotationMask* mask, bool inverse,
                           const float* re_dup, const float* im_dup);
// Any n that is a multiple of 8 (groups beyond whole vectors are computed on scalar lanes).
void radix8_first_pass_f64(const c128* in, c128* out, int n, const RotationMask* mask, bool inverse,
                           const double* re_dup, const double* im_dup);
void radix8_first_pass_f32(const c64* in, c64* out, int n, const RotationMask* mask, bool inverse,
                           const float* re_dup, const float* im_dup);
// Stages 0 and 1 of an all-radix-4 plan; tw_dup_1 is the plan's stage-1 tw_dup block.
void radix16_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                            const RotationMask* mask, bool inverse, double scale,
                            const double* re_dup, const double* im_dup);
void radix16_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                            const RotationMask* mask, bool inverse, float scale,
                            const float* re_dup, const float* im_dup);
// Stages 0, 1 and 2 of a plan starting 4, 4, 4 (any n that is a multiple of 64); tw_dup_1 and
// tw_dup_2 are the plan's stage-1 and stage-2 tw_dup blocks.
void radix64_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                            const double* tw_dup_2, const RotationMask* mask, double scale,
                            const double* re_dup, const double* im_dup);
void radix64_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                            const float* tw_dup_2, const RotationMask* mask, float scale,
                            const float* re_dup, const float* im_dup);
// Stages 0 (radix 8) and 1 (radix 4); n/32 must be a multiple of W. (The planned transform
// runs a radix-8 first pass instead, which measured faster.)
void radix32_first_pass_f64(const c128* in, c128* out, int n, const double* tw_dup_1,
                            const RotationMask* mask, bool inverse, double scale,
                            const double* re_dup, const double* im_dup);
void radix32_first_pass_f32(const c64* in, c64* out, int n, const float* tw_dup_1,
                            const RotationMask* mask, bool inverse, float scale,
                            const float* re_dup, const float* im_dup);
// Writes 32 staged result vectors of groups g (low halves) and g+1 (high halves).
void radix32_store_pair_f64(const double* staged, c128* out, int g);

// ---- power-of-two stages (s >= 1; vectorised over W columns; m a multiple of W) -----------
// tw_s, tw_s1: the tw_cplx blocks of stages s and s+1.

void radix4_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                      const RotationMask* mask, double scale);
void radix4_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                      const RotationMask* mask, float scale);
void radix16_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, const RotationMask* mask, double scale);
void radix16_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       const RotationMask* mask, float scale);
// The radix-16 stage reading the tw_dup blocks of stages s and s+1 instead (no twiddle
// shuffles; twice the twiddle bytes, so the schedule uses it while those blocks are small).
void radix16_stage_dup_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                           const double* tw_s1, const RotationMask* mask, double scale);
void radix16_stage_dup_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                           const float* tw_s1, const RotationMask* mask, float scale);
// The radix-16 stage on tiles of a few whole cache lines per stream (tw_cplx twiddles), for
// strides that make the streams collide in the L1 cache; m must be a multiple of the tile's
// column count, radix16_tile_columns_*().
void radix16_stage_tiled_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                             const double* tw_s1, const RotationMask* mask, double scale);
void radix16_stage_tiled_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                             const float* tw_s1, const RotationMask* mask, float scale);
int radix16_tile_columns_f64();
int radix16_tile_columns_f32();
// Radix-2 stage on the columns j < W·⌊m/W⌋; tw is the stage's tw_cplx block.
void radix2_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, double scale);
void radix2_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, float scale);

// ---- 9-, 25- and 49-point first passes (stages 0 and 1 of equal radices 3, 5 or 7) --------

void radix9_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix9_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
// in is an interleaved row, or the real parts when im (the imaginary parts) is not null.
void radix25_first_pass_f64(const double* in, c128* out, int n, bool inverse, double scale,
                            const double* im);
void radix25_first_pass_f32(const float* in, c64* out, int n, bool inverse, float scale,
                            const float* im);
void radix49_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix49_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
// Groups g_begin..g_end-1 (g_end = n/R) one at a time; sign is σ.
void radix9_groups_scalar_f64(const c128* in, c128* out, int g_end, int g_begin, double sign,
                              double scale, bool apply_scale);
void radix9_groups_scalar_f32(const c64* in, c64* out, int g_end, int g_begin, float sign,
                              float scale, bool apply_scale);
void radix25_groups_scalar_f64(const double* in, c128* out, int g_end, int g_begin, double sign,
                               double scale, bool apply_scale, const double* im);
void radix25_groups_scalar_f32(const float* in, c64* out, int g_end, int g_begin, float sign,
                               float scale, bool apply_scale, const float* im);
void radix49_groups_scalar_f64(const c128* in, c128* out, int g_end, int g_begin, double sign,
                               double scale, bool apply_scale);
void radix49_groups_scalar_f32(const c64* in, c64* out, int g_end, int g_begin, float sign,
                               float scale, bool apply_scale);
// Store steps: staged result vectors of W groups written as each group's contiguous outputs.
void radix25_store_pair_f64(const double* staged, c128* out, int g);
void radix25_store_quad_f32(const float* staged, c64* out, int g);
void radix49_store_quad_f32(const float* staged, c64* out, int g);

// ---- odd-prime first passes (stage 0 of radix 3, 5, 7, 11, 13) ----------------------------

void radix3_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix3_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
void radix5_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix5_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
void radix7_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix7_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
void radix11_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix11_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);
void radix13_first_pass_f64(const c128* in, c128* out, int n, bool inverse, double scale);
void radix13_first_pass_f32(const c64* in, c64* out, int n, bool inverse, float scale);

// ---- paired odd stages (stages s and s+1 of equal radix 3, 5 or 7; all columns) -----------
// tw_s, tw_s1: the tw_dup blocks of stages s and s+1.

void radix9_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                      const double* tw_s1, bool inverse, double scale);
void radix9_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                      bool inverse, float scale);
void radix25_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, bool inverse, double scale);
void radix25_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       bool inverse, float scale);
void radix49_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, bool inverse, double scale);
void radix49_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       bool inverse, float scale);

// Stages s (radix p1) and s+1 (radix p2 != p1) of odd radices in one pass; odd_pair_fused
// tells which pairs are served (3·5, 3·7, 5·7, 7·11).
bool odd_pair_fused(int p1, int p2);
void odd_pair_stage_f64(const c128* in, c128* out, int n, int m, int p1, int p2, const double* tw_s,
                        const double* tw_s1, bool inverse, double scale);
void odd_pair_stage_f32(const c64* in, c64* out, int n, int m, int p1, int p2, const float* tw_s,
                        const float* tw_s1, bool inverse, float scale);

// ---- twiddled odd stages (s >= 1; tw is the stage's tw_dup block) -------------------------
// Radix 3, 5 and 7 compute the columns j < W·⌊m/W⌋ only (the rest: dft_stage_columns);
// radix 11 and 13 compute every column.

void radix3_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, bool inverse,
                      double scale);
void radix3_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                      float scale);
void radix5_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, bool inverse,
                      double scale);
void radix5_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                      float scale);
void radix7_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, bool inverse,
                      double scale);
void radix7_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                      float scale);
void radix11_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, bool inverse,
                       double scale);
void radix11_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                       float scale);
void radix13_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, bool inverse,
                       double scale);
void radix13_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, bool inverse,
                       float scale);
// Columns j_start..m-1 of a stage of any radix p <= 16 by direct summation, with the stage's
// roots cos_table[k] = cos(2πk/p) and sin_table[k] = σ·sin(2πk/p).
void dft_stage_columns_f64(const c128* in, c128* out, int n, int p, int m, const double* tw,
                           const double* cos_table, const double* sin_table, double scale,
                           int j_start);
void dft_stage_columns_f32(const c64* in, c64* out, int n, int p, int m, const float* tw,
                           const float* cos_table, const float* sin_table, float scale,
                           int j_start);

// ---- whole transforms of short lengths ----------------------------------------------------

// Whether small_composite_transform_f64 (_f32) serves length n.
bool small_composite_length_f64(int n);
bool small_composite_length_f32(int n);
// The complete n-point transform in one call (no premultiplier): in to out, the steps before
// the last writing to scratch_a, scratch_b, ... alternately (like the fixed two-pass schedules
// of 32, 64 and 128); the scale is applied by the last step.
void small_composite_transform_f64(const c128* in, c128* out, int n, bool inverse, double scale,
                                   c128* scratch_a, c128* scratch_b);
void small_composite_transform_f32(const c64* in, c64* out, int n, bool inverse, float scale,
                                   c64* scratch_a, c64* scratch_b);

}  // namespace wispen
