// The benchmarks' host timers: the best per-call time of a warm call over rounds of a minimum
// length (the other processes of a shared machine only ever slow a round down), and the time of
// what happens once only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace wispen::bench {

// Best seconds per call over `rounds` rounds of at least `min_seconds` each, after one call that
// leaves the first-call costs out.
inline double seconds_per_call(const std::function<void()>& call, int rounds = 5,
                               double min_seconds = 0.02) {
  using Clock = std::chrono::steady_clock;
  call();
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    long reps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      call();
      ++reps;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    best = std::min(best, elapsed / static_cast<double>(reps));
  }
  return best;
}

// Seconds of a single call: what happens once only (a cold compile, a disk load).
inline double seconds_once(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace wispen::bench
