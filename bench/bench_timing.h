// The benchmarks' host timers: the best per-call time of a warm call over rounds of a minimum
// length (the other processes of a shared machine only ever slow a round down), the time of
// what happens once only, and the median of a set of figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace wispen::bench {

// Best seconds per call over `rounds` rounds of one repeat count, grown after one call that
// leaves the first-call costs out until a round takes at least `min_seconds`. The clock is read
// around a round, never per call: on a virtual machine a reading costs tens of nanoseconds,
// as much as a short transform. A template, so that no indirect call is timed either.
template <class Call>
double seconds_per_call(Call&& call, int rounds = 5, double min_seconds = 0.02) {
  using Clock = std::chrono::steady_clock;
  auto round_seconds = [&](long reps) {
    const auto start = Clock::now();
    for (long i = 0; i < reps; ++i) call();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  call();
  long reps = 1;
  double first = round_seconds(reps);
  while (first < min_seconds) {
    reps *= 2;
    first = round_seconds(reps);
  }
  double best = first / static_cast<double>(reps);
  for (int round = 1; round < rounds; ++round) {
    best = std::min(best, round_seconds(reps) / static_cast<double>(reps));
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

// The median of v (the mean of the middle two for an even count); NaN for no figures.
inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

}  // namespace wispen::bench
