// Host costs of the GPU runtime's shared state, on the stand-in CUDA driver (no GPU, no kernel
// costs): a pool acquire/release hit, a named, keyed and array table hit, a shape-hint and a
// launch-cache lookup, each in ns per call with the heap allocations and driver allocations per
// call in steady state (goal: well under 1 µs, no allocation); the content hash of a 4 KiB
// table, a 128 × 1025 double filter bank and 100 MiB beside a memcpy of the same bytes (the
// reference of the same run); and the host µs per time_candidate_ms iteration.
//
// Usage: bench_runtime
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tables.h"
#include "cuda_like/tune.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

long (*g_driver_calls)(const char*) = nullptr;

// ns per call, heap allocations and driver allocations per call (over 10000 calls).
void row(const char* what, const std::function<void()>& call) {
  const double ns = bench::seconds_per_call(call) * 1e9;
  const long heap = bench::heap_allocations();
  const long driver = g_driver_calls("cuMemAlloc_v2") + g_driver_calls("cuMemHostAlloc");
  for (int i = 0; i < 10000; ++i) call();
  const double heap_per = (bench::heap_allocations() - heap) / 1e4;
  const double driver_per =
      (g_driver_calls("cuMemAlloc_v2") + g_driver_calls("cuMemHostAlloc") - driver) / 1e4;
  std::printf("%-34s %10.1f %12.4f %14.4f\n", what, ns, heap_per, driver_per);
}

void hash_row(const char* what, std::size_t words) {
  std::vector<double> table(words);
  for (std::size_t i = 0; i < words; ++i) table[i] = static_cast<double>(i) * 0.25;
  std::vector<double> copy(words);
  volatile std::uint64_t sink = 0;
  const double hash_s =
      bench::seconds_per_call([&] { sink = table_content_hash(table.data(), 1, words); });
  const double copy_s = bench::seconds_per_call(
      [&] { std::memcpy(copy.data(), table.data(), words * sizeof(double)); });
  (void)sink;
  std::printf("%-34s %12.3f %12.3f %8.2f\n", what, hash_s * 1e6, copy_s * 1e6, hash_s / copy_s);
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::open_standin("bench_runtime");
  if (!standin) return 1;
  g_driver_calls = standin->control<long(const char*)>("cuda_standin_calls");
  ensure_device(0);

  std::printf("%-34s %10s %12s %14s\n", "hit", "ns/call", "heap allocs", "driver allocs");
  row("device acquire + release (64 KiB)",
      [] { device_release(device_acquire(1 << 16, nullptr), nullptr); });
  row("pinned acquire + release (64 KiB)", [] { pinned_release(pinned_acquire(1 << 16)); });
  const std::vector<float> window(2048, 0.5f);
  const std::string named_key = "win_0123456789abcdef_2048_4_bench";
  row("named table hit", [&] { named_device_table(named_key, window.data(), 8192); });
  const TableBuilder builder = [&] { return upload_window_f32(window); };
  row("keyed table hit", [&] { keyed_device_table(0x5eed, builder); });
  const WindowArg hann{window_name_tag(WindowKind::kHann), WindowKind::kHann, {}};
  row("window table hit (f32, 2048)", [&] { window_table_f32(hann, 2048); });
  std::vector<double> taps_small(512, 0.25);
  const std::string taps_key = "bench_plan_8_taps";
  row("array table hit (512 doubles)", [&] {
    array_device_table(ArrayTable::kCqtTapsF64, taps_key,
                       HostArray{taps_small.data(), 'f', 8, taps_small.size(), true});
  });
  std::vector<double> bank(128 * 1025, 0.125);
  row("array table hit (128 x 1025)", [&] {
    array_device_table(ArrayTable::kCqtTapsF64, taps_key,
                       HostArray{bank.data(), 'f', 8, bank.size(), true});
  });
  store_shape_hint(shape_hint_key(1, 2048, 512, true, 1, 0, 0, 0), ShapeHint{8, 2, 0, 0, 0});
  ShapeHint hint;
  row("shape hint lookup",
      [&] { find_shape_hint(shape_hint_key(1, 2048, 512, true, 1, 0, 0, 0), hint); });
  launch_cache_put(77, LaunchCacheEntry{});
  LaunchCacheEntry entry;
  row("launch cache lookup", [&] { launch_cache_get(77, entry); });

  std::printf("\n%-34s %12s %12s %8s\n", "table_content_hash", "hash us", "memcpy us", "ratio");
  hash_row("4 KiB", 512);
  hash_row("128 x 1025 doubles", 128 * 1025);
  hash_row("100 MiB", (100u << 20) / 8);

  // A small flush on a device of its own: the fill is device work on a GPU, while the stand-in
  // does it on the host, so a large one would hide the host overhead measured here.
  standin->control<void(int)>("cuda_standin_set_device_count")(2);
  standin->control<void(int, int, int)>("cuda_standin_set_attribute")(1, 38, 256);
  const TimedRun run{l2_flush_buffer(1), [] {}};
  const int iters = 50;
  const double s = bench::seconds_per_call([&] { time_candidate_ms(run, iters); });
  std::printf(
      "\ntime_candidate_ms host cost: %.2f us per iteration (%d iterations, %llu-byte flush)\n",
      s * 1e6 / iters, iters, static_cast<unsigned long long>(run.fl.bytes));
  return 0;
}
