// The thread count behind every parallel decision. A module reads its setting from the
// environment when it loads (WISPEN_NUM_THREADS, then OMP_NUM_THREADS); 0 means automatic, in
// which case the count comes from the processor topology: the hardware threads of the fastest
// core class on a hybrid processor, else the number of physical cores. Each module that
// compiles this file has its own setting and its own automatic count.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "common/os/cpu_topology.h"

namespace wispen {

// The module's thread-count setting: 0 automatic, a positive value the count to use. Written
// at load by read_thread_setting and afterwards only by a module's set-threads function (which
// stores max(n, 0)); read with an atomic load at every use.
extern std::atomic<std::int32_t> thread_setting;

// Largest thread count the environment may set.
inline constexpr std::int32_t kMaxThreadSetting = 4096;

// The setting that the two environment texts select (null = unset): WISPEN_NUM_THREADS when it
// holds a number in 0..4096, else OMP_NUM_THREADS when it holds a number in 1..4096, else 0.
std::int32_t thread_setting_from_env(const char* wispen_num_threads,
                                     const char* omp_num_threads) noexcept;

// Reads the environment and stores the result in thread_setting; run once when a module loads.
void read_thread_setting() noexcept;

// Logical processors on the cores of the highest efficiency class in `cores`; 0 when every core
// is in class 0 or there are no records.
std::int32_t count_performance_core_cpus(std::span<const os::CoreRecord> cores) noexcept;

// Number of physical cores in `cores`.
std::int32_t count_physical_cores(std::span<const os::CoreRecord> cores) noexcept;

// The automatic count from the two topology counts and the hardware-thread count: the first of
// them that is at least 1, else 1.
std::int32_t choose_default_thread_count(std::int32_t performance_core_cpus,
                                         std::int32_t physical_cores,
                                         std::uint32_t hardware_threads) noexcept;

// Logical processors on the fastest cores of a hybrid processor; 0 on other processors or when
// the topology is unknown.
std::int32_t performance_core_cpu_count() noexcept;

// Physical processor cores this process may use; 0 when the topology is unknown.
std::int32_t physical_core_count() noexcept;

// The automatic thread count, at least 1, computed on first use and kept for the process.
std::int32_t default_thread_count() noexcept;

// The thread count T in force now: thread_setting when positive, else default_thread_count.
std::int32_t effective_thread_count() noexcept;

}  // namespace wispen
