// Device selection, the shared-memory limit and its check, the checked launch, the 2-D copy
// record and the architecture text, on the stand-in HIP runtime.
#include "rocm/context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/child_process.h"
#include "rocm/error_of.h"
#include "rocm/hip_api.h"
#include "rocm/standin.h"

namespace wispen {
namespace {

using test::report;
using test::run_child;

constexpr int kOptinAttribute = 74;

// Selection is not remembered between calls: asking for device 0 twice must reach the runtime
// twice.
TEST(HipDevice, EnsureDeviceSelectsOnEveryCallAndReportsRefusals) {
  ASSERT_TRUE(available());
  // The counters are running totals for the whole process, so a test takes a baseline and compares
  // differences.
  const long before = test::hip_calls("hipSetDevice");
  EXPECT_EQ(ensure_device(0), 0);
  EXPECT_EQ(ensure_device(0), 0);
  EXPECT_EQ(test::hip_calls("hipSetDevice") - before, 2);
  EXPECT_EQ(test::error_of([] { ensure_device(7); }),
            "src/rocm/context:53: ::wispen::hip_dl::api().SetDevice(dev_id) failed: "
            "hipErrorInvalidDevice");
}

// A failed query, a zero and a negative value all give 49152; a positive value is taken as it is.
// The cases change the attribute of one device between calls, so the limit has to be read afresh
// and not cached.
TEST(HipDevice, SharedMemoryLimitFromAttribute74WithItsFallback) {
  struct Case {
    const char* what;
    int value;
    bool query_fails;
    int limit;
  };
  const Case cases[] = {
      {"reported", 65536, false, 65536},
      {"query fails", 65536, true, 49152},
      {"reports zero", 0, false, 49152},
      {"reports negative", -5, false, 49152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::hip_set_attribute(0, kOptinAttribute, c.value);
    // The last argument is the number of calls to refuse. Here -1 has to outlast the three reads
    // of the limit in one case, and 0 refuses none.
    test::hip_fail("hipDeviceGetAttribute", 1, c.query_fails ? -1 : 0);
    EXPECT_EQ(max_shared_per_block(0), c.limit);
    // The limit is inclusive: with the fallback, 49152 bytes pass and 49153 throw.
    EXPECT_NO_THROW(check_shared_limit(static_cast<std::uint64_t>(c.limit), 0, "k"));
    try {
      check_shared_limit(static_cast<std::uint64_t>(c.limit) + 1, 0, "wispen_k");
      ADD_FAILURE() << "one byte over the limit passed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "wispen_k exceeds the device shared-memory limit");
    }
  }
  // Later tests in this process see the same attribute table, so the refusals are lifted and the
  // value is put back.
  test::hip_fail("hipDeviceGetAttribute", 0, 0);
  test::hip_set_attribute(0, kOptinAttribute, 65536);
}

// Grid y is checked before the runtime is called, and a refusal by the runtime gets the kernel
// name added in brackets to its message.
TEST(HipLaunch, GridYLimitAndLaunchFailuresAreReportedWithTheKernelName) {
  ensure_device(0);
  auto fn = reinterpret_cast<kernel_function_t>(0x40);  // the stand-in only records launches
  const long before = test::hip_calls("hipModuleLaunchKernel");
  // 65535 is the largest grid y accepted. The 70000 shared bytes go through too, since the launch
  // does not apply the device's shared-memory limit; that is the job of check_shared_limit.
  EXPECT_EQ(launch_kernel(fn, 3, 65535, 256, 70000, nullptr, "wispen_k", nullptr), 0);
  unsigned launch[7];
  test::control<void (*)(unsigned*)>(test::kHipStandinPath, "hip_standin_last_launch")(launch);
  EXPECT_EQ(std::vector<unsigned>(launch, launch + 7),
            (std::vector<unsigned>{3, 65535, 1, 256, 1, 1, 70000}));
  try {
    launch_kernel(fn, 1, 65536, 256, 0, nullptr, "wispen_k", nullptr);
    ADD_FAILURE() << "grid y 65536 launched";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wispen_k: batch exceeds grid.y limit");
  }
  EXPECT_EQ(test::hip_calls("hipModuleLaunchKernel") - before, 1);  // refused before any call
  // Error code 1 for one call. The launch below has a valid grid, so it gets past the wrapper's
  // own check and uses up this refusal.
  test::hip_fail("hipModuleLaunchKernel", 1, 1);
  try {
    launch_kernel(fn, 1, 1, 256, 0, nullptr, "wispen_k", nullptr);
    ADD_FAILURE() << "a refused launch passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "src/rocm/context:81: ::wispen::hip_dl::api().ModuleLaunchKernel(fn, gx, gy, 1, "
                 "block, 1, 1, shared, stream, args, nullptr) [wispen_k] failed: "
                 "hipErrorInvalidValue");
  }
}

// Memory types 1 and 2 are sent unchanged, while 0, 3 and 4 are sent as 1; the pair 3 to 0
// therefore arrives as 1 to 1.
TEST(HipCopy, TwoDimensionalCopyRecordFieldByField) {
  struct Case {
    int src_type, dst_type;
    int sent_src, sent_dst;
  };
  const Case cases[] = {{2, 1, 2, 1}, {1, 2, 1, 2}, {3, 0, 1, 1}, {4, 2, 1, 2}};
  char host[64] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src_type) + "->" + std::to_string(c.dst_type));
    copy2d_t copy;
    // The numeric fields get distinct values, so two fields swapped in the translation would show.
    // Host and device addresses are both set on each side, whatever the type, because both must be
    // carried over.
    copy.srcXInBytes = 1;
    copy.srcY = 2;
    copy.srcMemoryType = c.src_type;
    copy.srcHost = host;
    copy.srcDevice = 0x1234;
    copy.srcPitch = 3;
    copy.dstXInBytes = 4;
    copy.dstY = 5;
    copy.dstMemoryType = c.dst_type;
    copy.dstHost = host + 8;
    copy.dstDevice = 0x5678;
    copy.dstPitch = 6;
    copy.WidthInBytes = 7;
    copy.Height = 8;
    // A failed copy ends the test here, as the record read back next would not be the one from
    // this case.
    ASSERT_EQ(memcpy2DAsync(&copy, nullptr), 0);
    hip_dl::MemcpyParam2D sent;
    test::control<void (*)(void*)>(test::kHipStandinPath, "hip_standin_last_copy")(&sent);
    EXPECT_EQ(sent.srcXInBytes, 1u);
    EXPECT_EQ(sent.srcY, 2u);
    EXPECT_EQ(sent.srcMemoryType, c.sent_src);
    EXPECT_EQ(sent.srcHost, host);
    EXPECT_EQ(sent.srcDevice, 0x1234u);
    // The wrapper's record is given no array here, so the array fields of the runtime's record
    // must be null and not left unset.
    EXPECT_EQ(sent.srcArray, nullptr);
    EXPECT_EQ(sent.srcPitch, 3u);
    EXPECT_EQ(sent.dstXInBytes, 4u);
    EXPECT_EQ(sent.dstY, 5u);
    EXPECT_EQ(sent.dstMemoryType, c.sent_dst);
    EXPECT_EQ(sent.dstHost, host + 8);
    EXPECT_EQ(sent.dstDevice, 0x5678u);
    EXPECT_EQ(sent.dstArray, nullptr);
    EXPECT_EQ(sent.dstPitch, 6u);
    EXPECT_EQ(sent.WidthInBytes, 7u);
    EXPECT_EQ(sent.Height, 8u);
  }
}

