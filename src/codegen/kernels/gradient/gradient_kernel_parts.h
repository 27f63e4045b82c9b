// What the gradient generators share: the precision check, the radix list and shared-memory
// sizes of a fused frame FFT, the window factor, the spectrum value of a mel band sum, the
// launch contracts of the three launch shapes, and the key helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen::gradient_detail {

// Throws std::invalid_argument "<who>: gradient kernels compute in float or double" for half.
void check_compute_precision(Precision prec, std::string_view who);

// Throws std::invalid_argument "<who>: n_fft <n> needs <n/P> threads for its Rader stage; a
// fused frame has <TPF>" when the cooperative Rader stage of n's prime P needs more threads than
// a fused frame has (lengths above 256·P; the staged route serves them).
void check_frame_threads(int n, std::string_view who);

// The radix list of an n-point FFT (a leftover factor stays out of it; the stage writer refuses
// such a list).
RadixList frame_radices(int n);

// Complex elements of a fused kernel's FFT work area: n plus the Rader scratch.
int work_area_elems(int n);

// The window mode as keys carry it: every mode the window factor writes as Blackman is 3.
long long window_key(int window_mode);

// The band-sum value of bin X: its magnitude for power 1 (sqrt in double, the dialect's float
// root otherwise), else its power.
std::string spectrum_value(const KernelBody& body, int power, std::string_view x);

// "#define NAME value\n".
std::string define_line(std::string_view name, std::string_view value);
std::string define_line(std::string_view name, long long value);

// A fused kernel: block = TPF, one block per frame along x (rows_per_block 1), items along y.
LaunchContract frame_contract(const KernelDef& def, int tpf, std::uint32_t shared_bytes);
// An element-wise kernel of 256-thread blocks over a row of elements (rows_per_block 256: grid
// x = ceil(count/256)), items along y.
LaunchContract element_contract(const KernelDef& def);
// A staged row kernel: tpf threads, ceil(count/tpf) blocks per row, rows along y.
LaunchContract row_contract(const KernelDef& def, int tpf, int count);

}  // namespace wispen::codegen::gradient_detail
