// Direct inverse: per octave one parallel synthesis pass (one task index per frame of a row),
// one batched inverse real FFT of all frames, and one overlap-add pass per row. CG inverse: the
// operators are the complex transform and its adjoint; every per-row sum is formed inside one
// task in a fixed lane order, so rows are independent and results do not depend on the thread
// count. Built with -ffp-contract=off.
#include "engine/cqt/icqt.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/base/aligned_vector.h"
#include "engine/cqt/band_dot.h"
#include "engine/cqt/cqt_adjoint.h"
#include "engine/cqt/cqt_forward.h"
#include "engine/rfft/batch.h"

namespace wispen {
namespace {

// Frames of one octave are synthesised in slabs of consecutive (row, frame) items whose
// spectra and time rows together stay near kSlabBytes, so the full-rate frames of a deep level
// (n_fft << level samples each) never occupy memory for the whole signal at once. Every
// sample still receives its frames in increasing frame order.
constexpr std::int64_t kSlabBytes = std::int64_t{64} << 20;

// Adds one octave's share of the signal to y. Each frame's coefficients are expanded through the
// table into the low bins of a full-rate spectrum, transformed back, overlap-added into A, and
// finally divided per sample by the number of frames covering it. Frame f starts at sample hop·f.
// batch, frames and length must be positive, which icqt_direct_kernel checks.
template <class Real>
void synthesise_octave(const std::complex<Real>* C, Real* y, std::int64_t batch,
                       std::int32_t n_bins, std::int64_t frames, std::int32_t hop,
                       std::int64_t length, const IcqtOctaveTable<Real>& oct) {
  const std::int32_t threads = effective_thread_count();
  // Frame size at the full rate: n_fft = 512 at level 2 gives n_full = 2048, with 1025 bins of
  // which the table fills the lowest 257, and scale = 4.
  const std::int32_t n_full = oct.n_fft << oct.level;
  const std::int64_t bins_full = n_full / 2 + 1;
  const std::int64_t bins_lvl = oct.n_fft / 2 + 1;
  const Real scale = static_cast<Real>(std::int64_t{1} << oct.level);
  const std::int64_t items = batch * frames;
  const std::int64_t item_bytes =
      bins_full * static_cast<std::int64_t>(sizeof(std::complex<Real>)) +
      static_cast<std::int64_t>(n_full) * static_cast<std::int64_t>(sizeof(Real));
  // In double with n_full = 2048 an item takes 1025·16 + 2048·8 = 32784 bytes, so a slab holds
  // 2047 items. The lower bound of 1 keeps the loop advancing when a single item exceeds the
  // budget.
  const std::int64_t slab = std::clamp<std::int64_t>(kSlabBytes / item_bytes, 1, items);
  // Caps a chunk by its number of complex products: 257 bins and 12 rows allow 131072 / 3084 = 42
  // items.
  const std::int64_t per_chunk = std::max<std::int64_t>(131072 / (bins_lvl * oct.n_rows), 1);
  // Aims at about four chunks per thread: 1000 items on 8 threads give 32, below the cap of 42.
  const std::int64_t grain =
      std::min(std::max<std::int64_t>((items + 4 * threads - 1) / (4 * threads), 1), per_chunk);
  std::vector<std::complex<Real>> S(static_cast<std::size_t>(slab * bins_full));
  std::vector<Real> U(static_cast<std::size_t>(slab * n_full));
  // Unlike S and U, which are reused per slab, A covers the whole batch, because frames on both
  // sides of a slab boundary overlap in the same samples.
  std::vector<Real> A(static_cast<std::size_t>(batch * length), Real(0));
  // Overlap-add tasks: a run of samples of one row, so tasks never share a sample.
  const std::int64_t span = std::max<std::int64_t>(4096, n_full);
  const std::int64_t spans = (length + span - 1) / span;
  for (std::int64_t first = 0; first < items; first += slab) {
    const std::int64_t count = std::min(slab, items - first);
    // The synthesis below accumulates, and it writes only the first bins_lvl bins. Without this
    // clear, values of the previous slab would leak into the sums and into the bins above them.
    std::fill(S.begin(), S.begin() + count * bins_full, std::complex<Real>(0));
    parallel_for_range(count, grain, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t b = (first + i) / frames;
        const std::int64_t f = (first + i) % frames;
        std::complex<Real>* s = S.data() + i * bins_full;
        for (std::int32_t r = 0; r < oct.n_rows; ++r) {
          const std::complex<Real> c = C[(b * n_bins + oct.bin0 + r) * frames + f];
          const std::complex<Real>* t = oct.table + static_cast<std::int64_t>(r) * bins_lvl;
          for (std::int64_t j = 0; j < bins_lvl; ++j) {
            // Plain complex product c·t[j], with no conjugation; the imaginary product is rounded
            // first and the other one fused.
            const Real re = std::fma(c.real(), t[j].real(), -(c.imag() * t[j].imag()));
            const Real im = std::fma(c.real(), t[j].imag(), c.imag() * t[j].real());
            s[j] = {s[j].real() + re, s[j].imag() + im};
          }
        }
      }
    });
    irfft_batch<Real>(S.data(), U.data(), count, n_full);
    // A slab can begin and end in the middle of a row. With 100 frames, first = 250 and count =
    // 200, it covers items 250..449 and touches rows 2 to 4.
    const std::int64_t b_first = first / frames;
    const std::int64_t b_last = (first + count - 1) / frames;
    const std::int64_t rows = b_last - b_first + 1;
    parallel_for_range(rows * spans, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t b = b_first + task / spans;
        const std::int64_t t0 = (task % spans) * span;
        const std::int64_t t1 = std::min(t0 + span, length);
        // Frames of row b present in this slab, as indices within the row. In the same example row
        // 2 has frames 50..99 and row 4 has frames 0..49.
        const std::int64_t f_begin = std::max(first, b * frames) - b * frames;
        const std::int64_t f_end = std::min(first + count, (b + 1) * frames) - b * frames;
        Real* a = A.data() + b * length;
        for (std::int64_t f = f_begin; f < f_end; ++f) {
          const std::int64_t s = hop * f;
          // Clips the frame to the task's samples [t0, t1). For t0 = 4096, t1 = 8192, n_full =
          // 2048 and s = 3072, j runs over 1024..2047 and reaches samples 4096..5119. A frame that
          // misses the run gets j1 <= j0 and adds nothing.
          const std::int64_t j0 = std::max<std::int64_t>(t0 - s, 0);
          const std::int64_t j1 = std::min<std::int64_t>({t1 - s, n_full, length - s});
          const Real* u = U.data() + (b * frames + f - first) * n_full;
          for (std::int64_t j = j0; j < j1; ++j) a[s + j] = std::fma(u[j], scale, a[s + j]);
        }
      }
    });
  }
  parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      const Real* a = A.data() + b * length;
      Real* row = y + b * length;
      for (std::int64_t t = 0; t < length; ++t) {
        // Frames first..last are those with hop·f <= t < hop·f + n_full. For hop = 512, n_full =
        // 2048 and t = 3000 they are 2..5, so the divisor is 4.
        const std::int64_t first =
            t >= n_full ? std::max<std::int64_t>((t - n_full) / hop + 1, 0) : 0;
        const std::int64_t last = std::min<std::int64_t>(frames - 1, t / hop);
        const std::int64_t n = last - first + 1;
        // The division happens per octave because n_full, and with it the count, differs between
        // octaves. Samples no frame reaches have a[t] = 0, and the floor of 1 avoids dividing by
        // zero there.
        row[t] = row[t] + a[t] / static_cast<Real>(std::max<std::int64_t>(n, 1));
      }
    }
  });
}

