// Range kernels that the CPU adjoints of the framed operations run as parallel_for_range bodies.
// Each is given a range [begin, end) of indices and plain pointers; it allocates nothing, locks
// nothing and writes only the elements of its own indices.
#pragma once

#include <cstdint>

namespace wispen {

// For each output sample i of [begin, end): the overlap sum, in increasing frame order, of the
// window squares wsq (n_fft values) of the frames (frame t spans padded positions t * hop ...
// t * hop + n_fft - 1, t < frames) that cover padded position pad + i; 1 where that sum is not
// above the smallest positive normal number of the element type, so env can always divide.
template <class Real>
void window_envelope(std::int64_t begin, std::int64_t end, std::int64_t pad, std::int32_t n_fft,
                     std::int32_t hop, std::int64_t frames, const Real* wsq, Real* env);
inline void window_envelope_f64(std::int64_t begin, std::int64_t end, std::int64_t pad,
                                std::int32_t n_fft, std::int32_t hop, std::int64_t frames,
                                const double* wsq, double* env) {
  window_envelope<double>(begin, end, pad, n_fft, hop, frames, wsq, env);
}
inline void window_envelope_f32(std::int64_t begin, std::int64_t end, std::int64_t pad,
                                std::int32_t n_fft, std::int32_t hop, std::int64_t frames,
                                const float* wsq, float* env) {
  window_envelope<float>(begin, end, pad, n_fft, hop, frames, wsq, env);
}

}  // namespace wispen
