// The constant-Q gradient kernels run on the stand-in driver's CPU executor: the transposes pass
// the dot-product identity against the forward kernels (<A x, y> = <x, Aᵀ y>, double), the
// coefficient chain rule matches central differences of the host output kinds, the slice is
// added in place and chroma's gradient is the class gradient over the frozen frame peak. Random
// inputs come from a fixed seed that every failure prints.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/cqt/launch_grid.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::kD;
using test::with_grid;
using cvec = std::vector<std::complex<double>>;
// Each array draws from this seed plus its own offset: 0 to 2 in the half-band test, 3 to 6 in the
// row reduction, 7 to 13 in the coefficient test and 20 to 23 in the last one. A new array needs a
// free offset, or it would repeat another's random stream.
constexpr std::uint32_t kCqtGradientSeed = 3502;

// The count is in doubles, not bytes.
std::vector<double> read_real(const DeviceBytes& b, std::size_t count) {
  return b.read<double>(count);
}

// The identity holds for whatever taps both kernels share, so 65 random values serve and no real
// filter design is needed. The forward run maps x to y, the adjoint maps g to gx, and the two sums
// must then agree.
TEST(CqtGradientRun, HalfBandAdjointIsTheTransposeOfTheDecimation) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kCqtGradientSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  // The lengths give 1, 150 and 151 outputs. With n = 301 the last output is centred on the last
  // sample (2 * 150 = 300); with n = 300 it is centred on 298, so sample 299 is reached through
  // odd taps alone. Both long inputs also need more than one 256-thread block in the adjoint.
  for (std::int64_t n : {1, 300, 301}) {
    const int rows = 2;
    // Scalars reach the launch by address, so they need named 64-bit variables here.
    std::int64_t nv = n, on = (n + 1) / 2;
    const std::vector<double> x = test::random_real(rows * n, kCqtGradientSeed);
    const std::vector<double> g = test::random_real(rows * on, kCqtGradientSeed + 1);
    const std::vector<double> taps = test::random_real(65, kCqtGradientSeed + 2);
    DeviceBytes dx(x), dg(g), dt(taps);
    // The 7.0 fill makes an element that a kernel skips, or adds to instead of overwriting,
    // disturb the sums. A zero fill would hide both.
    DeviceBytes dy(std::vector<double>(rows * on, 7.0)), dgx(std::vector<double>(rows * n, 7.0));
    test::run_kernel(test::kDevice86, with_grid(gen_hbdec_kernel(kD, kD, d), on), rows,
                     {dx.arg(), dy.arg(), dt.arg(), &nv, &on});
    // The grid counts output elements per row, so the adjoint spans n where the decimation spans
    // on. Rows form the second launch axis.
    test::run_kernel(test::kDevice86, with_grid(gen_hbadj_kernel(kD, d), n), rows,
                     {dg.arg(), dgx.arg(), dt.arg(), &nv, &on});
    const std::vector<double> y = read_real(dy, rows * on), gx = read_real(dgx, rows * n);
    double lhs = 0.0, rhs = 0.0, scale = 0.0;
    // The tolerance follows the sum of absolute terms because the signed sum can cancel: terms 3
    // and -3 give lhs 0 but scale 6, which still allows 6e-12 of rounding.
    for (std::size_t j = 0; j < y.size(); ++j) lhs += y[j] * g[j], scale += std::abs(y[j] * g[j]);
    for (std::size_t i = 0; i < gx.size(); ++i) rhs += x[i] * gx[i];
    EXPECT_NEAR(lhs, rhs, 1e-12 * scale) << "n " << n;
  }
}

