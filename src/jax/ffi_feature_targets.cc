// The feature-plane targets: checks, the choice of precision and the handlers. The planes of
// the spectral, contrast, onset and tonnetz targets are declared [B, K, frames] but laid out
// frame by frame ((b frames + t) K + k); RMS and inverse mel buffers are plain row-major.
//
// Beyond the shape and type checks every target refuses what its kernels would otherwise read
// or write outside the buffers for: planes without bins, band tables outside the plane,
// dimensions beyond the kernels' int32, and framing attributes (also on the RMS adjoint) that
// do not fit the signal and the frame counts of y and g.
#include "jax/ffi_feature_targets.h"

#include <cstdint>
#include <stdexcept>

#include "engine/features/contrast.h"
#include "engine/features/frame_rms.h"
#include "engine/features/inverse_mel.h"
#include "engine/features/onset_strength.h"
#include "engine/features/spectral_stats.h"
#include "engine/features/tonnetz.h"
#include "engine/framed/stft_frame.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"

namespace wispen::jax {
namespace {

using ::xla::ffi::Error;

// Ranks are compared before the loop so that d is a valid index into both dims arrays. Element
// types are not looked at, so each caller that needs a full match tests element_type beside this
// call.
bool same_dims(const BufferView& a, const BufferView& b) {
  if (a.rank() != b.rank()) return false;
  for (std::int64_t d = 0; d < a.rank(); ++d) {
    if (a.dims[d] != b.dims[d]) return false;
  }
  return true;
}

// Zero passes, so callers that need at least one bin test for that separately. The
// static_cast<std::int32_t> on bins and bands further down relies on this range; without it a
// larger dimension would be narrowed to a wrong value.
bool within_int32(std::int64_t v) {
  return v >= 0 && v <= kEngineMax;
}

// Element type code that both band tables must carry. contrast_bands_validate reads the tables
// through operand<std::int32_t>() on the strength of this match.
constexpr std::int32_t kS32 = 4;

// ---- spectral statistics ----

Error spectral_plane_validate(const BufferView& x, const BufferView& r) {
  // The adjoint also comes through here, with the cotangent g in the place of r, since g has the
  // shape of the forward result. For example x = [2,513,100] needs r = [2,100]. The rank tests
  // stand first because the later terms index dims.
  if (x.rank() != 3 || r.rank() != 2 || r.dims[0] != x.dims[0] || r.dims[1] != x.dims[2]) {
    return Error::InvalidArgument("spectral: expected [B,bins,frames] -> [B,frames]");
  }
  // Once x is real and r has the same type, the callers can branch two ways: kF64 runs as double
  // and everything else as float.
  if (!x.is_real() || r.element_type != x.element_type) {
    return Error::InvalidArgument("spectral: expected matching float32 or float64 buffers");
  }
  return Error::Success();
}

// Must follow spectral_plane_validate, which establishes that dims[1] exists. A batch or frame
// count of zero is not refused; it gives zero rows. Only the bins are bounded, because rows are
// handed on as 64-bit.
Error spectral_plane_extent(const BufferView& x) {
  if (x.dims[1] < 1) return Error::InvalidArgument("spectral: the plane has no bins");
  if (!within_int32(x.dims[1])) {
    return Error::InvalidArgument("spectral: more than 2147483647 bins");
  }
  return Error::Success();
}

// The casts are explicit because braces reject a narrowing conversion from double to float. stat
// is turned into the enum unchecked, so callers test its range first: [0,3] forward, [0,2] for the
// adjoint.
template <typename Real>
SpectralParams<Real> spectral_params(std::int64_t stat, double fstep, double p, double amin,
                                     double roll) {
  return {static_cast<SpectralStat>(stat), static_cast<Real>(fstep), static_cast<Real>(p),
          static_cast<Real>(amin), static_cast<Real>(roll)};
}

// ---- contrast ----

Error contrast_validate(const BufferView& x, const BufferView& edges, const BufferView& counts,
                        const BufferView& r) {
  // N bands are delimited by N + 1 edges, hence the extra entry. With 6 bands, x = [2,1025,100]
  // takes counts = [6], edges = [7] and r = [2,6,100]. The adjoint passes its cotangent as r.
  if (x.rank() != 3 || edges.rank() != 1 || counts.rank() != 1 ||
      edges.dims[0] != counts.dims[0] + 1 || r.rank() != 3 || r.dims[0] != x.dims[0] ||
      r.dims[1] != counts.dims[0] || r.dims[2] != x.dims[2]) {
    return Error::InvalidArgument("contrast: incompatible plane, band-table, or output shapes");
  }
  // The tables are int32 whichever precision the plane has, so they are compared with kS32 and not
  // with x.
  if (!x.is_real() || r.element_type != x.element_type || edges.element_type != kS32 ||
      counts.element_type != kS32) {
    return Error::InvalidArgument("contrast: expected float32/64 planes and int32 band tables");
  }
  return Error::Success();
}

// The bands must lie inside the plane's rows, and each count fit its band.
Error contrast_bands_validate(const BufferView& x, const BufferView& edges,
                              const BufferView& counts) {
  // This check reads the contents of the tables, not just their shapes, so contrast_validate must
  // have confirmed rank, length and int32 type beforehand. Otherwise the loops could run past the
  // end or misread the elements.
  if (x.dims[1] < 1) return Error::InvalidArgument("contrast: the plane has no bins");
  if (!within_int32(x.dims[1]) || !within_int32(counts.dims[0])) {
    return Error::InvalidArgument("contrast: more than 2147483647 bins or bands");
  }
  const std::int32_t* e = edges.operand<std::int32_t>();
  const std::int32_t* q = counts.operand<std::int32_t>();
  const std::int64_t bins = x.dims[1];
  // The loop includes j == counts.dims[0] because the last edge closes the last band. Equal
  // neighbours pass here and are caught by the next loop. With bins = 10, edges {0,4,10} pass,
  // while {0,4,11} fail on the upper bound and {0,6,4} on the order.
  for (std::int64_t j = 0; j <= counts.dims[0]; ++j) {
    if (e[j] < 0 || e[j] > bins || (j > 0 && e[j] < e[j - 1])) {
      return Error::InvalidArgument("contrast: band edges must rise within [0, bins]");
    }
  }
  // Edges {0,4,10} allow a count of 1 to 4 in the first band and 1 to 6 in the second. An empty
  // band has width 0, so no count can satisfy it and the call is refused. The subtraction cannot
  // overflow, since the loop above has confined both edges to [0, bins].
  for (std::int64_t j = 0; j < counts.dims[0]; ++j) {
    if (q[j] < 1 || q[j] > e[j + 1] - e[j]) {
      return Error::InvalidArgument("contrast: band counts must be in [1, band width]");
    }
  }
  return Error::Success();
}

// Any nonzero linear means true. The narrowing of the band count depends on
// contrast_bands_validate, which both callers run before they build this.
template <typename Real>
ContrastBands<Real> contrast_bands(const BufferView& edges, const BufferView& counts, double amin,
                                   std::int64_t linear) {
  return {edges.operand<std::int32_t>(), counts.operand<std::int32_t>(),
          static_cast<std::int32_t>(counts.dims[0]), static_cast<Real>(amin), linear != 0};
}

// ---- inverse mel ----

Error inverse_mel_validate(const BufferView& x, const BufferView& W, const BufferView& r,
                           bool adjoint) {
  // Ranks get their own test so that the shape test below may index dims[2] of x and r and dims[1]
  // of W freely.
  if (x.rank() != 3 || W.rank() != 2 || r.rank() != 3) {
    return Error::InvalidArgument("inverse_mel_scale: expected rank-3 plane and rank-2 table");
  }
  // The columns of W match the rows of x, and the rows of W give the rows of the forward result.
  // With W = [1025,128] and x = [2,128,100], the forward r is [2,1025,100]. The adjoint's r is a
  // gradient for x, so it is [2,128,100] again.
  if (W.dims[1] != x.dims[1] || r.dims[0] != x.dims[0] || r.dims[2] != x.dims[2] ||
      r.dims[1] != (adjoint ? x.dims[1] : W.dims[0])) {
    return Error::InvalidArgument("inverse_mel_scale: incompatible plane/table/output shapes");
  }
  if (!x.is_real() || W.element_type != x.element_type || r.element_type != x.element_type) {
    return Error::InvalidArgument(
        "inverse_mel_scale: expected matching float32 or float64 buffers");
  }
  return Error::Success();
}

// Looking at W covers x as well, because inverse_mel_validate has already tied x.dims[1] to
// W.dims[1]; run that first. There is no lower limit beyond zero.
Error inverse_mel_extent(const BufferView& W) {
  if (!within_int32(W.dims[0]) || !within_int32(W.dims[1])) {
    return Error::InvalidArgument("inverse_mel_scale: more than 2147483647 bands or bins");
  }
  return Error::Success();
}

// Mind the argument order: batch and frames go first as 64-bit values, then the rows of x and the
// rows of W as int32. The two pairs are not in the order of the dims, so a swap would still
// compile.
template <typename Real>
void inverse_mel_typed(const BufferView& x, const BufferView& W, const BufferView& y, bool clamp) {
  inverse_mel<Real>(x.operand<Real>(), W.operand<Real>(), y.result<Real>(), x.dims[0], x.dims[2],
                    static_cast<std::int32_t>(x.dims[1]), static_cast<std::int32_t>(W.dims[0]),
                    clamp);
}

// Sizes are taken from x and W alone. g is trusted to have W.dims[0] rows, which
// run_inverse_mel_adjoint checks before it gets here.
template <typename Real>
void inverse_mel_adjoint_typed(const BufferView& g, const BufferView& x, const BufferView& W,
                               const BufferView& dx, bool clamp) {
  inverse_mel_adjoint<Real>(
      g.operand<Real>(), x.operand<Real>(), W.operand<Real>(), dx.result<Real>(), x.dims[0],
      x.dims[2], static_cast<std::int32_t>(x.dims[1]), static_cast<std::int32_t>(W.dims[0]), clamp);
}

// ---- RMS ----

bool framing_attributes_valid(std::int64_t fl, std::int64_t hop, std::int64_t center) {
  // The cast to unsigned lets one comparison accept just 0 and 1: a center of -1 wraps to 2^64 - 1
  // and fails. The upper limits on fl and hop are what permit their later narrowing to int32.
  return fl >= 1 && fl <= kEngineMax && hop >= 1 && hop <= kEngineMax &&
         static_cast<std::uint64_t>(center) <= 1;
}

// A centered signal must exceed half a frame, an uncentered one must fill a whole frame. For fl =
// 2048 that means at least 1025 or 2048 samples. The halving rounds down, so fl = 5 needs 3
// samples and fl = 1 needs 1; an empty signal fails either way.
bool long_enough(std::int64_t L, std::int64_t fl, std::int64_t center) {
  return center != 0 ? L > fl / 2 : L >= fl;
}

// Call this after framing_attributes_valid, since fl and hop are narrowed here. The RMS targets
// use the same result to check the buffers and to drive the kernel, which keeps the two in
// agreement.
std::int64_t rms_frames(std::int64_t L, std::int64_t fl, std::int64_t hop, std::int64_t center) {
  return stft_frame_count(L, static_cast<std::int32_t>(fl), static_cast<std::int32_t>(hop),
                          center != 0);
}

// ---- onset strength and tonnetz ----

bool frame_plane_ok(const BufferView& S) {
  // Stricter than the spectral checks, as a plane without frames is refused too. The batch may
  // still be zero. The frame count has no int32 limit because it is passed on as a 64-bit value.
  return S.rank() == 3 && S.dims[1] >= 1 && S.dims[2] >= 1 && within_int32(S.dims[1]) &&
         S.is_real();
}

// The rank test comes first and short-circuits, so a buffer of another rank gives false without
// its dims being indexed. Element types are left to the caller.
bool has_dims(const BufferView& v, std::int64_t d0, std::int64_t d1) {
  return v.rank() == 2 && v.dims[0] == d0 && v.dims[1] == d1;
}

// Rank-3 counterpart for the inverse mel and tonnetz buffers; the number of arguments selects the
// overload.
bool has_dims(const BufferView& v, std::int64_t d0, std::int64_t d1, std::int64_t d2) {
  return v.rank() == 3 && v.dims[0] == d0 && v.dims[1] == d1 && v.dims[2] == d2;
}

}  // namespace

// Shapes and types are settled first, then stat, then the bin count. Everything that is cast or
// multiplied below depends on those having passed.
Error run_spectral_plane(const BufferView& x, const BufferView& out, std::int64_t stat,
                         double fstep, double p, double amin, double roll) {
  if (Error e = spectral_plane_validate(x, out); e.failure()) return e;
  // As unsigned, a negative stat becomes a huge number, so this single test rejects both ends of
  // the range before the cast to the enum.
  if (static_cast<std::uint64_t>(stat) > 3) {
    return Error::InvalidArgument("spectral: stat must be in [0,3]");
  }
  if (Error e = spectral_plane_extent(x); e.failure()) return e;
  // Frames lie one after another across the batch, so batch and frames fold into one row count.
  // With x = [2,513,100] there are 200 rows of 513 values, and frame 3 of batch 1 starts at (100 +
  // 3) * 513 = 52839.
  const std::int64_t rows = x.dims[0] * x.dims[2];
  const auto bins = static_cast<std::int32_t>(x.dims[1]);
  if (x.is(ElementType::kF64)) {
    spectral_plane<double>(x.operand<double>(), rows, bins,
                           spectral_params<double>(stat, fstep, p, amin, roll),
                           out.result<double>());
  } else {
    spectral_plane<float>(x.operand<float>(), rows, bins,
                          spectral_params<float>(stat, fstep, p, amin, roll), out.result<float>());
  }
  return Error::Success();
}

// g is checked as if it were the forward output, and the gradient must copy the shape and type of
// x.
Error run_spectral_plane_adjoint(const BufferView& g, const BufferView& x, const BufferView& out,
                                 std::int64_t stat, double fstep, double p, double amin) {
  if (Error e = spectral_plane_validate(x, g); e.failure()) return e;
  if (!same_dims(out, x) || out.element_type != x.element_type) {
    return Error::InvalidArgument("spectral adjoint: output must match the magnitude plane");
  }
  // One less than in the forward target: stat 3 has no adjoint here and is refused.
  if (static_cast<std::uint64_t>(stat) > 2) {
    return Error::InvalidArgument("spectral adjoint: stat must be in [0,2]");
  }
  if (Error e = spectral_plane_extent(x); e.failure()) return e;
  const std::int64_t rows = x.dims[0] * x.dims[2];
  const auto bins = static_cast<std::int32_t>(x.dims[1]);
  if (x.is(ElementType::kF64)) {
    // The adjoint takes no roll attribute, so that parameter is filled with 0 in both precisions.
    spectral_plane_adjoint<double>(g.operand<double>(), x.operand<double>(), rows, bins,
                                   spectral_params<double>(stat, fstep, p, amin, 0),
                                   out.result<double>());
  } else {
    spectral_plane_adjoint<float>(g.operand<float>(), x.operand<float>(), rows, bins,
                                  spectral_params<float>(stat, fstep, p, amin, 0),
                                  out.result<float>());
  }
  return Error::Success();
}

// The band tables pass through two stages, first their shape and type, then their values. The
// kernel receives them only after both.
Error run_contrast_plane(const BufferView& x, const BufferView& edges, const BufferView& counts,
                         const BufferView& out, double amin, std::int64_t linear) {
  if (Error e = contrast_validate(x, edges, counts, out); e.failure()) return e;
  if (Error e = contrast_bands_validate(x, edges, counts); e.failure()) return e;
  // Same folding of batch and frames as for the spectral plane. Each row then holds one value per
  // bin, which is why the band edges were checked against x.dims[1].
  const std::int64_t rows = x.dims[0] * x.dims[2];
  const auto bins = static_cast<std::int32_t>(x.dims[1]);
  if (x.is(ElementType::kF64)) {
    contrast_plane<double>(x.operand<double>(), rows, bins,
                           contrast_bands<double>(edges, counts, amin, linear),
                           out.result<double>());
  } else {
    contrast_plane<float>(x.operand<float>(), rows, bins,
                          contrast_bands<float>(edges, counts, amin, linear), out.result<float>());
  }
  return Error::Success();
}

// The cotangent takes the output's place in contrast_validate, so it must be [B,bands,frames]. The
// out buffer is compared with x separately.
Error run_contrast_plane_adjoint(const BufferView& g, const BufferView& x, const BufferView& edges,
                                 const BufferView& counts, const BufferView& out, double amin,
                                 std::int64_t linear) {
  if (Error e = contrast_validate(x, edges, counts, g); e.failure()) return e;
  if (!same_dims(out, x) || out.element_type != x.element_type) {
    return Error::InvalidArgument("contrast adjoint: output must match the magnitude plane");
  }
  // The adjoint repeats the check of the table values, since it gets its own buffers and cannot
  // rely on an earlier forward call.
  if (Error e = contrast_bands_validate(x, edges, counts); e.failure()) return e;
  const std::int64_t rows = x.dims[0] * x.dims[2];
  const auto bins = static_cast<std::int32_t>(x.dims[1]);
  if (x.is(ElementType::kF64)) {
    contrast_plane_adjoint<double>(g.operand<double>(), x.operand<double>(), rows, bins,
                                   contrast_bands<double>(edges, counts, amin, linear),
                                   out.result<double>());
  } else {
    contrast_plane_adjoint<float>(g.operand<float>(), x.operand<float>(), rows, bins,
                                  contrast_bands<float>(edges, counts, amin, linear),
                                  out.result<float>());
  }
  return Error::Success();
}

// These buffers are row-major, so batch and frames are not folded into rows as for the spectral
// plane but stay separate arguments. Any nonzero clamp means true.
Error run_inverse_mel(const BufferView& x, const BufferView& W, const BufferView& out,
                      std::int64_t clamp) {
  if (Error e = inverse_mel_validate(x, W, out, false); e.failure()) return e;
  if (Error e = inverse_mel_extent(W); e.failure()) return e;
  if (x.is(ElementType::kF64)) {
    inverse_mel_typed<double>(x, W, out, clamp != 0);
  } else {
    inverse_mel_typed<float>(x, W, out, clamp != 0);
  }
  return Error::Success();
}

// With the adjoint flag set, the validator compares out with x instead of with the rows of W. It
// does not see g, hence the test that follows.
Error run_inverse_mel_adjoint(const BufferView& g, const BufferView& x, const BufferView& W,
                              const BufferView& out, std::int64_t clamp) {
  if (Error e = inverse_mel_validate(x, W, out, true); e.failure()) return e;
  // g must look like the forward result, [B, W.dims[0], frames]. For W = [1025,128] and x =
  // [2,128,100] that is [2,1025,100].
  if (!has_dims(g, x.dims[0], W.dims[0], x.dims[2]) || g.element_type != x.element_type) {
    return Error::InvalidArgument("inverse_mel_scale adjoint: incompatible cotangent shape");
  }
  if (Error e = inverse_mel_extent(W); e.failure()) return e;
  if (x.is(ElementType::kF64)) {
    inverse_mel_adjoint_typed<double>(g, x, W, out, clamp != 0);
  } else {
    inverse_mel_adjoint_typed<float>(g, x, W, out, clamp != 0);
  }
  return Error::Success();
}

// The attributes are checked before the buffers here, so a call that is wrong in both respects
// reports the attributes. Validity, length and frame count build on each other and must stay in
// this order.
Error run_rms(const BufferView& x, const BufferView& y, std::int64_t frame_length, std::int64_t hop,
              std::int64_t center) {
  if (!framing_attributes_valid(frame_length, hop, center)) {
    return Error::InvalidArgument("rms: invalid framing attributes");
  }
  if (x.rank() != 2 || y.rank() != 2 || y.dims[0] != x.dims[0] || !x.is_real() ||
      y.element_type != x.element_type) {
    return Error::InvalidArgument("rms: expected matching [B,samples] -> [B,frames]");
  }
  const std::int64_t L = x.dims[1];
  // A signal that is too short is stopped before the frame count is computed, so rms_frames is
  // asked only about lengths that allow framing.
  if (!long_enough(L, frame_length, center)) {
    return Error::InvalidArgument("rms: input is too short for framing");
  }
  const std::int64_t F = rms_frames(L, frame_length, hop, center);
  // The kernel is told to produce F frames for each signal, so an output of any other width would
  // be overrun or left partly unwritten.
  if (y.dims[1] != F) {
    return Error::InvalidArgument("rms: output frame count does not match framing");
  }
  const auto fl = static_cast<std::int32_t>(frame_length);
  const auto h = static_cast<std::int32_t>(hop);
  if (x.is(ElementType::kF64)) {
    frame_rms<double>(x.operand<double>(), x.dims[0], L, fl, h, center != 0, F, y.result<double>());
  } else {
    frame_rms<float>(x.operand<float>(), x.dims[0], L, fl, h, center != 0, F, y.result<float>());
  }
  return Error::Success();
}

// Besides the signal x and the cotangent g, the kernel reads y, which has the shape of the forward
// result. Unlike run_rms, this tests shapes and types before the attributes, which decides the
// message when both are wrong.
Error run_rms_adjoint(const BufferView& x, const BufferView& y, const BufferView& g,
                      const BufferView& dx, std::int64_t frame_length, std::int64_t hop,
                      std::int64_t center) {
  if (x.rank() != 2 || y.rank() != 2 || !same_dims(g, y) || !same_dims(dx, x) || !x.is_real() ||
      y.element_type != x.element_type || g.element_type != x.element_type ||
      dx.element_type != x.element_type) {
    return Error::InvalidArgument("rms adjoint: incompatible shapes or dtypes");
  }
  if (!framing_attributes_valid(frame_length, hop, center)) {
    return Error::InvalidArgument("rms adjoint: invalid framing attributes");
  }
  const std::int64_t L = x.dims[1];
  if (!long_enough(L, frame_length, center)) {
    return Error::InvalidArgument("rms adjoint: input is too short for framing");
  }
  const std::int64_t F = rms_frames(L, frame_length, hop, center);
  // Testing y is enough for g as well, because same_dims(g, y) has already held above.
  if (y.dims[0] != x.dims[0] || y.dims[1] != F) {
    return Error::InvalidArgument("rms adjoint: y and g must be [B,frames] of the framing");
  }
  const auto fl = static_cast<std::int32_t>(frame_length);
  const auto h = static_cast<std::int32_t>(hop);
  if (x.is(ElementType::kF64)) {
    frame_rms_adjoint<double>(x.operand<double>(), y.operand<double>(), g.operand<double>(),
                              x.dims[0], L, fl, h, center != 0, F, dx.result<double>());
  } else {
    frame_rms_adjoint<float>(x.operand<float>(), y.operand<float>(), g.operand<float>(), x.dims[0],
                             L, fl, h, center != 0, F, dx.result<float>());
  }
  return Error::Success();
}

// frame_plane_ok stands first because the later terms use S.dims[0] and S.dims[2], which need a
// rank of 3.
Error run_onset_strength(const BufferView& S, const BufferView& y) {
  if (!frame_plane_ok(S) || !has_dims(y, S.dims[0], S.dims[2]) ||
      y.element_type != S.element_type) {
    return Error::InvalidArgument("onset strength: expected [B,bins,frames] -> [B,frames]");
  }
  // The narrowing is covered by frame_plane_ok, which limits the bins to [1, 2147483647]. Batch
  // and frames go to the kernel separately and stay 64-bit.
  const auto K = static_cast<std::int32_t>(S.dims[1]);
  if (S.is(ElementType::kF64)) {
    onset_strength<double>(S.operand<double>(), S.dims[0], K, S.dims[2], y.result<double>());
  } else {
    onset_strength<float>(S.operand<float>(), S.dims[0], K, S.dims[2], y.result<float>());
  }
  return Error::Success();
}

// g has one value per frame, like the forward output, while dS must match S in full. For S =
// [2,128,100], g is [2,100] and dS is [2,128,100].
Error run_onset_strength_adjoint(const BufferView& g, const BufferView& S, const BufferView& dS) {
  if (!frame_plane_ok(S) || !has_dims(g, S.dims[0], S.dims[2]) || !same_dims(dS, S) ||
      g.element_type != S.element_type || dS.element_type != S.element_type) {
    return Error::InvalidArgument("onset adjoint: incompatible shapes or dtypes");
  }
  const auto K = static_cast<std::int32_t>(S.dims[1]);
  if (S.is(ElementType::kF64)) {
    onset_strength_adjoint<double>(g.operand<double>(), S.operand<double>(), S.dims[0], K,
                                   S.dims[2], dS.result<double>());
  } else {
    onset_strength_adjoint<float>(g.operand<float>(), S.operand<float>(), S.dims[0], K, S.dims[2],
                                  dS.result<float>());
  }
  return Error::Success();
}

// The kernel is given no row sizes, just a number of frames, so 12 values in and 6 out per frame
// must be enforced here.
Error run_tonnetz(const BufferView& x, const BufferView& y) {
  if (x.rank() != 3 || x.dims[1] != 12 || x.dims[2] < 1 || !has_dims(y, x.dims[0], 6, x.dims[2]) ||
      !x.is_real() || y.element_type != x.element_type) {
    return Error::InvalidArgument("tonnetz: expected [B,12,frames] -> [B,6,frames]");
  }
  // Batch and frames fold into one count. For x = [2,12,100] that is 200 frames, with frame n
  // starting at 12 n in x and at 6 n in y.
  const std::int64_t frames = x.dims[0] * x.dims[2];
  if (x.is(ElementType::kF64)) {
    tonnetz<double>(x.operand<double>(), frames, y.result<double>());
  } else {
    tonnetz<float>(x.operand<float>(), frames, y.result<float>());
  }
  return Error::Success();
}

// The sizes swap sides: g brings 6 values per frame and dx takes 12. As in the forward target, at
// least one frame is required, but the batch may be zero.
Error run_tonnetz_adjoint(const BufferView& g, const BufferView& x, const BufferView& dx) {
  if (x.rank() != 3 || x.dims[1] != 12 || x.dims[2] < 1 || !has_dims(g, x.dims[0], 6, x.dims[2]) ||
      !same_dims(dx, x) || !x.is_real() || g.element_type != x.element_type ||
      dx.element_type != x.element_type) {
    return Error::InvalidArgument("tonnetz adjoint: incompatible shapes or dtypes");
  }
  const std::int64_t frames = x.dims[0] * x.dims[2];
  if (x.is(ElementType::kF64)) {
    tonnetz_adjoint<double>(g.operand<double>(), x.operand<double>(), frames, dx.result<double>());
  } else {
    tonnetz_adjoint<float>(g.operand<float>(), x.operand<float>(), frames, dx.result<float>());
  }
  return Error::Success();
}

namespace {

using ffi::AnyBuffer;
using Out = ffi::Result<ffi::AnyBuffer>;

// The impl functions turn the call's buffers into views and leave all checks to the run_ targets.
// Their parameters must keep the order in which the handlers bind buffers and attributes.
Error ffi_spectral_plane_impl(AnyBuffer x, Out out, std::int64_t stat, double fstep, double p,
                              double amin, double roll) {
  return run_spectral_plane(view_of(x), view_of(*out), stat, fstep, p, amin, roll);
}
Error ffi_spectral_plane_adjoint_impl(AnyBuffer g, AnyBuffer x, Out out, std::int64_t stat,
                                      double fstep, double p, double amin) {
  return run_spectral_plane_adjoint(view_of(g), view_of(x), view_of(*out), stat, fstep, p, amin);
}
// maxpad is bound by the handler and therefore keeps its place in the parameter list. Its value is
// not passed on; the band sizes come from the tables.
Error ffi_contrast_plane_impl(AnyBuffer x, AnyBuffer edges, AnyBuffer counts, Out out,
                              std::int64_t /*maxpad*/, double amin, std::int64_t linear) {
  return run_contrast_plane(view_of(x), view_of(edges), view_of(counts), view_of(*out), amin,
                            linear);
}
Error ffi_contrast_plane_adjoint_impl(AnyBuffer g, AnyBuffer x, AnyBuffer edges, AnyBuffer counts,
                                      Out out, std::int64_t /*maxpad*/, double amin,
                                      std::int64_t linear) {
  return run_contrast_plane_adjoint(view_of(g), view_of(x), view_of(edges), view_of(counts),
                                    view_of(*out), amin, linear);
}
Error ffi_inverse_mel_impl(AnyBuffer x, AnyBuffer W, Out out, std::int64_t clamp) {
  return run_inverse_mel(view_of(x), view_of(W), view_of(*out), clamp);
}
Error ffi_inverse_mel_adjoint_impl(AnyBuffer g, AnyBuffer x, AnyBuffer W, Out out,
                                   std::int64_t clamp) {
  return run_inverse_mel_adjoint(view_of(g), view_of(x), view_of(W), view_of(*out), clamp);
}
Error ffi_rms_impl(AnyBuffer x, Out y, std::int64_t frame_length, std::int64_t hop,
                   std::int64_t center) {
  return run_rms(view_of(x), view_of(*y), frame_length, hop, center);
}
// The operand order is x, y, g here, whereas the other adjoints take g first. A caller that
// follows their pattern would hand over the wrong buffers.
Error ffi_rms_adjoint_impl(AnyBuffer x, AnyBuffer y, AnyBuffer g, Out dx, std::int64_t frame_length,
                           std::int64_t hop, std::int64_t center) {
  return run_rms_adjoint(view_of(x), view_of(y), view_of(g), view_of(*dx), frame_length, hop,
                         center);
}
Error ffi_onset_strength_impl(AnyBuffer S, Out y) {
  return run_onset_strength(view_of(S), view_of(*y));
}
Error ffi_onset_strength_adjoint_impl(AnyBuffer g, AnyBuffer S, Out dS) {
  return run_onset_strength_adjoint(view_of(g), view_of(S), view_of(*dS));
}
Error ffi_tonnetz_impl(AnyBuffer x, Out y) {
  return run_tonnetz(view_of(x), view_of(*y));
}
Error ffi_tonnetz_adjoint_impl(AnyBuffer g, AnyBuffer x, Out dx) {
  return run_tonnetz_adjoint(view_of(g), view_of(x), view_of(*dx));
}

}  // namespace

// Attributes reach the impl by position. The four doubles in a row have the same type, so
// exchanging two of these lines would compile and silently mix up the values. The handlers that
// bind attributes pass true to call_bound_handler, those without pass false.
XLA_FFI_Error* ffi_spectral_plane_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<1>()
        .Attr<std::int64_t>("stat")
        .Attr<double>("fstep")
        .Attr<double>("p")
        .Attr<double>("amin")
        .Attr<double>("roll")
        .To(guarded<ffi_spectral_plane_impl>);
  });
}

