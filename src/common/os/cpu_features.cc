/*
 * Decides from CPUID and the XCR0 register which vector instructions may run. A processor flag
 * alone is not enough: the operating system must also save the wider registers on a context
 * switch, which XCR0 tells. The AVX-512 check builds on the AVX2 one and relies on what that has
 * established.
 */
#include "common/os/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace wispen {
namespace {

constexpr unsigned kLeaf1EcxFma = 1u << 12;
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr unsigned kLeaf7EbxAvx512F = 1u << 16;
constexpr unsigned kLeaf7EbxAvx512Dq = 1u << 17;
constexpr unsigned kLeaf7EbxAvx512Vl = 1u << 31;
constexpr std::uint64_t kXcr0SseAndAvxState = 0x6;
// Opmask registers, the upper halves of ZMM0-15 and ZMM16-31.
constexpr std::uint64_t kXcr0Avx512State = 0xE0;

// XGETBV without the -mxsave flag, so that this file stays free of extended instructions.
std::uint64_t read_xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

bool cpu_supports_avx2_fma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned needed = kLeaf1EcxFma | kLeaf1EcxOsxsave | kLeaf1EcxAvx;
  // OSXSAVE has to be confirmed before read_xcr0, because XGETBV faults without it.
  if ((ecx & needed) != needed) return false;
  if ((read_xcr0() & kXcr0SseAndAvxState) != kXcr0SseAndAvxState) return false;
  // __cpuid_count does not check that the leaf exists, so the highest basic leaf is compared
  // first.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & kLeaf7EbxAvx2) != 0;
}

bool cpu_supports_avx512_f_dq_vl() {
  // Success here also guarantees that XGETBV and leaf 7 are usable below.
  if (!cpu_supports_avx2_fma()) return false;
  const std::uint64_t state = kXcr0SseAndAvxState | kXcr0Avx512State;
  if ((read_xcr0() & state) != state) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const unsigned needed = kLeaf7EbxAvx512F | kLeaf7EbxAvx512Dq | kLeaf7EbxAvx512Vl;
  return (ebx & needed) == needed;
}

}  // namespace wispen