// The new r·r after x += α·p, r −= α·q, summed in lanes (4 in double, 8 in float).
template <class Real>
Real cg_step_update(Real* x, Real* r, const Real* p, const Real* q, Real alpha, std::int64_t n) {
  // The lane count depends on the type alone, not on the machine's vector width, so the summation
  // order is fixed.
  constexpr int W = sizeof(Real) == 8 ? 4 : 8;
  Real lane[W] = {};
  std::int64_t i = 0;
  for (; i + W <= n; i += W) {
    for (int j = 0; j < W; ++j) {
      x[i + j] = std::fma(alpha, p[i + j], x[i + j]);
      r[i + j] = std::fma(-alpha, q[i + j], r[i + j]);
      // Reads r after its update on the line above; the returned sum has to belong to the new
      // residual.
      lane[j] = std::fma(r[i + j], r[i + j], lane[j]);
    }
  }
  Real sum;
  if constexpr (W == 4) {
    sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  } else {
    sum = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  }
  // The remainder is added after the lanes are folded: for n = 10 in double, 8 elements go through
  // lanes and 2 through this loop.
  for (; i < n; ++i) {
    x[i] = std::fma(alpha, p[i], x[i]);
    r[i] = std::fma(-alpha, q[i], r[i]);
    sum += r[i] * r[i];
  }
  return sum;
}

template <class Real>
void row_dot_products(std::int64_t rows, std::int64_t length, const Real* a, const Real* b,
                      Real* out) {
  // One task index per row, so no row's sum is ever split between threads.
  parallel_for_range(rows, 1, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      out[row] = dot<Real>(a + row * length, b + row * length, length);
    }
  });
}

// The larger of v and 1e-30; 1e-30 also for NaN.
template <class Real>
Real floor_tiny(Real v) {
  const Real tiny = static_cast<Real>(1e-30);
  // Guards the two divisions of the CG step. Once a row's residual is exactly zero, alpha is 0 /
  // 1e-30 = 0, so x stays as it is instead of turning into NaN.
  return v > tiny ? v : tiny;
}

}  // namespace

