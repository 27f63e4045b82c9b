// Buffer checks of the transform and STFT targets.
#include "jax/ffi_buffer_checks.h"

#include "engine/framed/stft_frame.h"
#include "jax/ffi_buffers.h"

namespace wispen::jax {
namespace {

using ::xla::ffi::Error;

bool types_are(const BufferView& a, ElementType ta, const BufferView& b, ElementType tb) {
  return a.is(ta) && b.is(tb);
}

}  // namespace

// Equal ranks keep b.dims[i] in range. Two rank-1 buffers have nothing to compare and match; the
// last dimension is left to the caller, because real transforms change it.
bool same_leading_dims(const BufferView& a, const BufferView& b) {
  if (a.rank() != b.rank() || a.rank() < 1) return false;
  for (std::int64_t i = 0; i + 1 < a.rank(); ++i) {
    if (a.dims[i] != b.dims[i]) return false;
  }
  return true;
}

Error fft_validate(const BufferView& x, const BufferView& y) {
  // Must come first: dims.back() on an empty span is undefined.
  if (x.rank() == 0 || y.rank() == 0)
    return Error::InvalidArgument("fft: buffers must have rank >= 1");
  const std::int64_t n = x.dims.back();
  // The engine's lengths are int32, so a longer row is rejected here instead of being cut to its
  // low 32 bits later.
  if (!in_engine_range(n)) {
    return Error::InvalidArgument("fft: transform length is outside the native engine range");
  }
  if (!same_leading_dims(x, y) || y.dims.back() != n) {
    return Error::InvalidArgument("fft: input and output shapes must match");
  }
  // Both buffers must match within one pair, so complex64 input with complex128 output fails.
  if (!types_are(x, ElementType::kC64, y, ElementType::kC64) &&
      !types_are(x, ElementType::kC128, y, ElementType::kC128)) {
    return Error::InvalidArgument("fft: expected matching complex64 or complex128 buffers");
  }
  return Error::Success();
}

Error rfft_validate(const BufferView& x, const BufferView& y) {
  if (x.rank() == 0 || y.rank() == 0)
    return Error::InvalidArgument("rfft: buffers must have rank >= 1");
  const std::int64_t n = x.dims.back();
  if (!in_engine_range(n)) {
    return Error::InvalidArgument("rfft: transform length is outside the native engine range");
  }
  // Only the non-redundant half of the spectrum is stored: n = 8 and n = 9 both need 5 output
  // bins.
  if (!same_leading_dims(x, y) || y.dims.back() != n / 2 + 1) {
    return Error::InvalidArgument("rfft: output shape must be [..., n/2+1]");
  }
  if (!types_are(x, ElementType::kF32, y, ElementType::kC64) &&
      !types_are(x, ElementType::kF64, y, ElementType::kC128)) {
    return Error::InvalidArgument("rfft: expected float32/complex64 or float64/complex128 buffers");
  }
  return Error::Success();
}

// The length n is passed in because the bin count does not determine it: 5 bins fit both n = 8 and
// n = 9. The shape check then ties both buffers to n.
Error irfft_validate(const BufferView& X, const BufferView& y, std::int64_t n) {
  if (X.rank() == 0 || y.rank() == 0)
    return Error::InvalidArgument("irfft: buffers must have rank >= 1");
  if (!in_engine_range(n)) {
    return Error::InvalidArgument("irfft: transform length is outside the native engine range");
  }
  if (!same_leading_dims(X, y) || X.dims.back() != n / 2 + 1 || y.dims.back() != n) {
    return Error::InvalidArgument("irfft: input/output shapes must be [..., n/2+1] and [..., n]");
  }
  if (!types_are(X, ElementType::kC64, y, ElementType::kF32) &&
      !types_are(X, ElementType::kC128, y, ElementType::kF64)) {
    return Error::InvalidArgument(
        "irfft: expected complex64/float32 or complex128/float64 buffers");
  }
  return Error::Success();
}

Error stft_validate(const BufferView& x, const BufferView& window, const BufferView& s,
                    OutputKind kind, std::int64_t n_fft, std::int64_t hop, std::int64_t center) {
  // The fixed ranks make the dims[0], dims[1] and dims[2] reads below valid.
  if (x.rank() != 2 || window.rank() != 1 || s.rank() != 3) {
    return Error::InvalidArgument("stft: expected [B,L], [n_fft] -> [B,frames,n_fft/2+1]");
  }
  // Has to precede the frame count, which divides by hop and takes both values as int32; within
  // this range the casts lose nothing.
  if (!in_engine_range(n_fft) || !in_engine_range(hop)) {
    return Error::InvalidArgument("stft: invalid transform configuration");
  }
  // The signal and window may differ in precision. Other types must stop here, since the window
  // loaders treat everything but float64 as float.
  if (!x.is_real() || !window.is_real()) {
    return Error::InvalidArgument("stft: expected a float32 or float64 signal and window");
  }
  const std::int64_t batch = x.dims[0];
  const std::int64_t length = x.dims[1];
  // The shape check would not catch this: for length 0 and an even n_fft the centred frame count
  // is still 1.
  if (center != 0 && length < 1) {
    return Error::InvalidArgument("stft: cannot reflect-pad an empty signal");
  }
  const std::int64_t frames = stft_frame_count(length, static_cast<std::int32_t>(n_fft),
                                               static_cast<std::int32_t>(hop), center != 0);
  // For example, a centred signal of 1000 samples with n_fft 256 and hop 100 has 1000 / 100 + 1 =
  // 11 frames, so the result must be [B, 11, 129].
  if (window.dims[0] != n_fft || s.dims[0] != batch || s.dims[1] != frames ||
      s.dims[2] != n_fft / 2 + 1) {
    return Error::InvalidArgument("stft: incompatible window or output shape");
  }
  const bool dbl = x.is(ElementType::kF64);
  // Precision follows the signal alone, whatever the window's type: a float64 signal needs
  // complex128 for complex output and float64 for every other kind.
  const ElementType wanted = kind == OutputKind::kComplex
                                 ? (dbl ? ElementType::kC128 : ElementType::kC64)
                                 : (dbl ? ElementType::kF64 : ElementType::kF32);
  if (!s.is(wanted)) {
    return Error::InvalidArgument(
        "stft: result must be complex for output 'complex', real otherwise, in the signal's "
        "precision");
  }
  return Error::Success();
}

}  // namespace wispen::jax
