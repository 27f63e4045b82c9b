// The cepstra and projection kernel generators: keys, the lines that fix each kernel's
// arithmetic and tie rule, the launch contracts, every precision / storage / top_db / mode
// combination compiled by the real NVRTC, and executions on the stand-in driver's CPU executor
// against host references: peaks (NaN, -inf, the floor value), the peak-position tie rule, the
// clamped DCT in double and in half storage, and the gradient pair against finite differences
// of the forward away from ties. The projection kernel runs through _nvrun
// (tests/python/nvrun_cepstra_cases.py).
#include "codegen/kernels/cepstra/cepstra_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;
using test::kD;
using test::kF;
using test::kH;

// Checks the text and contracts of the generated cepstra kernels, then runs them against plain
// host loops. The kernels form a chain: a peak kernel reduces each item to its maximum, the
// coefficient kernel clamps values to that peak minus topdb before the matrix product, and the
// gradient pair reverses this. One gradient kernel writes the direct part and the next adds the
// share of the clamped values to the peak's element. The peak position therefore has to be found
// first, and the adding kernel has to run last.
TEST(CepstraKernels, KeysLinesAndContracts) {
  const Backend& d = cuda_backend();
  const GeneratedKernel mx = gen_cepmax_kernel(kF, kH, d);
  EXPECT_EQ(mx.key, "cepmax_1_0");
  // Half storage needs the fp16 header, and it has to stand at the very start of the text, ahead
  // of code that uses the half type.
  EXPECT_EQ(mx.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  // Each of the 256 threads scans its own stride, then eight halving passes fold the upper slots
  // into the lower ones. The barrier after every pass ensures that red[tid + s] is final before
  // the next pass reads it. A NaN fails v > m and is skipped, and an item with nothing above the
  // start value keeps it.
  EXPECT_TRUE(has(mx.source,
                  "  float* red = (float*)smem;\n  int tid = threadIdx.x;\n"
                  "  I64 base = (I64)blockIdx.x * n;\n  float m = -1e30f;\n"
                  "  for (I64 i = tid; i < n; i += 256) { float v = (float)M[base + i]; "
                  "if (v > m) m = v; }\n"
                  "  red[tid] = m;\n  __syncthreads();\n  for (int s = 128; s > 0; s >>= 1) {\n"
                  "    if (tid < s && red[tid + s] > red[tid]) red[tid] = red[tid + s];\n"
                  "    __syncthreads();\n  }\n  if (tid == 0) peak[blockIdx.x] = red[0];\n}\n"))
      << mx.source;
  // 256 slots of one float each, and twice that for double.
  EXPECT_EQ(mx.launch.shared_bytes, 1024u);
  EXPECT_EQ(gen_cepmax_kernel(kD, kD, d).launch.shared_bytes, 2048u);
  EXPECT_EQ(gen_cepmax_kernel(kD, kD, d).key, "cepmax_2_2");
  EXPECT_TRUE(has(gen_cepmax_kernel(kD, kD, d).source, "  double m = -1e300;\n"));

  const GeneratedKernel cs = gen_cepstra_kernel(40, 13, kD, kD, true, d);
  EXPECT_EQ(cs.key, "cepstra_40_13_2_2_1");
  EXPECT_TRUE(has(cs.source, "#define NIN 40\n#define NOUT 13\n"));
  // One thread computes one coefficient. With NOUT = 13, g = 27 is frame 2, coefficient 1. The
  // peak is looked up by f / nf because frames are numbered across all items, nf to an item.
  EXPECT_TRUE(has(cs.source,
                  "  I64 g = (I64)blockIdx.x * 256 + threadIdx.x;\n"
                  "  if (g >= nt * NOUT) return;\n  I64 f = g / NOUT;\n  int k = (int)(g % NOUT);\n"
                  "  double lo = peak[f / nf] - topdb;\n  double acc = (double)0;\n"
                  "  for (int m = 0; m < NIN; ++m) {\n    double v = (double)M[f * NIN + m];\n"
                  "    if (v < lo) v = lo;\n    acc += D[(I64)k * NIN + m] * v;\n  }\n"
                  "  out[f * NOUT + k] = (double)(acc);\n}\n"))
      << cs.source;
  EXPECT_EQ(cs.launch.params,
            (std::vector<std::string>{"M", "out", "D", "peak", "nt", "nf", "topdb"}));
  EXPECT_EQ(cs.launch.grid_x(13 * 20), 2u);  // element count nt·NOUT, 256 to a block
  const GeneratedKernel plain = gen_cepstra_kernel(40, 13, kF, kH, false, d);
  EXPECT_EQ(plain.key, "cepstra_40_13_1_0_0");
  // Without the clamp the peak is never read, but the parameter list doesn't change, so a caller
  // can bind the same arguments for both forms.
  EXPECT_FALSE(has(plain.source, "lo = peak"));
  EXPECT_FALSE(has(plain.source, "if (v < lo)"));
  EXPECT_TRUE(has(plain.source, "out[f * NOUT + k] = __float2half_rn((float)(acc));"));
  EXPECT_TRUE(has(plain.source, "float topdb)"));  // still declared without the clamp

  struct ModeCase {
    int mode;
    const char* key;
    const char* store;
  };
  // Mode 0 stores the sum, mode 1 replaces a negative sum by zero, and mode 2 uses the sum only
  // for its sign and stores aux[g] where it isn't negative. The product loop is the same in all
  // three.
  const ModeCase modes[] = {
      {0, "pmatmul_128_1025_2_0", "  out[g] = acc;\n}\n"},
      {1, "pmatmul_128_1025_2_1", "  out[g] = acc < (double)0 ? (double)0 : acc;\n}\n"},
      {2, "pmatmul_128_1025_2_2", "  out[g] = acc < (double)0 ? (double)0 : aux[g];\n}\n"}};
  for (const ModeCase& c : modes) {
    const GeneratedKernel k = gen_pmatmul_kernel(128, 1025, kD, c.mode, d);
    EXPECT_EQ(k.key, c.key);
    EXPECT_TRUE(has(k.source, c.store)) << k.source;
    EXPECT_TRUE(has(k.source,
                    "  for (int m = 0; m < NIN; ++m) acc += Tt[(I64)k * NIN + m] * "
                    "M[f * NIN + m];\n"));
    EXPECT_EQ(k.launch.params, (std::vector<std::string>{"M", "out", "Tt", "aux", "nt"}));
  }

  const GeneratedKernel mi = gen_cepmaxi_kernel(kF, d);
  EXPECT_EQ(mi.key, "cepmaxi_1");
  // The values get 256 slots of 8 bytes even in float, so the indices start at byte 2048 for
  // either precision and stay aligned for I64. Together that makes the 4096 bytes checked below.
  EXPECT_TRUE(has(mi.source, "  I64* ridx = (I64*)(smem + 256 * sizeof(I64));\n"));
  // The index must move together with its value. The strict comparison leaves the lower slot in
  // place on a tie, which makes the reported position deterministic.
  EXPECT_TRUE(has(mi.source,
                  "    if (tid < s && red[tid + s] > red[tid]) { red[tid] = red[tid + s]; "
                  "ridx[tid] = ridx[tid + s]; }\n"));
  EXPECT_TRUE(has(mi.source,
                  "  if (tid == 0) { peak[blockIdx.x] = red[0]; idx[blockIdx.x] = "
                  "ridx[0]; }\n"));
  EXPECT_EQ(mi.launch.shared_bytes, 4096u);

  const GeneratedKernel adj = gen_cepadj_kernel(40, 13, kD, true, d);
  EXPECT_EQ(adj.key, "cepadj_40_13_2_1");
  // The x direction spreads the nf * NIN elements of one item over blocks, and the y direction
  // picks the item. Threads past the last element return, since the last block is rarely full.
  EXPECT_TRUE(has(adj.source,
                  "  I64 q = (I64)blockIdx.x * 256 + threadIdx.x;\n  if (q >= nf * NIN) return;\n"
                  "  I64 t = q / NIN, m = q % NIN;\n  I64 batch = blockIdx.y;\n"));
  // The comparison is >=, the counterpart of v < lo in the forward kernel: a value exactly on the
  // floor isn't replaced there, so it keeps its gradient here.
  EXPECT_TRUE(has(adj.source, "  gM[mi] = M[mi] >= peak[batch] - topdb ? acc : (double)0;\n}\n"));
  EXPECT_TRUE(has(gen_cepadj_kernel(40, 13, kD, false, d).source, "  gM[mi] = acc;\n}\n"));
  // 20 * 40 = 800 elements at 256 to a block round up to 4 blocks.
  EXPECT_EQ(cepadj_blocks(20, 40), 4u);

  const GeneratedKernel sum = gen_cepcsum_kernel(40, 13, kF, d);
  EXPECT_EQ(sum.key, "cepcsum_40_13_1");
  EXPECT_TRUE(has(sum.source, "    if (M[(batch * nf + t) * NIN + m] < fl) {\n"));
  // The floor is the peak minus topdb, so each clamped value moves with the peak, and its gradient
  // belongs to the peak's element. The += relies on gM already holding the result of the cepadj
  // kernel.
  EXPECT_TRUE(has(sum.source, "  if (tid == 0) gM[batch * nf * NIN + idx[batch]] += red[0];\n"));
  EXPECT_EQ(sum.launch.params,
            (std::vector<std::string>{"M", "gM", "gc", "D", "peak", "idx", "nf", "topdb"}));
  EXPECT_EQ(sum.launch.shared_bytes, 1024u);
  // No atomic operation anywhere: the sums have a fixed order.
  EXPECT_FALSE(has(sum.source + adj.source + mi.source, "atomic"));
}

TEST(CepstraKernels, EveryCombinationCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  // Each precision, storage, top_db flag and mode appears; the executed texts below add the rest.
  std::vector<GeneratedKernel> ks = test::cepstra_compile_table(d);
  if (test::kSanitizerBuild) ks.resize(2);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

// Host forward of one item set: peaks (NaN skipped, start value when nothing exceeds it) and
// the clamped coefficients, frame-major.
struct Forward {
  // One peak per item, while coef is indexed [frame * nout + k] with the frames of all items in
  // sequence, as in the kernel's output.
  std::vector<double> peak, coef;
};
Forward host_forward(const std::vector<double>& M, const std::vector<double>& D, int items, int nf,
                     int nin, int nout, double topdb, bool clamp, double start) {
  Forward r;
  for (int b = 0; b < items; ++b) {
    double p = start;
    // The ternary keeps p when the value is NaN, because the comparison is false. This matches the
    // kernel's v > m.
    for (int i = 0; i < nf * nin; ++i) p = M[b * nf * nin + i] > p ? M[b * nf * nin + i] : p;
    r.peak.push_back(p);
  }
  for (int f = 0; f < items * nf; ++f) {
    const double lo = r.peak[f / nf] - topdb;
    for (int k = 0; k < nout; ++k) {
      double acc = 0.0;
      for (int m = 0; m < nin; ++m) {
        double v = M[f * nin + m];
        // A NaN isn't below lo, so it passes the clamp and makes all coefficients of its frame
        // NaN.
        if (clamp && v < lo) v = lo;
        acc += D[k * nin + m] * v;
      }
      r.coef.push_back(acc);
    }
  }
  return r;
}

struct ForwardCase {
  // prec is the type of the arithmetic, the matrix and the peaks. io is the storage type of the
  // input and of the coefficients.
  Precision prec, io;
  int device;
  double tol;
};

TEST(CepstraKernels, PeaksAndClampedCoefficientsMatchTheHostReference) {
  const Backend& d = cuda_backend();
  const ForwardCase cases[] = {{kD, kD, test::kDevice86, 1e-12}, {kF, kH, test::kDevice75, 5e-3}};
  const int items = 3, nf = 40, nin = 9, nout = 5;  // 360 values per item: a strided first pass
  const double topdb = 80.0;
  const double inf = std::numeric_limits<double>::infinity();
  for (const ForwardCase& c : cases) {
    if (test::kSanitizerBuild && c.prec == kF) continue;
    test::select_device(c.device);
    std::vector<double> M = test::random_real(items * nf * nin, 31);
    for (double& v : M) v *= 20.0;
    // Item 1 is all -inf; item 2 holds a NaN, its peak 10, a value on the floor and values
    // far below it.
    for (int i = 0; i < nf * nin; ++i) M[nf * nin + i] = -inf;
    double* it2 = M.data() + 2 * nf * nin;
    // The remainder lies in [0, 9), so the 10 set below is the only maximum and the floor is 10 -
    // 80 = -70. Element 101 sits exactly on it, while 300 and 301 are raised to it. The NaN at 5
    // falls in frame 0 and affects that frame's coefficients alone.
    for (int i = 0; i < nf * nin; ++i) it2[i] = std::fmod(std::abs(it2[i]), 9.0);
    it2[5] = std::numeric_limits<double>::quiet_NaN();
    it2[100] = 10.0;
    it2[101] = 10.0 - topdb;
    it2[300] = -150.0;
    it2[301] = -200.0;
    std::vector<unsigned char> mb = test::pack_real(M, c.io);  // M now holds the stored values
    const std::vector<double> D = test::random_real(nout * nin, 32);
    // The copy takes the rounding that packing applies, so the host loop multiplies by the same
    // matrix values as the kernel.
    std::vector<double> Dq = D;
    DeviceBytes dM(mb), dD(test::pack_real(Dq, c.prec));
    DeviceBytes dpeak(std::vector<unsigned char>(items * 8, test::kSentinelByte));
    // Sixteen bytes per coefficient is at least twice what either storage type needs. The unused
    // rest keeps the sentinel and is checked at the end.
    DeviceBytes dout(std::vector<unsigned char>(items * nf * nout * 2 * 8, test::kSentinelByte));
    // The float case starts from -1e30f widened to double, since -1e30 as a double literal is a
    // slightly different number and the peaks are compared exactly.
    const double start = c.prec == kD ? -1e300 : static_cast<double>(-1e30f);
    const Forward ref = host_forward(M, Dq, items, nf, nin, nout, topdb, true, start);

    const GeneratedKernel mx = gen_cepmax_kernel(c.prec, c.io, d);
    std::int64_t n = nf * nin;
    test::run_kernel(c.device, mx, items, {dM.arg(), dpeak.arg(), &n});
    const std::vector<double> peak = test::unpack_real(
        dpeak.read<unsigned char>(items * test::real_bytes(c.prec)), items, c.prec);
    // Exact equality is right here: a peak is a copy of an input or of the start value, with no
    // arithmetic that could round.
    for (int b = 0; b < items; ++b) EXPECT_EQ(peak[b], ref.peak[b]) << "item " << b;

    const GeneratedKernel cs = gen_cepstra_kernel(nin, nout, c.prec, c.io, true, d);
    std::int64_t nt = items * nf;
    int nfi = nf;
    const double topdb_d = topdb;
    const float topdb_f = static_cast<float>(topdb);
    void* topdb_arg = c.prec == kD ? static_cast<void*>(const_cast<double*>(&topdb_d))
                                   : static_cast<void*>(const_cast<float*>(&topdb_f));
    // The launch count is in output elements, nt * nout, and not in frames or items.
    test::run_kernel(c.device, cs, nt * nout,
                     {dM.arg(), dout.arg(), dD.arg(), dpeak.arg(), &nt, &nfi, topdb_arg});
    const std::size_t count = static_cast<std::size_t>(nt) * nout;
    const std::vector<unsigned char> raw = dout.read<unsigned char>(items * nf * nout * 2 * 8);
    const std::vector<double> got = test::unpack_real(raw, count, c.io);
    // Per item the scale is its largest reference value (the -inf item is near 1e300 or 1e30).
    for (std::size_t i = 0; i < count; ++i) {
      // A scale taken over the whole batch would be set by the -inf item, whose clamped values are
      // near 1e300 or 1e30, and would hide errors in the other two items.
      const int b = static_cast<int>(i / (nf * nout));
      double scale = 0.0;
      for (int j = 0; j < nf * nout; ++j) {
        const double v = ref.coef[b * nf * nout + j];
        if (!std::isnan(v)) scale = std::max(scale, std::abs(v));
      }
      const double want = ref.coef[i];
      // Half storage overflows to an infinity of the same sign past its largest value.
      const bool ok = std::isnan(want) ? std::isnan(got[i])
                      : c.io == kH && std::abs(want) > 65504.0
                          ? std::isinf(got[i]) && (got[i] < 0) == (want < 0)
                          : std::abs(got[i] - want) <= c.tol * std::max(1.0, scale);
      ASSERT_TRUE(ok) << "prec " << mode_code(c.prec) << " element " << i << " got " << got[i]
                      << " want " << want;
    }
    EXPECT_TRUE(test::sentinel_kept(raw, count * test::real_bytes(c.io), raw.size()));
  }
}

// Ties are settled by the order of the halving passes and not by the lowest position. Inside one
// thread the first position seen wins. Between threads the lower slot wins at each distance from
// 128 down to 1, so the thread whose bit-reversed number is smaller prevails.
TEST(CepstraKernels, PeakPositionFollowsTheTieRule) {
  const Backend& d = cuda_backend();
  const int n = 600;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Item {
    const char* what;
    std::vector<std::pair<int, double>> set;  // positions raised over a base of -1
    double base;
    double peak;
    std::int64_t idx;
  };
  // In the first case slots 1 and 2 both hold 5. The pass with s = 2 copies slot 2 into slot 0,
  // and at s = 1 slot 1 isn't greater than slot 0, so index 2 remains. Positions 300 and 44 share
  // thread 44, because 300 - 256 = 44, and that thread meets 44 first.
  const std::vector<Item> items = {
      {"maximum only at 1 and 2", {{1, 5.0}, {2, 5.0}}, -1.0, 5.0, 2},
      {"all equal", {}, 3.0, 3.0, 0},
      {"all -inf", {}, -inf, -1e300, 0},
      {"one thread's stride: its first position", {{300, 7.0}, {44, 7.0}}, -1.0, 7.0, 44},
      {"NaN first, unique maximum", {{0, nan}, {599, 2.0}}, -1.0, 2.0, 599},
      {"maximum at 256 and 128: bit-reversed 0 wins", {{256, 4.0}, {128, 4.0}}, -1.0, 4.0, 256},
  };
  test::select_device(test::kDevice86);
  std::vector<double> M;
  for (const Item& it : items) {
    std::vector<double> v(n, it.base);
    for (const auto& [pos, val] : it.set) v[pos] = val;
    M.insert(M.end(), v.begin(), v.end());
  }
  const int count = static_cast<int>(items.size());
  // The buffers start with 0.0 and -7, values that no item expects, so a result that was never
  // written can't pass.
  DeviceBytes dM(M), dpeak(std::vector<double>(count, 0.0)),
      didx(std::vector<std::int64_t>(count, -7));
  std::int64_t nn = n;
  test::run_kernel(test::kDevice86, gen_cepmaxi_kernel(kD, d), count,
                   {dM.arg(), dpeak.arg(), didx.arg(), &nn});
  const std::vector<double> peak = dpeak.read<double>(count);
  const std::vector<std::int64_t> idx = didx.read<std::int64_t>(count);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(peak[i], items[i].peak) << items[i].what;
    EXPECT_EQ(idx[i], items[i].idx) << items[i].what;
  }
}

TEST(CepstraKernels, GradientPairMatchesFiniteDifferencesAwayFromTies) {
  const Backend& d = cuda_backend();
  const int items = 2, nf = 40, nin = 8, nout = 5;
  const double topdb = 1.5;
  std::vector<double> M = test::random_real(items * nf * nin, 41);
  // Away from ties: no value within 1e-3 of its item's floor, and a peak 0.5 above the rest.
  for (int b = 0; b < items; ++b) {
    // The clamp has a kink where a value meets the floor, and a finite difference across it would
    // be meaningless. Values within 1e-3 of the floor are moved 2e-3 below it, far more than the
    // step of 1e-6. Raising one element to 0.5 above the old maximum keeps the peak unique.
    double* it = M.data() + b * nf * nin;
    double p = -1e300;
    for (int i = 0; i < nf * nin; ++i) p = std::max(p, it[i]);
    it[17 + 70 * b] = p + 0.5;
    const double fl = p + 0.5 - topdb;
    for (int i = 0; i < nf * nin; ++i) {
      if (std::abs(it[i] - fl) < 1e-3) it[i] = fl - 2e-3;
    }
  }
  const std::vector<double> D = test::random_real(nout * nin, 42);
  const std::vector<double> gc = test::random_real(items * nout * nf, 43);  // (b, k, t)
  // loss = Σ c(b, t, k)·gc(b, k, t): its derivative in M is what the kernels compute.
  auto loss = [&](const std::vector<double>& x) {
    // The peak is recomputed on every call, so a step in the peak's element also shifts the floor
    // under the clamped values. That is the part which the cepcsum kernel must supply.
    const Forward f = host_forward(x, D, items, nf, nin, nout, topdb, true, -1e300);
    double s = 0.0;
    for (int b = 0; b < items; ++b)
      for (int t = 0; t < nf; ++t)
        for (int k = 0; k < nout; ++k)
          s += f.coef[(b * nf + t) * nout + k] * gc[(b * nout + k) * nf + t];
    return s;
  };
  test::select_device(test::kDevice86);
  DeviceBytes dM(M), dD(D), dgc(gc), dpeak(std::vector<double>(items, 0.0)),
      didx(std::vector<std::int64_t>(items, 0)), dgM(std::vector<double>(M.size(), 0.0));
  std::int64_t n = nf * nin, nf64 = nf;
  double tdb = topdb;
  // The order of the three launches matters: this one fills peak and idx, cepadj then overwrites
  // gM, and cepcsum adds to gM at idx.
  test::run_kernel(test::kDevice86, gen_cepmaxi_kernel(kD, d), items,
                   {dM.arg(), dpeak.arg(), didx.arg(), &n});
  GeneratedKernel adj = gen_cepadj_kernel(nin, nout, kD, true, d);
  // The generated contract leaves the x extent to the caller, since it depends on nf. Here 40 * 8
  // = 320 elements need 2 blocks for each of the 2 items.
  adj.launch.blocks_per_row = cepadj_blocks(nf, nin);  // grid (x blocks, items)
  test::run_kernel(test::kDevice86, adj, items,
                   {dM.arg(), dgM.arg(), dgc.arg(), dD.arg(), dpeak.arg(), &nf64, &tdb});
  test::run_kernel(
      test::kDevice86, gen_cepcsum_kernel(nin, nout, kD, d), items,
      {dM.arg(), dgM.arg(), dgc.arg(), dD.arg(), dpeak.arg(), didx.arg(), &nf64, &tdb});
  const std::vector<double> gM = dgM.read<double>(M.size());
  const std::vector<std::int64_t> idx = didx.read<std::int64_t>(items);
  EXPECT_EQ(idx[0], 17);
  // 87 is 17 + 70, the spot raised in item 1, counted from the start of that item.
  EXPECT_EQ(idx[1], 87);
  const double h = 1e-6;
  int clamped = 0;
  for (std::size_t i = 0; i < M.size(); ++i) {
    std::vector<double> xp = M, xm = M;
    xp[i] += h;
    xm[i] -= h;
    // Away from the kinks the loss is linear in each element, so the central difference has no
    // truncation error and only rounding remains for the tolerance.
    const double fd = (loss(xp) - loss(xm)) / (2 * h);
    ASSERT_NEAR(gM[i], fd, 1e-6 * std::max(1.0, std::abs(fd))) << "element " << i;
    // Clamped elements are stored as an exact zero, so comparing with 0.0 counts them.
    clamped += gM[i] == 0.0;
  }
  EXPECT_GT(clamped, 20);  // the floor clamps a good share, so the peak's sum is exercised
}

}  // namespace
}  // namespace wispen::codegen
