// The glue kernels of the row convolutions: zero padding, the in-place spectrum product, the
// staging of the gradient operands, the row sum and the window copy of the FFT convolution, and
// the direct (time-domain) convolution. Each generator lives in a file of its own and returns
// its text with the launch contract; every kernel runs blocks of 256 threads along x over the
// values of a row (the length parameter the contract names), one row per block index along y
// (`wispen_convrowsum`: one row), with no shared memory. The drivers cut longer batches into
// launches of at most 65535 rows or refuse them.
//
// `prec` is the compute precision (float or double); `io_prec` the storage of the caller's
// arrays (half, or the compute precision). Keys carry every argument that changes the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// wispen_convpad(x, out, n, plen): out[row·plen + j] = x[row·n + j] for j < n, else 0, over
// j < plen. Key "conv_pad_<prec>_<io_prec>".
GeneratedKernel gen_convpad_kernel(Precision prec, Precision io_prec, const Backend& backend);

// wispen_convmul(w, z, nb, bstride): z[row·nb + i] *= w[(bstride ? row : 0)·nb + i] (complex
// product, in place). Key "conv_mul_<prec>".
GeneratedKernel gen_convmul_kernel(Precision prec, const Backend& backend);

// wispen_convstage(x, out, len, nf, off): out[row·nf + off + j] = x[row·len + s], s = len-1-j
// when reversing, else j; complex rows conjugated when asked. Only those positions are written.
// Key "convstage_<prec>_<io_prec>" + "_x" (complex) + "_r" (reverse) + "_c" (conjugate); complex
// rows are never half.
GeneratedKernel gen_convstage_kernel(Precision prec, Precision io_prec, bool is_complex,
                                     bool reverse, bool conjugate, const Backend& backend);

// wispen_convrowsum(x, y, rows, len): y[j] = sum over r = 0 .. rows-1 in order of x[r·len + j].
// One-dimensional grid. Key "convrowsum_<prec>_<io_prec>" + "_x" for complex rows.
GeneratedKernel gen_convrowsum_kernel(Precision prec, Precision io_prec, bool is_complex,
                                      const Backend& backend);

// wispen_convslice(x, y, nf, start, outlen): y[row·outlen + j] = x[row·nf + start + j] in the
// storage type. Key "conv_slice_<prec>_<io_prec>".
GeneratedKernel gen_convslice_kernel(Precision prec, Precision io_prec, const Backend& backend);

// wispen_convdir(a, b, y, n, m, L, start, bshare): y[r·L + i] = sample start + i of the full
// linear convolution of row r of a with row r of b (row 0 when bshare), 0 outside its support.
// Key "convdir_<prec>_<io_prec>".
GeneratedKernel gen_convdir_kernel(Precision prec, Precision io_prec, const Backend& backend);

// The cache keys of the six kernels, as their generators set them (drivers look kernels up by
// these without generating the text).
std::string convpad_key(Precision prec, Precision io_prec);
std::string convmul_key(Precision prec);
std::string convstage_key(Precision prec, Precision io_prec, bool is_complex, bool reverse,
                          bool conjugate);
std::string convrowsum_key(Precision prec, Precision io_prec, bool is_complex);
std::string convslice_key(Precision prec, Precision io_prec);
std::string convdir_key(Precision prec, Precision io_prec);

// Blocks along x that cover `len` values of a row with 256 threads per block.
std::uint32_t conv_blocks(std::int64_t len);

// The contract the six kernels share: 256 threads, no shared memory, rows along y.
LaunchContract conv_contract(const std::string& entry, std::vector<std::string> params);

}  // namespace wispen::codegen
