// The constant-Q kernels run on the stand-in driver's CPU executor against direct host
// references: the decimation against the 65-tap FIR summed term by term, the padding against a
// copy (pad regions untouched), the reduction against the dot product of each kernel row with
// the spectrum (bins outside the octave untouched), and chroma against the class fold divided by
// the frame peak. Random inputs come from a fixed seed that every failure prints.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/cqt/launch_grid.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::kD;
using test::kF;
using test::kH;
using test::with_grid;
// Offsets 0 to 6 give each array its own stream. The loops over cases reuse the same offsets, so
// cases of equal shape start from the same random values.
constexpr std::uint32_t kCqtRunSeed = 3501;

// Relative tolerance of values computed in `compute` and stored in `store`.
double tolerance(Precision compute, Precision store) {
  // Half storage dominates the error whatever the compute precision. Half has 11 significant bits,
  // so rounding alone costs up to about 4.9e-4 relative, and 2e-3 leaves roughly a factor of four.
  if (store == kH) return 2e-3;
  return compute == kD ? 1e-12 : 2e-5;
}

// Outputs start filled with one known byte, so a region a kernel must not touch can be checked
// byte by byte, whatever its element type.
std::vector<unsigned char> sentinel(std::size_t bytes) {
  return std::vector<unsigned char>(bytes, test::kSentinelByte);
}

TEST(CqtKernelRun, DecimationIsTheZeroExtendedHalfBandFir) {
  SCOPED_TRACE("seed " + std::to_string(kCqtRunSeed));
  test::select_device(test::kDevice86);
  struct Case {
    // Here prec is both the compute and the output precision, and in is the storage of the input
    // samples.
    Precision prec, in;
    std::int64_t n;
  };
  // n = 1 (a single output), an odd length, and a length spanning two blocks with half input.
  const Case cases[] = {{kD, kD, 1}, {kD, kD, 301}, {kF, kH, 530}};
  int done = 0;
  for (const Case& c : cases) {
    // The counter advances in the sanitizer build alone, because && stops early elsewhere. That
    // build therefore runs just the first case, n = 1.
    if (test::kSanitizerBuild && done++ > 0) break;
    const int rows = 2;
    // This rounds up: 301 samples give 151 outputs and 530 give 265, which is past one block of
    // 256.
    const std::int64_t on = (c.n + 1) / 2;
    std::vector<double> x = test::random_real(rows * c.n, kCqtRunSeed);
    std::vector<double> taps = test::random_real(65, kCqtRunSeed + 1);
    DeviceBytes dx(test::pack_real(x, c.in));
    DeviceBytes dt(test::pack_real(taps, c.prec));
    DeviceBytes dout(sentinel(rows * on * test::real_bytes(c.prec)));
    std::int64_t n = c.n, on_v = on;
    test::run_kernel(test::kDevice86, with_grid(gen_hbdec_kernel(c.prec, c.in, cuda_backend()), on),
                     rows, {dx.arg(), dout.arg(), dt.arg(), &n, &on_v});
    const std::vector<double> got = test::unpack_real(
        dout.read<unsigned char>(rows * on * test::real_bytes(c.prec)), rows * on, c.prec);
    std::vector<double> ref(rows * on, 0.0);
    for (int r = 0; r < rows; ++r) {
      for (std::int64_t j = 0; j < on; ++j) {
        // Output j is centred on sample 2j through the middle tap. That index is in range for
        // every j below on, so it needs no bounds test.
        double acc = taps[32] * x[r * c.n + 2 * j];
        // Apart from the centre, just the odd taps contribute; even ones are left out of the sum
        // even though the random taps there are not zero. A kernel that used them would fail.
        for (int t = 1; t < 65; t += 2) {
          // Samples outside the row count as zero. For j = 0, tap 31 lands on -1 and is skipped,
          // while tap 33 lands on 1 and is used.
          const std::int64_t i = 2 * j + t - 32;
          if (i >= 0 && i < c.n) acc += taps[t] * x[r * c.n + i];
        }
        ref[r * on + j] = acc;
      }
    }
    // The error is measured against the largest reference value, not element by element, since a
    // sum that cancels to near zero has no useful relative error. The factor 8 leaves room for
    // rounding that builds up over the taps.
    EXPECT_LE(test::max_abs_diff(got, ref, ref.size()),
              tolerance(c.prec, c.prec) * 8 * test::max_abs(ref, ref.size()))
        << "n " << c.n;
  }
}

