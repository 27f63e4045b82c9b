// The shared-memory complex FFT kernel: the load and store forms each shape picks, the defines
// and geometry of its contract, identical text for equal inputs, the launch log against the
// contract (the shared-memory attribute above 48 KiB, refused at a 48 KiB opt-in limit), and,
// on the CPU executor, every shape class in double, float and half storage, forward and inverse,
// against the CPU engine with rows past nrows and memory past every row untouched.
#include "codegen/kernels/fft_smem_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "cuda/standin.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;
using test::radices_of;

// Fills in the common defaults: 64 threads per row, one row per block, no radix 25. allow25
// reaches the generator only through the radix list. prec is the arithmetic precision and io the
// storage precision, and the generator takes rpb between inverse and io, so its argument order
// differs from this helper's.
GeneratedKernel smem(int n, Precision prec, Precision io, bool inverse, bool shp, int tpf = 64,
                     int rpb = 1, bool allow25 = false) {
  return gen_fft_smem_kernel(n, radices_of(n, allow25), prec, tpf, cuda_backend(), inverse, rpb, io,
                             shp);
}

TEST(FftSmemKernel, LoadAndStoreFormsByShape) {
  struct Case {
    const char* what;
    GeneratedKernel k;
    // Substrings of the generated text. Those in absent show that another load or store form was
    // not chosen.
    std::vector<std::string> present, absent;
  };
  // The loop bound shows how much one load moves: 1000 float values go in 500 pairs, 1024 half
  // values in 256 groups of four, and 1022, not a multiple of 4, goes one at a time. An inverse
  // negates the imaginary part on load, which a plain cp.async copy cannot do, so that text must
  // be absent there. SHP moves element 16 to 17, so the pair 16, 17 would start at byte 136 of a
  // float row, which is not a multiple of 16.
  const std::vector<Case> cases = {
      {"float pairs",
       smem(1000, Precision::kFloat, Precision::kFloat, false, false),
       {"i < 500; i += TPF", "#if __CUDA_ARCH__ >= 800", "cp.async.commit_group",
        "((float4*)(out + batch * 1000))[i] = make_float4(a.x, (a.y), c.x, (c.y));"},
       {"INVSC", "i < 1000;"}},
      {"float padded: elements",
       smem(1000, Precision::kFloat, Precision::kFloat, false, true),
       {"i < 1000; i += TPF", "#define SHP(i) ((i)+((i)>>4))"},
       {"float4", "cp.async"}},
      {"float pairs inverse",
       smem(1000, Precision::kFloat, Precision::kFloat, true, false),
       {"bufA[SHP(2 * i)] = cmk(t.x, -t.y);", "#define INVSC ((float)(1.0 / 1000))",
        "make_float4(a.x * INVSC, -(a.y * INVSC), c.x * INVSC, -(c.y * INVSC))"},
       {"cp.async"}},
      {"half quads",
       smem(1024, Precision::kFloat, Precision::kHalf, false, false),
       {"i < 256; i += TPF", "typedef __half2 iot;", "const iot* hp = (const iot*)&t;"},
       {"cp.async"}},
      {"half elements",
       smem(1022, Precision::kFloat, Precision::kHalf, false, false),
       {"i < 1022; i += TPF", "iot v = xb[i];"},
       {"float4"}},
      {"double forward",
       smem(64, Precision::kDouble, Precision::kDouble, false, false),
       {"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), \"l\"(xb + i)); }",
        "bufA[SHP(i)] = xb[i];", "tw[("},
       {"float4"}},
      {"double inverse",
       smem(64, Precision::kDouble, Precision::kDouble, true, false),
       {"iot v = xb[i]; bufA[SHP(i)] = cmk((double)v.x, -(double)v.y);"},
       {"cp.async"}},
      {"Rader 17 x 64 in double",
       smem(1088, Precision::kDouble, Precision::kDouble, false, false),
       {"(tw + 1088)[", "TG cplx* rsc = bufA + 1088;", "cplx* bufA = shbuf + ("},
       {}},
  };
  for (const Case& c : cases) {
    for (const std::string& p : c.present) EXPECT_TRUE(has(c.k.source, p)) << c.what << ": " << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(has(c.k.source, p)) << c.what << ": " << p;
  }
  // Equal inputs, equal text; each input changes it.
  const GeneratedKernel base = smem(96, Precision::kFloat, Precision::kFloat, false, false, 16, 2);
  EXPECT_EQ(base.source,
            smem(96, Precision::kFloat, Precision::kFloat, false, false, 16, 2).source);
  // Each variant changes one argument of base, in this order: arithmetic precision, storage,
  // direction, padding, threads per row and rows per block. A variant equal to base would mean
  // that the argument was lost on its way into the text.
  for (const GeneratedKernel& other :
       {smem(96, Precision::kDouble, Precision::kFloat, false, false, 16, 2),
        smem(96, Precision::kFloat, Precision::kHalf, false, false, 16, 2),
        smem(96, Precision::kFloat, Precision::kFloat, true, false, 16, 2),
        smem(96, Precision::kFloat, Precision::kFloat, false, true, 16, 2),
        smem(96, Precision::kFloat, Precision::kFloat, false, false, 32, 2),
        smem(96, Precision::kFloat, Precision::kFloat, false, false, 16, 3)}) {
    EXPECT_NE(base.source, other.source);
  }
}