// With real and imaginary parts paired as separate real numbers, the transpose of multiplying by w
// is multiplying by conj(w). For w = 1+2i and c = 3+4i the adjoint adds 11-2i.
TEST(CqtGradientRun, RowReductionAdjointIsTheConjugateTranspose) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kCqtGradientSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  // The rows fill bins 1 to 5 of 7, so z is indexed with row_lo while gc is indexed by row alone.
  // Swapping the two layouts would break the sums.
  const int batch = 2, nb = 9, rows = 5, n_bins = 7, row_lo = 1;
  const std::int64_t nfl = 7, nf = 6;
  // Column 1 lies in no row's span, row 2 is zero: their gradients and outputs are 0.
  const int lo[rows] = {0, 2, nb, 4, 3};
  // Spans are inclusive at both ends. Row 2 runs from 9 to -1, which makes its loop empty.
  const int hi[rows] = {0, 6, -1, 8, 8};
  std::vector<double> br(rows * nb, 0.0), bi(rows * nb, 0.0);
  const std::vector<double> wr = test::random_real(rows * nb, kCqtGradientSeed + 3);
  const std::vector<double> wi = test::random_real(rows * nb, kCqtGradientSeed + 4);
  // These starting values are an empty range: a column that no row touches keeps klo = 5 and khi =
  // -1, so the adjoint's loop over k does not run.
  std::vector<int> klo(nb, rows), khi(nb, -1);
  for (int k = 0; k < rows; ++k) {
    for (int i = lo[k]; i <= hi[k]; ++i) {
      br[k * nb + i] = wr[k * nb + i], bi[k * nb + i] = wi[k * nb + i];
      // The range per column is a hull and may include rows that do not cover it. Column 3 is
      // covered by rows 1 and 4, so it gets 1 to 4, and rows 2 and 3 add nothing because their
      // weights there are zero. Weights outside a span must therefore stay zero.
      klo[i] = std::min(klo[i], k), khi[i] = std::max(khi[i], k);
    }
  }
  const cvec S = test::random_complex(batch * nfl * nb, kCqtGradientSeed + 5);
  const cvec gc = test::random_complex(batch * rows * nf, kCqtGradientSeed + 6);
  DeviceBytes dS(S), dgc(gc), dbr(br), dbi(bi);
  DeviceBytes dlo(std::vector<int>(lo, lo + rows)), dhi(std::vector<int>(hi, hi + rows));
  DeviceBytes dklo(klo), dkhi(khi);
  // The 5+5i fill marks what the adjoint leaves alone, which is expected of the trailing frame and
  // nowhere else.
  DeviceBytes dz(cvec(batch * n_bins * nf)), dgS(cvec(batch * nfl * nb, {5.0, 5.0}));
  std::int64_t nflv = nfl, nfv = nf;
  int nbv = nb, rowsv = rows, nbins = n_bins, rlo = row_lo;
  double eps = 1e-10;
  test::run_kernel(test::kDevice86,
                   with_grid(gen_cqtred_kernel(kD, OutputKind::kComplex, kD, d), rows * nf), batch,
                   {dS.arg(), dz.arg(), dbr.arg(), dbi.arg(), &nflv, &nbv, &rowsv, &nfv, &nbins,
                    &rlo, &eps, dlo.arg(), dhi.arg()});
  // One work item handles one (frame, column) pair, split as t = q / nb and i = q % nb. The last
  // of the 54 is q = 53, giving t = 5 and i = 8, so frame 6 lies outside the grid.
  test::run_kernel(test::kDevice86, with_grid(gen_cqtradj_kernel(kD, d), nf * nb), batch,
                   {dgc.arg(), dgS.arg(), dbr.arg(), dbi.arg(), &nflv, &nbv, &rowsv, &nfv,
                    dklo.arg(), dkhi.arg()});
  const cvec z = dz.read<std::complex<double>>(batch * n_bins * nf);
  const cvec gS = dgS.read<std::complex<double>>(batch * nfl * nb);
  // Real inner products of the real and imaginary parts.
  auto dot = [](std::complex<double> a, std::complex<double> b) {
    return a.real() * b.real() + a.imag() * b.imag();
  };
  double lhs = 0.0, rhs = 0.0, scale = 0.0;
  for (int b = 0; b < batch; ++b) {
    for (int k = 0; k < rows; ++k) {
      for (std::int64_t t = 0; t < nf; ++t) {
        const double v = dot(z[(b * n_bins + row_lo + k) * nf + t], gc[(b * rows + k) * nf + t]);
        lhs += v, scale += std::abs(v);
      }
    }
    for (std::int64_t t = 0; t < nfl; ++t) {
      for (int i = 0; i < nb; ++i) {
        const std::complex<double> v = gS[(b * nfl + t) * nb + i];
        if (t >= nf) {
          EXPECT_EQ(v, std::complex<double>(5.0, 5.0)) << "frame " << t << " was written";
        } else {
          rhs += dot(S[(b * nfl + t) * nb + i], v);
          // An empty column must still be overwritten with zero, not left at the fill. Exact
          // comparison is valid because nothing is summed.
          if (i == 1) {
            EXPECT_EQ(v, std::complex<double>(0.0, 0.0));
          }
        }
      }
    }
  }
  EXPECT_NEAR(lhs, rhs, 1e-12 * scale);
}

