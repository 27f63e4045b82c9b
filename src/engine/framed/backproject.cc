// Back-projection in three phases, one after another: blocks of padded positions (one item per
// block of one row, each block summed from zero in ascending frame order, so results do not
// depend on the thread count), the zeroing of the samples no frame reaches, and the fold of the
// left and right padding onto the samples they reflect.
#include "engine/framed/backproject.h"

#include <algorithm>
#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/aligned_vector.h"
#include "engine/framed/frame_workspace.h"
#include "engine/framed/stft_frame.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {

// Each item handles one block of one row: it gets the spectrum gradients of the frames touching
// the block from produce, transforms them back to time, windows and sums them into acc, and hands
// the sum to consume. Both callbacks run on worker threads, and consume sees each block once, so
// it may store without locking if different blocks go to different places. Without carry, a frame
// that touches several blocks is produced once for each of them, so produce must give the same
// values every time.
template <class Real>
void overlap_add_frame_gradients(std::int64_t batch, std::int64_t frames, const Real* window,
                                 std::int32_t n_fft, std::int32_t hop,
                                 const SpectrumGradient<Real>& produce,
                                 const BlockGradient<Real>& consume, bool carry) {
  if (batch <= 0 || frames <= 0) return;
  const std::int32_t bins = n_fft / 2 + 1;
  const std::int64_t padded = (frames - 1) * hop + n_fft;
  const std::int32_t rows_per = rows_per_task<Real>(n_fft);
  // A block is a whole number of hops, so each block starts at a multiple of hop.
  const std::int64_t block =
      hop * block_rows(hop, rows_per, batch, padded, static_cast<std::int32_t>(sizeof(Real)));
  // Rounds up, so the last block of a row may be shorter than the others.
  const std::int64_t nb = (padded - 1 + block) / block;
  const std::int64_t items = batch * nb;
  const std::int32_t threads = effective_thread_count();
  // Aims at about four tasks per thread, so that uneven work can balance out.
  const std::int64_t grain = std::max<std::int64_t>(items / (4 * std::max(threads, 1)), 1);
  // End of the bins that have a mirrored conjugate. For n_fft = 8 there are 5 bins and k_end is 4,
  // leaving bin 4 to be treated like bin 0; for n_fft = 7 there are 4 bins and k_end is 4, so no
  // such bin remains.
  const std::int32_t k_end = n_fft % 2 == 0 ? bins - 1 : bins;
  const Real scale = static_cast<Real>(n_fft);

  // Frames that straddle into the next block of the same task are kept rather than
  // transformed again; only when a frame fits in one block, so a frame spans two blocks at most.
  const bool keep = carry && n_fft <= block;
  // Most frames that can be held: the frame length in hops, rounded up, but no more than a block
  // has. With n_fft = 1024 and hop = 256 up to 4 fit, while 3 frames straddle a block boundary.
  const std::int64_t cap = keep ? std::min<std::int64_t>(block / hop, (n_fft + hop - 1) / hop) : 0;

  parallel_for_range(items, grain, threads, [&](std::int64_t begin, std::int64_t end) {
    FrameWorkspace<Real>* ws = frame_workspace<Real>(n_fft);
    AlignedVector<std::complex<Real>> d(static_cast<std::size_t>(rows_per) * bins);
    AlignedVector<Real> acc(static_cast<std::size_t>(block));
    AlignedVector<Real> held(static_cast<std::size_t>(cap) * n_fft);
    // held_item names the item the held frames are meant for; −1 means none.
    std::int64_t held_item = -1, held_first = 0, held_count = 0;
    ws->sample_buf.resize(static_cast<std::size_t>(rows_per) * n_fft);
    // Adds frame f's time gradient (n_fft values at grad) into the block [s0, s1).
    const auto add_frame = [&](std::int64_t f, const Real* grad, std::int64_t s0, std::int64_t s1) {
      const std::int64_t fs = f * hop;
      // Clips the frame to the block. Below, a is shifted so that a[j] is the frame's sample j:
      // with s0 = 8 and fs = 6, j starts at 2 and a[2] is acc[0].
      const std::int64_t j0 = std::max<std::int64_t>(s0 - fs, 0);
      const std::int64_t j1 = std::min<std::int64_t>(s1 - fs, n_fft);
      Real* a = acc.data() + (fs - s0);
      if (window != nullptr) {
        for (std::int64_t j = j0; j < j1; ++j) a[j] = std::fma(grad[j], window[j], a[j]);
      } else {
        for (std::int64_t j = j0; j < j1; ++j) a[j] = a[j] + grad[j];
      }
    };
    for (std::int64_t item = begin; item < end; ++item) {
      // Items count the blocks row by row: with nb = 3, item 7 is block 1 of row 2.
      const std::int64_t b = item / nb;
      const std::int64_t s0 = (item % nb) * block;
      const std::int64_t s1 = std::min(s0 + block, padded);
      // First and last frame touching [s0, s1). With n_fft = 4, hop = 2 and s0 = 8 the first is
      // frame 3, which spans 6 … 9; frame 2 ends at 7.
      const std::int64_t f0 = std::max<std::int64_t>((s0 - n_fft + hop) / hop, 0);
      const std::int64_t f1 = std::min<std::int64_t>((s1 - 1) / hop, frames - 1);
      std::fill(acc.begin(), acc.begin() + (s1 - s0), Real(0));
      std::int64_t f = f0;
      // The held frames are the block's earliest, so adding them first keeps the ascending order
      // and gives the same rounding as transforming them again. They are stored without the
      // window, which add_frame applies.
      if (held_item == item && held_first == f0) {
        for (std::int64_t r = 0; r < held_count; ++r) {
          add_frame(f0 + r, held.data() + r * n_fft, s0, s1);
        }
        f = f0 + held_count;
      }
      held_item = -1;
      // The frames from the next block's first on, when this task runs that block too.
      const bool last_in_row = item % nb == nb - 1;
      const std::int64_t next_first = std::max<std::int64_t>((s1 - n_fft + hop) / hop, 0);
      // Holding pays off only if this task also runs the next block of the same row, since the
      // buffer belongs to the task. The frames must also fit, and all of them must be transformed
      // in this pass: a frame before f came from the held buffer and will not pass through the
      // copy below.
      const bool hold = keep && !last_in_row && item + 1 < end && next_first <= f1 &&
                        f1 - next_first + 1 <= cap && next_first >= f;
      while (f <= f1) {
        const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(rows_per, f1 - f + 1));
        produce(b, f, count, d.data());
        // Taken after produce returns, because a producer may work in the same per-thread
        // workspace, as recompute_frame_spectra does.
        ws->spectrum_buf.resize(static_cast<std::size_t>(count) * bins);
        std::complex<Real>* y = ws->spectrum_buf.data();
        for (std::int32_t r = 0; r < count; ++r) {
          const std::complex<Real>* dr = d.data() + static_cast<std::int64_t>(r) * bins;
          std::complex<Real>* yr = y + static_cast<std::int64_t>(r) * bins;
          // Bin 0, and the last bin of an even length, occur once in the full spectrum and keep
          // only their real part. Every bin between stands for itself and its conjugate, so it is
          // halved to avoid counting twice. The factor n_fft cancels the 1/n_fft of a normalised
          // inverse transform.
          yr[0] = {scale * dr[0].real(), 0};
          for (std::int32_t k = 1; k < k_end; ++k) yr[k] = scale * (Real(0.5) * dr[k]);
          if (k_end < bins) yr[bins - 1] = {scale * dr[bins - 1].real(), 0};
        }
        irfft_batch<Real>(y, ws->sample_buf.data(), count, n_fft);
        for (std::int32_t r = 0; r < count; ++r) {
          const Real* grad = ws->sample_buf.data() + static_cast<std::int64_t>(r) * n_fft;
          add_frame(f + r, grad, s0, s1);
          if (hold && f + r >= next_first) {
            std::copy(grad, grad + n_fft, held.data() + (f + r - next_first) * n_fft);
          }
        }
        f += count;
      }
      // Set only now, when the last straddling frame has been copied; the next item checks both
      // its own number and its first frame before using them.
      if (hold) {
        held_item = item + 1;
        held_first = next_first;
        held_count = f1 - next_first + 1;
      }
      // acc is cleared and reused for the next block, so consume has to take what it needs before
      // returning.
      consume(b, s0, s1, acc.data());
    }
  });
}

