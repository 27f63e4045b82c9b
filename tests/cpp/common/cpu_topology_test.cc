/*
 * Checks how a default thread count is derived from a description of the processors, one stage at
 * a time and then end to end. read_logical_cpus turns a sysfs tree into LogicalCpu entries,
 * group_into_cores merges these into one CoreRecord per core, and the counting functions feed
 * choose_default_thread_count. The early tests give single stages hand-made input, while the
 * FakeSysfs fixture builds a small tree on disk and runs reading, grouping and counting together.
 * The final test uses the real machine, so it can assert relations between the results but no
 * fixed counts.
 */
#include "common/os/cpu_topology.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "common/thread_settings.h"

namespace wispen {
namespace {

using os::CoreRecord;
using os::LogicalCpu;

std::vector<CoreRecord> repeat(int cores, std::uint8_t cls, std::int32_t threads) {
  return std::vector<CoreRecord>(static_cast<std::size_t>(cores), CoreRecord{cls, threads});
}

// The order of the two lists is kept, which lets the cases below put either class first.
std::vector<CoreRecord> concat(std::vector<CoreRecord> a, const std::vector<CoreRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected counts use different units: performance_cpus counts logical processors,
// physical_cores counts records, and automatic is the thread count chosen from both and the
// hardware count.
struct WalkerCase {
  const char* name;
  std::vector<CoreRecord> cores;
  std::uint32_t hardware_threads;
  std::int32_t performance_cpus, physical_cores, automatic;
};

TEST(TopologyWalker, CountsFromCoreRecords) {
  const CoreRecord c0{0, 1}, c1{1, 2}, c2{2, 2};
  // Only the highest class counts as performance, and only if there is more than one class. In the
  // hybrid cases 8 cores with 2 threads give 16, against 24 physical cores. In the interleaved
  // case the two class-2 cores give 4, and class 1 adds nothing. With a single class the count is
  // 0, so the physical cores decide.
  const WalkerCase cases[] = {
      {"8 two-thread cores, no classes", repeat(8, 0, 2), 16, 0, 8, 8},
      {"hybrid, efficiency cores first", concat(repeat(16, 0, 1), repeat(8, 1, 2)), 32, 16, 24, 16},
      {"hybrid, performance cores first", concat(repeat(8, 1, 2), repeat(16, 0, 1)), 32, 16, 24,
       16},
      {"three classes interleaved", {c2, c0, c1, c2, c1}, 9, 4, 5, 4},
      {"single core", {c0}, 1, 0, 1, 1},
      {"no records", {}, 6, 0, 0, 6},
      {"no records, no hardware count", {}, 0, 0, 0, 1},
  };
  for (const WalkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t perf = count_performance_core_cpus(c.cores);
    const std::int32_t phys = count_physical_cores(c.cores);
    EXPECT_EQ(perf, c.performance_cpus);
    EXPECT_EQ(phys, c.physical_cores);
    EXPECT_EQ(choose_default_thread_count(perf, phys, c.hardware_threads), c.automatic);
  }
}

TEST(TopologyWalker, DefaultCountPrefersPerformanceThenPhysicalThenHardware) {
  EXPECT_EQ(choose_default_thread_count(6, 10, 20), 6);
  EXPECT_EQ(choose_default_thread_count(0, 10, 20), 10);
  EXPECT_EQ(choose_default_thread_count(0, 0, 20), 20);
  EXPECT_EQ(choose_default_thread_count(0, 0, 0), 1);
  // The hardware count is unsigned and this one doesn't fit a signed 32-bit result, so it is
  // clamped instead of wrapping to a negative number.
  EXPECT_EQ(choose_default_thread_count(0, 0, 0xFFFFFFFFu), INT32_MAX);
}

TEST(CpuList, ParsesKernelLists) {
  // A trailing newline is accepted and overlapping ranges are merged. One malformed item discards
  // the whole list: "1,,2" gives nothing, not 1 and 2.
  const std::vector<std::pair<const char*, std::vector<std::int32_t>>> cases = {
      {"0-3,8,10-11\n", {0, 1, 2, 3, 8, 10, 11}},
      {"5", {5}},
      {"0-1,1-2", {0, 1, 2}},
      {"", {}},
      {"3-1", {}},
      {"a", {}},
      {"1,,2", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(os::parse_cpu_list(text), expected) << text;
}

struct GroupCase {
  const char* name;
  std::vector<LogicalCpu> cpus;
  std::vector<std::pair<int, int>> expected;  // (class, logical processors) per core, by key
};

TEST(CoreGrouping, ClassesFromCapacities) {
  // Each processor is given as number, core key and capacity, with -1 for an unknown capacity.
  // Classes are numbered upwards from the slowest: 400, 800 and 1024 become 0, 1 and 2. Small gaps
  // don't split a class: 990 is about 3% below 1024 and stays with it, while 600 falls into a
  // lower one. A single unknown capacity puts all cores in class 0.
  const GroupCase cases[] = {
      {"two-thread cores, no capacities",
       {{0, 0, -1}, {1, 0, -1}, {2, 2, -1}, {3, 2, -1}},
       {{0, 2}, {0, 2}}},
      {"equal capacities", {{0, 0, 1024}, {1, 1, 1024}}, {{0, 1}, {0, 1}}},
      {"hybrid", {{0, 0, 1024}, {1, 0, 1024}, {2, 2, 512}, {3, 3, 512}}, {{1, 2}, {0, 1}, {0, 1}}},
      {"favoured cores within 10% stay one class",
       {{0, 0, 1024}, {1, 1, 990}, {2, 2, 1000}, {3, 3, 600}},
       {{1, 1}, {1, 1}, {1, 1}, {0, 1}}},
      {"three classes", {{0, 0, 400}, {1, 1, 800}, {2, 2, 1024}}, {{0, 1}, {1, 1}, {2, 1}}},
      {"one capacity unknown", {{0, 0, 1024}, {1, 1, -1}, {2, 2, 300}}, {{0, 1}, {0, 1}, {0, 1}}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CoreRecord> cores = os::group_into_cores(c.cpus);
    // A size mismatch has to end the test here, because the loop indexes the expected list by
    // core.
    ASSERT_EQ(cores.size(), c.expected.size());
    for (std::size_t i = 0; i < cores.size(); ++i) {
      EXPECT_EQ(cores[i].efficiency_class, c.expected[i].first) << "core " << i;
      EXPECT_EQ(cores[i].logical_cpus, c.expected[i].second) << "core " << i;
    }
  }
}

// A small sysfs cpu tree in a temporary directory.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "wispen_sysfs_XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so root_ can be set only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Two two-thread fast cores, two one-thread slow cores (one described the old way), one
    // offline processor and entries that are not processors.
    add_cpu(0, "core_cpus_list", "0-1", "1024");
    add_cpu(1, "core_cpus_list", "0-1", "1024");
    add_cpu(2, "core_cpus_list", "2-3", "1024");
    add_cpu(3, "core_cpus_list", "2-3", "1024");
    add_cpu(4, "core_cpus_list", "4", "500");
    add_cpu(6, "thread_siblings_list", "6", "500");
    add_cpu(5, "core_cpus_list", "5", "500");
    // Only processors 1 and 5 get an online file of their own; the others have none and must still
    // count as online.
    write("cpu5/online", "0\n");
    write("cpu1/online", "1\n");
    // These two names start like a processor directory but aren't "cpu" followed by digits alone,
    // so the reader has to pass over them.
    std::filesystem::create_directories(root_ / "cpufreq");
    std::filesystem::create_directories(root_ / "cpu7x");
    write("online", "0-4,6\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    // An ofstream doesn't create directories, so the parents must exist before the file is opened.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void add_cpu(int n, const char* list_name, const char* core_list, const char* capacity) {
    const std::string dir = "cpu" + std::to_string(n);
    write(dir + "/topology/" + list_name, std::string(core_list) + "\n");
    write(dir + "/cpu_capacity", std::string(capacity) + "\n");
  }

  std::filesystem::path root_;
};

TEST_F(FakeSysfs, ReadsOnlineProcessorsAndTheirCores) {
  const auto cpus = os::read_logical_cpus(root_.string(), nullptr);
  std::vector<std::int32_t> numbers, keys;
  for (const LogicalCpu& c : cpus) {
    numbers.push_back(c.cpu);
    keys.push_back(c.core_key);
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 6}));
  // The key of a core is the lowest processor number in its list: processors 0 and 1 share key 0,
  // 2 and 3 share key 2.
  EXPECT_EQ(keys, (std::vector<std::int32_t>{0, 0, 2, 2, 4, 6}));
  const auto cores = os::group_into_cores(cpus);
  // The two fours count different things: two fast cores with two threads each, then two fast plus
  // two slow cores.
  EXPECT_EQ(count_performance_core_cpus(cores), 4);
  EXPECT_EQ(count_physical_cores(cores), 4);
}

TEST_F(FakeSysfs, HonoursTheAffinityMask) {
  const std::vector<std::int32_t> allowed = {1, 2, 3, 4};
  const auto cores = os::group_into_cores(os::read_logical_cpus(root_.string(), &allowed));
  EXPECT_EQ(count_performance_core_cpus(cores), 3);  // cpu1 of the first core, both of the second
  // A core counts as soon as one of its processors is allowed, so the cores of 1, 2-3 and 4 remain
  // and that of processor 6 drops out.
  EXPECT_EQ(count_physical_cores(cores), 3);
}

TEST_F(FakeSysfs, MissingTreeGivesNothing) {
  EXPECT_TRUE(os::read_logical_cpus((root_ / "absent").string(), nullptr).empty());
}

TEST(CpuTopology, ThisMachineIsConsistent) {
  const auto allowed = os::allowed_cpus();
  ASSERT_TRUE(allowed.has_value());
  ASSERT_FALSE(allowed->empty());
  // The hardware count follows the affinity mask of the process, not the total of the machine.
  EXPECT_EQ(os::hardware_thread_count(), allowed->size());
  const auto cores = os::read_core_records();
  if (cores.empty()) GTEST_SKIP() << "no sysfs topology here";
  const int logical = std::accumulate(
      cores.begin(), cores.end(), 0, [](int s, const CoreRecord& c) { return s + c.logical_cpus; });
  // Equality shows that grouping neither lost a permitted processor nor counted one twice.
  EXPECT_EQ(static_cast<std::size_t>(logical), allowed->size());
  EXPECT_EQ(physical_core_count(), static_cast<std::int32_t>(cores.size()));
  EXPECT_GE(default_thread_count(), 1);
  EXPECT_LE(default_thread_count(), static_cast<std::int32_t>(allowed->size()));
}

}  // namespace
}  // namespace wispen
