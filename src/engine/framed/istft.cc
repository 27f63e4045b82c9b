// CPU iSTFT: the output is produced in blocks of whole hops, one item per block of one row, so
// every item writes a disjoint part of the result; the frames overlapping a block are
// inverse-transformed in groups of up to rows_per_task, one batched call per group (a frame
// that overlaps two blocks is transformed for each). The adjoint divides the signal gradient by
// the envelope once per call, then transforms its frames independently.
#include "engine/framed/istft.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/aligned_vector.h"
#include "engine/framed/adjoint_rows.h"
#include "engine/framed/frame_workspace.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// Sum of wsq over the frames covering padded position p, in increasing frame order.
template <class Real>
Real envelope_sum(const Real* wsq, std::int32_t n_fft, std::int32_t hop, std::int64_t frames,
                  std::int64_t p) {
  // The first covering frame is the smallest f with f * hop + n_fft > p. For n_fft = 8, hop = 2
  // and p = 8 that is frame 1, and frames 1 to 4 contribute offsets 6, 4, 2 and 0. A position
  // between frames, possible when hop > n_fft, gets lo > hi and a sum of 0.
  const std::int64_t lo = std::max<std::int64_t>(0, (p + hop - n_fft) / hop);
  const std::int64_t hi = std::min<std::int64_t>(p / hop, frames - 1);
  Real sum = 0;
  for (std::int64_t f = lo; f <= hi; ++f) sum += wsq[p - f * hop];
  return sum;
}

// Padded positions the frames cover; 0 without frames.
std::int64_t covered_length(std::int32_t n_fft, std::int32_t hop, std::int64_t frames) {
  return frames > 0 ? n_fft + (frames - 1) * static_cast<std::int64_t>(hop) : 0;
}

}  // namespace

// Before n_fft - hop some earlier frames are missing, and from hop * frames on some later ones; in
// between the sum depends only on p mod hop. For n_fft = 8, hop = 2 and 5 frames, the head is 0 to
// 5, the periodic part 6 to 9 and the tail 10 to 15.
template <class Real>
WindowEnvelope<Real> window_square_envelope(const Real* wsq, std::int32_t n_fft, std::int32_t hop,
                                            std::int64_t frames, std::int64_t total) {
  WindowEnvelope<Real> env;
  total = std::max<std::int64_t>(total, 0);
  env.period = hop;
  env.head_end = std::min<std::int64_t>(std::max(n_fft - hop, 0), total);
  env.tail_start = static_cast<std::int64_t>(hop) * frames;
  // With too few frames the two edges meet and no periodic part exists, so the head takes every
  // position. Two frames of the example above give head_end 6 and tail_start 4, hence 10 explicit
  // values.
  if (env.tail_start <= env.head_end) {
    env.head_end = total;
    env.tail_start = total;
  }
  env.head.resize(static_cast<std::size_t>(env.head_end));
  for (std::int64_t p = 0; p < env.head_end; ++p) {
    env.head[static_cast<std::size_t>(p)] = envelope_sum(wsq, n_fft, hop, frames, p);
  }
  const std::int64_t tail_len = std::max<std::int64_t>(total - env.tail_start, 0);
  env.tail.resize(static_cast<std::size_t>(tail_len));
  for (std::int64_t q = 0; q < tail_len; ++q) {
    env.tail[static_cast<std::size_t>(q)] =
        envelope_sum(wsq, n_fft, hop, frames, env.tail_start + q);
  }
  env.periodic.assign(static_cast<std::size_t>(hop), Real(0));
  for (std::int64_t i = 0; i < hop; ++i) {
    // Finds the first position at or after head_end that is congruent to i. The remainder of a
    // negative number is negative in C++, hence the second modulo: head_end = 6, hop = 2 and i = 1
    // give -1, then 1, so p = 7.
    const std::int64_t p = env.head_end + (((i - env.head_end) % hop) + hop) % hop;
    // The periodic part can be shorter than one hop. Residues that do not occur in it stay 0, and
    // at() does not read them.
    if (p < env.tail_start) {
      env.periodic[static_cast<std::size_t>(i)] = envelope_sum(wsq, n_fft, hop, frames, p);
    }
  }
  return env;
}