// The padding sums are kept apart until all blocks are done, because a reflected position can land
// on a sample that belongs to another block and perhaps another thread. With n_fft = 4, hop = 2,
// center, length = 6 and 4 frames, padded is 10, pad is 2, and both left and right are 2.
template <class Real>
void backproject_frame_spectra(std::int64_t batch, std::int64_t frames, const Real* window,
                               std::int32_t n_fft, std::int32_t hop, bool center,
                               std::int64_t length, Real* out,
                               const SpectrumGradient<Real>& produce) {
  if (batch <= 0 || length <= 0) return;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const std::int64_t padded = frames > 0 ? (frames - 1) * hop + n_fft : 0;
  const std::int64_t left = std::min(pad, padded);
  const std::int64_t right = std::max<std::int64_t>(padded - pad - length, 0);
  // At least one element per row is allocated even when a side has no padding.
  AlignedVector<Real> left_acc(static_cast<std::size_t>(batch * std::max<std::int64_t>(left, 1)));
  AlignedVector<Real> right_acc(static_cast<std::size_t>(batch * std::max<std::int64_t>(right, 1)));
  const std::int32_t threads = effective_thread_count();

  // Every position of a block goes to exactly one place.
  const BlockGradient<Real> route = [&](std::int64_t b, std::int64_t s0, std::int64_t s1,
                                        const Real* acc) {
    for (std::int64_t p = s0; p < std::min(s1, left); ++p) left_acc[b * left + p] = acc[p - s0];
    const std::int64_t sig0 = std::max(s0, pad);
    const std::int64_t sig1 = std::min(s1, pad + length);
    // Plain assignment is enough, since the blocks do not overlap and each sum is complete; out
    // needs no clearing beforehand.
    for (std::int64_t p = sig0; p < sig1; ++p) out[b * length + p - pad] = acc[p - s0];
    for (std::int64_t p = std::max(s0, pad + length); p < s1; ++p) {
      right_acc[b * right + p - pad - length] = acc[p - s0];
    }
  };
  overlap_add_frame_gradients<Real>(batch, frames, window, n_fft, hop, produce, route, false);

  // Samples past the end of the last frame are written by no block. With no frames padded is 0,
  // from is 0 and the whole row is cleared. This must come before the fold, which adds to out.
  if (padded - pad < length) {
    const std::int64_t from = std::max<std::int64_t>(padded - pad, 0);
    parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        std::fill(out + b * length + from, out + (b + 1) * length, Real(0));
      }
    });
  }
  // Padded position j is signal position j − pad on the left, and entry j of the right part is
  // signal position length + j. Several of them may reflect onto one sample, so a row is folded by
  // a single worker.
  if (left > 0 || right > 0) {
    parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        Real* row = out + b * length;
        for (std::int64_t j = 0; j < left; ++j) {
          row[reflect_index(j - pad, length)] += left_acc[b * left + j];
        }
        for (std::int64_t j = 0; j < right; ++j) {
          row[reflect_index(length + j, length)] += right_acc[b * right + j];
        }
      }
    });
  }
}

