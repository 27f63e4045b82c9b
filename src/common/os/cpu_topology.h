// Processor topology as the thread-count logic needs it: one record per physical core that this
// process may run on, with the core's efficiency class and its number of usable logical
// processors, plus the count of usable hardware threads.
//
// On Linux the records come from sysfs (/sys/devices/system/cpu/cpuN/topology for the core a
// logical processor belongs to, cpu_capacity for its relative speed) filtered by the process's
// affinity mask, so that a process pinned to a few processors, or a container with a cpuset,
// sizes its pool for what it can use. Efficiency classes are derived from differing capacities:
// cores of the fastest capacity group get the highest class; a processor whose cores all report
// one capacity (or none) has every core in class 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::os {

// One physical core: its efficiency class (higher is faster) and its usable logical processors.
struct CoreRecord {
  std::uint8_t efficiency_class = 0;
  std::int32_t logical_cpus = 0;
};

// One logical processor as read from sysfs: its number, a key shared by all logical processors
// of the same core (the lowest processor number of the core), and its capacity (-1 if unknown).
struct LogicalCpu {
  std::int32_t cpu = 0;
  std::int32_t core_key = 0;
  std::int64_t capacity = -1;
};

// Where the kernel describes the logical processors.
inline constexpr std::string_view kSysfsCpuRoot = "/sys/devices/system/cpu";

// Parses a kernel cpu list such as "0-3,8,10-11"; an unreadable list gives an empty result.
std::vector<std::int32_t> parse_cpu_list(std::string_view text);

// Groups logical processors into cores and assigns efficiency classes from their capacities.
// Capacities within 10% of the fastest member of a group count as one class, so the small
// per-core differences of favoured cores on one core type do not split that type.
std::vector<CoreRecord> group_into_cores(const std::vector<LogicalCpu>& cpus);

// Reads the logical processors under a sysfs cpu root, keeping only those in `allowed` when it
// is given and skipping processors that are offline. Never throws; failure gives an empty list.
std::vector<LogicalCpu> read_logical_cpus(const std::string& sysfs_cpu_root,
                                          const std::vector<std::int32_t>* allowed) noexcept;

// Core records of the processors this process may run on; empty when the topology is unknown.
std::vector<CoreRecord> read_core_records() noexcept;

// Logical processors in the process's affinity mask, ascending; nullopt when it cannot be read.
std::optional<std::vector<std::int32_t>> allowed_cpus() noexcept;

// Hardware threads this process may use: the size of its affinity mask, or when that cannot be
// read, the count the standard library reports (which may be 0).
std::uint32_t hardware_thread_count() noexcept;

}  // namespace wispen::os
