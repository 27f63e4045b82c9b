// The lane FFT kernels (two passes for N = E^2, three for N = E^3): the texts' heads, loads,
// twiddle paths and stores, the launch contract of every length the drivers ask for, refused
// shapes, keys, and runs on the CPU executor against the CPU engine for those lengths.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernels/fft_kernel_rows.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/lane_fft_ept2_kernel.h"
#include "codegen/kernels/lane_fft_ept3_kernel.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::has;

LaneFftShape lane_shape(int n, int e, Precision p, bool inverse = false, int rpb = 4,
                        bool io_full = true) {
  LaneFftShape s;
  s.n = n;
  s.e = e;
  s.precision = p;
  s.inverse = inverse;
  s.rows_per_block = rpb;
  s.io_full = io_full;
  return s;
}

GeneratedKernel lane_kernel(const LaneFftShape& s) {
  return s.e * s.e == s.n ? gen_fft_ept2_kernel(s, cuda_backend())
                          : gen_fft_ept3_kernel(s, cuda_backend());
}

TEST(LaneFftKernel, TwoPassHeadLoadsAndTwiddles) {
  const std::string f = lane_kernel(lane_shape(64, 8, Precision::kFloat)).source;
  EXPECT_TRUE(has(f,
                  "typedef cplx iot;\nextern \"C\" __global__ void __launch_bounds__(32) "
                  "wispen_fft(const iot* __restrict__ x, iot* __restrict__ out, const cplx* "
                  "__restrict__ tw, int nrows) {\n  extern __shared__ cplx shbuf[];\n"))
      << f;
  EXPECT_FALSE(has(f, "INVSC"));
  std::size_t at = 0;
  for (int j = 0; j < 8; ++j) {
    const std::size_t next = f.find(format_template("= xb[lane + $];", 8 * j), at);
    ASSERT_NE(next, std::string::npos) << j;
    at = next;
  }
  // Float: one sincos per lane, of the angle -2 pi / 64 times the lane, and six chained powers.
  EXPECT_EQ(count_of(f, "__sincosf("), 1);
  EXPECT_TRUE(has(f, "(float)(-0.098174770424681035) * (float)(lane);"));
  const std::string d = lane_kernel(lane_shape(64, 8, Precision::kDouble)).source;
  for (int k = 1; k < 8; ++k) EXPECT_TRUE(has(d, format_template("tw[(lane * $) * 1];", k)));
  EXPECT_EQ(count_of(d, "sincos"), 0);
  // Lane l's second-pass output k goes to element l + E k.
  EXPECT_TRUE(has(d, "if (batch >= nrows) return;\n  out[batch * 64 + lane + 0] = "));
  EXPECT_TRUE(has(d, "out[batch * 64 + lane + 56] = "));
}

TEST(LaneFftKernel, InverseAndHalfStorageForms) {
  const std::string inv = lane_kernel(lane_shape(343, 7, Precision::kDouble, true, 6)).source;
  EXPECT_TRUE(has(inv, "#define INVSC ((double)(1.0 / 343))\n"));
  EXPECT_EQ(count_of(inv, "-(double)p"), 7);
  EXPECT_EQ(count_of(inv, ".y * INVSC))"), 7);
  EXPECT_TRUE(has(inv, "out[batch * 343 + t / 7 + 7 * (t % 7) + 49 * 6] = make_double2("));
  EXPECT_TRUE(has(inv, "sh[((t % 7) * 7 + 3) * 7 + t / 7] = "));
  // Every twiddle of the three-pass kernel is its own table read: six per pass, two passes.
  EXPECT_EQ(count_of(inv, "] = tw["), 0);
  EXPECT_EQ(count_of(inv, " = tw[("), 12);
  const std::string half =
      lane_kernel(lane_shape(121, 11, Precision::kFloat, false, 4, false)).source;
  EXPECT_EQ(half.rfind("#include <cuda_fp16.h>\n", 0), 0u) << half.substr(0, 80);
  EXPECT_TRUE(has(half, "typedef __half2 iot;\n"));
  EXPECT_TRUE(has(half, "cmk((float)t"));
  EXPECT_EQ(count_of(half, "= __floats2half2_rn("), 11);
}