TEST(CqtKernelRun, PaddingConvertsAndLeavesThePadRegions) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "one execution in the sanitizer build";
  SCOPED_TRACE("seed " + std::to_string(kCqtRunSeed));
  test::select_device(test::kDevice75);
  const int rows = 3, pad = 8;
  // Each row holds 8 + 300 + 8 values and one spare, 317 in all. The spare belongs to the region
  // that must stay untouched and separates the stride from n + 2 * pad.
  const std::int64_t n = 300, plen = n + 2 * pad + 1;
  std::vector<double> x = test::random_real(rows * n, kCqtRunSeed + 2);
  DeviceBytes dx(test::pack_real(x, kH));
  DeviceBytes dout(sentinel(rows * plen * 4));
  std::int64_t nv = n, pl = plen;
  int pd = pad;
  test::run_kernel(test::kDevice75, with_grid(gen_cqtpad_kernel(kF, kH, cuda_backend()), n), rows,
                   {dx.arg(), dout.arg(), &nv, &pl, &pd});
  const std::vector<unsigned char> bytes = dout.read<unsigned char>(rows * plen * 4);
  const std::vector<double> got = test::unpack_real(bytes, rows * plen, kF);
  for (int r = 0; r < rows; ++r) {
    // The bounds are byte offsets at 4 bytes per float. In row 0 the left pad is bytes 0 to 31 and
    // the right region is bytes 1232 to 1267, nine floats with the spare.
    EXPECT_TRUE(test::sentinel_kept(bytes, r * plen * 4, (r * plen + pad) * 4)) << r;
    EXPECT_TRUE(test::sentinel_kept(bytes, (r * plen + pad + n) * 4, (r + 1) * plen * 4)) << r;
    // Each half value is exactly representable as a float, so the conversion must not change it
    // and equality is exact.
    for (std::int64_t j = 0; j < n; ++j)
      ASSERT_EQ(got[r * plen + pad + j], x[r * n + j]) << r << " " << j;
  }
}

