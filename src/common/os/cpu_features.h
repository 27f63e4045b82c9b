// Processor feature check made when a module loads. The engine's kernels use AVX2 and FMA; a
// processor or operating system without them must be refused with a clear error at import
// instead of a SIGILL on the first transform. This file is compiled without those flags.
#pragma once

namespace wispen {

// True when the processor has AVX2 and FMA and the operating system saves the AVX state.
bool cpu_supports_avx2_fma();

// True when the processor also has AVX-512 F, DQ and VL and the operating system saves the
// opmask and ZMM state: the engine may then run its 512-bit kernels.
bool cpu_supports_avx512_f_dq_vl();

}  // namespace wispen
