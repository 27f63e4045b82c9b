// The per-thread frame workspaces, the fast-path test and the framed real FFT: identity of the
// cached workspaces per thread, length and precision, the fields of a new workspace, direct
// and staged output rows (with untouched gaps) against the gathered driver and the batched
// transform.
#include "engine/framed/frame_workspace.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"
#include "engine/rfft_reference.h"

namespace wispen {
namespace {

// Asking for 256 between two requests for 512 shows that a new length does not evict the old one.
// The two precisions are compared as void pointers because their types are unrelated.
TEST(FrameWorkspace, OnePerThreadLengthAndPrecision) {
  FrameWorkspace<double>* a = frame_workspace_f64(512);
  EXPECT_EQ(frame_workspace_f64(512), a);
  EXPECT_NE(frame_workspace_f64(256), a);
  EXPECT_EQ(frame_workspace_f64(512), a);
  EXPECT_NE(static_cast<void*>(frame_workspace_f32(512)), static_cast<void*>(a));
  FrameWorkspace<double>* other = nullptr;
  // The other thread's pointer is only compared, never followed, since the thread has ended by
  // then. This thread's workspace is alive throughout, so the two addresses cannot coincide by
  // reuse of memory.
  std::thread([&] { other = frame_workspace_f64(512); }).join();
  EXPECT_NE(other, a);
}

// Workspaces persist on their thread, so the checks for zeros and empty buffers need lengths that
// no earlier test on this thread has filled. For n = 1000 there are 1000 / 2 + 1 = 501 bins, and
// 16 rows take 16000 values.
TEST(FrameWorkspace, NewWorkspaceFields) {
  const FrameWorkspace<double>* ws = frame_workspace_f64(1000);
  EXPECT_EQ(ws->n, 1000);
  EXPECT_EQ(ws->bins, 501);
  EXPECT_EQ(ws->rows_per_task, 16);
  ASSERT_EQ(ws->frame_buf.size(), 16000u);
  for (double v : ws->frame_buf) ASSERT_EQ(v, 0.0);
  EXPECT_TRUE(ws->sample_buf.empty());
  EXPECT_TRUE(ws->value_buf.empty());

  FrameWorkspace<float>* wf = frame_workspace_f32(34);
  EXPECT_EQ(wf->bins, 18);
  EXPECT_EQ(wf->rows_per_task, 128);
  EXPECT_EQ(wf->frame_buf.size(), 34u * 128);
  // spectra() must be called before the size check: it leaves the buffer with one spectrum per
  // row, here 128 * 18 = 2304 zeros.
  std::complex<float>* spectra = wf->spectra();
  EXPECT_EQ(spectra, wf->spectrum_buf.data());
  ASSERT_EQ(wf->spectrum_buf.size(), 128u * 18);
  for (const auto& v : wf->spectrum_buf) ASSERT_EQ(v, std::complex<float>(0, 0));
}

// The even lengths refused here are not multiples of 8, while the accepted ones are: 120 = 8 * 15
// passes and 60 = 4 * 15 does not. Both precisions must give the same answer.
TEST(FrameWorkspace, FastPathTest) {
  const struct {
    int n;
    bool ok;
  } cases[] = {{1024, true}, {1023, false}, {34, false}, {1050, false}, {120, true},
               {60, false},  {32, true},    {30, false}, {2000, true},  {512 * 3 * 2, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(rfft_fast_path_ok(frame_workspace_f64(c.n)), c.ok) << "n=" << c.n;
    EXPECT_EQ(rfft_fast_path_ok(frame_workspace_f32(c.n)), c.ok) << "n=" << c.n;
  }
}

// rfft_frames with the direct stride, a wider stride and no frames at all.
TEST(FrameWorkspace, FramesDirectAndStaged) {
  for (int n : {1024, 120}) {
    FrameWorkspace<double>* ws = frame_workspace_f64(n);
    // A hop of a quarter frame makes the frames overlap, so the signal needs ten hops plus one
    // frame: 3584 samples for n = 1024.
    const int count = 11, bins = ws->bins, hop = n / 4;
    const std::vector<float> data = rfft_test::random_reals((count - 1) * hop + n, 4);
    const std::vector<double> signal(data.begin(), data.end());
    const std::vector<float> wdata = rfft_test::random_reals(n, 5);
    const std::vector<double> window(wdata.begin(), wdata.end());
    std::vector<const double*> frames(count);
    for (int r = 0; r < count; ++r) frames[r] = signal.data() + r * hop;

    std::vector<std::complex<double>> want(count * bins);
    rfft_rows_gather_f64(frames.data(), window.data(), want.data(), count, n);
    std::vector<std::complex<double>> direct(count * bins);
    rfft_frames_f64(ws, frames.data(), window.data(), direct.data(), bins, count);
    EXPECT_EQ(direct, want) << "n=" << n;

    const std::complex<double> gap{-3, -3};
    // Each row gets one element more than its bins, preset to a marker value, so a write past the
    // last bin is caught.
    std::vector<std::complex<double>> staged(count * (bins + 1), gap);
    rfft_frames_f64(ws, frames.data(), window.data(), staged.data(), bins + 1, count);
    for (int r = 0; r < count; ++r) {
      for (int k = 0; k < bins; ++k) ASSERT_EQ(staged[r * (bins + 1) + k], want[r * bins + k]);
      ASSERT_EQ(staged[r * (bins + 1) + bins], gap) << "row " << r;
    }

    std::vector<std::complex<double>> untouched(4, gap);
    // With a count of 0 the window may be null and the output must not be touched.
    rfft_frames_f64(ws, frames.data(), nullptr, untouched.data(), bins + 1, 0);
    // Neither the direct nor the staged call above may have filled the workspace's spectrum
    // buffer. This relies on no earlier test calling spectra() on the same workspace.
    EXPECT_TRUE(ws->spectrum_buf.empty());
    for (const auto& v : untouched) EXPECT_EQ(v, gap);
  }
}

// Frame rows of the workspace to strided rows, for fast and other lengths.
TEST(FrameWorkspace, RowsToStrided) {
  for (int n : {1024, 1001, 45, 34}) {
    FrameWorkspace<float>* ws = frame_workspace_f32(n);
    // The count is capped at rows_per_task because the input rows must fit in frame_buf.
    const int count = std::min(ws->rows_per_task, 13), bins = ws->bins;
    const std::vector<float> data = rfft_test::random_reals(std::int64_t(count) * n, 6);
    // The rows are loaded once but transformed twice below, so the first call has to leave
    // frame_buf unchanged for the second to match.
    std::copy(data.begin(), data.end(), ws->frame_buf.begin());
    std::vector<std::complex<float>> want(count * bins);
    rfft_batch_f32(data.data(), want.data(), count, n);

    std::vector<std::complex<float>> direct(count * bins);
    rfft_rows_to_strided_f32(ws, direct.data(), bins, count);
    EXPECT_EQ(direct, want) << "n=" << n;

    const std::complex<float> gap{5, 5};
    const int stride = bins + 2;
    std::vector<std::complex<float>> staged(count * stride, gap);
    rfft_rows_to_strided_f32(ws, staged.data(), stride, count);
    for (int r = 0; r < count; ++r) {
      for (int k = 0; k < stride; ++k) {
        // The first bins elements of a row must equal the batched transform exactly, and the two
        // after them must still hold the marker.
        ASSERT_EQ(staged[r * stride + k], k < bins ? want[r * bins + k] : gap)
            << "n=" << n << " row " << r << " element " << k;
      }
    }
  }
}

}  // namespace
}  // namespace wispen
