// The spectral statistics kernels over a plane of magnitude rows (one frame's n bins per row,
// one block of 256 threads per row). `wispen_spectral` reduces each row to one statistic:
// centroid Σ f·v / max(Σ v, 1e-10), bandwidth (Σ v·|f − c|^pp / s0)^(1/pp), flatness
// exp(mean ln pw) / mean pw with pw = max(v², amin), or rolloff (the first bin whose running sum
// reaches roll·Σ v, the last bin when none does), f being fstep times the bin index.
// `wispen_spectral_adj` writes the gradient of the centroid, bandwidth (through the centroid as
// well) or flatness with respect to every magnitude of the row, times the row's incoming
// gradient. Each generator lives in a file of its own and returns its text with the launch
// contract; `prec` is the compute precision (float or double), `io_prec` the storage of the
// forward kernel's plane and output (half or the compute precision).
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// The statistic codes: 0 centroid, 1 bandwidth, 2 flatness, 3 rolloff.
inline constexpr int kSpectralCentroid = 0;
inline constexpr int kSpectralBandwidth = 1;
inline constexpr int kSpectralFlatness = 2;
inline constexpr int kSpectralRolloff = 3;

// The cache keys of the two kernels, as their generators set them.
std::string spectral_key(int stat, Precision prec, Precision io_prec);
std::string spectral_adj_key(int stat, Precision prec);

// wispen_spectral(M, out, n, fstep, pp, amin, roll): grid x = rows of the launch (M and out at
// the launch's first row), 2 × 256 × sizeof(compute scalar) shared bytes. Every stat other than
// 0, 1 and 2 writes the rolloff text. Key "spectral_<stat>_<prec>_<io_prec>".
GeneratedKernel gen_spectral_kernel(int stat, Precision prec, Precision io_prec,
                                    const Backend& backend);

// wispen_spectral_adj(M, gy, gM, n, fstep, pp, amin): grid x = rows of the launch, the same
// shared bytes; gM is overwritten. Stat 0 writes the centroid gradient, 2 the flatness gradient
// and every other value the bandwidth gradient. Key "spectral_adj_<stat>_<prec>".
GeneratedKernel gen_spectral_adj_kernel(int stat, Precision prec, const Backend& backend);

// The two-sum block reduction of a0 and a1 into red0[0] and red1[0] (tree order of a 256-thread
// block, a barrier after every step).
void emit_pair_block_reduce(KernelBody& body);

// log, exp, sqrt or pow (fn) in the body's precision, as the fused feature epilogue writes them.
std::string spectral_math(const KernelBody& body, const char* fn, const std::string& x,
                          const std::string& y = "");

}  // namespace wispen::codegen
