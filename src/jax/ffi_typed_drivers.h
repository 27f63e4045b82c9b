// The typed drivers through which the FFI targets reach the engine: each reads the row count,
// the row length and the data addresses from the decoded XLA buffers and calls the engine's
// batch function or kernel of the buffers' precision. They check nothing: the targets have
// checked ranks, shapes and element types before the call.
#pragma once

#include <cstdint>
#include <vector>

#include "jax/buffer_view.h"

namespace wispen {

// Transforms the rows along the last dimension of a complex128 (c128) or complex64 (c64)
// buffer into result.
void fft_typed_c128(const BufferView& input, const BufferView& result, bool inverse);
void fft_typed_c64(const BufferView& input, const BufferView& result, bool inverse);

// rows = product of all input dimensions but the last (1 for rank 1), n = the last input
// dimension.
void rfft_typed_f64(const BufferView& input, const BufferView& result);  // float64 -> c128
void rfft_typed_f32(const BufferView& input, const BufferView& result);  // float32 -> c64
// The inverse with the output length n as the call's attribute.
void irfft_typed_f64(const BufferView& input, const BufferView& result, std::int32_t n);
void irfft_typed_f32(const BufferView& input, const BufferView& result, std::int32_t n);

// The first n values of a window buffer in double / float: F64 buffers are read as doubles,
// any other element type as float32 values.
std::vector<double> load_window_f64(const BufferView& window, std::int32_t n);
std::vector<float> load_window_f32(const BufferView& window, std::int32_t n);

// B and L are the signal's first two dimensions; the window buffer's first n_fft values (F64
// read as double, anything else as float32) are the window. The result must hold
// B x frames x bins elements of the kind's type. Throws the frame-count error when uncentred
// and L < n_fft; nothing else is checked here.
void stft_typed_f64(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps);
void stft_typed_f32(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps);

}  // namespace wispen
