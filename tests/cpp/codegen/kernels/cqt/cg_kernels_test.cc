// The conjugate-gradient vector kernels: worked lines, keys, contracts, real NVRTC compiles, and
// three iterations of a batched solve run by the four kernels on the CPU executor (the operator,
// a symmetric positive definite tridiagonal matrix, applied on the host between launches)
// against a host CG of the same recurrences; a row with zero right-hand side stays at zero with
// step and direction factors 0 instead of steps of rs·1e30. Fixed seed, printed on failure.
#include "codegen/kernels/cqt/cg_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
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
constexpr std::uint32_t kCgSeed = 3504;

// The texts are checked together with the launch contracts, because the solver test below passes
// its arguments by position in exactly these orders.
TEST(CgKernels, LinesKeysAndContracts) {
  const Backend& d = cuda_backend();
  const GeneratedKernel dot = gen_vdot_kernel(kD, d);
  EXPECT_EQ(dot.key, "cg_vdot_2");
  // Each of the 256 threads sums every 256th element of its row and puts the partial sum in its
  // own slot. For n = 300, threads 0 to 43 add two products and the rest one. A thread with tid >=
  // n keeps 0, so short rows need no special case.
  EXPECT_TRUE(has(dot.source,
                  "  double* red = (double*)smem;\n  int tid = threadIdx.x;\n"
                  "  int batch = blockIdx.x;\n  I64 base = (I64)batch * n;\n"
                  "  double a = (double)0;\n"
                  "  for (I64 i = tid; i < n; i += 256) a += u[base + i] * v[base + i];\n"
                  "  red[tid] = a;\n"))
      << dot.source;
  EXPECT_TRUE(has(dot.source, "  if (tid == 0) out[batch] = red[0];\n}\n"));
  // One partial sum per thread gives 256 * 8 bytes in double and 256 * 4 in float.
  EXPECT_EQ(dot.launch.shared_bytes, 2048u);
  EXPECT_EQ(gen_vdot_kernel(Precision::kFloat, d).launch.shared_bytes, 1024u);
  const GeneratedKernel al = gen_cgalpha_kernel(kD, d);
  // Each ab buffer holds nb factors for x followed by nb factors for y, so one update kernel
  // serves all three vectors. The opposite signs give y + al * p and r - al * Ap. The comparison
  // is also false for a NaN curvature, which then gives a zero step.
  EXPECT_TRUE(has(al.source,
                  "    double al = pd > (double)1e-30 ? rs[i] / pd : (double)0;\n"
                  "    ab_y[i] = al; ab_y[nb + i] = (double)1;\n"
                  "    ab_r[i] = -al; ab_r[nb + i] = (double)1;\n"));
  const GeneratedKernel be = gen_cgbeta_kernel(Precision::kFloat, d);
  // rs is overwritten only after its old value has been used for the ratio, which leaves the new
  // norm in place for the next iteration.
  EXPECT_TRUE(has(be.source,
                  "    ab_p[nb + i] = old > (float)1e-30 ? rs_new[i] / old : (float)0;\n"
                  "    rs[i] = rs_new[i];\n"));
  const GeneratedKernel ax = gen_vaxpby_kernel(kD, d);
  // The update works in place with separate factors per row, so converged and active rows can
  // share one launch.
  EXPECT_TRUE(has(ax.source, "  y[o] = a[batch] * x[o] + c[batch] * y[o];\n"));
  EXPECT_EQ(dot.launch.params, (std::vector<std::string>{"u", "v", "out", "n"}));
  EXPECT_EQ(al.launch.params, (std::vector<std::string>{"rs", "pap", "ab_y", "ab_r", "nb"}));
  EXPECT_EQ(be.launch.params, (std::vector<std::string>{"rs_new", "rs", "ab_p", "nb"}));
  EXPECT_EQ(ax.launch.params, (std::vector<std::string>{"x", "y", "a", "c", "n"}));
  // Eight kernels, four per precision, must have different keys. Each new key is compared with all
  // those gathered before it.
  std::vector<std::string> keys;
  for (Precision p : {Precision::kFloat, kD}) {
    for (const GeneratedKernel& k : {gen_vdot_kernel(p, d), gen_cgalpha_kernel(p, d),
                                     gen_cgbeta_kernel(p, d), gen_vaxpby_kernel(p, d)}) {
      EXPECT_EQ(k.launch.block, 256u);
      EXPECT_FALSE(has(k.source, "__launch_bounds__"));
      for (const std::string& other : keys) EXPECT_NE(other, k.key);
      keys.push_back(k.key);
    }
  }
  // Half precision is refused by all four generators with an exception and never reaches the
  // compiler.
  EXPECT_THROW(gen_vdot_kernel(Precision::kHalf, d), std::invalid_argument);
  EXPECT_THROW(gen_cgalpha_kernel(Precision::kHalf, d), std::invalid_argument);
  EXPECT_THROW(gen_cgbeta_kernel(Precision::kHalf, d), std::invalid_argument);
  EXPECT_THROW(gen_vaxpby_kernel(Precision::kHalf, d), std::invalid_argument);
}