TEST(CqtKernelRun, ReductionIsTheKernelRowDotProduct) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "one execution in the sanitizer build";
  SCOPED_TRACE("seed " + std::to_string(kCqtRunSeed));
  test::select_device(test::kDevice86);
  // The octave occupies bins 3 to 7 of 9, leaving bins on both sides that must keep the sentinel.
  const int batch = 2, nb = 9, rows = 5, n_bins = 9, row_lo = 3;
  const std::int64_t nfl = 7, nf = 6;  // the trailing frame of S is not read
  // Row spans: row 2 is zero everywhere; the others cover part of the frame or all of it.
  const int lo[rows] = {0, 2, nb, 4, 0};
  const int hi[rows] = {3, 6, -1, 8, 8};
  std::vector<double> br(rows * nb, 0.0), bi(rows * nb, 0.0);
  const std::vector<double> wr = test::random_real(rows * nb, kCqtRunSeed + 3);
  const std::vector<double> wi = test::random_real(rows * nb, kCqtRunSeed + 4);
  // Weights outside a span stay zero, so the host can sum over all nb columns and still match a
  // kernel that visits the span alone. Row 2 has an empty span and yields a zero coefficient.
  for (int k = 0; k < rows; ++k)
    for (int i = lo[k]; i <= hi[k]; ++i)
      br[k * nb + i] = wr[k * nb + i], bi[k * nb + i] = wi[k * nb + i];
  struct Case {
    Precision prec, out;
    OutputKind kind;
  };
  const Case cases[] = {
      {kD, kD, OutputKind::kComplex}, {kD, kD, OutputKind::kDb}, {kF, kH, OutputKind::kMagnitude}};
  for (const Case& c : cases) {
    std::vector<std::complex<double>> S = test::random_complex(batch * nfl * nb, kCqtRunSeed + 5);
    DeviceBytes dS(test::pack_complex(S, c.prec));
    // Fresh copies for each case start again from the double weights. The reference below reads
    // these copies, the same vectors that were packed, and not br and bi.
    std::vector<double> hr = br, hi_im = bi;
    DeviceBytes dbr(test::pack_real(hr, c.prec)), dbi(test::pack_real(hi_im, c.prec));
    DeviceBytes dlo(std::vector<int>(lo, lo + rows)), dhi(std::vector<int>(hi, hi + rows));
    const bool cplx = c.kind == OutputKind::kComplex;
    // A complex element is two reals, so the byte offsets used for the sentinel checks depend on
    // both kind and storage.
    const std::size_t elem = test::real_bytes(c.out) * (cplx ? 2 : 1);
    const std::size_t total = static_cast<std::size_t>(batch) * n_bins * nf;
    DeviceBytes dout(sentinel(total * elem));
    std::int64_t nflv = nfl, nfv = nf;
    int nbv = nb, rowsv = rows, nbins = n_bins, rlo = row_lo;
    const double eps_d = 1e-10;
    const float eps_f = 1e-10f;
    // The argument is an address, so what it points to must have the compute type. A float kernel
    // given the address of the double would read half of its bits as a float. The const_cast is
    // there because the argument list takes void*.
    void* eps = c.prec == kD ? static_cast<void*>(const_cast<double*>(&eps_d))
                             : static_cast<void*>(const_cast<float*>(&eps_f));
    test::run_kernel(test::kDevice86,
                     with_grid(gen_cqtred_kernel(c.prec, c.kind, c.out, cuda_backend()), rows * nf),
                     batch,
                     {dS.arg(), dout.arg(), dbr.arg(), dbi.arg(), &nflv, &nbv, &rowsv, &nfv, &nbins,
                      &rlo, eps, dlo.arg(), dhi.arg()});
    const std::vector<unsigned char> bytes = dout.read<unsigned char>(total * elem);
    std::vector<std::complex<double>> got, ref;
    // One of gc and gr is filled and the other stays empty; the choice must match cplx wherever
    // they are read.
    const std::vector<std::complex<double>> gc =
        cplx ? test::unpack_complex(bytes, total, c.out) : std::vector<std::complex<double>>{};
    const std::vector<double> gr =
        cplx ? std::vector<double>{} : test::unpack_real(bytes, total, c.out);
    for (int b = 0; b < batch; ++b) {
      for (int bin = 0; bin < n_bins; ++bin) {
        const std::size_t at = (static_cast<std::size_t>(b) * n_bins + bin) * nf;
        // Bins outside the octave are checked over all their frames at once and add nothing to got
        // or ref.
        if (bin < row_lo || bin >= row_lo + rows) {
          EXPECT_TRUE(test::sentinel_kept(bytes, at * elem, (at + nf) * elem)) << bin;
          continue;
        }
        const int k = bin - row_lo;
        for (std::int64_t t = 0; t < nf; ++t) {
          std::complex<double> z = 0.0;
          for (int i = 0; i < nb; ++i)
            z +=
                std::complex<double>(hr[k * nb + i], hi_im[k * nb + i]) * S[(b * nfl + t) * nb + i];
          const double p = std::norm(z);
          // The dB reference uses the double eps, which suits the one dB case because it computes
          // in double.
          ref.push_back(cplx                               ? z
                        : c.kind == OutputKind::kMagnitude ? std::sqrt(p)
                                                           : 10.0 * std::log10(p + eps_d));
          // Real outputs are widened to complex with a zero imaginary part, so one comparison
          // serves every kind.
          got.push_back(cplx ? gc[at + t] : gr[at + t]);
        }
      }
    }
    EXPECT_LE(test::max_abs_diff(got, ref, ref.size()),
              tolerance(c.prec, c.out) * 8 * test::max_abs(ref, ref.size()))
        << "kind " << static_cast<int>(c.kind);
  }
}

