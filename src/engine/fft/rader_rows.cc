// Rader's algorithm on whole rows through the planned transform. The kernel spectrum is the
// planned double transform of the root sequence, divided by p − 1 and rounded to the row's
// precision; the product with it rides on the inverse transform's first pass as its
// premultiplier where that pass takes one, as in Bluestein's algorithm. The DC sum is
// accumulated in double.
#include "engine/fft/rader_rows.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "common/os/memory_limits.h"
#include "engine/base/table_cache.h"
#include "engine/fft/generic/rader.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"

namespace wispen {
namespace {

template <class Real>
std::unique_ptr<RaderRowPlan<Real>> build_plan(std::int32_t p, bool inverse) {
  const std::int32_t len = p - 1;
  os::check_fits_in_memory(rader_row_working_bytes(p, sizeof(Real)),
                           "an FFT of length " + std::to_string(p));
  auto plan = std::make_unique<RaderRowPlan<Real>>();
  const std::int64_t g = smallest_primitive_root(p);
  plan->p = p;
  plan->len = len;
  plan->perm.resize(len);
  plan->inv_perm.resize(len);
  plan->perm[0] = 1;
  for (std::int32_t i = 1; i < len; ++i) {
    plan->perm[i] = static_cast<std::int32_t>(plan->perm[i - 1] * g % p);
  }
  plan->inv_perm[0] = 1;
  for (std::int32_t i = 1; i < len; ++i) plan->inv_perm[i] = plan->perm[len - i];

  const double sigma = inverse ? 1.0 : -1.0;
  std::vector<std::complex<double>> roots(len), kernel(len), scratch_a(len), scratch_b(len);
  for (std::int32_t i = 0; i < len; ++i) {
    const double theta = sigma * 6.283185307179586 * plan->inv_perm[i] / p;
    roots[i] = {std::cos(theta), std::sin(theta)};
  }
  const FftPremultiplier<double> none{};
  fft_execute_f64(roots.data(), kernel.data(), len, fft_plan_f64(len, false), false, 1.0 / len,
                  scratch_a.data(), scratch_b.data(), &none);
  plan->kernel_re_dup.resize(2 * static_cast<std::size_t>(len));
  plan->kernel_im_dup.resize(2 * static_cast<std::size_t>(len));
  for (std::int32_t k = 0; k < len; ++k) {
    plan->kernel_re_dup[2 * k] = plan->kernel_re_dup[2 * k + 1] = Real(kernel[k].real());
    plan->kernel_im_dup[2 * k] = plan->kernel_im_dup[2 * k + 1] = Real(kernel[k].imag());
  }
  return plan;
}

template <class Real>
const RaderRowPlan<Real>* cached_plan(std::int32_t p, bool inverse) {
  using Cache = TableCache<std::uint64_t, RaderRowPlan<Real>>;
  static Cache* cache = new Cache([](const RaderRowPlan<Real>& p) {
    return vector_bytes(p.perm, p.inv_perm, p.kernel_re_dup, p.kernel_im_dup);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<std::uint64_t, RaderRowPlan<Real>> slot;
  const std::uint64_t key = static_cast<std::uint64_t>(p) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] { return build_plan<Real>(p, inverse); });
}

void planned(const std::complex<double>* in, std::complex<double>* out, int n,
             const FftPlan<double>* plan, bool inverse, std::complex<double>* a,
             std::complex<double>* b, const FftPremultiplier<double>& pre) {
  fft_execute_f64(in, out, n, plan, inverse, 1.0, a, b, &pre);
}
void planned(const std::complex<float>* in, std::complex<float>* out, int n,
             const FftPlan<float>* plan, bool inverse, std::complex<float>* a,
             std::complex<float>* b, const FftPremultiplier<float>& pre) {
  fft_execute_f32(in, out, n, plan, inverse, 1.0f, a, b, &pre);
}

template <class Real>
void execute(const std::complex<Real>* in, std::complex<Real>* out, const RaderRowPlan<Real>* plan,
             const FftPlan<Real>* forward_len, const FftPlan<Real>* inverse_len, Real scale,
             std::complex<Real>* work, std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
             std::complex<Real>* scratch_b) {
  using C = std::complex<Real>;
  const std::int32_t len = plan->len;
  const C x0 = in[0];
  // Plain reals, so that no value passes through a complex temporary on the stack.
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* gathered = reinterpret_cast<Real*>(work);
  const std::int32_t* perm = plan->perm.data();
  // One move per value (the pair of reals at once).
  for (std::int32_t i = 0; i < len; ++i) {
    std::memcpy(gathered + 2 * i, src + 2 * perm[i], 2 * sizeof(Real));
  }
  // The DC sum in double, over four chains so that the additions overlap: real j goes to
  // chain j mod 8, the last value to chains 0 and 1. The chains' indices are constants in the
  // main loop, so that they stay in registers (indexed by i % 8 they went through the stack,
  // a store-to-load wait per addition: 60 % of the whole row at p = 61).
  double sums[8] = {x0.real(), x0.imag(), 0, 0, 0, 0, 0, 0};
  const std::int64_t reals = 2 * std::int64_t(len);
  std::int64_t i = 0;
  for (; i + 8 <= reals; i += 8) {
    for (int k = 0; k < 8; ++k) sums[k] += gathered[i + k];
  }
  if (i + 4 <= reals) {
    for (int k = 0; k < 4; ++k) sums[k] += gathered[i + k];
    i += 4;
  }
  for (; i < reals; i += 2) sums[0] += gathered[i], sums[1] += gathered[i + 1];
  const double sum_re = (sums[0] + sums[2]) + (sums[4] + sums[6]);
  const double sum_im = (sums[1] + sums[3]) + (sums[5] + sums[7]);
  planned(work, spectrum, len, forward_len, false, scratch_a, scratch_b, {});
  // Only a first pass of radix 4 or 8 applies a premultiplier; other plans get the product
  // as a pass of its own.
  const std::vector<std::int32_t>& radices = inverse_len->radices;
  const bool fused = !radices.empty() && (radices[0] == 4 || radices[0] == 8);
  if (!fused) {
    for (std::int32_t k = 0; k < len; ++k) {
      spectrum[k] *= C(plan->kernel_re_dup[2 * k], plan->kernel_im_dup[2 * k]);
    }
  }
  const FftPremultiplier<Real> kernel{fused ? plan->kernel_re_dup.data() : nullptr,
                                      fused ? plan->kernel_im_dup.data() : nullptr};
  planned(spectrum, work, len, inverse_len, true, scratch_a, scratch_b, kernel);
  // Every input has been read: out may be in.
  Real* dst = reinterpret_cast<Real*>(out);
  const Real* conv = reinterpret_cast<const Real*>(work);
  const std::int32_t* inv_perm = plan->inv_perm.data();
  const Real x0_re = x0.real(), x0_im = x0.imag();
  dst[0] = Real(sum_re) * scale;
  dst[1] = Real(sum_im) * scale;
  for (std::int32_t k = 0; k < len; ++k) {
    dst[2 * inv_perm[k]] = (x0_re + conv[2 * k]) * scale;
    dst[2 * inv_perm[k] + 1] = (x0_im + conv[2 * k + 1]) * scale;
  }
}

}  // namespace

std::uint64_t rader_row_working_bytes(std::int32_t p, std::size_t real_bytes) {
  const std::uint64_t len = p > 1 ? std::uint64_t(p) - 1 : 0;
  // The two permutations (8 bytes per value); in reals, the duplicated kernel (4), the two
  // planned transforms of length p - 1 (at most 6 each) and a row's four scratch rows (8); the
  // plan build's four double complex rows and the double plan of its kernel transform (112
  // bytes per value).
  return 8 * len + (4 + 12 + 8) * len * real_bytes + 112 * len;
}

bool use_rader_rows(std::int32_t n) {
  return n > 4096 && use_rader(n);
}

template <class Real>
const RaderRowPlan<Real>* rader_row_plan(std::int32_t p, bool inverse) {
  return cached_plan<Real>(p, inverse);
}

template <class Real>
void rader_row_execute(const std::complex<Real>* in, std::complex<Real>* out,
                       const RaderRowPlan<Real>* plan, const FftPlan<Real>* forward_len,
                       const FftPlan<Real>* inverse_len, Real scale, std::complex<Real>* work,
                       std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
                       std::complex<Real>* scratch_b) {
  execute(in, out, plan, forward_len, inverse_len, scale, work, spectrum, scratch_a, scratch_b);
}

template void rader_row_execute<double>(const std::complex<double>* in, std::complex<double>* out,
                                        const RaderRowPlan<double>* plan,
                                        const FftPlan<double>* forward_len,
                                        const FftPlan<double>* inverse_len, double scale,
                                        std::complex<double>* work, std::complex<double>* spectrum,
                                        std::complex<double>* scratch_a,
                                        std::complex<double>* scratch_b);
template void rader_row_execute<float>(const std::complex<float>* in, std::complex<float>* out,
                                       const RaderRowPlan<float>* plan,
                                       const FftPlan<float>* forward_len,
                                       const FftPlan<float>* inverse_len, float scale,
                                       std::complex<float>* work, std::complex<float>* spectrum,
                                       std::complex<float>* scratch_a,
                                       std::complex<float>* scratch_b);
template const RaderRowPlan<double>* rader_row_plan<double>(std::int32_t p, bool inverse);
template const RaderRowPlan<float>* rader_row_plan<float>(std::int32_t p, bool inverse);

}  // namespace wispen
