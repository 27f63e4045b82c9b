// The inverse mel scale on the GPU: every row m of M (n_in mel bands) becomes P·m (n_out
// linear-frequency values), optionally clamped at zero, through the projection kernel
// `wispen_pmatmul`; its gradient is the same product with the clamp mask and the transposed
// table. P comes from the caller (for example a pseudo-inverse of the mel filter bank).
//
// P tables live for the process, one per key, orientation, element type and device: a key names
// one matrix, and a later request under the same key is served the first matrix's table without
// reading P again. Each table remembers its shape, so a request under a known key with another
// (n_out, n_in) is refused (std::invalid_argument "inverse_mel_scale: P shape ... differs from
// the matrix stored under key ...") instead of letting a kernel read past the stored table.
#pragma once

#include <cstdint>
#include <string>

#include "gpu_backend.h"

namespace wispen {

// The device table of the n_out × n_in row-major float64 `matrix` under `key`: P itself
// (entry k·n_in + m) or, transposed, Pᵀ (entry m·n_out + k), in Real. Uploaded on the first
// request of its name (key, "_t" when transposed, "_8" / "_4") on the current device; a failed
// upload records nothing. n_out and n_in must be at least 1.
template <typename Real>
devptr_t inverse_mel_matrix_table(const double* matrix, std::int32_t n_out, std::int32_t n_in,
                                  const std::string& key, bool transposed);

// out (rows × n_out) from M (rows × n_in) and a table of n_out rows of n_in values: the plain
// product (mode 0), clamped at zero (mode 1), or aux where the product is not negative and 0
// elsewhere (mode 2; aux has out's layout). Enqueues one launch on `stream` of `device`; no
// launch for rows 0. Refused before any device work: rows < 0, n_in or n_out < 1, mode outside
// 0 .. 2, mode 2 without aux, and more rows·n_out than one launch covers.
template <typename Real>
void pmatmul_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int32_t n_in,
                    std::int32_t n_out, devptr_t table, std::int32_t mode, devptr_t aux,
                    std::int32_t device, stream_t stream);

}  // namespace wispen
