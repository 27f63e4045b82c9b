// The cepstra and projection kernels. Mel input M and its gradient gM are frame-major, element
// (b, t, m) at (b·nf + t)·NIN + m; the DCT table D (lifter included) is NOUT × NIN row-major;
// coefficients leave `wispen_cepstra` frame-major ((b·nf + t)·NOUT + k) and their gradient gc
// enters the gradient kernels coefficient-major ((b·NOUT + k)·nf + t). Every kernel runs blocks
// of exactly 256 threads; the reductions (`wispen_cepmax`, `wispen_cepmaxi`, `wispen_cepcsum`)
// give one block to each batch item, the element kernels one thread to each output value.
//
// `prec` is the compute precision (float or double); `io_prec` the storage of the mel input
// and the coefficient output of the forward pair (half, or the compute precision). Keys carry
// every argument that changes the text. Sizes, table contents and buffer lengths are the
// drivers' to guarantee: the kernels check nothing beyond their index guards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// wispen_cepmax(M, peak, n): peak[b] = the largest of the n values of item b (NaN never wins;
// -1e300 / -1e30f when nothing exceeds it). Grid x = items. Key "cepmax_<prec>_<io_prec>".
GeneratedKernel gen_cepmax_kernel(Precision prec, Precision io_prec, const Backend& backend);

// wispen_cepstra(M, out, D, peak, nt, nf, topdb): out[f·NOUT + k] = Σm D[k·NIN + m]·v, v the
// mel value raised to peak[f / nf] − topdb when has_top_db. Grid x = grid_x(nt·NOUT).
// Key "cepstra_<n_in>_<n_out>_<prec>_<io_prec>_<has_top_db>".
GeneratedKernel gen_cepstra_kernel(int n_in, int n_out, Precision prec, Precision io_prec,
                                   bool has_top_db, const Backend& backend);

// wispen_pmatmul(M, out, Tt, aux, nt): acc = Σm Tt[k·NIN + m]·M[f·NIN + m]; mode 1 stores
// max(acc, 0), mode 2 stores aux[g] where acc >= 0 and 0 elsewhere, any other mode acc.
// Grid x = grid_x(nt·NOUT). Key "pmatmul_<n_in>_<n_out>_<prec>_<mode>".
GeneratedKernel gen_pmatmul_kernel(int n_in, int n_out, Precision prec, int mode,
                                   const Backend& backend);

// wispen_cepmaxi(M, peak, idx, n): the peak of item b and a position holding it. Grid x =
// items, 4096 shared bytes in both precisions. Key "cepmaxi_<prec>".
GeneratedKernel gen_cepmaxi_kernel(Precision prec, const Backend& backend);

// wispen_cepadj(M, gM, gc, D, peak, nf, topdb): gM = Dᵀ·gc per element, 0 where the forward
// clamped (M < peak − topdb) when has_top_db. Grid x = cepadj_blocks(nf), y = items (the
// contract leaves blocks_per_row 0: the driver sets the grid).
// Key "cepadj_<n_in>_<n_out>_<prec>_<has_top_db>".
GeneratedKernel gen_cepadj_kernel(int n_in, int n_out, Precision prec, bool has_top_db,
                                  const Backend& backend);

// wispen_cepcsum(M, gM, gc, D, peak, idx, nf, topdb): adds the gradient of every clamped
// element of item b to gM at the item's peak position idx[b]. Grid x = items; runs after
// `wispen_cepadj` on the same stream. Key "cepcsum_<n_in>_<n_out>_<prec>".
GeneratedKernel gen_cepcsum_kernel(int n_in, int n_out, Precision prec, const Backend& backend);

// Blocks along x of `wispen_cepadj` for nf frames of n_in bands.
std::uint32_t cepadj_blocks(std::int64_t nf, int n_in);

namespace cepstra_detail {

// The storage precision: half for io_prec half, else the compute precision.
inline Precision storage(Precision prec, Precision io_prec) {
  return io_prec == Precision::kHalf ? Precision::kHalf : prec;
}
// The start value of the maximum: "-1e300" for double, "-1e30f" otherwise.
std::string max_start(Precision prec);
// "#define NIN <n_in>\n#define NOUT <n_out>\n".
std::string nin_nout_macros(int n_in, int n_out);
// Bytes of one value of the compute type (8 for double, 4 otherwise).
std::uint32_t compute_bytes(Precision prec);
// The contract of a 256-thread kernel with `shared` dynamic bytes; rows_per_block 256 for the
// element kernels (grid_x of the element count), 1 for the per-item reductions.
LaunchContract contract(const std::string& entry, std::vector<std::string> params, bool per_element,
                        std::uint32_t shared);

}  // namespace cepstra_detail

}  // namespace wispen::codegen
