// The fold happens inside the constant-Q pass (no [B, bins, frames] array is formed). The
// normaliser is a running maximum from 1e-30 over the classes in increasing order; a frame is
// scaled by its reciprocal, one multiplication per class.
#include "engine/cqt/chroma.h"

#include <algorithm>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/cqt/cqt_adjoint.h"
#include "engine/cqt/cqt_forward.h"

namespace wispen {
namespace {

// Folds constant-Q output into pitch classes and normalises each frame, forwards and for the
// gradient. Both kernels start with the same unnormalised fold and then walk its frames in
// parallel to find each frame's normaliser. The forward kernel scales its output in place at that
// point, while the adjoint stores the normalisers and hands them, with the class table, to the
// constant-Q adjoint. Arrays of classes are laid out as [batch, class, frame], so the classes of
// one frame lie `frames` elements apart.
template <class Real>
void unnormalised_chroma(const Real* x, std::int64_t B, std::int64_t L,
                         const CqtCascade<Real>& cascade, std::int64_t frames,
                         const ChromaClasses& classes, Real* out) {
  // The octave pass adds into its output, so the array has to start at zero. The cast comes first
  // to make the whole product 64-bit.
  std::fill(out, out + static_cast<std::int64_t>(classes.n_chroma) * B * frames, Real(0));
  cqt_octaves<Real>(x, B, L, cascade, frames, classes.classes, classes.n_chroma, out);
}

// fn(b, t, m) for every frame, m its normaliser in C.
template <class Real, class Fn>
void for_each_normaliser(const Real* C, std::int64_t B, std::int32_t n_bins, std::int64_t frames,
                         std::int32_t n_chroma, const Fn& fn) {
  // One work item is one frame of one signal, so callbacks for different items can write to their
  // own frame without locking. The bin count is raised to at least 1 before it sizes the chunks.
  const std::int64_t items = B * frames;
  parallel_for_range(items, chunk_rows(std::max(n_bins, 1), items, 1), effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         // With 100 frames per signal, item 205 is frame 5 of signal 2.
                         const std::int64_t b = i / frames;
                         const std::int64_t t = i % frames;
                         // This floor keeps the reciprocal finite for a silent frame, in float as
                         // well: the scale becomes about 1e30 and the zeros stay zero.
                         Real m = static_cast<Real>(1e-30);
                         for (std::int32_t c = 0; c < n_chroma; ++c) {
                           const Real v = C[(b * n_chroma + c) * frames + t];
                           if (v > m) m = v;
                         }
                         // Called once the maximum is complete, which is what lets the callback
                         // overwrite the very classes that were just read.
                         fn(b, t, m);
                       }
                     });
}

}  // namespace

template <class Real>
void chroma_kernel(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                   std::int32_t n_bins, std::int64_t frames, const ChromaClasses& classes,
                   Real* out) {
  unnormalised_chroma<Real>(x, B, L, cascade, frames, classes, out);
  const std::int32_t nc = classes.n_chroma;
  for_each_normaliser<Real>(out, B, n_bins, frames, nc,
                            [&](std::int64_t b, std::int64_t t, Real m) {
                              // Classes 2, 4 and 1 give m = 4 and a factor of 0.25, so they become
                              // 0.5, 1 and 0.25.
                              const Real inv = Real(1) / m;
                              for (std::int32_t c = 0; c < nc; ++c)
                                out[(b * nc + c) * frames + t] *= inv;
                            });
}

template <class Real>
void chroma_adjoint_kernel(const Real* G, const Real* x, std::int64_t B, std::int64_t L,
                           const CqtCascade<Real>& cascade, std::int32_t n_bins,
                           std::int64_t frames, const ChromaClasses& classes, Real* dx) {
  std::vector<Real> C(static_cast<std::size_t>(classes.n_chroma * B * frames));
  // The forward fold is run again because the normalisers are not among the arguments; its class
  // sums serve only to find them.
  unnormalised_chroma<Real>(x, B, L, cascade, frames, classes, C.data());
  std::vector<Real> W(static_cast<std::size_t>(B * frames));
  for_each_normaliser<Real>(C.data(), B, n_bins, frames, classes.n_chroma,
                            [&](std::int64_t b, std::int64_t t, Real m) { W[b * frames + t] = m; });
  C = {};
  // The remap borrows W and the class table, so W must outlive the adjoint call below. W holds one
  // value per signal and frame, shared by all classes of that frame.
  const CqtClassRemap<Real> remap{classes.classes, classes.n_chroma, W.data()};
  cqt_adjoint_kernel<Real>(x, G, B, L, cascade, n_bins, frames, OutputKind::kMagnitude, Real(0), dx,
                           remap);
}

#define WISPEN_CHROMA_INSTANCES(Real)                                                             \
  template void chroma_kernel<Real>(const Real*, std::int64_t, std::int64_t,                      \
                                    const CqtCascade<Real>&, std::int32_t, std::int64_t,          \
                                    const ChromaClasses&, Real*);                                 \
  template void chroma_adjoint_kernel<Real>(const Real*, const Real*, std::int64_t, std::int64_t, \
                                            const CqtCascade<Real>&, std::int32_t, std::int64_t,  \
                                            const ChromaClasses&, Real*);
WISPEN_CHROMA_INSTANCES(double)
WISPEN_CHROMA_INSTANCES(float)
#undef WISPEN_CHROMA_INSTANCES

}  // namespace wispen
