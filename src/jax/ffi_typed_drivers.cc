/*
 * Adapts decoded buffer views to the engine's typed functions: each driver casts the untyped
 * addresses, reads the sizes from the view and has the engine write directly into the result. The
 * casts are unchecked, so the caller must already have matched the element type to the driver. The
 * plain transforms accept leading dimensions of any number by flattening them into rows. The STFT
 * drivers take exactly two signal dimensions and first copy the window into a vector of the
 * signal's precision.
 */
#include "jax/ffi_typed_drivers.h"

#include <complex>

#include "engine/fft/batch.h"
#include "engine/framed/stft.h"
#include "engine/rfft/batch.h"

namespace wispen {
namespace {

// In is the type stored in the buffer and Out the type wanted; each element is converted on
// copying, so double to float rounds.
template <typename Out, typename In>
std::vector<Out> convert_window(const void* data, std::int32_t n) {
  const In* values = static_cast<const In*>(data);
  // A zero or negative n gives an empty vector, since the end pointer is then clamped to the
  // start. For a positive n the buffer must hold at least n values; its own size is not consulted.
  return std::vector<Out>(values, values + (n > 0 ? n : 0));
}

}  // namespace

void fft_typed_c128(const BufferView& input, const BufferView& result, bool inverse) {
  // An input of shape [2, 3, 8] is handed over as 6 rows of 8 points.
  fft_batch_f64(static_cast<const std::complex<double>*>(input.data),
                static_cast<std::complex<double>*>(result.data), input.leading_rows(),
                input.row_length(), inverse);
}
void fft_typed_c64(const BufferView& input, const BufferView& result, bool inverse) {
  fft_batch_f32(static_cast<const std::complex<float>*>(input.data),
                static_cast<std::complex<float>*>(result.data), input.leading_rows(),
                input.row_length(), inverse);
}

void rfft_typed_f64(const BufferView& input, const BufferView& result) {
  rfft_batch_f64(static_cast<const double*>(input.data),
                 static_cast<std::complex<double>*>(result.data), input.leading_rows(),
                 input.row_length());
}
void rfft_typed_f32(const BufferView& input, const BufferView& result) {
  rfft_batch_f32(static_cast<const float*>(input.data),
                 static_cast<std::complex<float>*>(result.data), input.leading_rows(),
                 input.row_length());
}
void irfft_typed_f64(const BufferView& input, const BufferView& result, std::int32_t n) {
  // The row size passed is the output length n, not input.row_length(), which here would be the
  // bin count: 5 for n = 8.
  irfft_batch_f64(static_cast<const std::complex<double>*>(input.data),
                  static_cast<double*>(result.data), input.leading_rows(), n);
}
void irfft_typed_f32(const BufferView& input, const BufferView& result, std::int32_t n) {
  irfft_batch_f32(static_cast<const std::complex<float>*>(input.data),
                  static_cast<float*>(result.data), input.leading_rows(), n);
}

std::vector<double> load_window_f64(const BufferView& window, std::int32_t n) {
  // Only F64 is tested, so any other type is read as float32. A float32 window widens exactly but
  // gains no precision.
  if (window.is(ElementType::kF64)) return convert_window<double, double>(window.data, n);
  return convert_window<double, float>(window.data, n);
}

std::vector<float> load_window_f32(const BufferView& window, std::int32_t n) {
  // The window's type is independent of the signal's: a double window is accepted for a float
  // signal and rounded here.
  if (window.is(ElementType::kF64)) return convert_window<float, double>(window.data, n);
  return convert_window<float, float>(window.data, n);
}

void stft_typed_f64(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps) {
  // The kernel gets a raw pointer into w, so the vector has to outlive the call below.
  const std::vector<double> w = load_window_f64(window, n_fft);
  // dims[0] and dims[1] are read directly, so the signal must have rank 2. result.data stays
  // untyped because the element type, complex or real, depends on kind.
  stft_kernel_f64(static_cast<const double*>(signal.data), signal.dims[0], signal.dims[1], w.data(),
                  n_fft, hop, center, kind, eps, result.data);
}

void stft_typed_f32(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps) {
  const std::vector<float> w = load_window_f32(window, n_fft);
  // Same path in single precision, except that eps is still passed as a double.
  stft_kernel_f32(static_cast<const float*>(signal.data), signal.dims[0], signal.dims[1], w.data(),
                  n_fft, hop, center, kind, eps, result.data);
}

}  // namespace wispen