// Repeats the forward framing for frames f … f + count − 1 of row b: reflected samples times the
// window, then the real transform into d. x must still hold the forward input, and count must not
// exceed the rows that the workspace's frame_buf holds.
template <class Real>
void recompute_frame_spectra(const Real* x, std::int64_t length, std::int64_t b, std::int64_t f,
                             std::int32_t count, const Real* window, std::int32_t n_fft,
                             std::int32_t hop, std::int64_t pad, std::complex<Real>* d) {
  FrameWorkspace<Real>* ws = frame_workspace<Real>(n_fft);
  const Real* signal = x + b * length;
  for (std::int32_t r = 0; r < count; ++r) {
    Real* frame = ws->frame_buf.data() + static_cast<std::int64_t>(r) * n_fft;
    const std::int64_t st = (f + r) * hop - pad;
    for (std::int32_t j = 0; j < n_fft; ++j) {
      frame[j] = signal[reflect_index(st + j, length)] * window[j];
    }
  }
  rfft_batch<Real>(ws->frame_buf.data(), d, count, n_fft);
}

template <class Real>
void stft_adjoint_kernel(std::int64_t batch, std::int64_t frames, const Real* window,
                         std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                         Real* out, const std::complex<Real>* cot) {
  const std::int32_t bins = n_fft / 2 + 1;
  const SpectrumGradient<Real> produce = [=](std::int64_t b, std::int64_t f, std::int32_t count,
                                             std::complex<Real>* d) {
    // The cotangent is stored bin by bin with the frames adjacent, while the transforms want one
    // frame's bins adjacent, so the producer transposes the requested frames.
    const std::complex<Real>* row = cot + b * bins * frames;
    for (std::int32_t r = 0; r < count; ++r) {
      for (std::int32_t k = 0; k < bins; ++k) d[r * bins + k] = row[k * frames + f + r];
    }
  };
  backproject_frame_spectra<Real>(batch, frames, window, n_fft, hop, center, length, out, produce);
}