TEST(FftSmemKernel, ContractGeometry) {
  struct Case {
    int n;
    Precision prec;
    bool shp;
    int tpf, rpb;
    unsigned shared;  // rpb * (n + Rader scratch + padding) * element bytes
    // Rows and the blocks they need, ceil(nrows / rpb): 5 rows at 2 per block take 3 blocks, the
    // last one half full.
    std::int64_t nrows;
    unsigned grid;
  };
  // Padding for 1024 is 65 elements, 1024 / 16 + 1. Rader scratch is 18 elements for each of the n
  // / 17 sub-transforms: 51 has 3 of them, so 4 rows take 4 * (51 + 54) * 16 = 6720 bytes.
  const Case cases[] = {
      {1024, Precision::kFloat, false, 128, 2, 2 * 1024 * 8, 5, 3},
      {1024, Precision::kFloat, true, 128, 1, (1024 + 65) * 8, 7, 7},
      {4096, Precision::kDouble, false, 256, 1, 4096 * 16, 1, 1},
      {51, Precision::kDouble, false, 8, 4, 4 * (51 + 3 * 18) * 16, 8, 2},
      {1088, Precision::kFloat, false, 64, 1, (1088 + 64 * 18) * 8, 9, 9},
  };
  for (const Case& c : cases) {
    const GeneratedKernel k = smem(c.n, c.prec, c.prec, false, c.shp, c.tpf, c.rpb);
    EXPECT_EQ(k.launch.entry, "wispen_fft");
    EXPECT_EQ(k.launch.block, static_cast<unsigned>(c.tpf * c.rpb)) << c.n;
    // The bounds in the text must agree with the block in the contract, because CUDA refuses a
    // launch whose block is larger than the kernel was compiled for.
    EXPECT_TRUE(has(k.source, "__launch_bounds__(" + std::to_string(c.tpf * c.rpb) + ")"));
    EXPECT_EQ(k.launch.shared_bytes, c.shared) << c.n;
    EXPECT_EQ(k.launch.grid_x(c.nrows), c.grid) << c.n;
    // The order matters: run_case passes its arguments by position in this order.
    EXPECT_EQ(k.launch.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
  }
  // Pairs are read as float4, so a row must start on 16 bytes; single half elements need just the
  // 4 bytes of one __half2.
  EXPECT_EQ(smem(1000, Precision::kFloat, Precision::kFloat, false, false).launch.row_alignment,
            16u);
  EXPECT_EQ(smem(1022, Precision::kFloat, Precision::kHalf, false, false).launch.row_alignment, 4u);
  // An empty batch has no launch; too few threads for the Rader sub-transforms is refused.
  EXPECT_THROW(smem(64, Precision::kFloat, Precision::kFloat, false, false).launch.grid_x(0),
               std::logic_error);
  // 1088 / 17 = 64 sub-transforms need at least 64 threads per row, and 32 are given.
  EXPECT_THROW(smem(17 * 64, Precision::kFloat, Precision::kFloat, false, false, 32),
               std::logic_error);
  // Padding would run the row into the Rader scratch that follows it.
  EXPECT_THROW(smem(17 * 64, Precision::kFloat, Precision::kFloat, false, true), std::logic_error);
}

// Host storage of one complex half.
struct Half2 {
  // Copied by memcpy with the element size of half storage, so the struct must stay two packed
  // 16-bit values with no other member.
  _Float16 x, y;
};

struct RunCase {
  int n;
  bool allow25;
  // prec is what the kernel computes in, io what x and out hold; the half storage cases below all
  // compute in float.
  Precision prec, io;
  bool inverse, shp;
  int device;
};

// Every shape class: lengths 1 to 3, powers of two to 4096, even and odd 7-smooth composites,
// a list with 25, Rader primes alone, after a small factor and after a power of two, lengths not
// divisible by 4; double, float and half storage forward and inverse; load cases A, B and C
// with and without padding; both stand-in devices.
const std::vector<RunCase> kRuns = {
    {1, false, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
    {2, false, Precision::kFloat, Precision::kFloat, true, false, test::kDevice75},
    {3, false, Precision::kFloat, Precision::kHalf, false, false, test::kDevice86},
    {16, false, Precision::kDouble, Precision::kDouble, true, true, test::kDevice75},
    {256, false, Precision::kFloat, Precision::kFloat, false, false, test::kDevice86},
    {4096, false, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
    {4096, false, Precision::kFloat, Precision::kHalf, true, false, test::kDevice75},
    {1000, false, Precision::kFloat, Precision::kFloat, true, false, test::kDevice86},
    {1000, false, Precision::kFloat, Precision::kFloat, false, true, test::kDevice75},
    {945, false, Precision::kDouble, Precision::kDouble, true, false, test::kDevice75},
    {50, true, Precision::kFloat, Precision::kFloat, false, true, test::kDevice86},
    {17, false, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
    {51, false, Precision::kFloat, Precision::kFloat, true, false, test::kDevice75},
    {1088, false, Precision::kDouble, Precision::kDouble, true, false, test::kDevice86},
    {1022, false, Precision::kFloat, Precision::kHalf, false, false, test::kDevice86},
    {1024, false, Precision::kFloat, Precision::kHalf, false, true, test::kDevice75},
    {6, false, Precision::kDouble, Precision::kDouble, false, true, test::kDevice75},
};

// The bound is relative to the largest reference value. Storage is tested first because half
// storage runs with float arithmetic, and 2e-5 is finer than the 11-bit significand of a half can
// hold.
double tolerance(const RunCase& c) {
  if (c.io == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

// Runs one case for nrows rows and checks values and sentinels; returns the number of rows run.
void run_case(const RunCase& c, int tpf, int rpb, std::int64_t nrows) {
  const GeneratedKernel k = smem(c.n, c.prec, c.io, c.inverse, c.shp, tpf, rpb, c.allow25);
  test::select_device(c.device);
  const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(c.n);
  // The seed depends on n and nrows alone, so a case gets the same input in every run, whatever
  // tpf and rpb were drawn.
  auto x = test::random_complex(count, static_cast<std::uint32_t>(c.n * 7 + nrows));
  const std::size_t elem = static_cast<std::size_t>(complex_elem_bytes(c.io));
  std::vector<unsigned char> in(count * elem);
  for (std::size_t i = 0; i < count; ++i) {
    // The input is narrowed to the storage type and written back to x, so the error measured later
    // is the kernel's and not that of rounding the input.
    if (c.io == Precision::kHalf) {
      const Half2 h{static_cast<_Float16>(x[i].real()), static_cast<_Float16>(x[i].imag())};
      x[i] = {static_cast<double>(h.x), static_cast<double>(h.y)};  // the reference's input
      std::memcpy(in.data() + i * elem, &h, elem);
    } else if (c.io == Precision::kFloat) {
      const std::complex<float> f(x[i]);
      x[i] = f;
      std::memcpy(in.data() + i * elem, &f, elem);
    } else {
      std::memcpy(in.data() + i * elem, &x[i], elem);
    }
  }
  std::vector<std::complex<double>> ref(count);
  fft_batch_f64(x.data(), ref.data(), nrows, c.n, c.inverse);
  // One spare row and 64 bytes follow the output, all filled with the sentinel. For n 1000 in
  // float and 3 rows that is 24000 bytes of output and 8064 that must stay as they were, enough to
  // show a kernel writing one row too many.
  const std::size_t bytes = (count + static_cast<std::size_t>(c.n)) * elem + 64;
  std::vector<unsigned char> fill(bytes, test::kSentinelByte);
  DeviceBytes dx(in), dout(fill);
  // The double table is also given the Rader prime, since the double text reads a second part
  // behind the n main twiddles, as in (tw + 1088)[. The float table is asked for with 0, also for
  // Rader lengths such as 51.
  devptr_t tw = c.prec == Precision::kDouble ? fft_twiddle_table_f64(c.n, largest_rader_prime(c.n))
                                             : fft_twiddle_table_f32(c.n, 0);
  int rows = static_cast<int>(nrows);
  // Arguments go by address, so tw and rows must stay alive through the call.
  test::run_kernel(c.device, k, nrows, {dx.arg(), dout.arg(), &tw, &rows});
  const std::vector<unsigned char> raw = dout.read<unsigned char>(bytes);
  std::vector<std::complex<double>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (c.io == Precision::kHalf) {
      Half2 h;
      std::memcpy(&h, raw.data() + i * elem, elem);
      out[i] = {static_cast<double>(h.x), static_cast<double>(h.y)};
    } else if (c.io == Precision::kFloat) {
      std::complex<float> f;
      std::memcpy(&f, raw.data() + i * elem, elem);
      out[i] = f;
    } else {
      std::memcpy(&out[i], raw.data() + i * elem, elem);
    }
  }
  EXPECT_LE(test::max_abs_diff(out, ref, count), tolerance(c) * test::max_abs(ref, count));
  EXPECT_TRUE(test::sentinel_kept(raw, count * elem, bytes));
}

// Threads per row: a power of two up to 256, at least n / P for a Rader prime P, and enough
// that no stage gives a thread more than four butterflies (the text stays small).
int sample_tpf(int n, const RadixList& radices, std::mt19937& gen) {
  const int p = largest_rader_prime(n);
  int need = p == 0 ? 1 : n / p;
  for (const int r : radices) {
    // Rounds n / r butterflies up to groups of four: a radix 8 stage in 4096 has 512, so it asks
    // for 128 threads. The Rader stage is left out because n / p already sets its bound.
    if (r != p) need = std::max(need, (n / r + 3) / 4);
  }
  std::vector<int> choices;
  for (int t = 1; t <= 256; t *= 2) {
    // 256 is accepted in any case, so choices is not empty even when need is larger: a radix 2
    // stage in 4096 would ask for 512 threads.
    if (t >= need || t == 256) choices.push_back(t);
  }
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(gen)];
}

TEST(FftSmemKernel, EveryShapeClassOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  // tpf and rpb are drawn from the run seed, which the trace prints, so a failure can be repeated
  // with the same shapes.
  std::mt19937 gen(test::run_seed());
  const std::size_t runs = test::kSanitizerBuild ? 2 : kRuns.size();
  for (std::size_t i = 0; i < runs; ++i) {
    const RunCase& c = kRuns[i];
    const int tpf = sample_tpf(c.n, radices_of(c.n, c.allow25), gen);
    // Small products alone may get several rows per block: n 16 with 64 threads gives 1024 and
    // draws 1 to 3, n 256 with 64 threads gives 16384 and stays at one.
    const int rpb = c.n * tpf > 4096 ? 1 : std::uniform_int_distribution<int>(1, 3)(gen);
    SCOPED_TRACE(std::to_string(c.n) + " prec " + std::to_string(mode_code(c.prec)) + " io " +
                 std::to_string(mode_code(c.io)) + (c.inverse ? " inverse" : " forward") +
                 (c.shp ? " padded" : "") + " tpf " + std::to_string(tpf) + " rpb " +
                 std::to_string(rpb) + " seed " + std::to_string(test::run_seed()));
    const GeneratedKernel k = smem(c.n, c.prec, c.io, c.inverse, c.shp, tpf, rpb, c.allow25);
    // Stops on text that does not compile, before anything is launched.
    ASSERT_EQ(test::compile_problems(k.source), "");
    // With rpb 3 these are 1, 6 and 7 rows: a block with one row in use, two full blocks, and two
    // full blocks followed by one with a single row. The partly filled blocks must skip the rows
    // past nrows.
    for (const std::int64_t nrows :
         {std::int64_t{1}, std::int64_t{2} * rpb, 2 * std::int64_t{rpb} + 1}) {
      run_case(c, tpf, rpb, nrows);
    }
  }
}

TEST(FftSmemKernel, LaunchLogAndTheSharedMemoryAttribute) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  const RunCase big{4096, false, Precision::kDouble, Precision::kDouble,
                    true, false, test::kDevice86};
  const GeneratedKernel k = smem(4096, Precision::kDouble, Precision::kDouble, true, false, 256, 1);
  // 4096 values of 16 bytes are 64 KiB, so this launch cannot do without the attribute.
  ASSERT_GT(k.launch.shared_bytes, 48u * 1024u);
  // Cleared just before the run, so the single launch found is the one from run_case.
  test::standin().clear_log();
  run_case(big, 256, 1, 2);
  const std::vector<StandinLaunch> launches = test::standin().launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_STREQ(launches[0].kernel, "wispen_fft");
  EXPECT_EQ(launches[0].grid[0], 2u);
  EXPECT_EQ(launches[0].block[0], k.launch.block);
  EXPECT_EQ(launches[0].shared_bytes, k.launch.shared_bytes);
  const std::vector<std::string> log = test::standin().log();
  // log.size() stands for not found. attr keeps the first match and launch the last, so a missing
  // attribute leaves attr at the end and the comparison below fails.
  std::size_t attr = log.size(), launch = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("cuFuncSetAttribute wispen_fft", 0) == 0 && attr == log.size()) attr = i;
    if (log[i].rfind("cuLaunchKernel", 0) == 0) launch = i;
  }
  EXPECT_LT(attr, launch) << "the attribute is set before the launch";
  // A device whose opt-in limit is 48 KiB refuses the launch without running it.
  test::standin().set_attribute(2, 97, 48 * 1024);
  test::standin().clear_log();
  RunCase limited = big;
  limited.device = 2;
  // The exception leaves run_case before its value and sentinel checks, so the launch count is
  // what shows that the kernel did not start.
  EXPECT_THROW(run_case(limited, 256, 1, 1), std::runtime_error);
  EXPECT_EQ(test::standin().launch_count(), 0u);
  // Puts the limit above the 64 KiB of this kernel again, since the setting would otherwise stay
  // in place for later tests in the same process.
  test::standin().set_attribute(2, 97, 99 * 1024);
}

}  // namespace
}  // namespace wispen::codegen
