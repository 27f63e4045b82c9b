/*
 * Picks the kernel width from one processor check and keeps it in a process-wide atomic that
 * kernel_width() reads and the test hook overwrites. The check's answer is cached apart from the
 * choice, so forcing k256 leaves wide_kernels_available() unchanged and k512 can be forced back
 * later.
 */
#include "engine/simd/kernel_width.h"

#include <atomic>

#include "common/os/cpu_features.h"

namespace wispen::simd {
namespace {

// A test build links the 512-bit kernels emulated on AVX2 (complex_lanes.h); every processor
// that runs the engine runs those.
#if defined(WISPEN_EMULATED_AVX512)
constexpr bool kEmulated512 = true;
#else
constexpr bool kEmulated512 = false;
#endif

bool processor_has_512() {
  static const bool has = kEmulated512 || cpu_supports_avx512_f_dq_vl();
  return has;
}

std::atomic<KernelWidth>& chosen() {
  // Initialised on first use, so a call made during another file's static initialisation still
  // finds a valid width.
  static std::atomic<KernelWidth> width{processor_has_512() ? KernelWidth::k512
                                                            : KernelWidth::k256};
  return width;
}

}  // namespace

KernelWidth kernel_width() {
  return chosen().load(std::memory_order_relaxed);
}

bool wide_kernels_available() {
  return processor_has_512();
}

bool force_kernel_width_for_tests(KernelWidth width) {
  if (width == KernelWidth::k512 && !processor_has_512()) return false;
  chosen().store(width, std::memory_order_relaxed);
  return true;
}

const char* kernel_width_name(KernelWidth width) {
  if (width == KernelWidth::k256) return "256-bit";
  return kEmulated512 ? "512-bit (emulated)" : "512-bit";
}

}  // namespace wispen::simd