// Two operands, g and x. There is no roll attribute, in line with the impl's shorter parameter
// list.
XLA_FFI_Error* ffi_spectral_plane_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>()
        .Attr<std::int64_t>("stat")
        .Attr<double>("fstep")
        .Attr<double>("p")
        .Attr<double>("amin")
        .To(guarded<ffi_spectral_plane_adjoint_impl>);
  });
}

// The three operands are the plane, the edges and the counts, in that order.
XLA_FFI_Error* ffi_contrast_plane_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<3>()
        .Attr<std::int64_t>("maxpad")
        .Attr<double>("amin")
        .Attr<std::int64_t>("linear")
        .To(guarded<ffi_contrast_plane_impl>);
  });
}

// Same attributes as the forward handler, with g placed in front of its three operands.
XLA_FFI_Error* ffi_contrast_plane_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<4>()
        .Attr<std::int64_t>("maxpad")
        .Attr<double>("amin")
        .Attr<std::int64_t>("linear")
        .To(guarded<ffi_contrast_plane_adjoint_impl>);
  });
}

XLA_FFI_Error* ffi_inverse_mel_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>().Attr<std::int64_t>("clamp").To(guarded<ffi_inverse_mel_impl>);
  });
}

// Three operands, g, x and W, where the forward handler has x and W.
XLA_FFI_Error* ffi_inverse_mel_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<3>().Attr<std::int64_t>("clamp").To(guarded<ffi_inverse_mel_adjoint_impl>);
  });
}

