// Processor feature check made when a module loads. The engine's kernels use AVX2 and FMA; a
// processor or operating system without them must be refused with a clear error at import
// instead of a SIGILL on the first transform. This file is compiled without those flags.
#pragma once

namespace wispen {

// True when the processor has AVX2 and FMA and the operating system saves the AVX state.
bool cpu_supports_avx2_fma();

}  // namespace wispen