// Resolves the layout and the envelope, then splits the reachable samples of each row into blocks.
// Each block gathers its frames, inverse-transforms them, overlap-adds the parts that fall inside
// it and divides by the envelope, so no two items share an accumulator or an output sample.
template <class Real>
void istft_kernel(const std::complex<Real>* spec, std::int64_t batch, std::int64_t frames,
                  const Real* window, std::int32_t n_fft, std::int32_t hop, bool center, Real* out,
                  std::int64_t out_len, std::int64_t batch_stride, std::int64_t bin_stride,
                  std::int64_t frame_stride, const Real* wsq,
                  const WindowEnvelope<Real>* envelope) {
  if (batch <= 0 || out_len <= 0) return;
  const std::int32_t bins = n_fft / 2 + 1;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const std::int64_t total = covered_length(n_fft, hop, frames);
  if (batch_stride < 0) batch_stride = static_cast<std::int64_t>(bins) * frames;
  if (frame_stride < 0) frame_stride = bins;
  const bool contiguous = bin_stride == 1 && frame_stride == bins &&
                          batch_stride == static_cast<std::int64_t>(bins) * frames;

  std::vector<Real> own_wsq;
  // The squares serve only to build the envelope, so they are not needed when the caller passes
  // one.
  if (envelope == nullptr && wsq == nullptr) {
    own_wsq.resize(static_cast<std::size_t>(n_fft));
    for (std::int32_t j = 0; j < n_fft; ++j) own_wsq[j] = window[j] * window[j];
    wsq = own_wsq.data();
  }
  WindowEnvelope<Real> own_env;
  if (envelope == nullptr) {
    own_env = window_square_envelope<Real>(wsq, n_fft, hop, frames, total);
    envelope = &own_env;
  }

  // Only the left padding is subtracted, so samples reaching into the right padding are still
  // produced. With total = 16, pad = 4 and out_len = 20, 12 samples are computed and the last 8
  // are zero-filled at the end.
  const std::int64_t n_valid = std::max<std::int64_t>(std::min(total - pad, out_len), 0);
  const std::int32_t rows = rows_per_task<Real>(n_fft);
  const std::int64_t block_len =
      hop * block_rows(hop, rows, batch, n_valid, static_cast<std::int32_t>(sizeof(Real)));
  const std::int64_t nblocks = n_valid > 0 ? (n_valid + block_len - 1) / block_len : 0;
  const std::int64_t items = batch * nblocks;
  const std::int32_t threads = effective_thread_count();
  // Aims at about four ranges per thread: 96 items on 8 threads give a grain of 3. Both inner
  // limits keep the divisor and the result at 1 or more.
  const std::int64_t grain = std::max<std::int64_t>(items / (4 * std::max(threads, 1)), 1);
  const Real tiny = std::numeric_limits<Real>::min();
  const WindowEnvelope<Real>& env = *envelope;

  parallel_for_range(items, grain, threads, [&](std::int64_t begin, std::int64_t end) {
    // Fetched inside the task because the cache is thread-local: each worker must get its own
    // workspace, not that of the thread that made the call.
    FrameWorkspace<Real>* ws = frame_workspace<Real>(n_fft);
    AlignedVector<Real> frame_rows(static_cast<std::size_t>(rows) * n_fft);
    AlignedVector<Real> acc(static_cast<std::size_t>(block_len));
    ws->spectrum_buf.resize(static_cast<std::size_t>(rows) * bins);
    std::complex<Real>* spectra = ws->spectrum_buf.data();
    for (std::int64_t item = begin; item < end; ++item) {
      // Items run through all blocks of a row before the next row: with 3 blocks per row, item 4
      // is block 1 of row 1.
      const std::int64_t b = item / nblocks;
      const std::int64_t s0 = (item % nblocks) * block_len;
      const std::int64_t s1 = std::min(s0 + block_len, n_valid);
      const std::int64_t p0 = s0 + pad;
      const std::int64_t p1 = s1 + pad;
      std::fill(acc.begin(), acc.begin() + (s1 - s0), Real(0));
      // First and last frame touching padded positions p0 to p1 - 1. For n_fft = 8, hop = 2, 5
      // frames and the block 8 to 11, these are frames 1 and 4; frame 0 ends at position 7.
      const std::int64_t f0 = std::max<std::int64_t>((p0 + hop - n_fft) / hop, 0);
      const std::int64_t f1 = std::min<std::int64_t>((p1 - 1) / hop, frames - 1);
      const std::complex<Real>* row_spec = spec + b * batch_stride;
      for (std::int64_t g0 = f0; g0 <= f1; g0 += rows) {
        const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(rows, f1 - g0 + 1));
        if (contiguous) {
          std::copy(row_spec + g0 * bins, row_spec + (g0 + count) * bins, spectra);
        } else {
          for (std::int32_t r = 0; r < count; ++r) {
            const std::complex<Real>* frame = row_spec + (g0 + r) * frame_stride;
            for (std::int32_t k = 0; k < bins; ++k) spectra[r * bins + k] = frame[k * bin_stride];
          }
        }
        // A real signal has a real bin 0 and, for even n_fft, a real last bin. For odd n_fft the
        // last bin is an ordinary complex one and keeps its imaginary part. The edit is made on
        // the copy, as spec is read-only.
        for (std::int32_t r = 0; r < count; ++r) {
          spectra[r * bins].imag(0);
          if (n_fft % 2 == 0) spectra[r * bins + bins - 1].imag(0);
        }
        irfft_batch<Real>(spectra, frame_rows.data(), count, n_fft);
        for (std::int32_t r = 0; r < count; ++r) {
          const std::int64_t start = (g0 + r) * hop;
          const Real* row = frame_rows.data() + static_cast<std::int64_t>(r) * n_fft;
          // Clips the frame to the block. Frame 1 of the example starts at 2, so for the block 8
          // to 11 only its samples 6 and 7 are added, to the first two accumulator entries.
          const std::int64_t j0 = std::max<std::int64_t>(p0 - start, 0);
          const std::int64_t j1 = std::min<std::int64_t>(p1 - start, n_fft);
          Real* a = acc.data() + (start - p0);
          for (std::int64_t j = j0; j < j1; ++j) a[j] = std::fma(window[j], row[j], a[j]);
        }
      }
      Real* dst = out + b * out_len + s0;
      for (std::int64_t j = 0; j < s1 - s0; ++j) {
        // Where the window squares sum to nothing, as at the first sample of an uncentred
        // transform whose window starts with 0, dividing would give NaN; the accumulated value is
        // kept instead.
        const Real e = env.at(p0 + j);
        dst[j] = e > tiny ? acc[j] / e : acc[j];
      }
    }
  });
  // Also covers input without frames: n_valid is then 0 and whole rows become zero.
  if (n_valid < out_len) {
    for (std::int64_t b = 0; b < batch; ++b) {
      std::fill(out + b * out_len + n_valid, out + (b + 1) * out_len, Real(0));
    }
  }
}

