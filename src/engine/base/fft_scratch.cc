// Thread-local scratch records, created on a thread's first request.
#include "engine/base/fft_scratch.h"

namespace wispen {

FftThreadScratch<double>* thread_fft_scratch_f64() {
  thread_local FftThreadScratch<double> scratch;
  return &scratch;
}

FftThreadScratch<float>* thread_fft_scratch_f32() {
  thread_local FftThreadScratch<float> scratch;
  return &scratch;
}

}  // namespace wispen
