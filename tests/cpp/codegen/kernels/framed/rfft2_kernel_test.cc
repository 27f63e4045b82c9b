// The second pass of the staged real FFT: its lines, contract and refusals, and on the stand-in
// driver's CPU executor the chain "real rows read as pair rows -> four-step pass 0 ->
// wispen_rfft2" against the engine's real FFT of the rows, in double, float and half storage,
// with blocks whose helper columns reach past value/2 and bytes past the rows kept.
#include "codegen/kernels/framed/rfft2_kernel.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;

TEST(Rfft2Kernel, LinesContractAndRefusals) {
  const Backend& d = cuda_backend();
  // L = 96 as 8 x 12, three columns per block.
  const GeneratedKernel k =
      gen_rfft2_kernel(96, 8, 12, 3, 64, Precision::kDouble, d, Precision::kDouble);
  const char* lines[] = {
      "#define TPF 64\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n",
      "  int tid = threadIdx.x;\n  int u0 = blockIdx.x * 3;\n  I64 row = blockIdx.y;\n"
      "  TG cplx* scb = shbuf;\n  const DEV cplx* xb = x + row * 96;\n"
      "  DEV cplx* ob = out + row * 97;\n",
      "  for (int i = tid; i < 48; i += TPF) {\n  int r = i % 6; int p = i / 6;\n"
      "  int c = r < 3 ? u0 + r : (12 - (u0 + r - 3)) % 12;\n"
      "  scb[RSP(i)] = xb[(I64)p * 12 + c];\n  }\n",
      "  for (int i = tid; i < 24; i += TPF) {\n  int k1 = i / 3; int t = i % 3;\n"
      "  int c = u0 + t;\n  int kp = c == 0 ? (8 - k1) % 8 : 8 - 1 - k1;\n"
      "  cplx zk = scb[RSP(k1 * 6 + t)];\n  cplx zn = scb[RSP(kp * 6 + 3 + t)];\n"
      "  double er = (double)0.5 * (zk.x + zn.x), ei = (double)0.5 * (zk.y - zn.y);\n"
      "  double or_ = (double)0.5 * (zk.x - zn.x), oi = (double)0.5 * (zk.y + zn.y);\n"
      "  int k = k1 * 12 + c;\n",
      "tw[(k) * 1]",
      "tw[(km) * 1]",
      "  if (c <= 6) ob[k] = make_double2((double)(er + ti),(double)(ei - tr));\n"
      "  int km = 96 - k;\n",
      "  if (c < 6 && (c > 0 || k1 == 0)) ob[km] = make_double2((double)(er - t2i),"
      "(double)(t2r - ei));\n  }\n}\n",
  };
  for (const char* line : lines) EXPECT_TRUE(has(k.source, line)) << line << "\n" << k.source;
  EXPECT_TRUE(has(k.source, "wispen_rfft2("));
  EXPECT_FALSE(has(k.source, "cuda_fp16"));
  // Half storage: the dialect's half pair constructor; float forms its twiddles.
  const GeneratedKernel h =
      gen_rfft2_kernel(96, 8, 12, 3, 64, Precision::kFloat, d, Precision::kHalf);
  EXPECT_TRUE(h.source.starts_with("#include <cuda_fp16.h>\n"));
  EXPECT_TRUE(has(h.source, "__half2* __restrict__ out"));
  EXPECT_TRUE(has(h.source, "ob[k] = __floats2half2_rn((float)(er + ti),(float)(ei - tr));"));
  EXPECT_TRUE(has(h.source, "__sincosf("));
  EXPECT_FALSE(has(h.source, "tw["));
  EXPECT_NE(h.key, gen_rfft2_kernel(96, 8, 12, 3, 64, Precision::kFloat, d, Precision::kFloat).key);
  EXPECT_TRUE(k.key.starts_with("cfr2_"));

  // Contracts: grid (value / (2 val) + 1, rows), block tpf, d + (d - 1)/16 + 1 values of
  // d = 2 val b; the 32768-point double shape of the route (b = value = 128, val = 16) is 5
  // blocks of 512 threads and 69632 bytes.
  struct Row {
    int L, b, value, val, tpf;
    Precision prec;
    std::uint32_t gx, shared;
  };
  const Row rows[] = {
      {96, 8, 12, 3, 64, Precision::kDouble, 3, 16 * (48 + 2 + 1)},
      {16384, 128, 128, 16, 512, Precision::kDouble, 5, 69632},
      {256, 16, 16, 8, 128, Precision::kFloat, 2, 8 * (256 + 15 + 1)},
      {60, 6, 10, 5, 32, Precision::kFloat, 2, 8 * (60 + 3 + 1)},
  };
  for (const Row& r : rows) {
    const LaunchContract c =
        gen_rfft2_kernel(r.L, r.b, r.value, r.val, r.tpf, r.prec, d, r.prec).launch;
    EXPECT_EQ(c.entry, "wispen_rfft2");
    EXPECT_EQ(c.block, static_cast<unsigned>(r.tpf));
    EXPECT_EQ(c.grid_x(7), r.gx) << r.L;
    EXPECT_EQ(c.grid_y(7), 7u);
    EXPECT_EQ(c.shared_bytes, r.shared) << r.L;
    EXPECT_EQ(c.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
  }
  // Refused: L != b * value, odd value, val not dividing value / 2, tpf out of range, half
  // arithmetic.
  struct Bad {
    int L, b, value, val, tpf;
    Precision prec;
  };
  const Bad bad[] = {
      {96, 8, 10, 1, 64, Precision::kDouble}, {90, 10, 9, 1, 64, Precision::kDouble},
      {96, 8, 12, 4, 64, Precision::kDouble}, {96, 8, 12, 0, 64, Precision::kDouble},
      {96, 8, 12, 3, 0, Precision::kDouble},  {96, 8, 12, 3, 1025, Precision::kFloat},
      {96, 8, 12, 3, 64, Precision::kHalf},
  };
  for (const Bad& b : bad) {
    EXPECT_THROW(gen_rfft2_kernel(b.L, b.b, b.value, b.val, b.tpf, b.prec, d, b.prec),
                 std::logic_error)
        << b.L << " " << b.value << " " << b.val << " " << b.tpf;
  }
}

struct ChainCase {
  int b, value, f, g, tpf;  // L = b * value; pass 0 tile f, second pass val g
  Precision prec, io;
  int device;
};

// Every block shape class: helper columns past value/2 in the last block (value/2 = 6 with
// g = 3, 8 with 4), the last block a single column (value/2 = 5, g = 5), mixed radices down the
// columns (12 = 4 * 3), half storage.
const ChainCase kChains[] = {
    {8, 12, 4, 3, 64, Precision::kDouble, Precision::kDouble, test::kDevice86},
    {16, 16, 8, 4, 128, Precision::kFloat, Precision::kFloat, test::kDevice75},
    {12, 10, 4, 5, 64, Precision::kFloat, Precision::kHalf, test::kDevice86},
};

TEST(Rfft2Kernel, FirstPassThenSecondPassEqualsTheRealFft) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  for (const ChainCase& c : kChains) {
    if (test::kSanitizerBuild && c.prec != Precision::kDouble) continue;
    const int L = c.b * c.value, n = 2 * L, rows = 3;
    SCOPED_TRACE("n = " + std::to_string(n));
    const GeneratedKernel p0 =
        gen_fft_rsp_pass_kernel(L, c.b, c.value, 0, c.f, 128, c.prec, d, false, c.io);
    const GeneratedKernel p1 = gen_rfft2_kernel(L, c.b, c.value, c.g, c.tpf, c.prec, d, c.io);
    ASSERT_EQ(test::compile_problems(p1.source), "");
    // The real rows as stored (pairs of reals are one complex value of the storage).
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * n, 97);
    const std::vector<unsigned char> xin = test::pack_real(x, c.io);
    std::vector<std::complex<double>> ref(static_cast<std::size_t>(rows) * (L + 1));
    rfft_batch_f64(x.data(), ref.data(), rows, n);
    std::vector<std::complex<double>> tw_h = c.prec == Precision::kDouble
                                                 ? fft_twiddles_host(L, 0)
                                                 : std::vector<std::complex<double>>(1);
    std::vector<std::complex<double>> tw_n = c.prec == Precision::kDouble
                                                 ? fft_twiddles_host(n, 0)
                                                 : std::vector<std::complex<double>>(1);
    const std::size_t count = ref.size();
    const std::size_t elem = 2 * test::real_bytes(c.io);
    const std::size_t bytes = (count + 5) * elem;
    const std::size_t zbytes = static_cast<std::size_t>(rows) * L * 2 * test::real_bytes(c.prec);
    test::select_device(c.device);
    DeviceBytes dx(xin), dh(test::pack_complex(tw_h, c.prec)), dn(test::pack_complex(tw_n, c.prec));
    DeviceBytes dz(std::vector<unsigned char>(zbytes, 0));
    DeviceBytes dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
    int nrows = rows;
    test::run_kernel(c.device, p0, rows, {dx.arg(), dz.arg(), dh.arg(), &nrows});
    test::run_kernel(c.device, p1, rows, {dz.arg(), dout.arg(), dn.arg(), &nrows});
    const auto raw = dout.read<unsigned char>(bytes);
    EXPECT_TRUE(test::sentinel_kept(raw, count * elem, bytes));
    const auto out = test::unpack_complex(raw, count, c.io);
    const double tol = c.io == Precision::kHalf       ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
    // Bins 0 and L of every row are real up to rounding.
    for (int r = 0; r < rows; ++r) {
      for (const int k : {0, L}) {
        EXPECT_LE(std::abs(out[static_cast<std::size_t>(r) * (L + 1) + k].imag()),
                  tol * test::max_abs(ref, count))
            << "row " << r << " bin " << k;
      }
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
