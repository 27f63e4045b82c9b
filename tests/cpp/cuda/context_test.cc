// Device selection, the availability answer, shared-memory limits and the checked launch,
// against the stand-in driver (devices 8.6, 7.5, 8.6, 8.6).
#include "cuda/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "cuda/child_process.h"
#include "cuda/compile.h"
#include "cuda/driver_api.h"
#include "cuda/standin.h"

namespace wispen {
namespace {

using test::report;
using test::run_child;
using test::standin;

// The null test lets Launch::launch pass a null pointer, so the kernel can run without a device
// buffer being allocated first.
constexpr const char* kLaunchSource =
    "extern \"C\" __global__ void wispen_test_launch(float* out) { if (out) out[0] = 1.0f; }\n";
constexpr const char* kLaunchName = "wispen_test_launch";
// This repeats the argument text of the checked launch call as it appears in a failure message.
// DriverFailureNamesTheKernel compares the whole message, so renaming an argument at that call
// means changing this text too.
constexpr const char* kLaunchCall =
    "::wispen::cuda_dl::api().LaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, "
    "nullptr)";

// Takes a plain function pointer, so only lambdas without captures can be passed. "none" stands
// for a step that did not throw, and anything thrown that is not a std::exception leaves this
// function.
std::string error_of(void (*step)()) {
  try {
    step();
    return "none";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().clear_failures();
    standin().clear_log();
  }
  void TearDown() override { standin().clear_failures(); }
};

// Runs in a child process because contexts are kept per process: tests that ran earlier would
// already have retained these devices and the counts would not start from zero.
CHILD_SCENARIO(select_devices_repeatedly) {
  standin();
  const device_handle_t h0 = ensure_device(0);
  const device_handle_t h1 = ensure_device(1);
  ensure_device(0);
  ensure_device(1);
  ensure_device(0);
  report("handle0_matches", h0 == standin().device_handle(0));
  report("handle1_matches", h1 == standin().device_handle(1));
  // Ordinals 0 and 1 must differ from the handles here, otherwise code that passes an ordinal
  // where a handle belongs would go unnoticed.
  report("handles_are_not_ordinals", h0 != 0 && h1 != 1);
  report("device_get", standin().calls("cuDeviceGet"));
  report("retain", standin().calls("cuDevicePrimaryCtxRetain"));
  report("set_current", standin().calls("cuCtxSetCurrent"));
  report("init", standin().calls("cuInit"));
}

TEST_F(Context, EachDeviceRetainsItsPrimaryContextOnce) {
  auto child = run_child("select_devices_repeatedly", {});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["handle0_matches"], "1");
  EXPECT_EQ(child["handle1_matches"], "1");
  EXPECT_EQ(child["handles_are_not_ordinals"], "1");
  // Five selections touch two devices, so the handle lookup and the retain happen twice in total,
  // while making the context current happens five times.
  EXPECT_EQ(child["device_get"], "2");
  EXPECT_EQ(child["retain"], "2");
  EXPECT_EQ(child["set_current"], "5");  // made current at every selection
  EXPECT_EQ(child["init"], "1");         // availability is asked once
}

TEST_F(Context, InvalidOrdinalFailsWithTheDriverTextAndIsNotRemembered) {
  const std::string expected =
      "src/cuda/context:54: ::wispen::cuda_dl::api().DeviceGet(&dev, dev_id) failed: "
      "stand-in: invalid device";
  // A valid selection between two failing ones shows that a bad ordinal does not spoil other
  // devices. The second failure has to reach the driver again, which is why the log must hold two
  // entries for ordinal 9.
  EXPECT_EQ(error_of([] { ensure_device(9); }), expected);
  EXPECT_EQ(error_of([] { ensure_device(0); }), "none");
  EXPECT_EQ(error_of([] { ensure_device(9); }), expected);
  EXPECT_EQ(standin().log_of("cuDeviceGet 9").size(), 2u);
}

TEST_F(Context, RetainAndSetCurrentFailuresNameTheirCalls) {
  // Device 3 is selected by no other test of this process.
  standin().fail("cuDevicePrimaryCtxRetain", 2, 0, 1);
  // A device is retained only until that succeeds once, so the injected failure is met only if
  // device 3 has no kept context yet. The failed attempt must keep nothing, and the next selection
  // then succeeds.
  EXPECT_EQ(error_of([] { ensure_device(3); }),
            "src/cuda/context:55: ::wispen::cuda_dl::api().DevicePrimaryCtxRetain(&ctx, dev) "
            "failed: stand-in: out of memory");
  EXPECT_EQ(error_of([] { ensure_device(3); }), "none");
  // Device 3 is already retained by the successful selection above, so this failure comes from
  // making the kept context current.
  standin().fail("cuCtxSetCurrent", 201, 0, 1);
  EXPECT_EQ(error_of([] { ensure_device(3); }),
            "src/cuda/context:58: ::wispen::cuda_dl::api().CtxSetCurrent(it->second.second) "
            "failed: stand-in: invalid or no current context");
}

// Availability with the device table and injected failure the parent chose; then a device
// appears, which must not change the kept answer.
CHILD_SCENARIO(availability) {
  if (const char* symbol = std::getenv("WISPEN_TEST_INJECT")) standin().fail(symbol, 999, 0, -1);
  report("available", available());
  report("ensure", error_of([] { ensure_device(0); }));
  standin().clear_failures();
  // With the failures cleared and one device present, a fresh query could succeed, so a later "0"
  // can only be the kept answer.
  standin().set_device_count(1);
  report("available_later", available());
}

TEST_F(Context, NoUsableDeviceIsAnsweredOnceForTheProcess) {
  struct Case {
    const char* devices;
    std::optional<std::string> inject;
  };
  // The two injected cases list an 8.6 device, so there the failing driver call alone makes the
  // answer negative. Each case needs its own child because the answer is kept for the life of a
  // process.
  for (const Case& c :
       {Case{"", std::nullopt}, Case{"8.6", "cuInit"}, Case{"8.6", "cuDeviceGetCount"}}) {
    SCOPED_TRACE(c.inject.value_or(std::string("devices '") + c.devices + "'"));
    auto child = run_child("availability", {{"WISPEN_TEST_CUDA_DEVICES", c.devices},
                                            {"WISPEN_TEST_INJECT", c.inject}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["available"], "0");
    EXPECT_EQ(child["ensure"], "no CUDA device available");
    EXPECT_EQ(child["available_later"], "0");
  }
}

TEST_F(Context, ThreadsKeepTheirOwnCurrentDevice) {
  std::atomic<int> mismatches{0};
  // Each thread selects its device 200 times and yields before reading the current device back. If
  // the current context were shared by the process, one thread would sooner or later read the
  // other's handle. Mismatches are counted in an atomic because both threads may add to it, and
  // the total is checked after both joins.
  auto select = [&](int dev) {
    for (int i = 0; i < 200; ++i) {
      const device_handle_t handle = ensure_device(dev);
      std::this_thread::yield();
      cuda_dl::device_t current = -1;
      if (cuda_dl::api().CtxGetDevice(&current) != 0 || current != handle) ++mismatches;
    }
  };
  std::thread a(select, 0), b(select, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Context, SharedLimitIsTheOptInAttributeOrTheDefault) {
  const device_handle_t dev = ensure_device(0);
  EXPECT_EQ(max_shared_per_block(dev), 101376);
  EXPECT_EQ(max_shared_per_block(ensure_device(1)), 65536);
  // A reported limit of zero or less is not usable, so the answer falls back to 49152 bytes, which
  // is 48 KiB.
  for (int reported : {0, -5}) {
    standin().set_attribute(0, 97, reported);
    EXPECT_EQ(max_shared_per_block(dev), 49152) << reported;
  }
  // The attribute goes back to 101376 before the next step, both to tell the fallback from the
  // real value and because later Launch tests rely on that limit in the same process. One failed
  // query then gives 49152, and the following call gives 101376 again.
  standin().set_attribute(0, 97, 101376);
  standin().fail("cuDeviceGetAttribute", 1, 0, 1);
  EXPECT_EQ(max_shared_per_block(dev), 49152);
  EXPECT_EQ(max_shared_per_block(dev), 101376);  // asked again at every call

  // The limit itself is allowed: 101376 bytes pass and 101377 throw.
  EXPECT_NO_THROW(check_shared_limit(101376, dev, "wispen_k"));
  try {
    check_shared_limit(101377, dev, "wispen_k");
    FAIL() << "one byte over the limit must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "wispen_k exceeds the device shared-memory limit");
  }
}

class Launch : public Context {
 protected:
  // Selecting the device and building the kernel make driver calls of their own, so the base
  // SetUp, which clears the log, runs last. Tests then see only the calls of their own launches.
  void SetUp() override {
    dev_ = ensure_device(0);
    fn_ = get_function(
        "test_launch_", dev_, [] { return std::string(kLaunchSource); }, kLaunchName);
    Context::SetUp();
  }
  gpu_result_t launch(std::uint32_t gx, std::uint32_t gy, std::uint32_t shared,
                      stream_t stream = nullptr) {
    void* out = nullptr;
    // The driver takes an array of pointers to argument values, so the entry is the address of the
    // null pointer and not the null pointer itself.
    void* args[] = {&out};
    return launch_kernel(fn_, gx, gy, 128, shared, args, kLaunchName, stream);
  }
  std::string launch_error(std::uint32_t gy, std::uint32_t shared) {
    try {
      launch(1, gy, shared);
      return "none";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  device_handle_t dev_ = 0;
  kernel_function_t fn_ = nullptr;
};

TEST_F(Launch, GridAndBlockAreLaidOutAsGivenOnTheStream) {
  cuda_dl::stream_t stream = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamCreate(&stream, 0), 0);
  // 65535 is the largest grid.y that is accepted; the next test shows 65536 refused.
  EXPECT_EQ(launch(7, 65535, 0, stream), 0);
  const auto launches = standin().launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_STREQ(launches[0].kernel, kLaunchName);
  EXPECT_EQ(launches[0].grid[0], 7u);
  EXPECT_EQ(launches[0].grid[1], 65535u);
  EXPECT_EQ(launches[0].grid[2], 1u);
  EXPECT_EQ(launches[0].block[0], 128u);
  EXPECT_EQ(launches[0].block[1], 1u);
  EXPECT_EQ(launches[0].block[2], 1u);
  EXPECT_EQ(launches[0].shared_bytes, 0u);
  EXPECT_EQ(launches[0].stream, static_cast<void*>(stream));
  cuda_dl::api().StreamDestroy(stream);
}

TEST_F(Launch, GridYAboveTheLimitIsRefusedBeforeTheDriver) {
  // The 60000 bytes of shared memory would call for the attribute if the grid were accepted. No
  // cuFuncSetAttribute call therefore shows that the grid check comes before any change to the
  // function.
  EXPECT_EQ(launch_error(65536, 60000), "wispen_test_launch: batch exceeds grid.y limit");
  EXPECT_EQ(standin().calls("cuLaunchKernel"), 0);
  EXPECT_EQ(standin().calls("cuFuncSetAttribute"), 0);
}

TEST_F(Launch, SharedMemoryAbove48KiBSetsTheAttributeFirst) {
  // Exactly 48 KiB (49152 bytes) needs no attribute, and one byte more does.
  EXPECT_EQ(launch_error(1, 49152), "none");
  EXPECT_TRUE(standin().log_of("cuFuncSetAttribute").empty());
  standin().clear_log();
  EXPECT_EQ(launch_error(1, 49153), "none");
  // The prefix "cu" matches every driver call, so a size of 2 means the attribute, then the
  // launch, and nothing else.
  const auto log = standin().log_of("cu");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "cuFuncSetAttribute wispen_test_launch 8 49153");
  EXPECT_EQ(
      log[1].rfind("cuLaunchKernel wispen_test_launch grid=1x1x1 block=128x1x1 shared=49153", 0),
      0u)
      << log[1];
  standin().clear_log();
  EXPECT_EQ(launch_error(1, 60000), "none");
  EXPECT_EQ(standin().log_of("cuFuncSetAttribute").size(), 1u);  // set again at every launch
}

TEST_F(Launch, RefusedSharedMemoryAttributeLaunchesNothing) {
  // This is one byte over the 101376 that device 0 reports. The error has to stop the launch, so
  // no cuLaunchKernel call may follow.
  EXPECT_EQ(launch_error(1, 101377), "wispen_test_launch: shared memory exceeds the device limit");
  EXPECT_EQ(standin().calls("cuLaunchKernel"), 0);
}

TEST_F(Launch, DriverFailureNamesTheKernel) {
  // Zero shared bytes keep the attribute step out of the way, so the injected failure comes from
  // the launch call itself.
  standin().fail("cuLaunchKernel", 1, 0, 1);
  EXPECT_EQ(launch_error(1, 0), std::string("src/cuda/context:86: ") + kLaunchCall +
                                    " [wispen_test_launch] failed: stand-in: invalid argument");
}

}  // namespace
}  // namespace wispen
