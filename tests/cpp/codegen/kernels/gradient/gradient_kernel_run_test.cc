// The gradient kernels run on the stand-in driver's CPU executor against the direct host
// transposes of the forward STFT and inverse STFT (gradient_test_support.h): the fused STFT,
// output-kind and mel adjoints with the reflect fold in both layouts (deterministic rows and
// atomic sums), the iSTFT adjoint with its envelope kernel, and the staged routes (pack or chain
// rule, a host DFT of every row in place of the batched FFT, the windowed real part, the fold),
// with bin-major and frame-major gradient strides and rows in two chunks. The run seed spreads
// the frame-length classes (power of two, composite or odd, Rader) over the three runs and picks
// the output kind, the mel power and dB; both precisions run in every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/output_kind.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "gradient_test_support.h"

namespace wispen::codegen {
namespace {

using test::cvec;
using test::DeviceBytes;
using test::FrameShape;

constexpr double kEps = 1e-6;

struct Sample {
  Precision prec;
  FrameShape s;
  OutputKind kind;
  int power, n_mels;
  bool db;
};

// The sample of run `slot` (0 fused rows, 1 fused sums, 2 staged): the frame length of its class,
// the hop, the output kind, the mel power and dB.
Sample sampled_run(Precision prec, std::uint32_t slot) {
  std::mt19937 gen(test::run_seed() + slot);
  // The three length classes go to the three runs (fused per-frame rows, fused atomic sums,
  // staged) in an order the seed rotates, so every pass covers each class once: a power of two
  // (radix 16 or 8), a composite (radices 4·3, 2·5, or odd 3·5), a Rader length (2·17).
  const std::vector<std::vector<int>> classes = {{16, 8}, {12, 10, 15}, {34}};
  const std::vector<int>& cls = classes[(slot + test::run_seed()) % 3];
  const int n = test::kSanitizerBuild ? 8 : cls[gen() % cls.size()];
  const int hop = n / 4 + static_cast<int>(gen() % 3);
  const OutputKind kinds[] = {OutputKind::kMagnitude, OutputKind::kPower, OutputKind::kDb};
  Sample r{prec,
           FrameShape{2, 3 * n + 5, n, hop, n / 2},
           kinds[gen() % 3],
           static_cast<int>(1 + gen() % 2),
           3,
           (gen() % 2) != 0};
  std::fprintf(stderr, "gradient run: prec %d n %d hop %d kind %d power %d db %d\n",
               mode_code(prec), n, hop, mode_code(r.kind), r.power, r.db ? 1 : 0);
  return r;
}

FramePlan plan_of(const Sample& r, bool deterministic) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = r.prec;
  p.n_fft = r.s.n;
  p.hop = r.s.hop;
  p.pad = r.s.pad;
  p.sig_len = r.s.len;
  p.n_frames = r.s.frames();
  p.n_mels = r.n_mels;
  p.power = r.power;
  p.output_kind = r.db ? 3 : 2;
  p.eps = kEps;
  p.window_mode = 0;
  p.deterministic = deterministic;
  return p;
}

// Device copies of real and complex host values in a precision.
DeviceBytes* real_on_device(std::vector<double> v, Precision p) {
  return new DeviceBytes(test::pack_real(v, p));
}
DeviceBytes* complex_on_device(cvec v, Precision p) {
  return new DeviceBytes(test::pack_complex(v, p));
}
DeviceBytes* zeros_on_device(std::size_t values, Precision p) {
  return new DeviceBytes(std::vector<unsigned char>(values * test::real_bytes(p), 0));
}

void launch(const GeneratedKernel& k, std::uint32_t gx, std::uint32_t gy, std::vector<void*> args) {
  ASSERT_EQ(args.size(), k.launch.params.size()) << k.launch.entry;
  const device_handle_t dev = ensure_device(test::kDevice86);
  const kernel_function_t fn = get_function(
      "gradient_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
      [&] { return k.source; }, k.launch.entry.c_str());
  ASSERT_EQ(launch_kernel(fn, gx, gy, k.launch.block, k.launch.shared_bytes, args.data(),
                          k.launch.entry.c_str(), nullptr),
            0);
  ASSERT_EQ(deviceSynchronize(), 0);
}

double tolerance(Precision p) {
  return p == Precision::kDouble ? 1e-11 : 2e-5;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, Precision p,
                  const char* what, double extra = 0.0) {
  EXPECT_LE(test::max_abs_diff(got, want, want.size()),
            tolerance(p) * test::max_abs(want, want.size()) + extra)
      << what;
}

// The fused output-kind and mel adjoints recompute the spectrum in the working precision. Where a
// bin is small their chain rule (1/|X| for magnitude, 1/|X|^2 for dB) magnifies that rounding far
// past any relative tolerance, so those checks add a bound on it: a frame's DFT is off by at most
// u·(log2 n + 4)·Σ|x w| in every bin, each bin gradient moves by its sensitivity times that, and
// the fold adds the moves of every frame a sample lies in.
std::vector<double> spectrum_error(const FrameShape& s, const std::vector<double>& x,
                                   const std::vector<double>& w, Precision p) {
  const double u = p == Precision::kDouble ? 0x1p-53 : 0x1p-24;
  const double growth = u * (std::log2(static_cast<double>(s.n)) + 4.0);
  std::vector<double> err(static_cast<std::size_t>(s.batch) * s.frames(), 0.0);
  for (int b = 0; b < s.batch; ++b)
    for (int t = 0; t < s.frames(); ++t) {
      double sum = 0.0;
      for (int j = 0; j < s.n; ++j)
        sum += std::abs(x[b * s.len + test::reflect_index(t * s.hop + j, s.pad, s.len)] * w[j]);
      err[static_cast<std::size_t>(b) * s.frames() + t] = growth * sum;
    }
  return err;
}

// The largest move of a folded sample when frame row `r`'s bin gradients move by move(r, k).
double folded_bound(const FrameShape& s, const std::vector<double>& w,
                    const std::function<double(std::size_t, int)>& move) {
  const int nf = s.frames();
  std::vector<double> out(static_cast<std::size_t>(s.batch) * s.len, 0.0);
  for (int b = 0; b < s.batch; ++b)
    for (int t = 0; t < nf; ++t) {
      const std::size_t r = static_cast<std::size_t>(b) * nf + t;
      double frame = 0.0;
      for (int k = 0; k < s.bins(); ++k) frame += move(r, k);
      for (int j = 0; j < s.n; ++j)
        out[b * s.len + test::reflect_index(t * s.hop + j, s.pad, s.len)] += std::abs(w[j]) * frame;
    }
  double worst = 0.0;
  for (double v : out) worst = std::max(worst, v);
  return worst;
}

// The magnitude a bin of error `d` can still have (never below the error itself).
double floor_magnitude(std::complex<double> x, double d) {
  return std::max(std::abs(x) - d, d);
}

// The bound for the output-kind adjoint with real gradient g.
double output_kind_bound(const Sample& r, const cvec& X, const std::vector<double>& g,
                         const std::vector<double>& w, const std::vector<double>& err) {
  const int nb = r.s.bins();
  return folded_bound(r.s, w, [&](std::size_t row, int k) {
    const std::size_t i = row * nb + k;
    const double d = err[row], a = floor_magnitude(X[i], d);
    const double sens = r.kind == OutputKind::kPower ? 2.0
                        : r.kind == OutputKind::kMagnitude
                            ? 2.0 / a
                            : 2.0 * kDbPowerGradFactor / (a * a + kEps);
    return std::abs(g[i]) * sens * d;
  });
}

// The window table: positive everywhere (every sample is read by some frame with weight).
std::vector<double> window(int n) {
  std::vector<double> w(n);
  for (int j = 0; j < n; ++j) w[j] = 0.6 - 0.4 * std::cos(2 * M_PI * j / n);
  return w;
}

std::vector<std::complex<double>> twiddles(const Sample& r) {
  if (r.prec != Precision::kDouble) return {{0.0, 0.0}};
  return fft_twiddles_host(2 * r.s.n, largest_rader_prime(r.s.n));
}

// A mel bank of overlapping bands (each bin in at most two, bin 0 and the top bins in none),
// dense as fb[m][k] and in the kernels' sparse and per-bin forms.
struct MelBank {
  std::vector<std::vector<double>> fb;
  std::vector<int> lo, off, b0, b1;
  std::vector<double> w, w0, w1;
};

MelBank mel_bank(int n_mels, int nb) {
  const int step = (nb - 1) / (n_mels + 1);
  MelBank m;
  m.fb.assign(n_mels, std::vector<double>(nb, 0.0));
  m.b0.assign(nb, -1);
  m.b1.assign(nb, -1);
  m.w0.assign(nb, 0.0);
  m.w1.assign(nb, 0.0);
  m.off.push_back(0);
  for (int b = 0; b < n_mels; ++b) {
    m.lo.push_back(1 + step * b);
    for (int i = 0; i < 2 * step; ++i) {
      const int k = 1 + step * b + i;
      const double v = 0.3 + 0.1 * ((b * 7 + i * 3) % 5);
      m.fb[b][k] = v;
      m.w.push_back(v);
      if (m.b0[k] < 0) {
        m.b0[k] = b;
        m.w0[k] = v;
      } else {
        m.b1[k] = b;
        m.w1[k] = v;
      }
    }
    m.off.push_back(static_cast<int>(m.w.size()));
  }
  return m;
}

// The bin gradient (frame-major) that the output kind's chain rule makes of the real gradient g.
cvec chain_rule(const cvec& X, const std::vector<double>& g, OutputKind kind) {
  cvec G(X.size());
  for (std::size_t i = 0; i < X.size(); ++i) {
    const double pw = std::norm(X[i]);
    const double c = kind == OutputKind::kPower       ? 2 * g[i]
                     : kind == OutputKind::kMagnitude ? g[i] / std::sqrt(pw)
                                                      : kDbPowerGradFactor * g[i] / (pw + kEps);
    G[i] = c * X[i];
  }
  return G;
}

// The bin gradient of a mel spectrogram (frame-major band gradient gm).
cvec mel_chain(const Sample& r, const MelBank& bank, const cvec& X, const std::vector<double>& gm) {
  const int nb = r.s.bins(), rows = static_cast<int>(X.size()) / nb;
  cvec G(X.size());
  for (int row = 0; row < rows; ++row) {
    std::vector<double> coef(r.n_mels);
    for (int m = 0; m < r.n_mels; ++m) {
      double mel = 0.0;
      for (int k = 0; k < nb; ++k) {
        const double pw = std::norm(X[row * nb + k]);
        mel += bank.fb[m][k] * (r.power == 1 ? std::sqrt(pw) : pw);
      }
      const double g = gm[row * r.n_mels + m];
      coef[m] = r.db ? kDbFactor * g / (mel + kEps) : g;
    }
    for (int k = 0; k < nb; ++k) {
      double gs = 0.0;
      for (int m = 0; m < r.n_mels; ++m) gs += coef[m] * bank.fb[m][k];
      const std::complex<double> x = X[row * nb + k];
      const double c = r.power == 1 ? (std::abs(x) > 1e-12 ? gs / std::abs(x) : 0.0) : 2 * gs;
      G[row * nb + k] = c * x;
    }
  }
  return G;
}

// The bound for the mel adjoint with band gradient gm: the bin factor moves with its own bin, and
// under dB every band coefficient moves with its band sum.
double mel_bound(const Sample& r, const MelBank& bank, const cvec& X, const std::vector<double>& gm,
                 const std::vector<double>& w, const std::vector<double>& err) {
  const int nb = r.s.bins();
  return folded_bound(r.s, w, [&](std::size_t row, int k) {
    const double d = err[row];
    double gs = 0.0, dgs = 0.0;
    for (int m = 0; m < r.n_mels; ++m) {
      if (bank.fb[m][k] == 0.0) continue;
      double mel = 0.0, dmel = 0.0;
      for (int q = 0; q < nb; ++q) {
        const double aq = std::abs(X[row * nb + q]);
        mel += bank.fb[m][q] * (r.power == 1 ? aq : aq * aq);
        dmel += bank.fb[m][q] * (r.power == 1 ? d : 2.0 * (aq + d) * d);
      }
      const double g = std::abs(gm[row * r.n_mels + m]);
      const double lo = std::max(mel - dmel, 0.0) + kEps;
      gs += bank.fb[m][k] * (r.db ? kDbFactor * g / lo : g);
      if (r.db) dgs += bank.fb[m][k] * kDbFactor * g * dmel / (lo * lo);
    }
    const double a = floor_magnitude(X[row * nb + k], d);
    return r.power == 1 ? 2.0 * gs * d / a + dgs : 2.0 * gs * d + 2.0 * (a + 2.0 * d) * dgs;
  });
}

// (b, t, k) frame-major values laid out bin-major (b, k, t).
template <class T>
std::vector<T> bin_major(const std::vector<T>& v, int batch, int nf, int nb) {
  std::vector<T> out(v.size());
  for (int b = 0; b < batch; ++b)
    for (int t = 0; t < nf; ++t)
      for (int k = 0; k < nb; ++k)
        out[(static_cast<std::size_t>(b) * nb + k) * nf + t] =
            v[(static_cast<std::size_t>(b) * nf + t) * nb + k];
  return out;
}

TEST(GradientRuns, HostTransposesPassTheDotProductIdentity) {
  const FrameShape s{2, 41, 12, 5, 6};
  const std::vector<double> w = window(12);
  const std::vector<double> x = test::random_real(static_cast<std::size_t>(s.batch) * s.len, 3);
  const cvec G = test::random_complex(static_cast<std::size_t>(s.batch) * s.frames() * s.bins(), 4);
  const double a = test::dot(test::stft_direct(s, x, w), G);
  EXPECT_NEAR(a, test::dot(x, test::stft_transpose(s, G, w)), 1e-12 * std::abs(a) + 1e-12);
  // The inverse, uncentred with a Hann window so the first sample's envelope is 0.
  const FrameShape u{2, 40, 12, 4, 0};
  std::vector<double> hann(12);
  for (int j = 0; j < 12; ++j) hann[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / 12);
  const cvec Z = test::random_complex(static_cast<std::size_t>(u.batch) * u.frames() * u.bins(), 5);
  const std::vector<double> gy = test::random_real(static_cast<std::size_t>(u.batch) * u.len, 6);
  const double b = test::dot(test::istft_direct(u, Z, hann), gy);
  EXPECT_NEAR(b, test::dot(Z, test::istft_transpose(u, gy, hann)), 1e-12 * std::abs(b) + 1e-12);
}

// The fused kernels of one layout in one program: the STFT, output-kind and mel adjoints and the
// fold; with the per-frame layout also the iSTFT adjoint and its envelope kernel.
void run_fused(const Sample& r, bool deterministic) {
  SCOPED_TRACE(deterministic ? "per-frame rows" : "atomic sums");
  const Backend& d = cuda_backend();
  const FramePlan plan = plan_of(r, deterministic);
  FramePlan mode_plan = plan;
  mode_plan.output_kind = mode_code(r.kind);
  std::vector<GeneratedKernel> ks = {gen_stft_adjoint_kernel(plan, d),
                                     gen_stft_adjoint_crop_kernel(plan, d)};
  const bool full = !test::kSanitizerBuild;
  if (full) {
    ks.push_back(gen_stft_adjoint_mode_kernel(mode_plan, d));
    ks.push_back(gen_mel_adjoint_kernel(plan, d));
    if (deterministic) {
      ks.push_back(gen_istft_adjoint_pre_kernel(plan, d));
      ks.push_back(gen_istft_adjoint_kernel(plan, d));
    }
  }
  ks = test::bundle(ks, r.prec);
  ASSERT_EQ(test::compile_problems(ks[0].source), "");
  const FrameShape& s = r.s;
  const int nf = s.frames(), nb = s.bins(), n = s.n, batch = s.batch;
  const std::size_t rows = static_cast<std::size_t>(batch) * nf;
  const std::vector<double> w = window(n);
  test::select_device(test::kDevice86);
  std::unique_ptr<DeviceBytes> dw(real_on_device(w, r.prec));
  std::unique_ptr<DeviceBytes> dtw(complex_on_device(twiddles(r), r.prec));
  const std::size_t graw_count = deterministic ? rows * n : batch * s.out_len();
  int NF = nf, L = s.len, PAD = s.pad;
  std::int64_t out_len = s.out_len();
  // Folds graw (fresh zeros written by `fill`) into the signal gradient.
  // n values past the gradient stay 0: blocks past the frame count write nothing.
  auto fold = [&](const std::function<void(DeviceBytes&)>& fill) {
    std::unique_ptr<DeviceBytes> graw(zeros_on_device(graw_count + n, r.prec));
    fill(*graw);
    const std::vector<double> all =
        test::unpack_real(graw->read<unsigned char>((graw_count + n) * test::real_bytes(r.prec)),
                          graw_count + n, r.prec);
    for (std::size_t i = graw_count; i < all.size(); ++i) EXPECT_EQ(all[i], 0.0) << i;
    std::unique_ptr<DeviceBytes> gx(zeros_on_device(static_cast<std::size_t>(batch) * L, r.prec));
    launch(ks[1], ks[1].launch.grid_x(L), batch, {graw->arg(), gx->arg(), &L, &PAD, &NF, &out_len});
    return test::unpack_real(gx->read<unsigned char>(batch * L * test::real_bytes(r.prec)),
                             static_cast<std::size_t>(batch) * L, r.prec);
  };
  // The complex STFT gradient, bin-major strides.
  cvec G = test::random_complex(rows * nb, test::run_seed() + 11);
  std::unique_ptr<DeviceBytes> dG(complex_on_device(bin_major(G, batch, nf, nb), r.prec));
  G = test::unpack_complex(test::pack_complex(G, r.prec), G.size(), r.prec);
  std::int64_t sb = static_cast<std::int64_t>(nb) * nf, sk = nf, st = 1;
  // One block more than there are frames.
  auto stft_adjoint = [&](DeviceBytes& g) {
    launch(ks[0], nf + 1, batch,
           {dG->arg(), g.arg(), dw->arg(), dtw->arg(), &NF, &out_len, &sb, &sk, &st});
  };
  const std::vector<double> first = fold(stft_adjoint);
  expect_close(first, test::stft_transpose(s, G, w), r.prec, "stft_adjoint");
  // Per-frame rows summed in frame order: a second run gives the same bytes.
  if (deterministic) {
    EXPECT_EQ(fold(stft_adjoint), first);
  }
  if (!full) return;
  // The output kind and mel gradients recompute the spectrum of the signal; frame-major strides.
  std::vector<double> x =
      test::random_real(static_cast<std::size_t>(batch) * L, test::run_seed() + 12);
  std::unique_ptr<DeviceBytes> dx(real_on_device(x, r.prec));
  x = test::unpack_real(test::pack_real(x, r.prec), x.size(), r.prec);
  const cvec X = test::stft_direct(s, x, w);
  const std::vector<double> err = spectrum_error(s, x, w, r.prec);
  std::vector<double> gS = test::random_real(rows * nb, test::run_seed() + 13);
  // A bin the recomputed spectrum knows to fewer than three digits gets no gradient: its chain
  // rule would only measure that rounding (the bound covers what is left).
  for (std::size_t i = 0; i < gS.size(); ++i)
    if (err[i / nb] > 1e-3 * std::abs(X[i])) gS[i] = 0.0;
  std::unique_ptr<DeviceBytes> dgS(real_on_device(gS, r.prec));
  gS = test::unpack_real(test::pack_real(gS, r.prec), gS.size(), r.prec);
  std::int64_t fsb = static_cast<std::int64_t>(nf) * nb, fsk = 1, fst = nb;
  expect_close(fold([&](DeviceBytes& g) {
                 launch(ks[2], nf, batch,
                        {dgS->arg(), dx->arg(), g.arg(), dw->arg(), dtw->arg(), &NF, &L, &out_len,
                         &fsb, &fsk, &fst});
               }),
               test::stft_transpose(s, chain_rule(X, gS, r.kind), w), r.prec, "stft_adjoint_mode",
               output_kind_bound(r, X, gS, w, err));
  const MelBank bank = mel_bank(r.n_mels, nb);
  std::vector<double> gM = test::random_real(rows * r.n_mels, test::run_seed() + 14);
  std::unique_ptr<DeviceBytes> dgM(real_on_device(gM, r.prec));
  gM = test::unpack_real(test::pack_real(gM, r.prec), gM.size(), r.prec);
  DeviceBytes dlo(bank.lo), doff(bank.off), db0(bank.b0), db1(bank.b1);
  std::unique_ptr<DeviceBytes> dfw(real_on_device(bank.w, r.prec)),
      dw0(real_on_device(bank.w0, r.prec)), dw1(real_on_device(bank.w1, r.prec));
  std::int64_t msb = static_cast<std::int64_t>(nf) * r.n_mels, msk = 1, mst = r.n_mels;
  expect_close(fold([&](DeviceBytes& g) {
                 launch(ks[3], nf, batch,
                        {dgM->arg(), dx->arg(), g.arg(), dw->arg(), dlo.arg(), doff.arg(),
                         dfw->arg(), db0.arg(), db1.arg(), dw0->arg(), dw1->arg(), dtw->arg(), &NF,
                         &L, &out_len, &msb, &msk, &mst});
               }),
               test::stft_transpose(s, mel_chain(r, bank, X, gM), w), r.prec, "mel_adjoint",
               mel_bound(r, bank, X, gM, w, err));
  if (!deterministic) return;
  // The iSTFT gradient, uncentred with a Hann window: the first sample's envelope is 0.
  const FrameShape u{batch, 3 * n + 2, n, s.hop, 0};
  std::vector<double> hann(n);
  for (int j = 0; j < n; ++j) hann[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / n);
  std::unique_ptr<DeviceBytes> dh(real_on_device(hann, r.prec));
  hann = test::unpack_real(test::pack_real(hann, r.prec), hann.size(), r.prec);
  std::vector<double> gy =
      test::random_real(static_cast<std::size_t>(batch) * u.len, test::run_seed() + 15);
  std::unique_ptr<DeviceBytes> dgy(real_on_device(gy, r.prec));
  gy = test::unpack_real(test::pack_real(gy, r.prec), gy.size(), r.prec);
  int uL = u.len, upad = 0, unf = u.frames();
  std::int64_t uol = u.out_len();
  std::unique_ptr<DeviceBytes> dg(zeros_on_device(batch * uol, r.prec));
  launch(ks[4], ks[4].launch.grid_x(uol), batch,
         {dgy->arg(), dg->arg(), dh->arg(), &uL, &upad, &unf, &uol});
  const std::size_t zn = static_cast<std::size_t>(batch) * unf * u.bins();
  std::unique_ptr<DeviceBytes> dZ(zeros_on_device(2 * zn, r.prec));
  launch(ks[5], unf, batch, {dg->arg(), dZ->arg(), dh->arg(), dtw->arg(), &unf, &uol});
  const cvec got =
      test::unpack_complex(dZ->read<unsigned char>(2 * zn * test::real_bytes(r.prec)), zn, r.prec);
  const cvec want = test::istft_transpose(u, gy, hann);
  EXPECT_LE(test::max_abs_diff(got, want, zn), tolerance(r.prec) * test::max_abs(want, zn))
      << "istft_adjoint";
}

TEST(GradientRuns, FusedKernelsAgainstHostTransposes) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const bool dbl_first = test::run_seed() % 2 == 0;
  const Precision a = dbl_first ? Precision::kDouble : Precision::kFloat;
  const Precision b = dbl_first ? Precision::kFloat : Precision::kDouble;
  run_fused(sampled_run(a, 0), true);
  if (test::kSanitizerBuild) return;
  run_fused(sampled_run(b, 1), false);
}

