// The vector kernels of the batched conjugate-gradient solver behind the inverse constant-Q
// transform by conjugate gradients: every row of nb rows of n values is its own system with its
// own step lengths, which never leave the device. `wispen_vdot` (one block of 256 threads per
// row, a shared tree reduction) gives one dot product per row; `wispen_cgalpha` fills the pairs
// (α, 1) and (−α, 1) with α = rs / pAp; `wispen_cgbeta` fills (1, β) with β = rs_new / rs and
// stores rs_new into rs; `wispen_vaxpby` makes y ← a[row]·x + c[row]·y, a pair array being 2·nb
// values (x coefficients, then y coefficients). A row whose pAp (for α) or old residual norm
// (for β) is not above 1e-30 has converged or broken down: its coefficient is 0, so the row
// stops moving instead of stepping by rs·1e30. Float or double only (half throws
// std::invalid_argument); no launch bounds.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// wispen_vdot(u, v, out, n): grid x = rows, 256 × sizeof(scalar) shared bytes. Key
// "cg_vdot_<prec>".
GeneratedKernel gen_vdot_kernel(Precision prec, const Backend& dialect);
// wispen_cgalpha(rs, pap, ab_y, ab_r, nb): grid x >= ceil(nb / 256). Key "cg_alpha_<prec>".
GeneratedKernel gen_cgalpha_kernel(Precision prec, const Backend& dialect);
// wispen_cgbeta(rs_new, rs, ab_p, nb): grid x >= ceil(nb / 256). Key "cg_beta_<prec>".
GeneratedKernel gen_cgbeta_kernel(Precision prec, const Backend& dialect);
// wispen_vaxpby(x, y, a, c, n): grid x >= ceil(n / 256), y = rows. Key "cg_vaxpby_<prec>".
GeneratedKernel gen_vaxpby_kernel(Precision prec, const Backend& dialect);

}  // namespace wispen::codegen
