// Thread-local scratch records, created on a thread's first request.
#include "engine/base/fft_scratch.h"

namespace wispen {

template <class Real>
FftThreadScratch<Real>* thread_fft_scratch() {
  thread_local FftThreadScratch<Real> scratch;
  return &scratch;
}
template FftThreadScratch<double>* thread_fft_scratch<double>();
template FftThreadScratch<float>* thread_fft_scratch<float>();

}  // namespace wispen
