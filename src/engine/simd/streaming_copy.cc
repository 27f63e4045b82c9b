/*
 * Brings the destination to a 64-byte boundary with memcpy, streams whole lines from there, then
 * copies the remainder and fences.
 */
#include "engine/simd/streaming_copy.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wispen::simd {

void streaming_copy(const void* from, void* to, std::size_t bytes) {
  const char* src = static_cast<const char*>(from);
  char* dst = static_cast<char*>(to);
  // A destination 10 bytes into a line gives 54, an aligned one 0. Streaming stores need aligned
  // addresses; the source may have any alignment.
  const std::size_t head =
      std::min<std::size_t>(bytes, (64 - (reinterpret_cast<std::uintptr_t>(dst) & 63)) & 63);
  std::memcpy(dst, src, head);
  std::size_t at = head;
  for (; at + 64 <= bytes; at += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + at), low);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + at + 32), high);
  }
  std::memcpy(dst + at, src + at, bytes - at);
  _mm_sfence();
}

}  // namespace wispen::simd