TEST(CqtKernelRun, ChromaIsTheClassFoldOverItsPeak) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "one execution in the sanitizer build";
  SCOPED_TRACE("seed " + std::to_string(kCqtRunSeed));
  test::select_device(test::kDevice86);
  const int batch = 2, n_bins = 14, n_chroma = 12;
  const std::int64_t nf = 5;
  // Bins 12 and 13 repeat classes 0 and 5.
  std::vector<int> cls(n_bins);
  // Two classes thus sum two bins each, which a kernel that assigned instead of adding would get
  // wrong.
  for (int i = 0; i < n_bins; ++i) cls[i] = i < 12 ? i : (i == 12 ? 0 : 5);
  std::vector<double> mag = test::random_real(batch * n_bins * nf, kCqtRunSeed + 6);
  for (double& m : mag) m = std::abs(m);
  auto at = [&](int b, int i, std::int64_t t) { return (b * n_bins + i) * nf + t; };
  for (int i = 0; i < n_bins; ++i) {
    // These frames pin down the division: a silent frame must give zeros through the 1e-30 floor,
    // a single nonzero bin must give exactly 1 in its class, and tied peaks must both give 1.
    mag[at(0, i, 1)] = 0.0;                             // all-zero frame
    mag[at(0, i, 2)] = i == 4 ? 2.5 : 0.0;              // one nonzero class
    mag[at(1, i, 3)] = (i == 3 || i == 7) ? 1.5 : 0.0;  // two tied peaks
  }
  DeviceBytes dm(test::pack_real(mag, kD));
  DeviceBytes dc(cls);
  const std::size_t total = static_cast<std::size_t>(batch) * n_chroma * nf;
  DeviceBytes dout(sentinel(total * 8));
  int nbins = n_bins;
  std::int64_t nfv = nf;
  test::run_kernel(test::kDevice86,
                   with_grid(gen_chroma_kernel(kD, n_chroma, kD, cuda_backend()), nf), batch,
                   {dm.arg(), dout.arg(), dc.arg(), &nbins, &nfv});
  const std::vector<double> got = test::unpack_real(dout.read<unsigned char>(total * 8), total, kD);
  std::vector<double> ref(total);
  for (int b = 0; b < batch; ++b) {
    for (std::int64_t t = 0; t < nf; ++t) {
      std::vector<double> acc(n_chroma, 0.0);
      for (int i = 0; i < n_bins; ++i) acc[cls[i]] += mag[at(b, i, t)];
      // Starting from the floor instead of zero keeps a silent frame at 0 / 1e-30 = 0 instead of 0
      // / 0.
      double peak = 1e-30;
      for (double a : acc) peak = a > peak ? a : peak;
      for (int c = 0; c < n_chroma; ++c) ref[(b * n_chroma + c) * nf + t] = acc[c] / peak;
    }
  }
  // The tolerance is absolute because the magnitudes are not negative, so each output lies between
  // 0 and 1.
  EXPECT_LE(test::max_abs_diff(got, ref, total), 1e-14);
  for (int c = 0; c < n_chroma; ++c) {
    // Exact equality holds here: zero over the floor is 0, and a value divided by itself is 1.
    EXPECT_EQ(got[c * nf + 1], 0.0) << c;
    EXPECT_EQ(got[c * nf + 2], c == 4 ? 1.0 : 0.0) << c;
    // The added n_chroma moves the index to batch 1, where the tied frame was set up.
    EXPECT_EQ(got[(n_chroma + c) * nf + 3], (c == 3 || c == 7) ? 1.0 : 0.0) << c;
  }
}

}  // namespace
}  // namespace wispen::codegen
