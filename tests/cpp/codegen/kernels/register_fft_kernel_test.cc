// The register complex FFT kernel and its paired-half family: the text of a small kernel line by
// line, the contract (threads, shared bytes, grid, launch bounds with their minimum blocks) of
// the worked shapes, how paired requests resolve, refused shapes, keys, and runs on the CPU
// executor against the CPU engine over every shape class (sampled within a class by the run's
// seed) in every precision, direction and exchange.
#include "codegen/kernels/register_fft_kernel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernels/fft_kernel_rows.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/text_search.h"
#include "cuda/standin.h"

namespace wispen::codegen {
namespace {

using test::has;

RegisterFftShape shape(int n, RadixList radices, Precision p, int ept) {
  RegisterFftShape s;
  s.n = n;
  s.radices = std::move(radices);
  s.precision = p;
  s.ept = ept;
  return s;
}

RegisterFftShape half_storage(RegisterFftShape s) {
  s.io_full = false;
  return s;
}

RegisterFftShape paired(int n, RadixList radices, int ept) {
  RegisterFftShape s = shape(n, std::move(radices), Precision::kHalf, ept);
  s.io_full = false;
  s.pair = true;
  return s;
}

GeneratedKernel generate(const RegisterFftShape& s) {
  return gen_fft_register_kernel(s, cuda_backend());
}

TEST(RegisterFftKernel, SmallKernelText) {
  const std::string t = generate(shape(16, {4, 4}, Precision::kFloat, 4)).source;
  const std::string head =
      "#define SHP(i) (i)\n"
      "extern \"C\" __global__ void __launch_bounds__(4, 2) wispen_fft(const iot* __restrict__ "
      "x, iot* __restrict__ out, const cplx* __restrict__ tw, int nrows) {\n"
      "  extern __shared__ float shbuf[];\n"
      "  int tid = threadIdx.x % 4;\n"
      "  I64 batch = (I64)blockIdx.x * 1 + threadIdx.x / 4;\n"
      "  I64 brow = batch < nrows - 1 ? batch : nrows - 1;\n"
      "  const DEV iot* xb = x + brow * 16;\n"
      "  TG float* v = shbuf + (threadIdx.x / 4) * 52;\n"
      "  int wb = tid * 5;\n"
      "  int j0 = tid + 0;\n"
      "  iot tu1 = xb[j0 + 0]; cplx u1 = cmk((float)tu1.x, (float)tu1.y);\n"
      "  iot tu2 = xb[j0 + 4]; cplx u2 = cmk((float)tu2.x, (float)tu2.y);\n"
      "  iot tu3 = xb[j0 + 8]; cplx u3 = cmk((float)tu3.x, (float)tu3.y);\n"
      "  iot tu4 = xb[j0 + 12]; cplx u4 = cmk((float)tu4.x, (float)tu4.y);\n";
  EXPECT_TRUE(has(t, "typedef cplx iot;\n" + head)) << t;
  // One group per thread in both stages: one exchange of four values, stores at tid + 4 l.
  EXPECT_EQ(t.find("int j", t.find("int j0") + 1), std::string::npos);
  EXPECT_TRUE(has(t, "  if (batch < nrows) { out[batch * 16 + tid + 12] = make_float2("));
  // The inverse conjugates on load and on store and scales by INVSC.
  RegisterFftShape inv = shape(16, {4, 4}, Precision::kFloat, 4);
  inv.inverse = true;
  const std::string i = generate(inv).source;
  EXPECT_TRUE(has(i, "#define INVSC ((float)(1.0 / 16))\n"));
  EXPECT_TRUE(has(i, "cplx u1 = cmk((float)tu1.x, -(float)tu1.y);"));
  EXPECT_TRUE(has(i, ".y * INVSC))); }"));
  // A single stage has no rotation and no exchange: the codelet's outputs go out directly.
  const std::string one = generate(shape(8, {8}, Precision::kDouble, 8)).source;
  EXPECT_FALSE(has(one, "shbuf +"));
  EXPECT_FALSE(has(one, " = tw["));
  EXPECT_TRUE(has(one, "out[batch * 8 + tid + 7] = "));
}

TEST(RegisterFftKernel, ContractsOfTheWorkedShapes) {
  struct Row {
    RegisterFftShape s;
    unsigned threads, rows_per_block, shared;
    std::string bounds;
  };
  RegisterFftShape window = shape(64, {4, 4, 4}, Precision::kDouble, 16);
  window.window = 16;
  window.rows = 2;
  RegisterFftShape half_area = half_storage(shape(1024, {16, 16, 4}, Precision::kFloat, 16));
  half_area.half_shared = true;
  RegisterFftShape four_rows = half_area;
  four_rows.rows = 4;
  RegisterFftShape wide = shape(4096, {16, 16, 16}, Precision::kDouble, 16);
  wide.rows = 4;
  const Row rows[] = {
      {shape(16, {4, 4}, Precision::kFloat, 4), 4, 1, 208, "(4, 2)"},
      {shape(1024, {16, 16, 4}, Precision::kFloat, 16), 64, 1, 4480, "(64, 2)"},
      {half_storage(shape(1024, {16, 16, 4}, Precision::kFloat, 16)), 64, 1, 4480, "(64, 12)"},
      {half_storage(shape(2048, {16, 16, 8}, Precision::kFloat, 16)), 128, 1, 8832, "(128, 6)"},
      {half_storage(shape(4096, {16, 16, 16}, Precision::kDouble, 16)), 256, 1, 35072, "(256, 4)"},
      {half_area, 64, 1, 2240, "(64, 12)"},
      // 8 blocks of 256 threads would not fit a multiprocessor's 1536: lowered to 6.
      {half_storage(shape(4096, {16, 16, 16}, Precision::kHalf, 16)), 256, 1, 8768, "(256, 6)"},
      {four_rows, 256, 4, 4 * 2240, "(256, 6)"},
      {wide, 1024, 4, 140288, "(1024)"},
      // The window exchange: W / 16 + W + 1 complex values per row, no minimum blocks.
      {window, 8, 2, 2 * 18 * 16, "(8)"},
      {paired(512, {16, 16, 2}, 16), 32, 2, 2304, "(32, 2)"},
      {paired(4096, {32, 16, 8}, 32), 128, 2, 17024, "(128, 3)"},
  };
  for (const Row& r : rows) {
    const GeneratedKernel k = generate(r.s);
    EXPECT_EQ(k.launch.entry, "wispen_fft");
    EXPECT_EQ(k.launch.block, r.threads) << r.s.key();
    EXPECT_EQ(k.launch.rows_per_block, r.rows_per_block) << r.s.key();
    EXPECT_EQ(k.launch.shared_bytes, r.shared) << r.s.key();
    EXPECT_EQ(k.launch.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
    EXPECT_TRUE(has(k.source, "__launch_bounds__" + r.bounds + " wispen_fft(")) << r.s.key();
    EXPECT_EQ(k.launch.grid_x(2 * r.rows_per_block + 1), 3u);
  }
  EXPECT_THROW(generate(shape(16, {4, 4}, Precision::kFloat, 4)).launch.grid_x(0),
               std::logic_error);
  // The lowered bound compiles without the assembler's warning.
  if (test::nvrtc_present()) {
    EXPECT_EQ(test::compile_problems(generate(four_rows).source), "");
  }
}

TEST(RegisterFftKernel, PairedRequestsResolve) {
  const GeneratedKernel p = generate(paired(1024, {16, 16, 4}, 16));
  EXPECT_TRUE(has(p.source, "struct cplx { __half2 x, y; };\ntypedef __half2 iot;\n"));
  EXPECT_TRUE(has(p.source, "I64 r1c = row1 < nrows - 1 ? row1 : nrows - 1;"));
  EXPECT_TRUE(has(p.source, "extern __shared__ __half2 shbuf[];"));
  EXPECT_EQ(paired(1024, {16, 16, 4}, 16).key().rfind("cpair16_", 0), 0u);
  // A paired request that is inverse, not in half arithmetic or not split gives the ordinary
  // kernel, one row per slot.
  RegisterFftShape inverse = paired(1024, {16, 16, 4}, 16);
  inverse.inverse = true;
  RegisterFftShape wider = paired(1024, {16, 16, 4}, 16);
  wider.precision = Precision::kFloat;
  RegisterFftShape window = paired(1024, {16, 16, 4}, 16);
  window.window = 512;
  for (const RegisterFftShape& s : {inverse, wider, window}) {
    const GeneratedKernel k = generate(s);
    EXPECT_FALSE(has(k.source, "struct cplx")) << s.key();
    EXPECT_EQ(k.launch.rows_per_block, 1u);
    EXPECT_EQ(s.key().rfind("cregfft_", 0), 0u);
  }
}

TEST(RegisterFftKernel, RefusesShapesItCannotCompute) {
  RegisterFftShape rows0 = shape(16, {4, 4}, Precision::kFloat, 4);
  rows0.rows = 0;
  RegisterFftShape window = shape(64, {4, 4, 4}, Precision::kFloat, 16);
  window.window = 24;  // does not divide 64
  RegisterFftShape narrow = shape(64, {4, 4, 4}, Precision::kFloat, 4);
  narrow.window = 8;  // T = 16 does not divide it
  const RegisterFftShape bad[] = {
      shape(16, {4, 2}, Precision::kFloat, 4),  // radices multiply to 8
      shape(16, {}, Precision::kFloat, 4),      // no radices
      shape(16, {4, 4}, Precision::kFloat, 3),  // ept does not divide n
      shape(16, {8, 2}, Precision::kFloat, 4),  // 8 does not divide ept
      rows0,
      window,
      narrow,
      paired(448, {16, 4, 7}, 112),  // the paired type cannot scale by a real constant
      paired(176, {16, 11}, 176),
  };
  for (const RegisterFftShape& s : bad) {
    EXPECT_THROW(generate(s), std::logic_error) << s.key();
  }
  RegisterFftShape ordinary = paired(448, {16, 4, 7}, 112);
  ordinary.pair = false;
  EXPECT_NO_THROW(generate(ordinary));
}

// Two shapes share a key exactly when they share a text: flags that a shape resolves away (a
// split asked with a narrower window, a half area without half storage, a pair that cannot be
// paired) change neither.
TEST(RegisterFftKernel, KeysAreInjectiveAndTextsRepeat) {
  std::map<std::string, std::string> text_of_key, key_of_text;
  for (Precision p : {Precision::kHalf, Precision::kFloat, Precision::kDouble}) {
    for (bool inverse : {false, true}) {
      for (int rows : {1, 2}) {
        for (int window : {0, 64, 32}) {
          for (bool io_full : {false, true}) {
            for (bool split : {false, true}) {
              for (bool half_shared : {false, true}) {
                for (bool pair : {false, true}) {
                  RegisterFftShape s = shape(64, {4, 4, 4}, p, 16);
                  s.inverse = inverse;
                  s.rows = rows;
                  s.window = window;
                  s.io_full = io_full;
                  s.split = split;
                  s.half_shared = half_shared;
                  s.pair = pair;
                  const GeneratedKernel k = generate(s);
                  EXPECT_EQ(k.key, s.key());
                  EXPECT_EQ(k.source, generate(s).source);
                  const auto [kt, new_key] = text_of_key.emplace(k.key, k.source);
                  EXPECT_TRUE(new_key || kt->second == k.source) << "one key, two texts: " << k.key;
                  const auto [tk, new_text] = key_of_text.emplace(k.source, k.key);
                  EXPECT_TRUE(new_text || tk->second == k.key) << k.key << " and " << tk->second;
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(text_of_key.size(), 40u);
  EXPECT_NE(shape(64, {4, 16}, Precision::kFloat, 16).key(),
            shape(64, {16, 4}, Precision::kFloat, 16).key());
}

using Candidate = test::RegisterFftCandidate;
using ShapeClass = test::RegisterFftClass;
using Variant = test::RegisterFftVariant;

// A Turing part opts in to at most 64 KiB of shared memory per block; a shape the seed sends
// there that needs more runs on the Ampere stand-in, as a driver would never pick that device.
constexpr std::uint32_t kTuringSharedOptIn = 64 * 1024;

void run_shape(const RegisterFftShape& s, int rows_per_block, int device, std::uint32_t seed) {
  const GeneratedKernel k = generate(s);
  if (device == test::kDevice75 && k.launch.shared_bytes > kTuringSharedOptIn) {
    device = test::kDevice86;
  }
  EXPECT_EQ(test::compile_problems(k.source), "") << s.key();
  const Precision storage = s.io_full ? s.precision : Precision::kHalf;
  for (const std::int64_t nrows : {1, 2 * rows_per_block, 2 * rows_per_block + 1}) {
    EXPECT_EQ(test::run_complex_against_engine(k, s.key(), s.n, nrows, storage, s.precision,
                                               s.inverse, device, seed),
              "");
  }
}

// Every class in every run, one candidate each, with the variants rotating over the classes by
// the seed so that every variant runs; the paired kernel on one of its four driver shapes.
TEST(RegisterFftKernel, RunsMatchTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const std::uint32_t seed = test::run_seed();
  const std::vector<ShapeClass> classes = test::register_fft_classes();
  const std::vector<Variant> kVariants = test::register_fft_variants();
  const std::size_t variants = kVariants.size();
  const std::size_t runs = test::kSanitizerBuild ? 1 : std::max(classes.size(), variants);
  for (std::size_t i = 0; i < runs; ++i) {
    const ShapeClass& cls = classes[(seed + i) % classes.size()];
    const Candidate& c = cls.candidates[(seed / 7 + i) % cls.candidates.size()];
    const Variant& v = kVariants[i % variants];
    const RegisterFftShape s = test::register_fft_shape(c, v, 1 + static_cast<int>((seed + i) % 2));
    SCOPED_TRACE(std::string(cls.name) + ", " + v.name);
    run_shape(s, s.rows, (seed + i) % 3 == 0 ? test::kDevice75 : test::kDevice86, seed + i);
  }
  if (test::kSanitizerBuild) return;
  // Half arithmetic compiles slowly for long straight-line rows, so it runs on the register
  // shapes the half drivers use; the 4096-point paired kernel takes the compiler about a minute,
  // so its text and contract are checked above, and it shares every emitter with these three.
  RegisterFftShape halves[] = {
      half_storage(shape(64, {8, 8}, Precision::kHalf, 8)),
      half_storage(shape(256, {16, 16}, Precision::kHalf, 16)),
      half_storage(shape(48, {4, 4, 3}, Precision::kHalf, 12)),
  };
  RegisterFftShape& half = halves[seed % 3];
  half.inverse = seed % 2 == 1;
  {
    SCOPED_TRACE("half arithmetic");
    run_shape(half, 1, test::kDevice86, seed);
  }
  const RegisterFftShape pairs[] = {
      paired(512, {16, 16, 2}, 16),
      paired(1024, {16, 16, 4}, 16),
      paired(2048, {16, 16, 8}, 16),
  };
  SCOPED_TRACE("paired half");
  run_shape(pairs[seed / 3 % 3], 1, test::kDevice86, seed);
}

// Above 48 KiB of dynamic shared memory the launch raises the function's limit first; a device
// whose opt-in limit is 48 KiB refuses the launch instead of running it with too little.
TEST(RegisterFftKernel, LaunchFollowsTheContract) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  RegisterFftShape s = shape(1024, {16, 16, 4}, Precision::kDouble, 16);
  s.rows = 6;
  const GeneratedKernel k = generate(s);
  ASSERT_GT(k.launch.shared_bytes, 49152u);
  test::Standin& standin = test::standin();
  for (const int limit : {101376, 49152}) {
    standin.set_attribute(test::kDevice86, 97, limit);
    standin.clear_log();
    std::string result = "not run";
    if (limit > 49152) {
      result = test::run_complex_against_engine(k, s.key(), s.n, 13, Precision::kDouble,
                                                Precision::kDouble, false, test::kDevice86, 3);
    } else {
      EXPECT_THROW(test::run_complex_against_engine(k, s.key(), s.n, 13, Precision::kDouble,
                                                    Precision::kDouble, false, test::kDevice86, 3),
                   std::runtime_error);
    }
    const std::vector<std::string> log = standin.log();
    std::size_t set = log.size(), launch = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind("cuFuncSetAttribute", 0) == 0 && set == log.size()) set = i;
      if (log[i].rfind("cuLaunchKernel", 0) == 0) launch = i;
    }
    if (limit > 49152) {
      EXPECT_EQ(result, "");
      ASSERT_EQ(standin.launches().size(), 1u);
      const StandinLaunch l = standin.launches()[0];
      EXPECT_EQ(l.grid[0], 3u);
      EXPECT_EQ(l.block[0], k.launch.block);
      EXPECT_EQ(l.shared_bytes, k.launch.shared_bytes);
      EXPECT_LT(set, launch);
    } else {
      EXPECT_TRUE(standin.launches().empty());
    }
  }
  standin.set_attribute(test::kDevice86, 97, 101376);
}

}  // namespace
}  // namespace wispen::codegen
