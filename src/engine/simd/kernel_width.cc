#include "engine/simd/kernel_width.h"

#include <atomic>

#include "common/os/cpu_features.h"

namespace wispen::simd {
namespace {

bool processor_has_512() {
  static const bool has = cpu_supports_avx512_f_dq_vl();
  return has;
}

std::atomic<KernelWidth>& chosen() {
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
  return width == KernelWidth::k512 ? "512-bit" : "256-bit";
}

}  // namespace wispen::simd
