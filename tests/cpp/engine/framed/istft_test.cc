// The window-square envelope in compact form against the direct overlap sum, the envelope
// range kernel of the adjoints, and the iSTFT kernel's strided and frame-major spectrum reads
// (the FFI layout and Griffin-Lim's), which Python reaches only through one of them.
#include "engine/framed/istft.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "engine/framed/adjoint_rows.h"

namespace wispen {
namespace {

double direct_envelope(const std::vector<double>& wsq, int n_fft, int hop, std::int64_t frames,
                       std::int64_t p) {
  double sum = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t j = p - f * hop;
    if (j >= 0 && j < n_fft) sum += wsq[j];
  }
  return sum;
}

TEST(WindowEnvelope, CompactFormMatchesTheOverlapSum) {
  // (n_fft, hop, frames): steady middles, hops above n_fft, single frames, few frames.
  const int cases[][3] = {{16, 4, 20}, {15, 4, 3}, {8, 12, 5},  {8, 8, 4},
                          {1, 1, 6},   {9, 2, 1},  {64, 3, 50}, {7, 7, 1}};
  for (const auto& c : cases) {
    const int n_fft = c[0], hop = c[1];
    const std::int64_t frames = c[2];
    std::vector<double> wsq(n_fft);
    for (int j = 0; j < n_fft; ++j) wsq[j] = 0.25 + j % 5;
    const std::int64_t total = n_fft + (frames - 1) * hop;
    const WindowEnvelope<double> env =
        window_square_envelope_f64(wsq.data(), n_fft, hop, frames, total);
    EXPECT_LE(env.head.size() + env.tail.size(),
              static_cast<std::size_t>(2 * n_fft + hop));  // compact whatever the frames
    for (std::int64_t p = 0; p < total; ++p) {
      EXPECT_DOUBLE_EQ(env.at(p), direct_envelope(wsq, n_fft, hop, frames, p))
          << n_fft << " " << hop << " " << frames << " " << p;
    }
  }
}

TEST(WindowEnvelope, RangeKernelGivesOneWhereTheSumVanishes) {
  // Rectangular window, hop = n_fft: 1 inside the frames; 1 beyond them too (no frame).
  std::vector<double> ones(8, 1.0), env(40, -1.0);
  window_envelope_f64(0, 40, 0, 8, 8, 4, ones.data(), env.data());
  for (double v : env) EXPECT_EQ(v, 1.0);
  // Window squares {0, .5, 1, .5}, hop 2, 6 frames over 14 positions: position 0 sums to 0
  // and gives 1; the edges hold one half; the middle sums to 1. Float instance.
  std::vector<float> wsq{0.0f, 0.5f, 1.0f, 0.5f}, out(14);
  window_envelope_f32(0, 14, 0, 4, 2, 6, wsq.data(), out.data());
  for (int p = 0; p < 14; ++p) EXPECT_EQ(out[p], (p == 1 || p == 13) ? 0.5f : 1.0f) << p;
  // With pad 3 the kernel's index 0 is position 3.
  std::vector<float> shifted(11);
  window_envelope_f32(0, 11, 3, 4, 2, 6, wsq.data(), shifted.data());
  for (int i = 0; i < 11; ++i) EXPECT_EQ(shifted[i], out[i + 3]) << i;
}

TEST(IstftKernel, StridedAndFrameMajorReadsAgree) {
  const int n_fft = 16, hop = 4, bins = 9;
  const std::int64_t frames = 7, batch = 2, out_len = 40;
  std::vector<double> window(n_fft);
  for (int j = 0; j < n_fft; ++j) window[j] = 0.5 + 0.03 * j;
  std::vector<std::complex<double>> frame_major(batch * frames * bins),
      bins_major(frame_major.size());
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int k = 0; k < bins; ++k) {
        const std::complex<double> v(std::sin(1.0 + b + 0.3 * f + 0.7 * k), std::cos(0.2 * k * f));
        frame_major[(b * frames + f) * bins + k] = v;
        bins_major[(b * bins + k) * frames + f] = v;
      }
    }
  }
  std::vector<double> a(batch * out_len, 7.0), c(batch * out_len, 9.0);
  istft_kernel_f64(frame_major.data(), batch, frames, window.data(), n_fft, hop, true, a.data(),
                   out_len, -1, 1, -1, nullptr, nullptr);
  istft_kernel_f64(bins_major.data(), batch, frames, window.data(), n_fft, hop, true, c.data(),
                   out_len, bins * frames, frames, 1, nullptr, nullptr);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], c[i]) << i;
  // Frames reach 16 + 6 * 4 - 8 = 32 output samples; the rest of each row is zero.
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t t = 32; t < out_len; ++t) EXPECT_EQ(a[b * out_len + t], 0.0);
  }
}

}  // namespace
}  // namespace wispen
