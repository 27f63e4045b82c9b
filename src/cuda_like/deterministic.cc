/*
 * Keeps the flag in one relaxed atomic, so concurrent access cannot tear but orders no other
 * memory.
 */
#include "cuda_like/deterministic.h"

#include <atomic>

namespace wispen {

namespace {
std::atomic<bool> g_deterministic{false};
}  // namespace

bool deterministic_mode() noexcept {
  return g_deterministic.load(std::memory_order_relaxed);
}

void set_deterministic_mode(bool on) noexcept {
  g_deterministic.store(on, std::memory_order_relaxed);
}

}  // namespace wispen
