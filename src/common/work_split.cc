/*
 * Sizes the pieces of parallel work so that there are enough of them to keep the threads busy,
 * within limits set by a chunk size, a cache-block budget or a caller's cap. The sizing rules are
 * pure functions of their arguments. Thin wrappers feed them the effective thread count and, for
 * blocks, a byte budget read once from the environment and cached, so the thread count can change
 * between calls but the budget cannot.
 */
#include "common/work_split.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "common/ceil_div.h"
#include "common/env_integer.h"
#include "common/thread_settings.h"

namespace wispen {
namespace {

constexpr std::int64_t kChunkValues = 131072;
constexpr std::int64_t kDefaultBlockKib = 256;
constexpr std::int64_t kMinBlockKib = 16;

std::int64_t round_up(std::int64_t r, std::int64_t a) {
  return ceil_div(r, a) * a;
}
std::int64_t round_down(std::int64_t r, std::int64_t a) {
  return r / a * a;
}

}  // namespace

// Alignment is applied last, so the result may exceed both the cap and count. With 4 threads,
// width 3, count 1000 and align 8, a share is ceil(1000 / 16) = 63 and the result 64.
std::int64_t chunk_rows_for_threads(std::int64_t threads, std::int32_t width, std::int64_t count,
                                    std::int64_t align) noexcept {
  // A width below 1 is not a row length; it is read as 1 rather than divided by.
  const std::int64_t cap = std::max<std::int64_t>(kChunkValues / std::max(width, 1), 1);
  const std::int64_t per =
      std::max<std::int64_t>(ceil_div(count, 4 * std::max<std::int64_t>(threads, 1)), 1);
  const std::int64_t a = std::max<std::int64_t>(align, 1);
  return round_up(std::min(per, cap), a);
}

// Starts from the largest block that fits the budget and halves it until there is enough work to
// share. With 4 threads, 262144 bytes, width 100, align 8, weight 1, total 400000 and 4-byte
// elements, 655 rows round down to 648; that gives 7 blocks, 320 rows give 13, and 160 give 25,
// which reaches the goal of 16.
std::int64_t block_rows_for_threads(std::int64_t threads, std::int64_t budget_bytes,
                                    std::int32_t width, std::int32_t align, std::int64_t weight,
                                    std::int64_t total, std::int32_t elem_bytes) noexcept {
  const std::int64_t a = std::max(align, 1);
  const std::int64_t w = std::max(width, 1);
  const std::int64_t work_goal = 4 * threads;
  std::int64_t rows = budget_bytes / std::max(elem_bytes, 1) / w;
  rows = std::max(a, round_down(rows, a));
  while (rows > a) {
    std::int64_t span = 0;  // items per block; a width below 1 gives the divisor 1
    if (__builtin_mul_overflow(static_cast<std::int64_t>(width), rows, &span)) span = INT64_MAX;
    span = std::max<std::int64_t>(span, 1);
    const std::int64_t blocks = ceil_div(total, span);
    std::int64_t work = 0;
    // A product too large for 64 bits counts as enough work.
    if (__builtin_mul_overflow(blocks, weight, &work) || work >= work_goal) return rows;
    // Each pass at least halves rows or lands on a, so the loop ends.
    rows = std::max(a, round_down(rows / 2, a));
  }
  return rows;
}

std::int32_t task_grain_for_threads(std::int64_t threads, std::int32_t cap,
                                    std::int64_t n) noexcept {
  if (n <= 1) return 1;
  if (threads <= 1) return static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
  // Limiting the divisor to n avoids aiming for more tasks than rows. With 4 threads and cap 32, n
  // = 100 gives ceil(100 / 16) = 7, while n = 1000 gives 63, cut to 32.
  const std::int64_t d = std::min(4 * threads, n);
  const std::int64_t g = ceil_div(n, d);
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(std::min<std::int64_t>(g, std::max(cap, 1)), 1));
}

std::int64_t chunk_rows(std::int32_t width, std::int64_t count, std::int64_t align) noexcept {
  return chunk_rows_for_threads(effective_thread_count(), width, count, align);
}

std::int64_t block_rows(std::int32_t width, std::int32_t align, std::int64_t weight,
                        std::int64_t total, std::int32_t elem_bytes) noexcept {
  return block_rows_for_threads(effective_thread_count(), block_bytes(), width, align, weight,
                                total, elem_bytes);
}

std::int32_t task_grain(std::int32_t cap, std::int64_t n) noexcept {
  return task_grain_for_threads(effective_thread_count(), cap, n);
}

std::int64_t block_bytes_from_text(const char* kib_text) noexcept {
  // Bounded so that the byte count fits a signed 64-bit integer.
  const LeadingInteger kib = parse_leading_integer(kib_text, INT64_MIN, INT64_MAX / 1024);
  std::int64_t value = kib.has_digits ? kib.value : 0;
  // The default has to be applied before the minimum; the other way round, "0" would give 16 KiB
  // instead of 256.
  if (value <= 0) value = kDefaultBlockKib;
  if (value < kMinBlockKib) value = kMinBlockKib;
  return value * 1024;
}

std::int64_t block_bytes() noexcept {
  // Lock-free one-time reading (safe in a forked child); every caller sees the first value.
  static std::atomic<std::int64_t> cached{0};
  std::int64_t value = cached.load(std::memory_order_acquire);
  // A computed budget is at least 16384 bytes, so 0 can stand for not yet read.
  if (value > 0) return value;
  const std::int64_t computed = block_bytes_from_text(std::getenv("WISPEN_BLOCK_KB"));
  if (cached.compare_exchange_strong(value, computed, std::memory_order_acq_rel)) return computed;
  return value;
}

}  // namespace wispen
