// The decibel kernels. `wispen_db` turns rows of n linear values into mul·log10(max(S, amin)) −
// cref and, with hastop, raises every value of a row below the row's peak − topdb to that
// floor; `wispen_db_adj` is its gradient with respect to S (with the floor, the gradient of every
// floored value goes to the row's peak, split evenly between tied peaks); `wispen_db_inv` maps
// dB values back: ref·10^(D / mul) over one flat run of values. One block of 256 threads owns a
// row of the first two, so the floor needs no second kernel. Each generator lives in a file of
// its own and returns its text with the launch contract; `prec` is float or double (the storage
// and the arithmetic), and the key is the family prefix and the precision code.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Threads of every dB block, and the entries of each of its shared reductions.
inline constexpr unsigned kDbBlock = 256;

// wispen_db(S, out, n, mul, amin, cref, topdb, hastop): grid x = rows of the launch (S and out
// at the launch's first row), 256 × sizeof(scalar) shared bytes. Key "db_<prec>".
GeneratedKernel gen_db_kernel(Precision prec, const Backend& backend);

// wispen_db_adj(S, g, gS, n, mul, amin, topdb, hastop): grid x = rows of the launch,
// 2 × 256 × sizeof(scalar) shared bytes. Key "db_adj_<prec>".
GeneratedKernel gen_db_adj_kernel(Precision prec, const Backend& backend);

// wispen_db_inv(D, out, total, mul, ref): grid x = ceil(total / 256), no shared memory.
// Key "db_inv_<prec>".
GeneratedKernel gen_db_inv_kernel(Precision prec, const Backend& backend);

// The lines the two row kernels share: the thread and row indices, 1/ln 10 and the running peak
// started at minus the largest finite value.
void emit_db_row_prologue(KernelBody& body, Precision prec);
// The natural logarithm of `x` in the precision: log for double, the dialect's float form else.
std::string db_log_expr(Precision prec, const Backend& backend, const std::string& x);

}  // namespace wispen::codegen