// The kernel returns the derivatives by the real and by the imaginary part of the coefficient,
// packed as one complex number. The host checks each by moving the coefficient along one axis at a
// time.
TEST(CqtGradientRun, CoefficientGradientMatchesCentralDifferences) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kCqtGradientSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  // One row covering the whole frame, so the coefficient is the plain dot product; frame 1 of
  // batch 0 is zero (the magnitude's gradient there must be 0, not a division by zero).
  const int batch = 2, nb = 5, rows = 2, n_bins = 3, row_lo = 1;
  const std::int64_t nfl = 4, nf = 4;
  const std::vector<double> br = test::random_real(rows * nb, kCqtGradientSeed + 7);
  const std::vector<double> bi = test::random_real(rows * nb, kCqtGradientSeed + 8);
  cvec S = test::random_complex(batch * nfl * nb, kCqtGradientSeed + 9);
  for (int i = 0; i < nb; ++i) S[1 * nb + i] = 0.0;
  const std::vector<int> lo(rows, 0), hi(rows, nb - 1);
  const double eps = 1e-3;
  auto coef = [&](int b, int k, std::int64_t t) {
    std::complex<double> z = 0.0;
    for (int i = 0; i < nb; ++i)
      z += std::complex<double>(br[k * nb + i], bi[k * nb + i]) * S[(b * nfl + t) * nb + i];
    return z;
  };
  // The kind numbers match the OutputKind casts below: 1 is magnitude, 2 power and 3 dB. For dB
  // the derivative by the real part is 20/ln(10) * re / (p + eps), so host and kernel must use the
  // same eps.
  auto view = [&](int kind, std::complex<double> z) {
    const double p = std::norm(z);
    return kind == 1 ? std::sqrt(p) : kind == 2 ? p : 10.0 * std::log10(p + eps);
  };
  for (int kind = 0; kind < 4; ++kind) {
    const bool cplx = kind == 0;
    const std::size_t gcount = static_cast<std::size_t>(batch) * n_bins * nf;
    const cvec gz = test::random_complex(gcount, kCqtGradientSeed + 10 + kind);
    std::vector<double> gr(gcount);
    // The real kinds take the real parts of the same draw. The buffer's element type has to follow
    // the kind, since the kernel reads g as complex for kind 0 and as real otherwise.
    for (std::size_t i = 0; i < gcount; ++i) gr[i] = gz[i].real();
    DeviceBytes dS(S), dbr(br), dbi(bi), dlo(lo), dhi(hi);
    DeviceBytes dg = cplx ? DeviceBytes(gz) : DeviceBytes(gr);
    DeviceBytes dgc(cvec(batch * rows * nf, {9.0, 9.0}));
    std::int64_t nflv = nfl, nfv = nf;
    int nbv = nb, rowsv = rows, nbins = n_bins, rlo = row_lo;
    double epsv = eps;
    test::run_kernel(test::kDevice86,
                     with_grid(gen_cqtgc_kernel(kD, static_cast<OutputKind>(kind), d), rows * nf),
                     batch,
                     {dS.arg(), dgc.arg(), dg.arg(), dbr.arg(), dbi.arg(), &nflv, &nbv, &rowsv,
                      &nfv, &nbins, &rlo, &epsv, dlo.arg(), dhi.arg()});
    const cvec got = dgc.read<std::complex<double>>(batch * rows * nf);
    for (int b = 0; b < batch; ++b) {
      for (int k = 0; k < rows; ++k) {
        for (std::int64_t t = 0; t < nf; ++t) {
          // The incoming gradient is laid out by bin and the result by row. For b = 1, k = 0, t =
          // 2 that is index (3 + 1) * 4 + 2 = 18 in g and 2 * 4 + 2 = 10 in the result.
          const std::size_t gi = (b * n_bins + row_lo + k) * nf + t;
          const std::complex<double> v = got[(b * rows + k) * nf + t];
          const std::complex<double> z = coef(b, k, t);
          if (cplx) {
            EXPECT_EQ(v, gz[gi]);
            continue;
          }
          // Magnitude has no derivative at zero, so the kernel's choice of 0 is checked exactly.
          // Power and dB are smooth there and go through the general check.
          if (kind == 1 && b == 0 && t == 1) {
            EXPECT_EQ(v, std::complex<double>(0.0, 0.0));
            continue;
          }
          // For values near 1 this step costs about 1e-10 in rounding and far less in truncation,
          // well under the 1e-6 tolerance. A much smaller step would let rounding dominate.
          const double h = 1e-6;
          const std::complex<double> dr(h, 0.0), di(0.0, h);
          const std::complex<double> ref(
              gr[gi] * (view(kind, z + dr) - view(kind, z - dr)) / (2 * h),
              gr[gi] * (view(kind, z + di) - view(kind, z - di)) / (2 * h));
          EXPECT_LE(std::abs(v - ref), 1e-6 * (1.0 + std::abs(ref)))
              << "kind " << kind << " b " << b << " k " << k << " t " << t;
        }
      }
    }
  }
}