// Adjoint for real-valued outputs. Their derivative depends on the spectrum itself, so the
// producer first recomputes it into d and then replaces each bin by its gradient, using the real
// cotangent c.
template <class Real>
void stft_adjoint_mode_kernel(const Real* x, std::int64_t batch, std::int64_t frames,
                              const Real* window, std::int32_t n_fft, std::int32_t hop, bool center,
                              std::int64_t length, Real* out, const Real* cot, OutputKind kind,
                              Real eps) {
  const std::int32_t bins = n_fft / 2 + 1;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const Real db_scale = static_cast<Real>(4.342944819032518);  // 10 / ln 10
  const SpectrumGradient<Real> produce = [=](std::int64_t b, std::int64_t f, std::int32_t count,
                                             std::complex<Real>* d) {
    recompute_frame_spectra<Real>(x, length, b, f, count, window, n_fft, hop, pad, d);
    const Real* row = cot + b * bins * frames;
    for (std::int32_t r = 0; r < count; ++r) {
      for (std::int32_t k = 0; k < bins; ++k) {
        std::complex<Real>& v = d[r * bins + k];
        const Real xr = v.real();
        const Real xi = v.imag();
        const Real c = row[k * frames + f + r];
        if (kind == OutputKind::kMagnitude) {
          const Real m = std::sqrt(std::fma(xi, xi, xr * xr));
          if (m > 0) {
            // The gradient is c·X/|X|: for X = 3 + 4i and c = 2, m is 5 and v becomes 1.2 + 1.6i.
            // A bin of magnitude 0 has no direction and gets gradient 0.
            const Real q = c / m;
            v = {xr * q, xi * q};
          } else {
            v = 0;
          }
        } else if (kind == OutputKind::kPower) {
          // The derivative of |X|² gives 2c·X, so X = 3 + 4i with c = 1 becomes 6 + 8i.
          v = {xr * (c + c), xi * (c + c)};
        } else {
          // Derivative of 10·log10(|X|² + eps). The fused step forms t = 2·c·s, where the 2 comes
          // from differentiating the square; a positive eps keeps the division finite for a zero
          // bin.
          const Real s = db_scale / (std::fma(xi, xi, xr * xr) + eps);
          const Real t = std::fma(c, s, c * s);
          v = {t * xr, t * xi};
        }
      }
    }
  };
  backproject_frame_spectra<Real>(batch, frames, window, n_fft, hop, center, length, out, produce);
}

#define WISPEN_BACKPROJECT_INSTANCES(Real)                                                       \
  template void overlap_add_frame_gradients<Real>(                                               \
      std::int64_t, std::int64_t, const Real*, std::int32_t, std::int32_t,                       \
      const SpectrumGradient<Real>&, const BlockGradient<Real>&, bool);                          \
  template void backproject_frame_spectra<Real>(std::int64_t, std::int64_t, const Real*,         \
                                                std::int32_t, std::int32_t, bool, std::int64_t,  \
                                                Real*, const SpectrumGradient<Real>&);           \
  template void stft_adjoint_kernel<Real>(std::int64_t, std::int64_t, const Real*, std::int32_t, \
                                          std::int32_t, bool, std::int64_t, Real*,               \
                                          const std::complex<Real>*);                            \
  template void stft_adjoint_mode_kernel<Real>(                                                  \
      const Real*, std::int64_t, std::int64_t, const Real*, std::int32_t, std::int32_t, bool,    \
      std::int64_t, Real*, const Real*, OutputKind, Real);                                       \
  template void recompute_frame_spectra<Real>(                                                   \
      const Real*, std::int64_t, std::int64_t, std::int64_t, std::int32_t, const Real*,          \
      std::int32_t, std::int32_t, std::int64_t, std::complex<Real>*);
WISPEN_BACKPROJECT_INSTANCES(double)
WISPEN_BACKPROJECT_INSTANCES(float)
#undef WISPEN_BACKPROJECT_INSTANCES

}  // namespace wispen
