// What the gradient kernel tests share: several generated kernels of one precision bundled into
// one program (one compile and one host build instead of one per kernel), and the host
// references: the forward STFT and inverse STFT written as direct sums in double, and their
// adjoints written as the explicit transposes of those sums (no FFT anywhere), so the kernels
// are checked against an outside form of the same linear maps.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::test {

// One program of kernels that all compute in `prec` (distinct entry names): the complex prelude
// once, then each text without its own include and prelude, its macros undefined after it.
// Every kernel gets the bundle as its source; launches keep each kernel's contract.
std::vector<codegen::GeneratedKernel> bundle(std::vector<codegen::GeneratedKernel> kernels,
                                             Precision prec);

// The shape of a framed transform of `batch` items of `len` samples.
struct FrameShape {
  int batch, len, n, hop, pad;
  int frames() const { return (len + 2 * pad - n) / hop + 1; }
  int bins() const { return n / 2 + 1; }
  std::int64_t out_len() const { return static_cast<std::int64_t>(frames() - 1) * hop + n; }
};

using cvec = std::vector<std::complex<double>>;

// Sample index of padded position p (reflect padding without repeating the edge sample).
int reflect_index(int p, int pad, int len);

// X[(b·NF + t)·NB + k] = Σ_j w[j]·xp[t·hop + j]·e^{−2πijk/n}.
cvec stft_direct(const FrameShape& s, const std::vector<double>& x, const std::vector<double>& w);

// The transpose of stft_direct (real and imaginary parts as independent outputs): the gradient of
// the signal for the bin gradient G (frame-major rows as above).
std::vector<double> stft_transpose(const FrameShape& s, const cvec& G,
                                   const std::vector<double>& w);

// The inverse STFT of frame-major half spectra Z: every frame's inverse real DFT (1/n, the
// imaginary parts of the edge bins unused), windowed, overlap-added, divided by the window-square
// envelope where it exceeds 1e-8 (else 0) and cropped by pad.
std::vector<double> istft_direct(const FrameShape& s, const cvec& Z, const std::vector<double>& w);

// Its transpose: the half-spectrum gradient for the signal gradient gy.
cvec istft_transpose(const FrameShape& s, const std::vector<double>& gy,
                     const std::vector<double>& w);

// Σ Re a·Re b + Im a·Im b, and Σ a·b.
double dot(const cvec& a, const cvec& b);
double dot(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace wispen::test
