/*
 * Decides how many threads parallel work uses, from an explicit setting or, when that is 0, from
 * the processor topology. The environment is parsed into one atomic setting, which is read again
 * at each request for the effective count. The automatic count is worked out from the core records
 * at first need and then cached, so a later change of the setting takes effect while a later
 * change of topology does not.
 */
#include "common/thread_settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/env_integer.h"

namespace wispen {

// Constant-initialised, so it already reads 0 (automatic) before any dynamic initialiser runs.
std::atomic<std::int32_t> thread_setting{0};

namespace {

// A count read like strtol into a saturating 32-bit value, accepted in [lowest, 4096].
bool accept_count(const char* text, std::int32_t lowest, std::int32_t* out) {
  const LeadingInteger parsed = parse_leading_integer(text, INT32_MIN, INT32_MAX);
  // A count out of range is refused rather than clamped, and *out stays untouched, so the caller
  // can go on to its next source.
  if (!parsed.has_digits || parsed.value < lowest || parsed.value > kMaxThreadSetting) {
    return false;
  }
  *out = static_cast<std::int32_t>(parsed.value);
  return true;
}

std::int32_t saturate_to_int32(std::int64_t v) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX));
}

}  // namespace

// With "5000" and "8" the first text is out of range and the result is 8; with "0" and "8" it is
// 0.
std::int32_t thread_setting_from_env(const char* wispen_num_threads,
                                     const char* omp_num_threads) noexcept {
  std::int32_t value = 0;
  // 0 is accepted from WISPEN_NUM_THREADS (explicitly automatic, OMP_NUM_THREADS not asked).
  if (wispen_num_threads != nullptr && accept_count(wispen_num_threads, 0, &value)) return value;
  if (omp_num_threads != nullptr && accept_count(omp_num_threads, 1, &value)) return value;
  return 0;
}

void read_thread_setting() noexcept {
  thread_setting.store(
      thread_setting_from_env(std::getenv("WISPEN_NUM_THREADS"), std::getenv("OMP_NUM_THREADS")));
}

// One pass in any order: a higher class restarts the count. Four class-0 cores of 1 processor and
// two class-1 cores of 2 give 4.
std::int32_t count_performance_core_cpus(std::span<const os::CoreRecord> cores) noexcept {
  std::uint8_t highest = 0;
  std::int64_t count = 0;
  for (const os::CoreRecord& core : cores) {
    if (core.efficiency_class > highest) {
      highest = core.efficiency_class;
      count = 0;
    }
    if (core.efficiency_class == highest) count += std::max(core.logical_cpus, 0);
  }
  return highest > 0 ? saturate_to_int32(count) : 0;
}

std::int32_t count_physical_cores(std::span<const os::CoreRecord> cores) noexcept {
  return saturate_to_int32(static_cast<std::int64_t>(cores.size()));
}

std::int32_t choose_default_thread_count(std::int32_t performance_core_cpus,
                                         std::int32_t physical_cores,
                                         std::uint32_t hardware_threads) noexcept {
  if (performance_core_cpus >= 1) return performance_core_cpus;
  if (physical_cores >= 1) return physical_cores;
  if (hardware_threads >= 1) return saturate_to_int32(hardware_threads);
  return 1;
}

std::int32_t performance_core_cpu_count() noexcept {
  return count_performance_core_cpus(os::read_core_records());
}

std::int32_t physical_core_count() noexcept {
  return count_physical_cores(os::read_core_records());
}

std::int32_t default_thread_count() noexcept {
  // Computed without a lock so that a child forked while another thread was computing it does
  // not wait for that thread; concurrent first callers may both compute, but the first stored
  // value is the one every caller returns.
  static std::atomic<std::int32_t> cached{0};
  std::int32_t value = cached.load(std::memory_order_acquire);
  if (value >= 1) return value;
  // Both counts come from one reading of the records, so they describe the same topology.
  const std::vector<os::CoreRecord> cores = os::read_core_records();
  const std::int32_t computed = choose_default_thread_count(
      count_performance_core_cpus(cores), count_physical_cores(cores), os::hardware_thread_count());
  // A failed exchange loads the winner's count into value. The computed count is at least 1, which
  // leaves 0 free to mean not yet computed.
  if (cached.compare_exchange_strong(value, computed, std::memory_order_acq_rel)) return computed;
  return value;
}

std::int32_t effective_thread_count() noexcept {
  // Loaded once, so the value tested is the value returned even if the setting changes in between.
  const std::int32_t setting = thread_setting.load();
  return setting >= 1 ? setting : default_thread_count();
}

}  // namespace wispen
