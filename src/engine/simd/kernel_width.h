// The vector width of the engine's kernels, chosen once per process: the 512-bit kernels when
// the processor has AVX-512 F, DQ and VL and the operating system saves their state, else the
// 256-bit AVX2/FMA ones. Plans and tables do not depend on the width (every table is laid out
// per column), so a plan built under one width serves the other.
#pragma once

#include <cstdint>

namespace wispen::simd {

enum class KernelWidth : std::uint8_t { k256, k512 };

// The width the kernels run at; one relaxed atomic load after the first call.
KernelWidth kernel_width();

// Whether this processor can run the 512-bit kernels (whatever the width chosen now).
bool wide_kernels_available();

// Test hook: makes kernel_width() return `width` from now on, in every thread. Returns false
// and changes nothing when this processor cannot run `width`.
bool force_kernel_width_for_tests(KernelWidth width);

// Name of a width for logs: "256-bit" or "512-bit" ("512-bit (emulated)" in the test build
// that emulates the 512-bit kernels on AVX2).
const char* kernel_width_name(KernelWidth width);

}  // namespace wispen::simd