TEST(CqtGradientRun, SliceAddAndChromaGradient) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kCqtGradientSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  {
    const int rows = 2, pad = 4;
    // The stride is 270 + 8 + 3 = 281, three more than the padded length, so a kernel that derived
    // the stride from n and pad would read row 1 from the wrong place.
    const std::int64_t n = 270, plen = n + 2 * pad + 3;
    const std::vector<double> gx = test::random_real(rows * plen, kCqtGradientSeed + 20);
    const std::vector<double> glev = test::random_real(rows * n, kCqtGradientSeed + 21);
    DeviceBytes dgx(gx), dlev(glev);
    std::int64_t pl = plen, nv = n;
    int pd = pad;
    test::run_kernel(test::kDevice86, with_grid(gen_cqtaddsl_kernel(kD, d), n), rows,
                     {dgx.arg(), dlev.arg(), &pl, &pd, &nv});
    const std::vector<double> got = read_real(dlev, rows * n);
    // The host copy glev still holds the values from before the in-place add. One double addition
    // rounds the same way on both sides, so equality is exact.
    for (int r = 0; r < rows; ++r)
      for (std::int64_t j = 0; j < n; ++j)
        ASSERT_EQ(got[r * n + j], glev[r * n + j] + gx[r * plen + pad + j]) << r << " " << j;
  }
  // With 15 bins and 12 classes, classes 0 to 2 each collect two bins, and both bins of a class
  // must receive the same gradient.
  const int batch = 2, n_bins = 15, n_chroma = 12;
  const std::int64_t nf = 3;
  std::vector<int> cls(n_bins);
  for (int i = 0; i < n_bins; ++i) cls[i] = i % n_chroma;
  std::vector<double> mag = test::random_real(batch * n_bins * nf, kCqtGradientSeed + 22);
  for (double& m : mag) m = std::abs(m);
  // A silent frame leaves the peak at its 1e-30 floor, so a gradient of 0.5 becomes 5e29: large
  // but finite. This is why the check below is relative.
  for (int i = 0; i < n_bins; ++i) mag[(n_bins + i) * nf + 2] = 0.0;  // batch 1, frame 2: zero
  const std::vector<double> g = test::random_real(batch * n_chroma * nf, kCqtGradientSeed + 23);
  DeviceBytes dm(mag), dg(g), dc(cls), dgm(std::vector<double>(batch * n_bins * nf, 3.0));
  int nbins = n_bins;
  std::int64_t nfv = nf;
  // The grid has one work item per frame, and each writes all bins of its frame.
  test::run_kernel(test::kDevice86, with_grid(gen_chradj_kernel(kD, n_chroma, d), nf), batch,
                   {dm.arg(), dgm.arg(), dg.arg(), dc.arg(), &nbins, &nfv});
  const std::vector<double> got = read_real(dgm, batch * n_bins * nf);
  for (int b = 0; b < batch; ++b) {
    for (std::int64_t t = 0; t < nf; ++t) {
      // The derivative of the unnormalised class sums, divided by the frozen peak.
      std::vector<double> acc(n_chroma, 0.0);
      for (int i = 0; i < n_bins; ++i) acc[cls[i]] += mag[(b * n_bins + i) * nf + t];
      double peak = 1e-30;
      for (double a : acc) peak = a > peak ? a : peak;
      for (int i = 0; i < n_bins; ++i) {
        const double ref = g[(b * n_chroma + cls[i]) * nf + t] / peak;
        EXPECT_NEAR(got[(b * n_bins + i) * nf + t], ref, 1e-15 * std::abs(ref))
            << b << " " << t << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
