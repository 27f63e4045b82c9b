// Texts that stand in front of every kernel head, the shared-memory padding macros, and the
// index prologues of element-wise and per-row kernels.
//
// A generated source is assembled in this order: `precision_include`, then `codegen_prelude`
// or `complex_prelude`, then the generator's own typedefs and "#define" lines (a padding macro,
// sizes), then the head (kernel_def.h), the body (kernel_body.h) and "}\n".
#pragma once

#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// The include that storage in io_precision with arithmetic in compute_precision needs.
std::string precision_include(const Backend& dialect, Precision io_precision,
                              Precision compute_precision);
// `I64` (the 64-bit index type) and the address-space macros `TG` and `DEV`.
std::string codegen_prelude(const Backend& dialect);
// `codegen_prelude`, then the `cplx` type of a precision with `cmk`, `cadd`, `csub`, `cmul`.
std::string complex_prelude(const Backend& dialect, Precision precision);

// Padding macros: a padded shared array gets one extra slot after every 2^shift elements, so
// logical index n-1 lands on (n-1) + ((n-1) >> shift). Each generator family has its own form.
// SHP of the register FFT kernels: one slot per 16 when padded, else the identity.
std::string shp_macro(bool padded);
// SHP of the Bluestein kernels; every shift is applied as it is, 0 included.
std::string shp_macro_shift(int shift);
// SHP of the framed and feature kernels; shift 0 is the identity.
std::string shp_macro_spaced(int shift);
// RSP of the shared-memory Rader stages, guarded so the first definition in a source wins.
std::string rsp_macro(bool padded);

// Element-wise prologue over blocks of 256 threads along x: the element index i, the return
// past bound, an optional extra line, then the row b from the block index along y.
void elementwise_prologue(KernelBody& body, std::string_view i, std::string_view bound,
                          std::string_view b, std::string_view extra);
// Splits `row` into the batch item b and the frame f by the frame count macro `NF`.
void emit_row_split_nf(KernelBody& body, std::string_view b, std::string_view f);

}  // namespace wispen::codegen
