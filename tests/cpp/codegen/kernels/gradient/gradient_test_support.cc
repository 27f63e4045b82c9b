/*
 * Joins generated kernels into one compilable text and computes slow double-precision references
 * for the framed transforms and their transposes. The references sum the DFT definition directly
 * and share the reflection, envelope and bin-weight helpers, so each transpose uses the same
 * weights and cutoffs as its forward map. Up to rounding, dot(stft_direct(x), G) equals dot(x,
 * stft_transpose(G)), and the inverse pair obeys the same identity. Spectra are stored by batch,
 * then frame, then bin.
 */
#include "gradient_test_support.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string_view>

#include "codegen/cuda_backend.h"
#include "codegen/prelude.h"

namespace wispen::test {

// Writes the include and complex prelude once, appends each kernel without its own copy, and gives
// every returned kernel the joined text while its launch data stays as it was. The kernels must
// have been generated for prec, or the prelude match fails and it throws.
std::vector<codegen::GeneratedKernel> bundle(std::vector<codegen::GeneratedKernel> kernels,
                                             Precision prec) {
  const codegen::Backend& d = codegen::cuda_backend();
  const std::string include = d.precision_include(prec);
  const std::string complex = codegen::complex_prelude(d, prec);
  const std::string plain = codegen::codegen_prelude(d);
  std::string text = include + complex;
  for (const codegen::GeneratedKernel& k : kernels) {
    std::string body = k.source.substr(include.size());
    if (body.starts_with(complex)) {
      body = body.substr(complex.size());
    } else if (body.starts_with(plain)) {
      body = body.substr(plain.size());
    } else {
      throw std::logic_error("bundle: a kernel of another precision or prelude");
    }
    text += body;
    // The names of the text's "#define NAME" lines (a macro's name ends at "(" or a blank).
    std::set<std::string> names;
    const std::string_view define = "#define ";
    for (std::size_t at = body.find(define); at != std::string::npos;
         at = body.find(define, at + 1)) {
      if (at != 0 && body[at - 1] != '\n') continue;
      const std::size_t from = at + define.size();
      const std::size_t to = body.find_first_of(" (\n", from);
      names.insert(body.substr(from, to - from));
    }
    // Kernels reuse macro names such as NB and TPF with other values, so each body's macros end
    // with it. The prelude was cut off before the names were gathered, so its own macros stay
    // defined for the next body.
    for (const std::string& name : names) text += "#undef " + name + "\n";
  }
  for (codegen::GeneratedKernel& k : kernels) k.source = text;
  return kernels;
}

// Maps a padded position to a signal sample by mirroring without repeating the edge. With pad 2
// and len 5, positions 0 to 8 read 2 1 0 1 2 3 4 3 2. It reflects once, so pad must be below len.
int reflect_index(int p, int pad, int len) {
  if (p < pad) return pad - p;
  if (p >= pad + len) return 2 * len - 2 + pad - p;
  return p - pad;
}

namespace {

std::complex<double> expi(double a) {
  return {std::cos(a), std::sin(a)};
}

// The inverse real DFT weight of bin k: 1 at the edge bins, 2 elsewhere.
double bin_weight(int k, int n) {
  // An inner bin also stands for its conjugate mirror, hence 2. Length 16 has edge bins 0 and 8;
  // length 15 has just bin 0.
  return k == 0 || (n % 2 == 0 && k == n / 2) ? 1.0 : 2.0;
}

bool edge_bin(int k, int n) {
  return bin_weight(k, n) == 1.0;
}

std::vector<double> envelope(const FrameShape& s, const std::vector<double>& w) {
  std::vector<double> env(static_cast<std::size_t>(s.out_len()), 0.0);
  for (int t = 0; t < s.frames(); ++t)
    for (int j = 0; j < s.n; ++j) env[t * s.hop + j] += w[j] * w[j];
  return env;
}

}  // namespace

cvec stft_direct(const FrameShape& s, const std::vector<double>& x, const std::vector<double>& w) {
  const int nf = s.frames(), nb = s.bins();
  cvec X(static_cast<std::size_t>(s.batch) * nf * nb);
  for (int b = 0; b < s.batch; ++b)
    for (int t = 0; t < nf; ++t)
      for (int k = 0; k < nb; ++k) {
        std::complex<double> acc = 0.0;
        for (int j = 0; j < s.n; ++j) {
          const double v = x[b * s.len + reflect_index(t * s.hop + j, s.pad, s.len)] * w[j];
          acc += v * expi(-2 * M_PI * double(j) * k / s.n);
        }
        X[(static_cast<std::size_t>(b) * nf + t) * nb + k] = acc;
      }
  return X;
}

std::vector<double> stft_transpose(const FrameShape& s, const cvec& G,
                                   const std::vector<double>& w) {
  const int nf = s.frames(), nb = s.bins();
  std::vector<double> gx(static_cast<std::size_t>(s.batch) * s.len, 0.0);
  for (int b = 0; b < s.batch; ++b)
    for (int t = 0; t < nf; ++t)
      for (int j = 0; j < s.n; ++j) {
        double acc = 0.0;
        for (int k = 0; k < nb; ++k) {
          const std::complex<double> e = expi(-2 * M_PI * double(j) * k / s.n);
          const std::complex<double> g = G[(static_cast<std::size_t>(b) * nf + t) * nb + k];
          // This is the real part of conj(g) * e, the derivative of the forward sum with respect
          // to a real sample. No bin weight enters, because the forward map outputs each stored
          // bin once.
          acc += g.real() * e.real() + g.imag() * e.imag();
        }
        // Several padded positions can reflect to one sample, so the transpose has to add where
        // the forward map read.
        gx[b * s.len + reflect_index(t * s.hop + j, s.pad, s.len)] += acc * w[j];
      }
  return gx;
}

std::vector<double> istft_direct(const FrameShape& s, const cvec& Z, const std::vector<double>& w) {
  const int nf = s.frames(), nb = s.bins();
  const std::int64_t ol = s.out_len();
  const std::vector<double> env = envelope(s, w);
  std::vector<double> y(static_cast<std::size_t>(s.batch) * s.len, 0.0);
  for (int b = 0; b < s.batch; ++b) {
    std::vector<double> q(static_cast<std::size_t>(ol), 0.0);
    for (int t = 0; t < nf; ++t)
      for (int j = 0; j < s.n; ++j) {
        double z = 0.0;
        for (int k = 0; k < nb; ++k) {
          std::complex<double> v = Z[(static_cast<std::size_t>(b) * nf + t) * nb + k];
          if (edge_bin(k, s.n)) v.imag(0.0);
          z += bin_weight(k, s.n) * (v * expi(2 * M_PI * double(j) * k / s.n)).real();
        }
        q[t * s.hop + j] += w[j] * z / s.n;
      }
    // Samples past the last frame are covered by none: 0, as under a vanishing envelope.
    for (int i = 0; i < s.len && i + s.pad < ol; ++i) {
      const double e = env[i + s.pad];
      y[b * s.len + i] = e > 1e-8 ? q[i + s.pad] / e : 0.0;
    }
  }
  return y;
}

cvec istft_transpose(const FrameShape& s, const std::vector<double>& gy,
                     const std::vector<double>& w) {
  const int nf = s.frames(), nb = s.bins();
  const std::vector<double> env = envelope(s, w);
  cvec gZ(static_cast<std::size_t>(s.batch) * nf * nb);
  for (int b = 0; b < s.batch; ++b)
    for (int t = 0; t < nf; ++t)
      for (int k = 0; k < nb; ++k) {
        double re = 0.0, im = 0.0;
        for (int j = 0; j < s.n; ++j) {
          const int i = t * s.hop + j - s.pad;
          // These samples are outside the signal or were set to 0 by the forward map's envelope
          // cutoff, so no gradient flows through them.
          if (i < 0 || i >= s.len || env[i + s.pad] <= 1e-8) continue;
          const double g = gy[b * s.len + i] / env[i + s.pad] * w[j] / s.n * bin_weight(k, s.n);
          const std::complex<double> e = expi(2 * M_PI * double(j) * k / s.n);
          re += g * e.real();
          im -= g * e.imag();
        }
        // The forward map drops the imaginary part of an edge bin, so its gradient must be zero
        // there.
        if (edge_bin(k, s.n)) im = 0.0;
        gZ[(static_cast<std::size_t>(b) * nf + t) * nb + k] = {re, im};
      }
  return gZ;
}

// Treats each complex value as two reals, the inner product under which the transposes above are
// adjoints. The length comes from a, so b must be at least as long.
double dot(const cvec& a, const cvec& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    s += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
  return s;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace wispen::test