// Forward n-point DFT of every row of n complex values, in double (the batched FFT of the staged
// routes).
cvec dft_rows(const cvec& z, int n) {
  cvec out(z.size());
  for (std::size_t r = 0; r < z.size() / n; ++r)
    for (int k = 0; k < n; ++k) {
      std::complex<double> acc = 0.0;
      for (int j = 0; j < n; ++j)
        acc += z[r * n + j] * std::polar(1.0, -2 * M_PI * double(j) * k / n);
      out[r * n + k] = acc;
    }
  return out;
}

// The staged routes: the STFT gradient (pack), the output-kind gradient (chain rule) and the mel
// gradient (coefficients, pack) each followed by a host DFT of the rows, the windowed real part
// and the per-frame fold; the iSTFT gradient's gather, host DFT and edge rule. Row kernels run
// in two chunks (row0).
TEST(GradientRuns, StagedRoutesAgainstHostTransposes) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "texts only in the sanitizer build";
  const Sample r =
      sampled_run(test::run_seed() % 2 == 0 ? Precision::kFloat : Precision::kDouble, 2);
  const Backend& d = cuda_backend();
  const FrameShape& s = r.s;
  const int n = s.n, nb = s.bins(), nf = s.frames(), batch = s.batch, tpf = 8;
  const int rows = batch * nf;
  const Precision p = r.prec;
  std::vector<GeneratedKernel> ks =
      test::bundle({gen_gadjpack_kernel(n, tpf, p, d),
                    gen_gchain_kernel(n, tpf, p, d, r.kind, kEps), gen_gwreal_kernel(n, tpf, p, d),
                    gen_meladjcoef_kernel(r.n_mels, nb, tpf, p, d, r.db, r.power, kEps),
                    gen_meladjpack_kernel(n, r.n_mels, nb, tpf, p, d, r.power),
                    gen_giadjgather_kernel(n, tpf, p, d), gen_giadjstore_kernel(n, tpf, p, d),
                    gen_stft_adjoint_crop_kernel(plan_of(r, true), d)},
                   p);
  ASSERT_EQ(test::compile_problems(ks[0].source), "");
  test::select_device(test::kDevice86);
  const std::vector<double> w = window(n);
  std::unique_ptr<DeviceBytes> dw(real_on_device(w, p));
  int NF = nf, L = s.len, PAD = s.pad;
  std::int64_t out_len = s.out_len();
  const std::size_t rb = test::real_bytes(p);
  // Runs a row kernel over the rows in two chunks: rows 0 .. split-1, then the rest.
  auto rows_in_chunks = [&](const GeneratedKernel& k,
                            const std::function<std::vector<void*>(std::int64_t*)>& args) {
    const std::int64_t split = rows / 2 + 1;
    for (std::int64_t row0 : {std::int64_t{0}, split}) {
      std::int64_t r0 = row0;
      const auto gy = static_cast<std::uint32_t>(row0 == 0 ? split : rows - split);
      launch(k, k.launch.blocks_per_row, gy, args(&r0));
    }
  };
  // z rows -> host DFT -> windowed real part -> fold.
  auto finish = [&](DeviceBytes& z) {
    const cvec zr = test::unpack_complex(z.read<unsigned char>(rows * n * 2 * rb),
                                         static_cast<std::size_t>(rows) * n, p);
    std::unique_ptr<DeviceBytes> dF(complex_on_device(dft_rows(zr, n), p));
    std::unique_ptr<DeviceBytes> frames(zeros_on_device(static_cast<std::size_t>(rows) * n, p));
    launch(ks[2], nf, batch, {dF->arg(), frames->arg(), dw->arg(), &NF});
    std::unique_ptr<DeviceBytes> gx(zeros_on_device(static_cast<std::size_t>(batch) * L, p));
    launch(ks[7], ks[7].launch.grid_x(L), batch,
           {frames->arg(), gx->arg(), &L, &PAD, &NF, &out_len});
    return test::unpack_real(gx->read<unsigned char>(batch * L * rb),
                             static_cast<std::size_t>(batch) * L, p);
  };
  std::int64_t sb = static_cast<std::int64_t>(nb) * nf, sk = nf, st = 1;  // bin-major
  {
    cvec G = test::random_complex(static_cast<std::size_t>(rows) * nb, test::run_seed() + 21);
    std::unique_ptr<DeviceBytes> dG(complex_on_device(bin_major(G, batch, nf, nb), p));
    G = test::unpack_complex(test::pack_complex(G, p), G.size(), p);
    std::unique_ptr<DeviceBytes> z(zeros_on_device(2 * static_cast<std::size_t>(rows) * n, p));
    rows_in_chunks(ks[0], [&](std::int64_t* r0) -> std::vector<void*> {
      return {dG->arg(), z->arg(), &NF, &sb, &sk, &st, r0};
    });
    expect_close(finish(*z), test::stft_transpose(s, G, w), p, "staged stft");
  }
  std::vector<double> x =
      test::random_real(static_cast<std::size_t>(batch) * L, test::run_seed() + 22);
  x = test::unpack_real(test::pack_real(x, p), x.size(), p);
  const cvec X = test::stft_direct(s, x, w);
  std::unique_ptr<DeviceBytes> dX(complex_on_device(X, p));
  cvec Xs = X;  // as the kernels read it
  test::pack_complex(Xs, p);
  {
    std::vector<double> gS =
        test::random_real(static_cast<std::size_t>(rows) * nb, test::run_seed() + 23);
    std::unique_ptr<DeviceBytes> dgS(real_on_device(bin_major(gS, batch, nf, nb), p));
    gS = test::unpack_real(test::pack_real(gS, p), gS.size(), p);
    std::unique_ptr<DeviceBytes> z(zeros_on_device(2 * static_cast<std::size_t>(rows) * n, p));
    rows_in_chunks(ks[1], [&](std::int64_t* r0) -> std::vector<void*> {
      return {dgS->arg(), dX->arg(), z->arg(), &NF, &sb, &sk, &st, r0};
    });
    expect_close(finish(*z), test::stft_transpose(s, chain_rule(Xs, gS, r.kind), w), p,
                 "staged output kind");
  }
  {
    const MelBank bank = mel_bank(r.n_mels, nb);
    std::vector<double> gM =
        test::random_real(static_cast<std::size_t>(rows) * r.n_mels, test::run_seed() + 24);
    std::unique_ptr<DeviceBytes> dgM(real_on_device(gM, p));
    gM = test::unpack_real(test::pack_real(gM, p), gM.size(), p);
    DeviceBytes dlo(bank.lo), doff(bank.off), db0(bank.b0), db1(bank.b1);
    std::unique_ptr<DeviceBytes> dfw(real_on_device(bank.w, p)), dw0(real_on_device(bank.w0, p)),
        dw1(real_on_device(bank.w1, p));
    std::unique_ptr<DeviceBytes> coef(
        zeros_on_device(static_cast<std::size_t>(rows) * r.n_mels, p));
    std::int64_t msb = static_cast<std::int64_t>(nf) * r.n_mels, msk = 1, mst = r.n_mels;
    rows_in_chunks(ks[3], [&](std::int64_t* r0) -> std::vector<void*> {
      return {dgM->arg(), dX->arg(), dlo.arg(), doff.arg(), dfw->arg(), coef->arg(),
              &NF,        &msb,      &msk,      &mst,       r0};
    });
    std::unique_ptr<DeviceBytes> z(zeros_on_device(2 * static_cast<std::size_t>(rows) * n, p));
    rows_in_chunks(ks[4], [&](std::int64_t* r0) -> std::vector<void*> {
      return {dX->arg(), coef->arg(), db0.arg(), db1.arg(), dw0->arg(), dw1->arg(), z->arg(), r0};
    });
    expect_close(finish(*z), test::stft_transpose(s, mel_chain(r, bank, Xs, gM), w), p,
                 "staged mel");
  }
  {
    // The iSTFT gradient from its padded-domain form gq = gy / env (uncentred, Hann window).
    const FrameShape u{batch, 3 * n + 2, n, s.hop, 0};
    std::vector<double> hann(n);
    for (int j = 0; j < n; ++j) hann[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / n);
    std::unique_ptr<DeviceBytes> dh(real_on_device(hann, p));
    hann = test::unpack_real(test::pack_real(hann, p), hann.size(), p);
    std::vector<double> gy =
        test::random_real(static_cast<std::size_t>(batch) * u.len, test::run_seed() + 25);
    const std::int64_t uol = u.out_len();
    std::vector<double> env(uol, 0.0), gq(batch * uol, 0.0);
    for (int t = 0; t < u.frames(); ++t)
      for (int j = 0; j < n; ++j) env[t * u.hop + j] += hann[j] * hann[j];
    for (int b = 0; b < batch; ++b)
      for (int i = 0; i < u.len && i < uol; ++i)
        gq[b * uol + i] = env[i] > 1e-8 ? gy[b * u.len + i] / env[i] : 0.0;
    std::unique_ptr<DeviceBytes> dgq(real_on_device(gq, p));
    int unf = u.frames();
    const int urows = batch * unf, ubins = u.bins();
    int hopv = u.hop;
    std::int64_t ol = uol;
    std::unique_ptr<DeviceBytes> frames(zeros_on_device(static_cast<std::size_t>(urows) * n, p));
    for (std::int64_t row0 : {std::int64_t{0}, std::int64_t{1}}) {
      std::int64_t r0 = row0;
      launch(ks[5], ks[5].launch.blocks_per_row, row0 == 0 ? 1 : urows - 1,
             {dgq->arg(), frames->arg(), dh->arg(), &unf, &hopv, &ol, &r0});
    }
    const std::vector<double> fr = test::unpack_real(frames->read<unsigned char>(urows * n * rb),
                                                     static_cast<std::size_t>(urows) * n, p);
    cvec spec(static_cast<std::size_t>(urows) * ubins);
    for (int row = 0; row < urows; ++row)
      for (int k = 0; k < ubins; ++k) {
        std::complex<double> acc = 0.0;
        for (int j = 0; j < n; ++j)
          acc += fr[row * n + j] * std::polar(1.0, -2 * M_PI * double(j) * k / n);
        spec[row * ubins + k] = acc;
      }
    std::unique_ptr<DeviceBytes> dspec(complex_on_device(spec, p));
    std::unique_ptr<DeviceBytes> gZ(zeros_on_device(2 * spec.size(), p));
    std::int64_t r0 = 0;
    launch(ks[6], ks[6].launch.blocks_per_row, urows, {dspec->arg(), gZ->arg(), &r0});
    const cvec got =
        test::unpack_complex(gZ->read<unsigned char>(spec.size() * 2 * rb), spec.size(), p);
    const cvec want = test::istft_transpose(u, gy, hann);
    EXPECT_LE(test::max_abs_diff(got, want, want.size()),
              tolerance(p) * test::max_abs(want, want.size()))
        << "staged istft";
  }
}

}  // namespace
}  // namespace wispen::codegen
