// The staged mel reduction: text and contract, and on the stand-in driver's CPU executor the
// sparse filter bank applied to power rows (fb @ P on the host), plain and in dB, with a chunk
// starting at row0 leaving the rows before it untouched.
#include "codegen/kernels/framed/melred_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_harness.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;

// Checks the generated mel reduction twice: first as source fragments, parameter names and a grid
// size, then by running it. The run path builds a small filter bank in compressed form (lo, off,
// w), packs power rows and weights into the tested precision, uploads them, launches, synchronizes
// and reads the mel buffer back. A plain host loop over the same bank gives the expected values.
// The two tests share no state; the second is skipped when NVRTC is absent.
TEST(MelredKernel, TextAndContract) {
  const GeneratedKernel k =
      gen_melred_kernel(257, 40, 64, Precision::kFloat, cuda_backend(), true, 1e-10, 0);
  EXPECT_NE(k.source.find("#define TPF 64\n#define EPS 1e-10\n"), std::string::npos);
  // The block's y index counts from row0, so a launch needs only as many y blocks as there are
  // rows to write.
  EXPECT_NE(
      k.source.find("  I64 row = row0 + blockIdx.y;\n  const DEV float* pb = P + row * 257;\n"),
      std::string::npos)
      << k.source;
  EXPECT_NE(k.source.find("  mel[row * 40 + m] = (__half)(10.0f * log10f(acc + (float)EPS));\n"),
            std::string::npos);
  EXPECT_EQ(k.launch.params, (std::vector<std::string>{"P", "mel", "lo", "off", "w", "row0"}));
  // 40 mel values fit in one block of 64 threads.
  EXPECT_EQ(k.launch.grid_x(40), 1u);
  const GeneratedKernel d =
      gen_melred_kernel(17, 5, 32, Precision::kDouble, cuda_backend(), false, 1e-10, 1);
  // Without dB the sum is stored as it is, with neither logarithm nor EPS.
  EXPECT_NE(d.source.find("  mel[row * 5 + m] = (double)acc;\n"), std::string::npos);
}

TEST(MelredKernel, FilterBankOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const bool db : {false, true}) {
    for (const Precision prec : {Precision::kDouble, Precision::kFloat}) {
      // Sanitizer builds run the plain double variant only.
      if (test::kSanitizerBuild && (db || prec != Precision::kDouble)) continue;
      SCOPED_TRACE(std::string(db ? "db " : "plain ") + std::to_string(mode_code(prec)));
      const int n_bins = 33, n_mels = 6, rows = 5, row0 = 2, tpf = 4;
      const GeneratedKernel k =
          gen_melred_kernel(n_bins, n_mels, tpf, prec, cuda_backend(), db, 1e-10, 1);
      ASSERT_EQ(test::compile_problems(k.source), "");
      // Bands of 1 to 6 weights at increasing first bins.
      std::vector<int> off = {0}, lo;
      // Gives lo = 1, 4, 7, 10, 13, 16 and off = 0, 1, 3, 6, 10, 15, 21. The last band reads bins
      // 16 to 21, inside the 33 bins of a row.
      for (int m = 0; m < n_mels; ++m) {
        lo.push_back(3 * m + 1);
        off.push_back(off.back() + m + 1);
      }
      std::vector<double> w = test::random_real(static_cast<std::size_t>(off.back()), 101);
      // Non-negative weights and squared powers keep each sum at or above zero, so the logarithm
      // below is defined.
      for (double& v : w) v = std::abs(v);
      std::vector<double> p = test::random_real(static_cast<std::size_t>(rows) * n_bins, 102);
      for (double& v : p) v = v * v;
      const std::vector<unsigned char> pin = test::pack_real(p, prec);
      const std::vector<unsigned char> win = test::pack_real(w, prec);
      std::vector<double> want(static_cast<std::size_t>(rows) * n_mels, 0.0);
      for (int r = row0; r < rows; ++r)
        for (int m = 0; m < n_mels; ++m) {
          double acc = 0;
          // j runs over the weights while j - off[m] is the place within the band: for m = 2, j =
          // 3 to 5 reads bins 7 to 9.
          for (int j = off[m]; j < off[m + 1]; ++j)
            acc += w[j] * p[r * n_bins + lo[m] + j - off[m]];
          want[r * n_mels + m] = db ? 10 * std::log10(acc + 1e-10) : acc;
        }
      const std::size_t count = want.size();
      const std::size_t bytes = count * test::real_bytes(prec);
      test::select_device(test::kDevice86);
      DeviceBytes dp(pin), dm(std::vector<unsigned char>(bytes, test::kSentinelByte)), dlo(lo),
          doff(off), dw(win);
      std::int64_t r0 = row0;
      std::vector<void*> args = {dp.arg(), dm.arg(), dlo.arg(), doff.arg(), dw.arg(), &r0};
      const device_handle_t dev = ensure_device(test::kDevice86);
      const kernel_function_t fn = get_function(
          "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
          [&] { return k.source; }, k.launch.entry.c_str());
      // Three y blocks with row0 = 2 cover rows 2 to 4.
      ASSERT_EQ(launch_kernel(fn, k.launch.grid_x(n_mels), rows - row0, k.launch.block, 0,
                              args.data(), k.launch.entry.c_str(), nullptr),
                0);
      ASSERT_EQ(deviceSynchronize(), 0);
      const auto raw = dm.read<unsigned char>(bytes);
      const std::size_t first = static_cast<std::size_t>(row0) * n_mels;
      // The 12 values of rows 0 and 1 must still hold the sentinel bytes; only the values after
      // them are compared with the host result.
      EXPECT_TRUE(test::sentinel_kept(raw, 0, first * test::real_bytes(prec)));
      auto out = test::unpack_real(raw, count, prec);
      std::vector<double> got(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
      std::vector<double> ref(want.begin() + static_cast<std::ptrdiff_t>(first), want.end());
      const double tol = prec == Precision::kDouble ? 1e-11 : 2e-5;
      EXPECT_LE(test::max_abs_diff(got, ref, ref.size()), tol * test::max_abs(ref, ref.size()));
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
