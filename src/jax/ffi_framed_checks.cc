// Checks of the iSTFT, STFT adjoint, mel, cepstra and Griffin-Lim targets.
#include "jax/ffi_framed_checks.h"

#include <algorithm>
#include <limits>

#include "engine/framed/griffinlim.h"
#include "engine/framed/stft_frame.h"
#include "jax/ffi_buffers.h"

namespace wispen::jax {
namespace {

using ::xla::ffi::Error;

// The real element type of a complex one (0 when it is not complex).
std::int32_t real_of(const BufferView& complex_buffer) {
  // The result is an int32 so that it can be compared directly with a view's element_type. Callers
  // test it for 0 first, so a spectrum that is not complex is refused whatever type the other
  // buffer has.
  if (complex_buffer.is(ElementType::kC128)) return static_cast<std::int32_t>(ElementType::kF64);
  if (complex_buffer.is(ElementType::kC64)) return static_cast<std::int32_t>(ElementType::kF32);
  return 0;
}

}  // namespace

Error istft_validate(const BufferView& z, const BufferView& window, const BufferView& y,
                     std::int64_t n_fft, std::int64_t hop, std::int64_t out_len) {
  // Ranks are settled first because the later tests index up to z.dims[1], y.dims[1] and
  // window.dims[0].
  if (z.rank() != 3 || window.rank() != 1 || y.rank() != 2) {
    return Error::InvalidArgument("istft: expected [B,bins,frames], [n_fft] -> [B,out_len]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("istft: invalid transform configuration");
  }
  const std::int32_t real = real_of(z);
  // Only the result is tied to the spectrum's precision: kC64 needs F32 and kC128 needs F64. The
  // window may be either real type, so a float32 window with a complex128 spectrum passes.
  if (real == 0 || !window.is_real() || y.element_type != real) {
    return Error::InvalidArgument(
        "istft: expected a complex64 or complex128 spectrum, a float32 or float64 window and a "
        "real result in the spectrum's precision");
  }
  // The spectrum of a real frame is fixed by its first n_fft / 2 + 1 bins, with integer division:
  // 512 gives 257 and 5 gives 3. In this layout the bins are the middle dimension.
  if (z.dims[1] != n_fft / 2 + 1) {
    return Error::InvalidArgument("istft: spectrum must hold n_fft/2+1 bins per frame");
  }
  // A lower bound only, so a longer window is accepted; cepstra_validate, by contrast, asks for
  // exactly n_fft values.
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("istft: window must hold at least n_fft values");
  }
  // The length arrives both as an argument and as y's shape, and the two must agree. Zero is
  // allowed and describes an empty result.
  if (y.dims[0] != z.dims[0] || out_len < 0 || y.dims[1] != out_len) {
    return Error::InvalidArgument("istft: result must be [B,out_len]");
  }
  return Error::Success();
}

Error istft_adjoint_validate(const BufferView& gy, const BufferView& window, const BufferView& gz,
                             std::int64_t n_fft, std::int64_t hop, std::int64_t nf) {
  if (gy.rank() != 2 || window.rank() != 1 || gz.rank() != 3) {
    return Error::InvalidArgument("istft adjoint: expected [B,length], [n_fft] -> [B,nf,bins]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("istft adjoint: invalid transform configuration");
  }
  const bool dbl = gy.is(ElementType::kF64);
  // This mirrors the type rule of istft_validate with the real buffer as input and the complex one
  // as output. Once gy is known to be F32 or F64, dbl selects the one complex type that gz may
  // have.
  if ((!dbl && !gy.is(ElementType::kF32)) || !window.is_real() ||
      !gz.is(dbl ? ElementType::kC128 : ElementType::kC64)) {
    return Error::InvalidArgument(
        "istft adjoint: expected a float32 or float64 gradient and window and a complex result "
        "in the gradient's precision");
  }
  // The result is laid out as [B,nf,bins], so the bins are last here, whereas the spectrum given
  // to istft_validate has them in the middle.
  if (gz.dims[2] != n_fft / 2 + 1) {
    return Error::InvalidArgument("istft adjoint: result must hold n_fft/2+1 bins per frame");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("istft adjoint: window must hold at least n_fft values");
  }
  // Here nf is the number of frames, not a transform length as in the convolution checks. Zero
  // frames are accepted.
  if (gz.dims[0] != gy.dims[0] || nf < 0 || gz.dims[1] != nf) {
    return Error::InvalidArgument("istft adjoint: result must be [B,nf,bins]");
  }
  return Error::Success();
}

Error stft_adjoint_validate(const BufferView& g, const BufferView& window, const BufferView& gx,
                            std::int64_t n_fft, std::int64_t hop, std::int64_t length) {
  if (g.rank() != 3 || window.rank() != 1 || gx.rank() != 2) {
    return Error::InvalidArgument("stft adjoint: expected [B,bins,frames], [n_fft] -> [B,length]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("stft adjoint: invalid transform configuration");
  }
  const std::int32_t real = real_of(g);
  // Testing real for 0 before comparing it keeps a cotangent that is not complex from reaching the
  // comparison with gx.
  if (real == 0 || !window.is_real() || gx.element_type != real) {
    return Error::InvalidArgument(
        "stft adjoint: expected a complex64 or complex128 cotangent, a float32 or float64 "
        "window and a real result in the cotangent's precision");
  }
  if (g.dims[1] != n_fft / 2 + 1) {
    return Error::InvalidArgument("stft adjoint: cotangent must hold n_fft/2+1 bins per frame");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("stft adjoint: window must hold at least n_fft values");
  }
  // At least one sample is required, unlike the out_len of istft_validate, which may be 0.
  if (length < 1 || gx.dims[0] != g.dims[0] || gx.dims[1] != length) {
    return Error::InvalidArgument("stft adjoint: result must be [B,length] with length >= 1");
  }
  return Error::Success();
}

// The signal x is an input here, unlike in stft_adjoint_validate, because magnitude, power and
// decibels are not linear in the signal and their gradient depends on its value.
Error stft_adjoint_mode_validate(const BufferView& g, const BufferView& x, const BufferView& window,
                                 const BufferView& gx, OutputKind kind, std::int64_t n_fft,
                                 std::int64_t hop) {
  // The mode is tested ahead of the shapes and types because the rules below assume a real
  // cotangent; a complex one would otherwise be turned away with a message about element types.
  if (kind == OutputKind::kComplex) {
    return Error::InvalidArgument(
        "stft adjoint mode: output must be 'magnitude', 'power' or 'db' (the complex "
        "gradient is wispen_stft_adjoint's)");
  }
  if (g.rank() != 3 || x.rank() != 2 || window.rank() != 1 || gx.rank() != 2) {
    return Error::InvalidArgument(
        "stft adjoint mode: expected [B,bins,frames], [B,L], [n_fft] -> [B,L]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("stft adjoint mode: invalid transform configuration");
  }
  // Cotangent, signal and result must share one real type, so x being real settles it for all
  // three. The window's precision is again independent.
  if (!x.is_real() || g.element_type != x.element_type || gx.element_type != x.element_type ||
      !window.is_real()) {
    return Error::InvalidArgument(
        "stft adjoint mode: expected float32 or float64 cotangent, signal and result of one "
        "precision and a float32 or float64 window");
  }
  if (g.dims[1] != n_fft / 2 + 1) {
    return Error::InvalidArgument(
        "stft adjoint mode: cotangent must hold n_fft/2+1 bins per frame");
  }
  if (g.dims[0] != x.dims[0]) {
    return Error::InvalidArgument("stft adjoint mode: cotangent and signal batches differ");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("stft adjoint mode: window must hold at least n_fft values");
  }
  // Since gx must equal x in both dimensions, this also guarantees a result with at least one
  // sample per row.
  if (x.dims[1] < 1) {
    return Error::InvalidArgument("stft adjoint mode: the signal must hold at least one sample");
  }
  // No separate length is passed: the gradient has one value per input sample, so x of {2, 1000}
  // requires gx of {2, 1000}.
  if (gx.dims[0] != x.dims[0] || gx.dims[1] != x.dims[1]) {
    return Error::InvalidArgument("stft adjoint mode: result must match the signal");
  }
  return Error::Success();
}

Error griffinlim_validate(const BufferView& s, const BufferView& phase, const BufferView& window,
                          const BufferView& y, std::int64_t n_fft, std::int64_t hop,
                          std::int64_t center, std::int64_t n_iter, std::int64_t length) {
  if (s.rank() != 3 || phase.rank() != 3 || window.rank() != 1 || y.rank() != 2) {
    return Error::InvalidArgument(
        "griffinlim: expected [B,frames,bins], [B,frames,bins], [n_fft] -> [B,out_len]");
  }
  // The iteration count only has to fit an int32. Zero and negative counts pass, and they skip the
  // centred test further down.
  if (!in_engine_range(n_fft) || !in_engine_range(hop) ||
      n_iter < std::numeric_limits<std::int32_t>::min() ||
      n_iter > std::numeric_limits<std::int32_t>::max()) {
    return Error::InvalidArgument("griffinlim: invalid transform configuration");
  }
  const bool dbl = s.is(ElementType::kF64);
  // The magnitude decides the type of everything but the window: F64 asks for a kC128 phase and an
  // F64 result, F32 for kC64 and F32.
  if ((!dbl && !s.is(ElementType::kF32)) ||
      !phase.is(dbl ? ElementType::kC128 : ElementType::kC64) || !window.is_real() ||
      y.element_type != s.element_type) {
    return Error::InvalidArgument(
        "griffinlim: expected a float32 or float64 magnitude, a phase of the matching complex "
        "type, a float32 or float64 window and a result in the magnitude's precision");
  }
  // Frames come before bins in this layout. The phase is compared with s dimension by dimension,
  // so testing the bins of s covers the phase as well: with n_fft = 1024 both must end in 513.
  if (s.dims[2] != n_fft / 2 + 1 || phase.dims[0] != s.dims[0] || phase.dims[1] != s.dims[1] ||
      phase.dims[2] != s.dims[2]) {
    return Error::InvalidArgument(
        "griffinlim: magnitude and phase must both be [B,frames,n_fft/2+1]");
  }
  if (s.dims[1] < 1) {
    return Error::InvalidArgument("griffinlim: the magnitude must hold at least one frame");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("griffinlim: window must hold at least n_fft values");
  }
  const std::int64_t frames = s.dims[1];
  // These casts keep their values only because in_engine_range has already bounded n_fft and hop,
  // so they must stay below that test.
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The length argument is 0 here and not the caller's, so a requested length cannot make up for
  // frames that span no sample. Without iterations or without centring the condition does not
  // apply.
  if (center != 0 && n_iter > 0 && griffinlim_out_len(frames, n, h, true, 0) < 1) {
    return Error::InvalidArgument(
        "griffinlim: centred iterations need frames spanning at least one sample");
  }
  const std::int64_t out_len = griffinlim_out_len(frames, n, h, center != 0, length);
  // A computed length below zero is treated as an empty result, so -3 means that y must have 0
  // samples per row.
  if (y.dims[0] != s.dims[0] || y.dims[1] != std::max<std::int64_t>(out_len, 0)) {
    return Error::InvalidArgument("griffinlim: result must be [B,out_len]");
  }
  return Error::Success();
}

Error mel_validate(const BufferView& x, const BufferView& window, const BufferView& m,
                   std::int32_t plan_bands, std::int32_t plan_bins, std::int64_t n_fft,
                   std::int64_t hop, std::int64_t center, double power) {
  // Both values are exact in binary, so comparing without a tolerance is enough. A NaN differs
  // from both and is refused as well.
  if (power != 1.0 && power != 2.0) return Error::InvalidArgument("mel: power must be 1 or 2");
  if (x.rank() != 2 || window.rank() != 1 || m.rank() != 3) {
    return Error::InvalidArgument("mel: expected [B,L], [n_fft] -> [B,frames,n_mels]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("mel: invalid transform configuration");
  }
  // The filterbank is described only by plan_bands and plan_bins. Its bins must match those of the
  // spectrum it is applied to, so n_fft = 1024 needs 513; its bands are compared with the result
  // below.
  if (plan_bins != n_fft / 2 + 1) {
    return Error::InvalidArgument("mel: filterbank bins != n_fft/2+1");
  }
  if (!x.is_real() || !window.is_real() || m.element_type != x.element_type) {
    return Error::InvalidArgument(
        "mel: expected a float32 or float64 signal and result of one type and a float32 or "
        "float64 window");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("mel: window must hold at least n_fft values");
  }
  // Reflection mirrors existing samples, so centring needs at least one. An empty signal without
  // centring gets past this test, and its expected frame count is left to stft_frame_count.
  if (center != 0 && x.dims[1] < 1) {
    return Error::InvalidArgument("mel: cannot reflect-pad an empty signal");
  }
  // The expected frame count is computed from the signal length and not taken from the caller, so
  // m must match it exactly. The narrowing casts depend on the range test above.
  const std::int64_t frames = stft_frame_count(x.dims[1], static_cast<std::int32_t>(n_fft),
                                               static_cast<std::int32_t>(hop), center != 0);
  if (m.dims[0] != x.dims[0] || m.dims[1] != frames || m.dims[2] != plan_bands) {
    return Error::InvalidArgument("mel: result must be [B,frames,n_mels]");
  }
  return Error::Success();
}

Error mel_adjoint_validate(const BufferView& g, const BufferView& x, const BufferView& window,
                           const BufferView& gx, std::int32_t plan_bands, std::int32_t plan_bins,
                           std::int64_t n_fft, std::int64_t hop, double power) {
  if (power != 1.0 && power != 2.0) return Error::InvalidArgument("mel: power must be 1 or 2");
  if (g.rank() != 3 || x.rank() != 2 || window.rank() != 1 || gx.rank() != 2) {
    return Error::InvalidArgument(
        "mel adjoint: expected [B,n_mels,frames], [B,L], [n_fft] -> [B,L]");
  }
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("mel adjoint: invalid transform configuration");
  }
  // The cotangent is [B,n_mels,frames], with the bands in the middle, while the mel result checked
  // by mel_validate has them last. Copying an index between the two checks would compare bands
  // with frames.
  if (plan_bands != g.dims[1] || plan_bins != n_fft / 2 + 1) {
    return Error::InvalidArgument("mel: registered filterbank shape mismatch");
  }
  // One real type is shared by cotangent, signal and result, as in the STFT mode check; the window
  // may differ in precision.
  if (!x.is_real() || g.element_type != x.element_type || gx.element_type != x.element_type ||
      !window.is_real()) {
    return Error::InvalidArgument(
        "mel adjoint: expected float32 or float64 cotangent, signal and result of one type and "
        "a float32 or float64 window");
  }
  if (g.dims[0] != x.dims[0]) {
    return Error::InvalidArgument("mel adjoint: cotangent and signal batches differ");
  }
  if (window.dims[0] < n_fft) {
    return Error::InvalidArgument("mel adjoint: window must hold at least n_fft values");
  }
  if (x.dims[1] < 1) {
    return Error::InvalidArgument("mel adjoint: the signal must hold at least one sample");
  }
  // The gradient takes its size from the signal, so the earlier test for at least one sample holds
  // for gx too.
  if (gx.dims[0] != x.dims[0] || gx.dims[1] != x.dims[1]) {
    return Error::InvalidArgument("mel adjoint: result must match the signal");
  }
  return Error::Success();
}

Error cepstra_validate(const BufferView& x, const BufferView& window, const BufferView& c,
                       std::int32_t n_out, std::int32_t mel_bins, std::int64_t n_fft,
                       std::int64_t hop, std::int64_t center) {
  if (x.rank() != 2 || window.rank() != 1 || c.rank() != 3) {
    return Error::InvalidArgument("cepstra: expected [B,L], [n_fft] -> [B,n_out,frames]");
  }
  // The flag must be exactly 0 or 1 here, whereas mel_validate takes any nonzero value as centred.
  if (!in_engine_range(n_fft) || !in_engine_range(hop) || (center != 0 && center != 1)) {
    return Error::InvalidArgument("cepstra: invalid transform configuration");
  }
  if (mel_bins != n_fft / 2 + 1) {
    return Error::InvalidArgument("cepstra: filterbank bins != n_fft/2+1");
  }
  // Has to precede the frame count, so that a centred empty signal is refused before its length is
  // used.
  if (center != 0 && x.dims[1] < 1) {
    return Error::InvalidArgument("cepstra: cannot reflect-pad an empty signal");
  }
  const std::int64_t frames = stft_frame_count(x.dims[1], static_cast<std::int32_t>(n_fft),
                                               static_cast<std::int32_t>(hop), center != 0);
  // The window must hold exactly n_fft values; a longer one, which the other checks in this file
  // accept, is refused. The output puts n_out before frames, so the frame count is compared with
  // the last dimension.
  if (window.dims[0] != n_fft || c.dims[0] != x.dims[0] || c.dims[1] != n_out ||
      c.dims[2] != frames) {
    return Error::InvalidArgument("cepstra: incompatible window or output shape");
  }
  // The window is part of the precision match here, so a float32 window with a float64 signal is
  // refused, although mel_validate would accept that pair.
  const bool all_f32 =
      x.is(ElementType::kF32) && window.is(ElementType::kF32) && c.is(ElementType::kF32);
  const bool all_f64 =
      x.is(ElementType::kF64) && window.is(ElementType::kF64) && c.is(ElementType::kF64);
  if (!all_f32 && !all_f64) {
    return Error::InvalidArgument("cepstra: expected matching float32 or float64 buffers");
  }
  return Error::Success();
}

}  // namespace wispen::jax
