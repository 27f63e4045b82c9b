// Per level and octave the padded level signal ((frames − 1)·hop + n_fft positions, the signal
// at offset n_fft/2) goes through the block walk the framed adjoints share (one task per block
// of one row, frames summed from zero in increasing order), and the part of each block that
// lies on the signal is added into the level gradient. Blocks of a row are disjoint, so no two
// tasks add into the same sample and results do not depend on the thread count. Built with
// -ffp-contract=off: the band sums round as documented.
#include "engine/cqt/cqt_adjoint.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/base/aligned_vector.h"
#include "engine/cqt/band_dot.h"
#include "engine/cqt/cqt_forward.h"
#include "engine/cqt/halve_signal.h"
#include "engine/cqt/octave_spectra.h"
#include "engine/framed/backproject.h"
#include "engine/framed/frame_workspace.h"

namespace wispen {
namespace {

// What the transposed band dot of one octave reads.
template <class Real>
struct BandContext {
  const CqtOctaveBank<Real>* oct;
  const char* active;  // per kernel row: whether its bin's cotangent reaches this octave
  std::int32_t n_bins;
  std::int64_t frames;
  OutputKind kind;
  const Real* g;
  CqtClassRemap<Real> remap;
  Real eps;
};

// The spectrum gradient (gr, gi) of frame f of row b; spec is the frame's forward spectrum
// (unused for the complex kind).
template <class Real>
void band_adjoint(const BandContext<Real>& c, std::int64_t b, std::int64_t f, const Real* spec,
                  Real* gr, Real* gi) {
  const CqtOctaveBank<Real>& oct = *c.oct;
  const std::int32_t bins = oct.n_fft / 2 + 1;
  std::fill(gr, gr + bins, Real(0));
  std::fill(gi, gi + bins, Real(0));
  const Real db = static_cast<Real>(8.685889638065037);  // 20·log10(e)
  for (std::int32_t r = 0; r < oct.n_rows; ++r) {
    if (!c.active[r]) continue;
    const std::int64_t k = oct.bin0 + r;
    const std::int64_t off = static_cast<std::int64_t>(r) * bins;
    const Real* re = oct.re + off;
    const Real* im = oct.im + off;
    Real wr, wi;
    if (c.kind == OutputKind::kComplex) {
      const std::int64_t at = (b * c.n_bins + k) * c.frames + f;
      wr = c.g[2 * at];
      wi = c.g[2 * at + 1];
    } else {
      Real zr = 0, zi = 0;
      band_dot<Real>(re, im, spec, oct.lo[r], oct.hi[r], &zr, &zi);
      const Real p = std::fma(zi, zi, zr * zr);
      Real v;
      if (c.remap.classes != nullptr) {
        v = c.g[(b * c.remap.n_classes + c.remap.classes[k]) * c.frames + f];
        if (c.remap.divisor != nullptr) v = v / c.remap.divisor[b * c.frames + f];
      } else {
        v = c.g[(b * c.n_bins + k) * c.frames + f];
      }
      Real s;
      if (c.kind == OutputKind::kMagnitude) {
        const Real m = std::sqrt(p);
        s = m > 0 ? v / m : Real(0);
      } else if (c.kind == OutputKind::kPower) {
        s = v + v;
      } else {
        s = db / (p + c.eps) * v;
      }
      wr = s * zr;
      wi = s * zi;
    }
    for (std::int32_t j = oct.lo[r]; j <= oct.hi[r]; ++j) {
      gr[j] += std::fma(wi, im[j], wr * re[j]);
      gi[j] += std::fma(wi, re[j], -(wr * im[j]));
    }
  }
}

// Adds one octave's framing adjoint into D (B rows of L samples of the level): the block walk
// of the framed adjoints over the padded level signal, without a window; the gradient of the
// zero padding is dropped.
template <class Real>
void level_adjoint(const Real* xi, std::int64_t B, std::int64_t L, const BandContext<Real>& c,
                   Real* D) {
  const CqtOctaveBank<Real>& oct = *c.oct;
  const std::int32_t N = oct.n_fft;
  const std::int32_t hop = oct.hop;
  const std::int64_t P = N / 2;
  const std::int32_t bins = N / 2 + 1;
  const bool use_signal = c.kind != OutputKind::kComplex;
  const SpectrumGradient<Real> produce = [&](std::int64_t b, std::int64_t f, std::int32_t count,
                                             std::complex<Real>* d) {
    thread_local AlignedVector<std::complex<Real>> spec;
    thread_local AlignedVector<Real> gr, gi;
    FrameWorkspace<Real>* ws = frame_workspace<Real>(N);
    spec.resize(static_cast<std::size_t>(count) * bins);
    gr.resize(static_cast<std::size_t>(bins));
    gi.resize(static_cast<std::size_t>(bins));
    if (use_signal) {
      octave_frame_spectra<Real>(ws, rfft_fast_path_ok(ws), xi + b * L, L, f, count, hop,
                                 spec.data());
    }
    for (std::int32_t r = 0; r < count; ++r) {
      const Real* s =
          reinterpret_cast<const Real*>(spec.data() + static_cast<std::int64_t>(r) * bins);
      band_adjoint<Real>(c, b, f + r, s, gr.data(), gi.data());
      std::complex<Real>* dr = d + static_cast<std::int64_t>(r) * bins;
      for (std::int32_t j = 0; j < bins; ++j) dr[j] = {gr[j], gi[j]};
    }
  };
  const BlockGradient<Real> add_on_signal = [&](std::int64_t b, std::int64_t s0, std::int64_t s1,
                                                const Real* acc) {
    const std::int64_t p0 = std::max(s0, P);
    const std::int64_t p1 = std::min(P + L, s1);
    if (p1 > p0) axpy<Real>(D + b * L + (p0 - P), acc + (p0 - s0), Real(1), p1 - p0);
  };
  overlap_add_frame_gradients<Real>(B, c.frames, nullptr, N, hop, produce, add_on_signal, true);
}

}  // namespace

template <class Real>
void cqt_adjoint_kernel(const Real* x, const Real* g, std::int64_t B, std::int64_t L,
                        const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int64_t frames,
                        OutputKind kind, Real eps, Real* gx, const CqtClassRemap<Real>& remap) {
  const std::int32_t levels = cascade.n_levels;
  std::vector<std::int64_t> storage(static_cast<std::size_t>(std::max(levels, 1)));
  const auto len = level_lengths(L, levels, storage.data());
  std::fill(gx, gx + B * L, Real(0));
  if (B <= 0 || L <= 0 || frames <= 0 || levels < 1) return;
  const bool use_signal = kind != OutputKind::kComplex;
  std::vector<std::vector<Real>> xs(static_cast<std::size_t>(levels));
  if (use_signal) {
    for (std::int32_t i = 1; i < levels; ++i) {
      xs[i].resize(static_cast<std::size_t>(B * len[i]));
      halve_signal<Real>(i == 1 ? x : xs[i - 1].data(), B, len[i - 1], cascade.taps, xs[i].data());
    }
  }
  // Which kernel rows receive their bin's cotangent.
  std::vector<std::int32_t> owner(static_cast<std::size_t>(std::max(n_bins, 0)));
  cqt_bin_owners(cascade, n_bins, owner.data());
  std::vector<std::vector<char>> active(cascade.octaves.size());
  for (std::size_t i = 0; i < cascade.octaves.size(); ++i) {
    const CqtOctaveBank<Real>& oct = cascade.octaves[i];
    active[i].resize(static_cast<std::size_t>(std::max(oct.n_rows, 0)));
    for (std::int32_t r = 0; r < oct.n_rows; ++r) {
      active[i][r] =
          remap.classes != nullptr || owner[oct.bin0 + r] == static_cast<std::int32_t>(i);
    }
  }
  std::vector<std::vector<Real>> gs(static_cast<std::size_t>(levels));
  for (std::int32_t i = levels - 1; i >= 0; --i) {
    Real* D = gx;
    if (i > 0) {
      gs[i].assign(static_cast<std::size_t>(B * len[i]), Real(0));
      D = gs[i].data();
    }
    if (i + 1 < levels) {
      halve_signal_adjoint<Real>(gs[i + 1].data(), B, len[i], cascade.taps, D);
      gs[i + 1] = {};
    }
    const Real* xi = i == 0 ? x : (use_signal ? xs[i].data() : nullptr);
    for (std::size_t o = 0; o < cascade.octaves.size(); ++o) {
      const CqtOctaveBank<Real>& oct = cascade.octaves[o];
      if (oct.level != i) continue;
      const BandContext<Real> c{&oct, active[o].data(), n_bins, frames, kind, g, remap, eps};
      level_adjoint<Real>(xi, B, len[i], c, D);
    }
  }
}

#define WISPEN_CQT_ADJOINT_INSTANCES(Real)                                                     \
  template void cqt_adjoint_kernel<Real>(const Real*, const Real*, std::int64_t, std::int64_t, \
                                         const CqtCascade<Real>&, std::int32_t, std::int64_t,  \
                                         OutputKind, Real, Real*, const CqtClassRemap<Real>&);
WISPEN_CQT_ADJOINT_INSTANCES(double)
WISPEN_CQT_ADJOINT_INSTANCES(float)
#undef WISPEN_CQT_ADJOINT_INSTANCES

}  // namespace wispen