TEST(CgKernels, BothPrecisionsCompileWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::cg_compile_table(d);
  if (test::kSanitizerBuild) ks.resize(1);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

// Device and host start from the same state and run the same recurrences side by side, and only
// the final vectors and factors are compared. The row with a zero right-hand side shows that the
// guards hold over repeated iterations.
TEST(CgKernels, ThreeIterationsMatchAHostSolveAndAZeroRowStaysPut) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kCgSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  const int nb = 3;
  const std::int64_t n = 300;  // two blocks per row, the second partly idle
  // A = tridiag(-1, 4, -1): symmetric positive definite.
  auto apply = [&](const std::vector<double>& p) {
    std::vector<double> q(p.size());
    // At the ends of a row the missing neighbour counts as zero, so the rows of the batch stay
    // independent of each other.
    for (int b = 0; b < nb; ++b)
      for (std::int64_t i = 0; i < n; ++i)
        q[b * n + i] = 4 * p[b * n + i] - (i > 0 ? p[b * n + i - 1] : 0.0) -
                       (i + 1 < n ? p[b * n + i + 1] : 0.0);
    return q;
  };
  std::vector<double> rhs = test::random_real(nb * n, kCgSeed);
  for (std::int64_t i = 0; i < n; ++i) rhs[2 * n + i] = 0.0;  // row 2 is solved from the start
  // Host CG from y = 0 with the same recurrences and guards.
  std::vector<double> hy(nb * n, 0.0), hr = rhs, hp = rhs, hrs(nb);
  // With y = 0 the residual equals the right-hand side, so the first direction and the first
  // squared norm both come from rhs. The device buffer rs is filled from these host sums.
  for (int b = 0; b < nb; ++b)
    for (std::int64_t i = 0; i < n; ++i) hrs[b] += hr[b * n + i] * hr[b * n + i];

  const GeneratedKernel vdot = gen_vdot_kernel(kD, d);
  GeneratedKernel alpha = gen_cgalpha_kernel(kD, d), beta = gen_cgbeta_kernel(kD, d);
  GeneratedKernel axpby = gen_vaxpby_kernel(kD, d);
  // The factor kernels spend one thread per row, so 256 rows share a block and the three rows here
  // need just one. The vector update spends one thread per element and needs (300 + 255) / 256 = 2
  // blocks per row. The dot product handles a whole row in one block and keeps its default.
  alpha.launch.rows_per_block = 256;
  beta.launch.rows_per_block = 256;
  axpby.launch.blocks_per_row = static_cast<std::uint32_t>((n + 255) / 256);
  DeviceBytes y(std::vector<double>(nb * n, 0.0)), r(rhs), p(rhs);
  const std::vector<double> per_row(nb, 0.0);
  DeviceBytes rs(hrs), rs_new(per_row), pap(per_row);
  DeviceBytes ab_y(std::vector<double>(2 * nb)), ab_r(std::vector<double>(2 * nb)),
      ab_p(std::vector<double>(2 * nb));
  // Scalar arguments are passed by address, so they need variables of their own. Their widths must
  // fit the kernel parameters: 64 bits for the length, an int for the batch size.
  std::int64_t nv = n;
  int nbv = nb;
  // The offset is in bytes, 3 * 8 = 24 here, and leads to the second half of a factor buffer,
  // where the factors for y begin.
  const std::size_t half = nb * sizeof(double);
  auto second = [&](const DeviceBytes& pairs) { return pairs.ptr() + half; };
  for (int it = 0; it < 3; ++it) {
    // The direction is read back, multiplied by A on the host and uploaded again, since no kernel
    // here applies the operator.
    DeviceBytes ap(apply(p.read<double>(nb * n)));
    test::run_kernel(test::kDevice86, vdot, nb, {p.arg(), ap.arg(), pap.arg(), &nv});
    // The step factors need the curvature that the launch just before has written to pap.
    test::run_kernel(test::kDevice86, alpha, nb,
                     {rs.arg(), pap.arg(), ab_y.arg(), ab_r.arg(), &nbv});
    devptr_t cy = second(ab_y), cr = second(ab_r), cp = second(ab_p);
    // This update must use the direction of the current iteration, so it has to run before the
    // last launch of the loop replaces p.
    test::run_kernel(test::kDevice86, axpby, nb, {p.arg(), y.arg(), ab_y.arg(), &cy, &nv});
    test::run_kernel(test::kDevice86, axpby, nb, {ap.arg(), r.arg(), ab_r.arg(), &cr, &nv});
    // The new squared norm is taken after r has been updated, while rs still holds the old one
    // that the next kernel divides by.
    test::run_kernel(test::kDevice86, vdot, nb, {r.arg(), r.arg(), rs_new.arg(), &nv});
    test::run_kernel(test::kDevice86, beta, nb, {rs_new.arg(), rs.arg(), ab_p.arg(), &nbv});
    // The factors 1 and beta make this p = r + beta * p. It comes last because it needs both the
    // new residual and the new beta.
    test::run_kernel(test::kDevice86, axpby, nb, {r.arg(), p.arg(), ab_p.arg(), &cp, &nv});

    const std::vector<double> hap = apply(hp);
    for (int b = 0; b < nb; ++b) {
      double pd = 0.0, rn = 0.0;
      for (std::int64_t i = 0; i < n; ++i) pd += hp[b * n + i] * hap[b * n + i];
      // The host repeats the kernel's guard with the same limit. A different limit could make the
      // two solves part ways on a row close to zero.
      const double al = pd > 1e-30 ? hrs[b] / pd : 0.0;
      for (std::int64_t i = 0; i < n; ++i) {
        hy[b * n + i] += al * hp[b * n + i];
        hr[b * n + i] -= al * hap[b * n + i];
        rn += hr[b * n + i] * hr[b * n + i];
      }
      // The ratio needs the old norm, so hrs is replaced only after the direction has been
      // updated.
      const double be = hrs[b] > 1e-30 ? rn / hrs[b] : 0.0;
      for (std::int64_t i = 0; i < n; ++i) hp[b * n + i] = hr[b * n + i] + be * hp[b * n + i];
      hrs[b] = rn;
    }
  }
  const std::vector<double> gy = y.read<double>(nb * n), grs = rs.read<double>(nb);
  const std::vector<double> gab_p = ab_p.read<double>(2 * nb), gab_y = ab_y.read<double>(2 * nb);
  // The device adds its dot products in strided parts and the host from left to right, so the
  // roundings differ. The tolerance is therefore relative for large values and absolute near zero.
  for (std::size_t i = 0; i < gy.size(); ++i)
    ASSERT_NEAR(gy[i], hy[i], 1e-12 * (1.0 + std::abs(hy[i]))) << "element " << i;
  for (int b = 0; b < nb; ++b) EXPECT_NEAR(grs[b], hrs[b], 1e-12 * (1.0 + hrs[b])) << b;
  // The zero row: no step, no direction carried over, all values finite zeros.
  EXPECT_EQ(gab_y[2], 0.0);
  // Index nb + 2 lies in the second half of the buffer and is the beta of row 2. The value before
  // it, at index 2 of ab_y, is that row's step.
  EXPECT_EQ(gab_p[nb + 2], 0.0);
  for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(gy[2 * n + i], 0.0) << i;
  // The solve makes progress on the other rows.
  EXPECT_LT(grs[0], 0.5 * test::max_abs(rhs, n) * test::max_abs(rhs, n) * n);
}