XLA_FFI_Error* ffi_rms_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<1>()
        .Attr<std::int64_t>("frame_length")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .To(guarded<ffi_rms_impl>);
  });
}

// frame_length, hop and center are all 64-bit integers, so their order here has to follow
// ffi_rms_adjoint_impl by hand; the compiler would not notice a swap.
XLA_FFI_Error* ffi_rms_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<3>()
        .Attr<std::int64_t>("frame_length")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .To(guarded<ffi_rms_adjoint_impl>);
  });
}

// No attributes are bound: all sizes come from the dims of the buffers themselves.
XLA_FFI_Error* ffi_onset_strength_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<false>(
      frame, [] { return bind_buffers<1>().To(guarded<ffi_onset_strength_impl>); });
}

XLA_FFI_Error* ffi_onset_strength_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<false>(
      frame, [] { return bind_buffers<2>().To(guarded<ffi_onset_strength_adjoint_impl>); });
}

XLA_FFI_Error* ffi_tonnetz_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<false>(frame,
                                   [] { return bind_buffers<1>().To(guarded<ffi_tonnetz_impl>); });
}

// The operands are g and then x, the order that ffi_tonnetz_adjoint_impl expects. If they were
// exchanged, the checks on 12 and 6 rows would refuse the call.
XLA_FFI_Error* ffi_tonnetz_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<false>(
      frame, [] { return bind_buffers<2>().To(guarded<ffi_tonnetz_adjoint_impl>); });
}

}  // namespace wispen::jax
