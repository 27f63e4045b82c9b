// The batched front ends choose a path per (length, rows); the length predicates factor the
// length by trial division, which a stream of small batches would otherwise pay at every call.
#pragma once

#include <cstdint>

namespace wispen {

// choose(n, rows), remembered per thread for the last (n, rows) asked for. Each `choose`
// function has its own memo.
template <class Path, Path (*choose)(std::int32_t, std::int64_t)>
Path remembered_path(std::int32_t n, std::int64_t rows) {
  thread_local std::int32_t last_n = -1;
  thread_local std::int64_t last_rows = -1;
  thread_local Path last_path{};
  if (n != last_n || rows != last_rows) {
    last_path = choose(n, rows);
    last_n = n;
    last_rows = rows;
  }
  return last_path;
}

}  // namespace wispen