template <class Real>
void icqt_direct_kernel(const std::complex<Real>* C, Real* y, std::int64_t batch,
                        std::int32_t n_bins, std::int64_t frames, std::int32_t hop,
                        std::int64_t length, std::span<const IcqtOctaveTable<Real>> octaves) {
  std::fill(y, y + batch * length, Real(0));
  if (batch <= 0 || length <= 0 || frames <= 0) return;
  // Octaves run one after another because each adds into all of y; the parallelism is inside
  // synthesise_octave.
  for (const IcqtOctaveTable<Real>& oct : octaves) {
    synthesise_octave<Real>(C, y, batch, n_bins, frames, hop, length, oct);
  }
}

// Runs conjugate gradients on the normal equations AᵀA·x = Aᵀ·C, where A is the complex cqt_kernel
// and Aᵀ its adjoint. x is both input and output: its contents on entry are the starting guess.
// Each row is a separate system with its own rho, alpha and beta.
template <class Real>
void icqt_cg_kernel(const std::complex<Real>* C, Real* x, std::int64_t batch, std::int64_t length,
                    const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int64_t frames,
                    std::int32_t n_iter) {
  if (batch <= 0 || length <= 0) return;
  const std::int64_t n = batch * length;
  // Needed only to fill the parameter: for the complex kind neither operator uses eps.
  const Real eps = static_cast<Real>(1e-10);
  std::vector<Real> rhs(static_cast<std::size_t>(n)), r(static_cast<std::size_t>(n));
  std::vector<Real> p(static_cast<std::size_t>(n)), q(static_cast<std::size_t>(n));
  std::vector<std::complex<Real>> Ap(static_cast<std::size_t>(n_bins * batch * frames));
  std::vector<Real> rho(static_cast<std::size_t>(batch)), sigma(static_cast<std::size_t>(batch));
  // Computes out = AᵀA·v through Ap, which is overwritten at each call. The adjoint does not read
  // v for the complex kind.
  const auto normal = [&](const Real* v, Real* out) {
    cqt_kernel<Real>(v, batch, length, cascade, frames, n_bins, OutputKind::kComplex, eps,
                     reinterpret_cast<Real*>(Ap.data()));
    cqt_adjoint_kernel<Real>(v, reinterpret_cast<const Real*>(Ap.data()), batch, length, cascade,
                             n_bins, frames, OutputKind::kComplex, eps, out);
  };
  cqt_adjoint_kernel<Real>(x, reinterpret_cast<const Real*>(C), batch, length, cascade, n_bins,
                           frames, OutputKind::kComplex, eps, rhs.data());
  // Residual of the starting guess, r = Aᵀ·C − AᵀA·x; a zero guess leaves r = rhs.
  normal(x, q.data());
  const std::int32_t threads = effective_thread_count();
  parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin * length; i < end * length; ++i) r[i] = rhs[i] - q[i];
  });
  p = r;
  row_dot_products<Real>(batch, length, r.data(), r.data(), rho.data());
  // The iteration count is fixed, with no convergence test; n_iter = 0 returns the starting guess
  // unchanged.
  for (std::int32_t it = 0; it < n_iter; ++it) {
    // Applies the operator to all rows together, before the per-row scalars are formed.
    normal(p.data(), q.data());
    row_dot_products<Real>(batch, length, p.data(), q.data(), sigma.data());
    parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t row = begin; row < end; ++row) {
        const std::int64_t o = row * length;
        const Real alpha = rho[row] / floor_tiny(sigma[row]);
        const Real next =
            cg_step_update<Real>(x + o, r.data() + o, p.data() + o, q.data() + o, alpha, length);
        // beta needs the old rho as its divisor, so rho[row] may be replaced only after this line.
        const Real beta = next / floor_tiny(rho[row]);
        // The new direction combines the updated residual with the old direction, so it must
        // follow cg_step_update, which still reads the old p.
        for (std::int64_t i = o; i < o + length; ++i) p[i] = std::fma(beta, p[i], r[i]);
        rho[row] = next;
      }
    });
  }
}

#define WISPEN_ICQT_INSTANCES(Real)                                                                \
  template void icqt_direct_kernel<Real>(const std::complex<Real>*, Real*, std::int64_t,           \
                                         std::int32_t, std::int64_t, std::int32_t, std::int64_t,   \
                                         std::span<const IcqtOctaveTable<Real>>);                  \
  template void icqt_cg_kernel<Real>(const std::complex<Real>*, Real*, std::int64_t, std::int64_t, \
                                     const CqtCascade<Real>&, std::int32_t, std::int64_t,          \
                                     std::int32_t);
WISPEN_ICQT_INSTANCES(double)
WISPEN_ICQT_INSTANCES(float)
#undef WISPEN_ICQT_INSTANCES

}  // namespace wispen
