// Range kernels of the framed adjoints.
#include "engine/framed/adjoint_rows.h"

#include <algorithm>
#include <limits>

namespace wispen {

template <class Real>
void window_envelope(std::int64_t begin, std::int64_t end, std::int64_t pad, std::int32_t n_fft,
                     std::int32_t hop, std::int64_t frames, const Real* wsq, Real* env) {
  const Real tiny = std::numeric_limits<Real>::min();
  for (std::int64_t i = begin; i < end; ++i) {
    const std::int64_t n = pad + i;
    // First covering frame, the ceiling of (n − n_fft + 1) / hop. With n_fft = 4, hop = 2 and n =
    // 5 the range is frames 1 … 2, which span 2 … 5 and 4 … 7. Near the start the numerator can be
    // negative, hence the clamp to 0.
    const std::int64_t t_lo = std::max<std::int64_t>(0, (hop - n_fft + n) / hop);
    const std::int64_t t_hi = std::min<std::int64_t>(n / hop, frames - 1);
    Real sum = 0;
    for (std::int64_t t = t_lo; t <= t_hi; ++t) sum += wsq[n - t * hop];
    // Past the last frame t_lo exceeds t_hi, the sum stays 0 and env becomes 1.
    env[i] = sum > tiny ? sum : Real(1);
  }
}

template void window_envelope<double>(std::int64_t, std::int64_t, std::int64_t, std::int32_t,
                                      std::int32_t, std::int64_t, const double*, double*);
template void window_envelope<float>(std::int64_t, std::int64_t, std::int64_t, std::int32_t,
                                     std::int32_t, std::int64_t, const float*, float*);

}  // namespace wispen