// Runs the steps of the inverse backwards: envelope division, window, real FFT. Its unit of work
// is a frame, not a block of samples, since each frame only reads g and writes its own output row.
template <class Real>
void istft_adjoint_kernel(const Real* g, std::int64_t batch, std::int64_t nf, const Real* window,
                          std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                          std::complex<Real>* out) {
  const std::int64_t items = batch * nf;
  if (items <= 0) return;
  const std::int32_t bins = n_fft / 2 + 1;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const std::int64_t total = covered_length(n_fft, hop, nf);
  // Samples from here on are constant zeros in the forward transform, so their gradient must not
  // reach any frame.
  const std::int64_t n_valid = std::max<std::int64_t>(std::min(total - pad, length), 0);
  const Real inv_n = Real(1) / static_cast<Real>(n_fft);
  std::vector<Real> wsq(static_cast<std::size_t>(n_fft));
  for (std::int32_t j = 0; j < n_fft; ++j) wsq[j] = window[j] * window[j];

  const std::int32_t threads = effective_thread_count();
  // Holds one value per output sample, shared by all batch rows. The loop that fills it must
  // finish before the frame loop starts reading it.
  AlignedVector<Real> divisor(static_cast<std::size_t>(std::max<std::int64_t>(n_valid, 1)));
  parallel_for_range(n_valid, 65536, threads, [&](std::int64_t begin, std::int64_t end) {
    window_envelope<Real>(begin, end, pad, n_fft, hop, nf, wsq.data(), divisor.data());
  });

  // About four ranges per thread, rounded up, but no range above 131072 samples' worth of frames.
  // With 1000 items and 8 threads the first term is 32; n_fft = 8192 lowers it to 16.
  const std::int64_t grain =
      std::min(std::max<std::int64_t>((items + 4 * threads - 1) / (4 * threads), 1),
               std::max<std::int64_t>(131072 / n_fft, 1));
  // End of the bins to be doubled. For n_fft = 8 bins 1 to 3 are doubled and bin 4 is handled
  // apart; for n_fft = 7 bins 1 to 3 are doubled and none is left over.
  const std::int32_t k_end = n_fft % 2 == 0 ? bins - 1 : bins;
  parallel_for_range(items, grain, threads, [&](std::int64_t begin, std::int64_t end) {
    FrameWorkspace<Real>* ws = frame_workspace<Real>(n_fft);
    const std::int32_t rows = ws->rows_per_task;
    std::complex<Real>* spectra = ws->spectra();
    for (std::int64_t i0 = begin; i0 < end; i0 += rows) {
      const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(rows, end - i0));
      for (std::int32_t r = 0; r < count; ++r) {
        // A group may run across batch rows, so row and frame are derived for every entry: with nf
        // = 5, index 7 is frame 2 of row 1.
        const std::int64_t b = (i0 + r) / nf;
        const std::int64_t f = (i0 + r) % nf;
        const Real* grow = g + b * length;
        Real* frame = ws->frame_buf.data() + static_cast<std::int64_t>(r) * n_fft;
        for (std::int32_t j = 0; j < n_fft; ++j) {
          const std::int64_t t = f * hop - pad + j;
          // Positions in the padding or past n_valid must be written as 0, because frame_buf still
          // holds the previous group. With pad = 4, frame 0 starts at t = -4 and its first four
          // entries are zero.
          frame[j] = (t >= 0 && t < n_valid) ? ((grow[t] / divisor[t]) * inv_n) * window[j] : 0;
        }
      }
      rfft_batch<Real>(ws->frame_buf.data(), spectra, count, n_fft);
      for (std::int32_t r = 0; r < count; ++r) {
        const std::complex<Real>* x = spectra + static_cast<std::int64_t>(r) * bins;
        std::complex<Real>* o = out + (i0 + r) * bins;
        o[0] = {x[0].real(), 0};
        // An inner bin of a one-sided spectrum also stands for its conjugate mirror, so it affects
        // the signal twice. Bin 0 and the last bin of an even length have no mirror.
        for (std::int32_t k = 1; k < k_end; ++k) o[k] = Real(2) * x[k];
        if (k_end < bins) o[bins - 1] = {x[bins - 1].real(), 0};
      }
    }
  });
}

#define WISPEN_ISTFT_INSTANCES(Real)                                                             \
  template WindowEnvelope<Real> window_square_envelope<Real>(                                    \
      const Real*, std::int32_t, std::int32_t, std::int64_t, std::int64_t);                      \
  template void istft_kernel<Real>(const std::complex<Real>*, std::int64_t, std::int64_t,        \
                                   const Real*, std::int32_t, std::int32_t, bool, Real*,         \
                                   std::int64_t, std::int64_t, std::int64_t, std::int64_t,       \
                                   const Real*, const WindowEnvelope<Real>*);                    \
  template void istft_adjoint_kernel<Real>(const Real*, std::int64_t, std::int64_t, const Real*, \
                                           std::int32_t, std::int32_t, bool, std::int64_t,       \
                                           std::complex<Real>*);
WISPEN_ISTFT_INSTANCES(double)
WISPEN_ISTFT_INSTANCES(float)
#undef WISPEN_ISTFT_INSTANCES

}  // namespace wispen