// One launch of each factor kernel on chosen inputs isolates the guards from the solver, so the
// expected factors can be worked out by hand.
TEST(CgKernels, GuardedRowsTakeNoStep) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  // Rows: no curvature with a residual left, negative curvature, a plain row, a tiny old norm.
  const std::vector<double> rs = {1.0, 1.0, 2.0, 1e-31}, pap = {0.0, -2.0, 4.0, 1.0};
  const std::vector<double> rs_new = {3.0, 3.0, 3.0, 3.0};
  // Despite its name this vector holds 7.0 in every slot. None of the expected factors is 7, so an
  // entry that a kernel fails to write is noticed.
  const std::vector<double> zeros(8, 7.0);
  DeviceBytes drs(rs), dpap(pap), dnew(rs_new), ab_y(zeros), ab_r(zeros), ab_p(zeros);
  GeneratedKernel alpha = gen_cgalpha_kernel(kD, d), beta = gen_cgbeta_kernel(kD, d);
  alpha.launch.rows_per_block = 256;
  beta.launch.rows_per_block = 256;
  int nb = 4;
  test::run_kernel(test::kDevice86, alpha, nb,
                   {drs.arg(), dpap.arg(), ab_y.arg(), ab_r.arg(), &nb});
  // The beta kernel has to run second, because it overwrites the norms in drs that the alpha
  // kernel divides.
  test::run_kernel(test::kDevice86, beta, nb, {dnew.arg(), drs.arg(), ab_p.arg(), &nb});
  const std::vector<double> y = ab_y.read<double>(8), r = ab_r.read<double>(8);
  const std::vector<double> p = ab_p.read<double>(8), got_rs = drs.read<double>(4);
  // Rows 0 and 1 have curvature 0 and -2 and take no step, row 2 gives 2 / 4 = 0.5, and row 3
  // gives 1e-31 / 1, since this guard looks at the curvature and not at the norm.
  const std::vector<double> want_alpha = {0.0, 0.0, 0.5, 1e-31};
  // Here the old norm is guarded: 3 / 1, 3 / 1 and 3 / 2 pass, while 1e-31 is below the limit and
  // gives 0. Rows 0 and 1 keep a beta of 3 although their step was zero, so the two guards are
  // independent.
  const std::vector<double> want_beta = {3.0, 3.0, 1.5, 0.0};
  for (int b = 0; b < nb; ++b) {
    EXPECT_EQ(y[b], want_alpha[b]) << b;
    // For the guarded rows the kernel may store negative zero, which compares equal to zero.
    EXPECT_EQ(r[b], -want_alpha[b]) << b;
    EXPECT_EQ(y[nb + b], 1.0);
    EXPECT_EQ(r[nb + b], 1.0);
    EXPECT_EQ(p[b], 1.0);
    EXPECT_EQ(p[nb + b], want_beta[b]) << b;
    // The new norm is copied for every row, including the one whose beta was guarded to 0.
    EXPECT_EQ(got_rs[b], 3.0);
  }
}

}  // namespace
}  // namespace wispen::codegen
