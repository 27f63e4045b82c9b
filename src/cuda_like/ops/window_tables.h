// Window arguments of the GPU operations and their device tables. A window arrives from Python
// as a name or an array of samples; the binding turns it into a WindowArg, whose tag (the name's
// code + 1000, or the FNV-1a-64 hash of the samples as float64) keys the device window tables
// and the inverse STFT's window check. A table holds n_fft samples, double for the double
// drivers and float for the float ones (also under half storage: no window table is half), and
// is uploaded under a name made of its content, so equal samples share one block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/framed/windows.h"
#include "gpu_backend.h"

namespace wispen {

// A window argument for the duration of one call.
struct WindowArg {
  std::uint64_t tag = 0;
  std::optional<WindowKind> kind;  // a named window; empty for an array of samples
  // Reads the array's samples again (the binding's Python object); used only when kind is
  // empty and a table must be built.
  std::function<WindowSpec()> read_samples;
};

// Tag of a named window: its code + 1000 ("boxcar" and "rect" share 1006).
std::uint64_t window_name_tag(WindowKind kind);
// Tag of an array window: FNV-1a-64 of its float64 samples' bytes.
std::uint64_t window_samples_tag(std::span<const double> samples);

// The window the argument stands for: the name without touching the source, or the samples
// read again.
WindowSpec window_arg_resolve(const WindowArg& arg);

// Window mode of the float frame kernels: the cosine windows they compute themselves (hann 1,
// hamming 2, blackman 3); 0 for every other window, which they read from its table.
std::int32_t float_window_mode(const WindowArg& arg);

// The float form of the engine's build_window_f64 (engine/framed/windows.h): the double samples
// rounded element by element, with the same checks and messages.
std::vector<float> build_window_f32(const WindowSpec& spec, std::int32_t win_length,
                                    std::int32_t n_fft);

// Uploads `count` elements of `element_size` bytes under the name "win_<hash>_<count>_<size>"
// (FNV-1a-64 of the bytes), or returns the block already stored under that name.
devptr_t upload_window_elements(const void* data, std::size_t count, std::size_t element_size);
devptr_t upload_window_f64(std::span<const double> samples);
devptr_t upload_window_f32(std::span<const float> samples);

// The device window table of n_fft samples for the argument, built on its first request per
// device and found by (tag, n_fft, element size) afterwards without reading the source again.
template <typename Real>
devptr_t window_table(const WindowArg& arg, std::int32_t n_fft);
inline devptr_t window_table_f64(const WindowArg& arg, std::int32_t n_fft) {
  return window_table<double>(arg, n_fft);
}
inline devptr_t window_table_f32(const WindowArg& arg, std::int32_t n_fft) {
  return window_table<float>(arg, n_fft);
}

}  // namespace wispen
