// Per-thread working memory of the FFT drivers. Each thread owns one record per precision;
// callers grow an array to exactly the size a call needs and never shrink it, so a thread
// allocates once per largest size it meets. The record dies with its thread.
#pragma once

#include "engine/base/aligned_vector.h"

namespace wispen {

// Working rows of one thread in one precision.
template <class Real>
struct FftThreadScratch {
  AlignedVector<Real> buffer;  // working rows of the batch and row drivers
  AlignedVector<Real> aux;     // the generic mixed-radix transform's own scratch
};

// The calling thread's scratch record; valid until the thread ends, private to it.
// Instantiated for double and float.
template <class Real>
FftThreadScratch<Real>* thread_fft_scratch();
inline FftThreadScratch<double>* thread_fft_scratch_f64() {
  return thread_fft_scratch<double>();
}
inline FftThreadScratch<float>* thread_fft_scratch_f32() {
  return thread_fft_scratch<float>();
}

}  // namespace wispen