TEST(LaneFftKernel, ContractsOfTheDriverLengths) {
  struct Row {
    int n, e;
    Precision p;
    int rpb;
    unsigned threads, shared;
    const char* key_prefix;
  };
  const Row rows[] = {
      {64, 8, Precision::kFloat, 4, 32, 2304, "ceptfft_"},
      {64, 8, Precision::kDouble, 4, 32, 4608, "ceptfft_"},
      {121, 11, Precision::kFloat, 4, 44, 4224, "ceptfft_"},
      {121, 11, Precision::kDouble, 8, 88, 16896, "ceptfft_"},
      {169, 13, Precision::kDouble, 12, 156, 34944, "ceptfft_"},
      {256, 16, Precision::kFloat, 4, 64, 8704, "ceptfft_"},
      {256, 16, Precision::kDouble, 4, 64, 17408, "ceptfft_"},
      {343, 7, Precision::kDouble, 6, 294, 32928, "cept3_"},
      {1331, 11, Precision::kDouble, 2, 242, 42592, "cept3_"},
  };
  for (const Row& r : rows) {
    const LaneFftShape s = lane_shape(r.n, r.e, r.p, false, r.rpb);
    const GeneratedKernel k = lane_kernel(s);
    EXPECT_EQ(k.launch.entry, "wispen_fft");
    EXPECT_EQ(k.launch.block, r.threads) << r.n;
    EXPECT_EQ(k.launch.shared_bytes, r.shared) << r.n;
    EXPECT_EQ(k.launch.rows_per_block, static_cast<unsigned>(r.rpb));
    EXPECT_EQ(k.launch.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
    EXPECT_EQ(k.launch.grid_x(1), 1u);
    EXPECT_EQ(k.launch.grid_x(r.rpb + 1), 2u);
    EXPECT_TRUE(has(k.source, format_template("__launch_bounds__($) wispen_fft(", r.threads)));
    EXPECT_EQ(s.key().rfind(r.key_prefix, 0), 0u) << s.key();
  }
}

TEST(LaneFftKernel, RefusesShapesItCannotCompute) {
  const LaneFftShape bad[] = {
      lane_shape(64, 4, Precision::kFloat),  // 4^2 = 16 and 4^3 = 64 belong to the other generator
      lane_shape(100, 11, Precision::kFloat),
      lane_shape(64, 8, Precision::kHalf),
      lane_shape(64, 8, Precision::kFloat, false, 0),
  };
  for (const LaneFftShape& s : bad) {
    EXPECT_THROW(gen_fft_ept2_kernel(s, cuda_backend()), std::logic_error) << s.key();
  }
  EXPECT_THROW(gen_fft_ept3_kernel(lane_shape(64, 8, Precision::kDouble), cuda_backend()),
               std::logic_error);
  EXPECT_THROW(gen_fft_ept3_kernel(lane_shape(343, 7, Precision::kHalf), cuda_backend()),
               std::logic_error);
  EXPECT_NO_THROW(gen_fft_ept3_kernel(lane_shape(64, 4, Precision::kFloat), cuda_backend()));
}

TEST(LaneFftKernel, KeysAreInjectiveAndTextsRepeat) {
  std::set<std::string> keys, texts;
  int count = 0;
  for (const auto& [n, e] : std::vector<std::pair<int, int>>{{64, 8}, {256, 16}, {343, 7}}) {
    for (Precision p : {Precision::kFloat, Precision::kDouble}) {
      for (bool inverse : {false, true}) {
        for (int rpb : {1, 4}) {
          for (bool io_full : {false, true}) {
            const LaneFftShape s = lane_shape(n, e, p, inverse, rpb, io_full);
            keys.insert(s.key());
            texts.insert(lane_kernel(s).source);
            EXPECT_EQ(lane_kernel(s).source, lane_kernel(s).source);
            ++count;
          }
        }
      }
    }
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(count));
}

// Every length the drivers ask for, each in one of its precisions; the direction, the storage
// and the device rotate with the run's seed, so that every run has both directions, both
// storages and both devices. Rows: 1, a whole number of blocks, and one more.
TEST(LaneFftKernel, RunsMatchTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const std::vector<test::LaneFftLength> lengths = test::lane_fft_lengths();
  const std::uint32_t seed = test::run_seed();
  const std::size_t first = test::kSanitizerBuild ? seed % 9 : 0;
  const std::size_t last = test::kSanitizerBuild ? first + 1 : 9;
  for (std::size_t i = first; i < last; ++i) {
    const test::LaneFftLength& l = lengths[i];
    const std::uint32_t v = seed + static_cast<std::uint32_t>(i);
    const LaneFftShape s = lane_shape(l.n, l.e, l.p, v % 2 == 1, l.rpb, (v / 2) % 2 == 0);
    const GeneratedKernel k = lane_kernel(s);
    EXPECT_EQ(test::compile_problems(k.source), "") << s.key();
    const int device = (v / 4) % 2 == 0 ? test::kDevice86 : test::kDevice75;
    const Precision storage = s.io_full ? s.precision : Precision::kHalf;
    for (const std::int64_t nrows : {1, 2 * l.rpb, 2 * l.rpb + 1}) {
      EXPECT_EQ(test::run_complex_against_engine(k, s.key(), s.n, nrows, storage, s.precision,
                                                 s.inverse, device, v),
                "");
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
