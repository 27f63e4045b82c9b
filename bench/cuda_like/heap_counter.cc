/*
 * Each call of the replaced operator new adds one to a single relaxed atomic before it calls
 * malloc, and heap_allocations reads that total, so callers measure a stretch of code by
 * subtracting two readings.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_heap_allocations{0};

}  // namespace

void* operator new(std::size_t bytes) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request must still return a non-null pointer, which malloc(0) need not give.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace wispen::bench {

long heap_allocations() {
  return g_heap_allocations.load(std::memory_order_relaxed);
}

double allocations_per_call(const std::function<void()>& call, int reps) {
  const long before = heap_allocations();
  for (int i = 0; i < reps; ++i) call();
  return static_cast<double>(heap_allocations() - before) / reps;
}

}  // namespace wispen::bench