// Reports one text for each of the four devices the parent lists in the environment, so the loop
// bound and that list must change together.
CHILD_SCENARIO(device_arch_texts) {
  for (int dev = 0; dev < 4; ++dev) report("arch" + std::to_string(dev), device_arch_string(dev));
  report("arch99", device_arch_string(99));  // properties query fails
}

TEST(HipDevice, ArchitectureTextStopsAtTheFirstColon) {
  // Commas separate the devices and colons the features within one: gfx90a:sramecc+:xnack- is cut
  // to gfx90a, while gfx1030 has no colon and stays whole.
  auto child = run_child("device_arch_texts",
                         {{"WISPEN_TEST_HIP_DEVICES", "gfx90a:sramecc+:xnack-,gfx1030,,:x"}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["arch0"], "gfx90a");
  EXPECT_EQ(child["arch1"], "gfx1030");
  EXPECT_EQ(child["arch2"], "");
  EXPECT_EQ(child["arch3"], "");
  EXPECT_EQ(child["arch99"], "");
}

// Calls both functions in a fresh process, where no earlier test has loaded the runtime with
// another path or device list.
CHILD_SCENARIO(availability) {
  report("available", available());
  report("ensure", test::error_of([] { ensure_device(0); }));
}

TEST(HipDevice, AvailabilityNeedsARuntimeInitAndADevice) {
  struct Case {
    const char* what;
    std::optional<std::string> devices;
    std::string path;
    bool available;
  };
  const Case cases[] = {
      {"one device", std::nullopt, test::kHipStandinPath, true},
      {"no device", "", test::kHipStandinPath, false},
      {"no runtime", std::nullopt, "/nonexistent/libamdhip64.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = run_child("availability",
                           {{"WISPEN_TEST_HIP_DEVICES", c.devices}, {"WISPEN_HIP_PATH", c.path}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["available"], c.available ? "1" : "0");
    // A missing device and a missing runtime library give the same message from ensure_device.
    EXPECT_EQ(child["ensure"], c.available ? "ok" : "no HIP device available");
  }
}

}  // namespace
}  // namespace wispen
