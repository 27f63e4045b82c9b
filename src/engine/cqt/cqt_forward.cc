// The cascade walk is shared by the transform and the chroma fold: levels in order, at each
// level its octaves in list order (each one parallel run over the B·frames frames), then one
// decimation into the scratch buffer the current level does not occupy. A frame's item owns
// every output element of that frame, so ranges write disjoint outputs. Built with
// -ffp-contract=off: the power and magnitude sums round as documented below.
#include "engine/cqt/cqt_forward.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/aligned_vector.h"
#include "engine/cqt/band_dot.h"
#include "engine/cqt/halve_signal.h"
#include "engine/cqt/octave_spectra.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// Runs sink(b, t, r, re, im) for every frame item and kernel row of one octave.
template <class Real, class Sink>
void octave_pass(const Real* cur, std::int64_t B, std::int64_t len, std::int64_t frames,
                 const CqtOctaveBank<Real>& oct, const Sink& sink) {
  const std::int32_t n = oct.n_fft;
  const std::int32_t nb = n / 2 + 1;
  const std::int64_t items = B * frames;
  // Items number the frames row after row, so item i is frame i % frames of row i / frames: with
  // 100 frames, item 250 is frame 50 of row 2.
  const std::int64_t grain = chunk_rows(n, items, rows_per_task<Real>(n));
  parallel_for_range(
      items, grain, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
        FrameWorkspace<Real>* ws = frame_workspace<Real>(n);
        const bool fast = rfft_fast_path_ok(ws);
        const std::int32_t R = ws->rows_per_task;
        // Sized for the largest group the loop below can form, R frames, and reused for each group
        // of this range.
        AlignedVector<std::complex<Real>> spec(static_cast<std::size_t>(R) * nb);
        // The step is i += count at the end of the body, since a group shrinks at the end of the
        // range or of a row.
        for (std::int64_t i = begin; i < end;) {
          const std::int64_t b = i / frames;
          const std::int64_t t0 = i % frames;
          // A group stays within one row.
          const auto count =
              static_cast<std::int32_t>(std::min<std::int64_t>({R, end - i, frames - t0}));
          octave_frame_spectra<Real>(ws, fast, cur + b * len, len, t0, count, oct.hop, spec.data());
          for (std::int32_t g = 0; g < count; ++g) {
            // std::complex guarantees the interleaved (re, im) layout that this cast relies on.
            const Real* s =
                reinterpret_cast<const Real*>(spec.data() + static_cast<std::int64_t>(g) * nb);
            for (std::int32_t r = 0; r < oct.n_rows; ++r) {
              const std::int64_t off = static_cast<std::int64_t>(r) * nb;
              Real re = 0, im = 0;
              band_dot<Real>(oct.re + off, oct.im + off, s, oct.lo[r], oct.hi[r], &re, &im);
              // Ranges call the sink concurrently, so it may write only to elements belonging to
              // frame t0 + g of row b. Rows r of one frame arrive in increasing order from a
              // single range.
              sink(b, t0 + g, r, re, im);
            }
          }
          i += count;
        }
      });
}

// Walks the cascade; visit(level signal, its length, octave) for every octave of each level.
template <class Real, class Visit>
void walk_cascade(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                  const Visit& visit) {
  std::vector<std::int64_t> storage(static_cast<std::size_t>(std::max(cascade.n_levels, 1)));
  // len is a view into storage, which therefore has to outlive the walk. Odd lengths round up:
  // 1001 samples give 1001, 501, 251.
  const auto len = level_lengths(L, cascade.n_levels, storage.data());
  // Level k + 1 is written to scratch[k % 2] while level k, for k >= 1, sits in the other buffer.
  // Level 0 is read from x itself, level 1 from scratch[0], level 2 from scratch[1], and level 3
  // reuses scratch[0], so the decimator never overwrites its own input.
  std::vector<Real> scratch[2];
  const Real* cur = x;
  for (std::int32_t k = 0; k < cascade.n_levels; ++k) {
    // The whole list is scanned for each level, so octaves need not be sorted by level.
    // cqt_bin_owners repeats this exact order, and the two have to change together.
    for (const CqtOctaveBank<Real>& oct : cascade.octaves) {
      if (oct.level == k) visit(cur, len[k], oct);
    }
    // The last level has no successor: len[k + 1] would lie past the end of the span.
    if (k + 1 == cascade.n_levels) break;
    std::vector<Real>& next = scratch[k % 2];
    next.resize(static_cast<std::size_t>(B * len[k + 1]));
    halve_signal<Real>(cur, B, len[k], cascade.taps, next.data());
    cur = next.data();
  }
}

// In double only re·re is rounded before the sum, in float both products are. Both variants are
// part of the result's rounding, so merging them changes output bits.
template <class Real>
Real power_of(Real re, Real im) {
  if constexpr (sizeof(Real) == 8) {
    return std::fma(im, im, re * re);
  } else {
    return re * re + im * im;
  }
}

}  // namespace

