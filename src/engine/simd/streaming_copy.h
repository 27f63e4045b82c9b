// A copy whose stores bypass the caches (non-temporal stores), for output that lies beyond the
// last-level cache anyway: it is not read back into the cache before it is written, which saves
// a third of such a row's memory traffic.
#pragma once

#include <cstddef>

namespace wispen::simd {

// Copies `bytes` bytes from `from` to `to` (separate ranges): the whole 64-byte lines of `to`
// with streaming stores, the bytes before and after them with ordinary ones. The stores are
// fenced before it returns, so they are ordered before anything that follows.
void streaming_copy(const void* from, void* to, std::size_t bytes);

}  // namespace wispen::simd
