// Counts the heap allocations of a benchmark process: heap_counter.cc replaces the global
// operator new of the executable it is linked into, so a benchmark can show that a hot path
// allocates nothing.
#pragma once

#include <functional>

namespace wispen::bench {

// Allocations through operator new since the process started.
long heap_allocations();

// Heap allocations per call over `reps` calls of `call`.
double allocations_per_call(const std::function<void()>& call, int reps = 100);

}  // namespace wispen::bench
