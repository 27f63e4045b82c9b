// Bluestein's algorithm. With the chirp c_k = exp(s·iπ·k²/n) (s = −1 forward, +1 inverse),
// X_k = c_k · Σ_j (x_j·c_j)·conj(c_(k−j)), a convolution that is computed cyclically at the
// padded length m: the pre-chirped row is transformed, multiplied by the filter spectrum (inside
// the first pass of the inverse transform, as its premultiplier) and transformed back, and the
// post-chirp and the caller's scale finish the row. k² is reduced mod 2n in integers before it
// becomes an angle, so the chirp stays accurate for long rows.

#include "engine/fft/bluestein.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/os/memory_limits.h"
#include "engine/base/table_cache.h"
#include "engine/fft/planned/execute.h"
#include "engine/simd/complex_lanes.h"
#include "engine/simd/wide.h"

namespace wispen {

int32_t bluestein_length(int32_t n) {
  const int64_t target = 2 * int64_t(n) - 1;
  int64_t bound = 16;
  while (bound < target) bound *= 2;
  int64_t best = bound;
  for (int64_t p7 = 4; p7 <= bound; p7 *= 7) {
    for (int64_t p5 = p7; p5 <= bound; p5 *= 5) {
      for (int64_t p3 = p5; p3 <= bound; p3 *= 3) {
        for (int64_t v = p3; v <= bound; v *= 2) {
          if (v >= target) {
            if (v < best) best = v;
            break;
          }
        }
      }
    }
  }
  if (best > INT32_MAX) {
    throw std::length_error("bluestein_length: padded length exceeds 2147483647");
  }
  return static_cast<int32_t>(best);
}

uint64_t bluestein_working_bytes(int32_t n, int32_t m, size_t real_bytes) {
  // In reals: the plan's chirp (2n) and the filter spectrum and its duplicated halves (6m);
  // the two planned transforms of length m, whose tables hold at most 6m each; the filter and
  // the two scratch rows of the plan build (6m); the four scratch rows of a row's transform (8m).
  const uint64_t reals = 2 * uint64_t(n) + (6 + 12 + 6 + 8) * uint64_t(m);
  return reals * real_bytes;
}

namespace {

// The planned transform in either precision, no premultiplier unless one is given.
void planned(const std::complex<double>* in, std::complex<double>* out, int n,
             const FftPlan<double>* plan, bool inverse, double scale, std::complex<double>* a,
             std::complex<double>* b, const double* re_dup = nullptr,
             const double* im_dup = nullptr) {
  const FftPremultiplier<double> pre{re_dup, im_dup};
  fft_execute_f64(in, out, n, plan, inverse, scale, a, b, &pre);
}
void planned(const std::complex<float>* in, std::complex<float>* out, int n,
             const FftPlan<float>* plan, bool inverse, float scale, std::complex<float>* a,
             std::complex<float>* b, const float* re_dup = nullptr, const float* im_dup = nullptr) {
  const FftPremultiplier<float> pre{re_dup, im_dup};
  fft_execute_f32(in, out, n, plan, inverse, scale, a, b, &pre);
}
const FftPlan<double>* forward_plan(int m, double) {
  return fft_plan_f64(m, false);
}
const FftPlan<float>* forward_plan(int m, float) {
  return fft_plan_f32(m, false);
}

template <class Real>
std::unique_ptr<BluesteinPlan<Real>> build_bluestein_plan(int32_t n, bool inverse) {
  const int32_t m = bluestein_length(n);
  os::check_fits_in_memory(bluestein_working_bytes(n, m, sizeof(Real)),
                           "an FFT of length " + std::to_string(n));
  auto plan = std::make_unique<BluesteinPlan<Real>>();
  plan->n = n;
  plan->m = m;
  plan->chirp.resize(2 * size_t(n));
  std::vector<std::complex<Real>> filter(m);
  const double s = inverse ? 1.0 : -1.0;
  const double step = s * (3.141592653589793 / n);
  const double filter_step = -s * (3.141592653589793 / n);
  for (int64_t k = 0; k < n; ++k) {
    const int64_t r = (k * k) % (2 * int64_t(n));
    const double theta = step * double(r);
    plan->chirp[2 * k] = Real(std::cos(theta));
    plan->chirp[2 * k + 1] = Real(std::sin(theta));
    const double phi = filter_step * double(r);
    filter[k] = {Real(std::cos(phi)), Real(std::sin(phi))};
    if (k >= 1) filter[m - k] = filter[k];
  }
  plan->filter_spectrum.resize(2 * size_t(m));
  {
    std::vector<std::complex<Real>> scratch_a(m), scratch_b(m);
    planned(filter.data(), reinterpret_cast<std::complex<Real>*>(plan->filter_spectrum.data()), m,
            forward_plan(m, Real()), false, Real(1), scratch_a.data(), scratch_b.data());
  }
  auto duplicate = [](const AlignedVector<Real>& src, size_t count, AlignedVector<Real>& re,
                      AlignedVector<Real>& im) {
    re.resize(2 * count);
    im.resize(2 * count);
    for (size_t k = 0; k < count; ++k) {
      re[2 * k] = re[2 * k + 1] = src[2 * k];
      im[2 * k] = im[2 * k + 1] = src[2 * k + 1];
    }
  };
  duplicate(plan->filter_spectrum, m, plan->filter_re_dup, plan->filter_im_dup);
  return plan;
}

template <class Real>
const BluesteinPlan<Real>* cached_bluestein_plan(int32_t n, bool inverse) {
  using Cache = TableCache<uint64_t, BluesteinPlan<Real>>;
  static Cache* cache = new Cache([](const BluesteinPlan<Real>& p) {
    return vector_bytes(p.chirp, p.filter_spectrum, p.filter_re_dup, p.filter_im_dup);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<uint64_t, BluesteinPlan<Real>> slot;
  const uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(n)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] { return build_bluestein_plan<Real>(n, inverse); });
}

template <class Real>
inline auto scalev(typename simd::Wide<Real>::V v, Real s) {
  return simd::Wide<Real>::mul(v, simd::Wide<Real>::set1(s));
}

// dst[k] = src[k]·chirp[k] (times scale when scaled), k < n.
template <class Real>
void chirp_multiply(const std::complex<Real>* src, std::complex<Real>* dst,
                    const BluesteinPlan<Real>* plan, bool scaled, Real scale) {
  constexpr int kStep = 32 / (2 * sizeof(Real));  // complex values per vector
  const Real* s = reinterpret_cast<const Real*>(src);
  Real* d = reinterpret_cast<Real*>(dst);
  const Real* chirp = plan->chirp.data();
  const int64_t n = plan->n;
  int64_t k = 0;
  for (; k + kStep <= n; k += kStep) {
    // The chirp interleaved, its parts duplicated in registers: half the table traffic of a
    // duplicated copy, the same products.
    auto v = simd::cmul_interleaved(simd::load(s + 2 * k), simd::load(chirp + 2 * k));
    simd::store(d + 2 * k, scaled ? scalev<Real>(v, scale) : v);
  }
  for (; k < n; ++k) {
    const std::complex<Real> c(plan->chirp[2 * k], plan->chirp[2 * k + 1]);
    const std::complex<Real> x = src[k];
    std::complex<Real> v(x.real() * c.real() - x.imag() * c.imag(),
                         x.real() * c.imag() + x.imag() * c.real());
    dst[k] = scaled ? v * scale : v;
  }
}

template <class Real>
void execute(const std::complex<Real>* in, std::complex<Real>* out, const BluesteinPlan<Real>* plan,
             const FftPlan<Real>* forward_m, const FftPlan<Real>* inverse_m, Real scale,
             std::complex<Real>* work, std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
             std::complex<Real>* scratch_b) {
  const int n = plan->n, m = plan->m;
  chirp_multiply(in, work, plan, false, Real(1));
  for (int k = n; k < m; ++k) work[k] = {};
  planned(work, spectrum, m, forward_m, false, Real(1), scratch_a, scratch_b);
  // m = 4 (n = 1, 2) is planned as a single radix-4 first pass, which applies no scale; there
  // the 1/m joins the caller's scale on the post-chirp.
  const bool fold = m == 4;
  planned(spectrum, work, m, inverse_m, true, fold ? Real(1) : Real(1.0 / m), scratch_a, scratch_b,
          plan->filter_re_dup.data(), plan->filter_im_dup.data());
  const Real post = fold ? scale * Real(1.0 / m) : scale;
  chirp_multiply(work, out, plan, post != Real(1), post);
}

}  // namespace

template <class Real>
const BluesteinPlan<Real>* bluestein_plan(int32_t n, bool inverse) {
  return cached_bluestein_plan<Real>(n, inverse);
}

template <class Real>
void bluestein_execute(const std::complex<Real>* in, std::complex<Real>* out,
                       const BluesteinPlan<Real>* plan, const FftPlan<Real>* forward_m,
                       const FftPlan<Real>* inverse_m, Real scale, std::complex<Real>* work,
                       std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
                       std::complex<Real>* scratch_b) {
  execute(in, out, plan, forward_m, inverse_m, scale, work, spectrum, scratch_a, scratch_b);
}

template void bluestein_execute<double>(const std::complex<double>* in, std::complex<double>* out,
                                        const BluesteinPlan<double>* plan,
                                        const FftPlan<double>* forward_m,
                                        const FftPlan<double>* inverse_m, double scale,
                                        std::complex<double>* work, std::complex<double>* spectrum,
                                        std::complex<double>* scratch_a,
                                        std::complex<double>* scratch_b);
template void bluestein_execute<float>(const std::complex<float>* in, std::complex<float>* out,
                                       const BluesteinPlan<float>* plan,
                                       const FftPlan<float>* forward_m,
                                       const FftPlan<float>* inverse_m, float scale,
                                       std::complex<float>* work, std::complex<float>* spectrum,
                                       std::complex<float>* scratch_a,
                                       std::complex<float>* scratch_b);
template const BluesteinPlan<double>* bluestein_plan<double>(int32_t n, bool inverse);
template const BluesteinPlan<float>* bluestein_plan<float>(int32_t n, bool inverse);

}  // namespace wispen
