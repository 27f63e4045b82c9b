/*
 * Builds a list of physical cores, each with a speed class and its number of logical processors,
 * from the sysfs processor directories. The calling thread's affinity mask filters the
 * directories, each remaining one becomes a logical processor record, and records with the same
 * core key are merged and ranked by capacity. Failures in the noexcept entry points end as an
 * empty result or nullopt, so callers need no exception handling.
 */
#include "common/os/cpu_topology.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace wispen::os {
namespace {

// Reads a whole small sysfs file; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number filling the whole text.
std::optional<std::int64_t> parse_number(std::string_view s) {
  s = trim(s);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse texts
  // such as "12x"; an overflowing number sets `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The processor number of a directory entry named "cpuN".
std::optional<std::int32_t> cpu_number(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) return std::nullopt;
  const auto n = parse_number(std::string_view(name).substr(3));
  // parse_number trims white space, so the digit search is what refuses a name like "cpu 1".
  // Entries such as "cpufreq" already fail to parse.
  if (!n || *n > INT32_MAX || name.find_first_not_of("0123456789", 3) != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

// The lowest processor of the core that `cpu` belongs to. Newer kernels name the list
// core_cpus_list, older ones thread_siblings_list; without either the processor is its own core.
std::int32_t core_key_of(const std::filesystem::path& cpu_dir, std::int32_t cpu) {
  for (const char* name : {"core_cpus_list", "thread_siblings_list"}) {
    if (const auto text = read_text(cpu_dir / "topology" / name)) {
      const auto members = parse_cpu_list(*text);
      // The parsed list is sorted, so its front is the lowest member, and siblings that list the
      // same members get the same key.
      if (!members.empty()) return members.front();
    }
  }
  return cpu;
}

}  // namespace

// Expands a list such as "0-2,8" into 0, 1, 2, 8, sorted and without duplicates. One malformed
// item, or a range that runs backwards, makes the whole result empty rather than partial.
std::vector<std::int32_t> parse_cpu_list(std::string_view text) {
  std::vector<std::int32_t> cpus;
  text = trim(text);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = item.find('-');
    const auto first = parse_number(item.substr(0, dash));
    // A single number is treated as a range whose two ends are equal.
    const auto last = dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1));
    if (!first || !last || *last < *first || *last > INT32_MAX) return {};
    for (std::int64_t c = *first; c <= *last; ++c) cpus.push_back(static_cast<std::int32_t>(c));
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::vector<CoreRecord> group_into_cores(const std::vector<LogicalCpu>& cpus) {
  struct Core {
    std::int32_t logical = 0;
    // -1 stands for an unknown capacity and loses against any known one in the maximum below.
    std::int64_t capacity = -1;
  };
  std::map<std::int32_t, Core> cores;
  bool all_known = true;
  for (const LogicalCpu& c : cpus) {
    Core& core = cores[c.core_key];
    core.logical += 1;
    core.capacity = std::max(core.capacity, c.capacity);
    // One processor without a capacity turns ranking off for all, since known and unknown values
    // cannot be compared; every core then gets class 0.
    all_known = all_known && c.capacity >= 0;
  }

  // Capacity groups, fastest first; a capacity joins the current group while it is within 10%
  // of the group's fastest member. Classes count up from the slowest group (class 0).
  std::map<std::int64_t, std::size_t, std::greater<>> group_of;  // capacity -> group from fastest
  if (all_known) {
    for (const auto& [key, core] : cores) group_of[core.capacity] = 0;
  }
  std::size_t groups = 0;
  double group_top = 0.0;
  for (auto& [capacity, group] : group_of) {
    // The comparison is with the group's fastest member, not the previous capacity, so small steps
    // cannot chain into one group. With 1024, 930 and 850 the limit is 921.6: 930 joins 1024,
    // while 850 starts a second group although it is within 10% of 930. The classes are then 1, 1
    // and 0.
    if (groups == 0 || static_cast<double>(capacity) < 0.9 * group_top) {
      ++groups;
      group_top = static_cast<double>(capacity);
    }
    group = groups - 1;
  }
  const auto class_of = [&](std::int64_t capacity) -> std::uint8_t {
    // Returning early also keeps the lookup below away from a `group_of` left empty by unknown
    // capacities.
    if (groups < 2) return 0;
    // The class is stored in 8 bits, so it is capped at 255 instead of wrapping.
    return static_cast<std::uint8_t>(std::min<std::size_t>(groups - 1 - group_of[capacity], 255));
  };

  std::vector<CoreRecord> records;
  records.reserve(cores.size());
  // The map is ordered by core key, so the records follow each core's key in ascending order.
  for (const auto& [key, core] : cores) {
    records.push_back(CoreRecord{class_of(core.capacity), core.logical});
  }
  return records;
}

// `allowed` must be sorted ascending, because it is searched by bisection; null admits every
// processor.
std::vector<LogicalCpu> read_logical_cpus(const std::string& sysfs_cpu_root,
                                          const std::vector<std::int32_t>* allowed) noexcept {
  try {
    namespace fs = std::filesystem;
    std::vector<LogicalCpu> cpus;
    std::error_code ec;
    for (fs::directory_iterator it(sysfs_cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
      const auto cpu = cpu_number(it->path().filename().string());
      if (!cpu) continue;
      if (allowed && !std::binary_search(allowed->begin(), allowed->end(), *cpu)) continue;
      const fs::path dir = it->path();
      // Processor 0 often has no "online" file; a missing file means online.
      if (const auto online = read_text(dir / "online"); online && trim(*online) == "0") continue;
      LogicalCpu entry;
      entry.cpu = *cpu;
      entry.core_key = core_key_of(dir, *cpu);
      if (const auto text = read_text(dir / "cpu_capacity")) {
        entry.capacity = parse_number(*text).value_or(-1);
      }
      cpus.push_back(entry);
    }
    // An error part way through the listing discards what was gathered, so that a partial machine
    // is never reported as the whole.
    if (ec) return {};
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(cpus.begin(), cpus.end(),
              [](const LogicalCpu& a, const LogicalCpu& b) { return a.cpu < b.cpu; });
    return cpus;
  } catch (...) {
    return {};
  }
}

std::vector<CoreRecord> read_core_records() noexcept {
  try {
    // allowed_cpus returns ascending numbers, as the bisection needs. When the mask cannot be
    // read, no filter is applied.
    const auto allowed = allowed_cpus();
    return group_into_cores(
        read_logical_cpus(std::string(kSysfsCpuRoot), allowed ? &*allowed : nullptr));
  } catch (...) {
    return {};
  }
}

std::optional<std::vector<std::int32_t>> allowed_cpus() noexcept {
  try {
    // The kernel's mask may be wider than cpu_set_t; grow the set until the call accepts it.
    for (int count = 1024; count <= (1 << 22); count *= 2) {
      cpu_set_t* set = CPU_ALLOC(count);
      if (!set) return std::nullopt;
      const std::size_t size = CPU_ALLOC_SIZE(count);
      CPU_ZERO_S(size, set);
      if (sched_getaffinity(0, size, set) == 0) {
        std::vector<std::int32_t> cpus;
        // Scanning upwards yields the sorted order that read_logical_cpus relies on.
        for (int c = 0; c < count; ++c) {
          if (CPU_ISSET_S(c, size, set)) cpus.push_back(c);
        }
        CPU_FREE(set);
        return cpus;
      }
      // errno is saved first because freeing the set could change it. Only EINVAL, the answer to a
      // set that is too small, leads to another try with twice the size.
      const int error = errno;
      CPU_FREE(set);
      if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::uint32_t hardware_thread_count() noexcept {
  // The affinity mask is preferred because it counts only processors this thread may run on. The
  // fallback may return 0 when the count is unknown.
  if (const auto cpus = allowed_cpus(); cpus && !cpus->empty()) {
    return static_cast<std::uint32_t>(cpus->size());
  }
  return std::thread::hardware_concurrency();
}

}  // namespace wispen::os
