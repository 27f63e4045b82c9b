// Counts the heap allocations of a benchmark process: heap_counter.cc replaces the global
// operator new of the executable it is linked into, so a benchmark can show that a hot path
// allocates nothing.
#pragma once

namespace wispen::bench {

// Allocations through operator new since the process started.
long heap_allocations();

}  // namespace wispen::bench