template <class Real>
void cqt_bin_owners(const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int32_t* owner) {
  std::fill(owner, owner + std::max(n_bins, 0), -1);
  for (std::int32_t k = 0; k < cascade.n_levels; ++k) {
    // Octaves are visited as in walk_cascade, and a later one overwrites the earlier entry. If
    // octave 0 (level 0) fills bins 12..23 and octave 1 (level 1) fills bins 6..17, bins 12..17
    // end up owned by 1. The adjoint uses this table to choose which octave receives a bin's
    // cotangent.
    for (std::size_t i = 0; i < cascade.octaves.size(); ++i) {
      const CqtOctaveBank<Real>& oct = cascade.octaves[i];
      if (oct.level != k) continue;
      for (std::int32_t r = 0; r < oct.n_rows; ++r)
        owner[oct.bin0 + r] = static_cast<std::int32_t>(i);
    }
  }
}

template <class Real>
void cqt_kernel(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                std::int64_t frames, std::int32_t n_bins, OutputKind kind, Real eps, Real* out) {
  // Real values per output element; a complex bin row spans 2·frames values.
  const std::int64_t width = kind == OutputKind::kComplex ? 2 : 1;
  // Bins without an octave would otherwise keep whatever the result buffer held.
  std::vector<std::int32_t> owner(static_cast<std::size_t>(std::max(n_bins, 0)));
  cqt_bin_owners(cascade, n_bins, owner.data());
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int32_t k = 0; k < n_bins; ++k) {
      if (owner[k] >= 0) continue;
      Real* row = out + (b * n_bins + k) * frames * width;
      std::fill(row, row + frames * width, Real(0));
    }
  }
  if (B <= 0 || frames <= 0) return;
  walk_cascade<Real>(
      x, B, L, cascade, [&](const Real* cur, std::int64_t len, const CqtOctaveBank<Real>& oct) {
        octave_pass<Real>(cur, B, len, frames, oct,
                          [&](std::int64_t b, std::int64_t t, std::int32_t r, Real re, Real im) {
                            // With 84 bins, 100 frames, bin0 = 12, r = 3, b = 1 and t = 7 this is
                            // (84 + 15)·100 + 7 = 9907.
                            const std::int64_t at = (b * n_bins + oct.bin0 + r) * frames + t;
                            // The cases assign rather than add, which is what makes the octave
                            // applied last win. Accumulating here would break the agreement with
                            // cqt_bin_owners and so with the adjoint.
                            switch (kind) {
                              case OutputKind::kComplex:
                                out[2 * at] = re;
                                out[2 * at + 1] = im;
                                break;
                              case OutputKind::kMagnitude:
                                out[at] = std::sqrt(power_of(re, im));
                                break;
                              case OutputKind::kPower:
                                out[at] = power_of(re, im);
                                break;
                              default:
                                // eps keeps the logarithm finite for a silent frame: p = 0 with
                                // eps = 1e-10 gives −100 dB. The adjoint differentiates this same
                                // expression, including eps.
                                out[at] = Real(10) * std::log10(power_of(re, im) + eps);
                            }
                          });
      });
}

template <class Real>
void cqt_octaves(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                 std::int64_t frames, const std::int64_t* classes, std::int32_t n_chroma,
                 Real* out) {
  if (B <= 0 || frames <= 0) return;
  walk_cascade<Real>(
      x, B, L, cascade, [&](const Real* cur, std::int64_t len, const CqtOctaveBank<Real>& oct) {
        octave_pass<Real>(cur, B, len, frames, oct,
                          [&](std::int64_t b, std::int64_t t, std::int32_t r, Real re, Real im) {
                            const std::int64_t c = classes[oct.bin0 + r];
                            // Several bins may fold into one class, but all rows of a frame run
                            // inside one item, so these additions never race. Overlapping octaves
                            // add one after the other.
                            out[(c + n_chroma * b) * frames + t] += std::sqrt(re * re + im * im);
                          });
      });
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// types instantiated here.
#define WISPEN_CQT_FORWARD_INSTANCES(Real)                                                         \
  template void cqt_kernel<Real>(const Real*, std::int64_t, std::int64_t, const CqtCascade<Real>&, \
                                 std::int64_t, std::int32_t, OutputKind, Real, Real*);             \
  template void cqt_octaves<Real>(const Real*, std::int64_t, std::int64_t,                         \
                                  const CqtCascade<Real>&, std::int64_t, const std::int64_t*,      \
                                  std::int32_t, Real*);                                            \
  template void cqt_bin_owners<Real>(const CqtCascade<Real>&, std::int32_t, std::int32_t*);
WISPEN_CQT_FORWARD_INSTANCES(double)
WISPEN_CQT_FORWARD_INSTANCES(float)
#undef WISPEN_CQT_FORWARD_INSTANCES

}  // namespace wispen
