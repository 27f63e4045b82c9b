// What one parallel loop costs beyond its work: parallel_for_index over as many near-empty
// tasks as threads, against an OpenMP parallel loop over the same tasks (GCC's runtime, its
// threads spinning between loops as ours do), one loop after another as the steps of a long
// transform run them. Timed for each thread count up to the processor's, interleaved; the ratio
// is OpenMP's time over ours (above 1: ours cheaper). A third column adds work of about a
// microsecond to every task, the size of one thread's share of a step of a 256 KiB row.
//
// Usage: bench_parallel_loops [max threads]
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_timing.h"
#include "common/parallel_loops.h"
#include "common/thread_settings.h"

namespace {

// Work of roughly `spins` dependent additions, which the compiler cannot drop.
long long busy(int task, int spins) {
  volatile long long sum = task;
  for (int i = 0; i < spins; ++i) sum = sum + i;
  return sum;
}

struct Pair {
  double ours = 1e30, omp = 1e30;
};

Pair time_loops(int threads, int spins) {
  std::atomic<long long> sink{0};
  wispen::thread_setting.store(threads);
  omp_set_num_threads(threads);
  const wispen::IndexTask task = [&](int i) {
    sink.fetch_add(busy(i, spins), std::memory_order_relaxed);
  };
  Pair best;
  for (int round = 0; round < 5; ++round) {
    best.ours = std::min(best.ours, wispen::bench::seconds_per_call(
                                        [&] { wispen::parallel_for_index(threads, task); }));
    best.omp = std::min(best.omp, wispen::bench::seconds_per_call([&] {
#pragma omp parallel for schedule(static)
                          for (int i = 0; i < threads; ++i) task(i);
                        }));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int most = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, hardware) : std::min(8, hardware);
  std::printf("parallel loop of one task per thread: us per loop, ratio = OpenMP / ours\n");
  std::printf("%8s %10s %10s %7s %14s %14s %7s\n", "threads", "ours", "openmp", "ratio",
              "ours +1us", "openmp +1us", "ratio");
  for (int threads = 2; threads <= most; threads *= 2) {
    const Pair empty = time_loops(threads, 0);
    const Pair work = time_loops(threads, 1000);
    std::printf("%8d %10.3f %10.3f %7.2f %14.3f %14.3f %7.2f\n", threads, empty.ours * 1e6,
                empty.omp * 1e6, empty.omp / empty.ours, work.ours * 1e6, work.omp * 1e6,
                work.omp / work.ours);
  }
  return 0;
}
