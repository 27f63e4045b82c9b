// The driver binding: the library search and its all-or-nothing rule, the error on every call
// while no driver exists, error texts, the architecture text and the backend-neutral wrappers.
#include "cuda/driver_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cuda/child_process.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/standin.h"
#include "cuda_like/backend/gpu_error.h"

namespace wispen::cuda_dl {
namespace {

using test::report;
using test::run_child;
using test::standin;

constexpr const char* kStubDriver = "/usr/local/cuda/lib64/stubs/libcuda.so";

// Finds the library a bound entry point lives in by asking the loader which object holds the
// address. The path is made canonical so that symbolic links do not upset the comparison with
// canonical() in the tests. "-" means a null address or one the loader cannot place.
std::string library_of(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "-";
  return std::filesystem::canonical(info.dli_fname).string();
}

// Gives the exported name at the address, which tells whether a versioned or an unversioned entry
// point was bound, for instance cuGraphInstantiate_v2 against cuGraphInstantiate.
std::string symbol_of(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "-";
  return info.dli_sname;
}

std::string canonical(const char* path) {
  return std::filesystem::canonical(path).string();
}

std::string outcome(void (*step)()) {
  try {
    step();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What a fresh process finds with the environment the parent gave it.
CHILD_SCENARIO(driver_search) {
  // The probe comes before api(), so it has to answer in a process where nothing has been bound
  // yet.
  report("probe", driver_probe());
  report("api", outcome([] { api(); }));
  report("api_again", outcome([] { api(); }));
  report("available", available());
  report("ensure", outcome([] { ensure_device(0); }));
  // Without a bound driver api() throws, and an exception here would end the scenario early. The
  // parent therefore looks at the two names below only in the cases that expect "ok".
  if (loaded_api() != nullptr) {
    report("library", library_of(reinterpret_cast<void*>(api().Init)));
    report("graph_instantiate", symbol_of(reinterpret_cast<void*>(api().GraphInstantiate)));
  }
}

CHILD_SCENARIO(system_driver_present) {
  // The system library is opened in a child, because a driver left loaded in the test process
  // would take part in later searches: one that is already loaded wins over the path variable.
  report("present", dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL) != nullptr ||
                        dlopen("libcuda.so", RTLD_NOW | RTLD_LOCAL) != nullptr);
}

bool machine_has_a_driver() {
  return run_child("system_driver_present", {})["present"] == "1";
}

TEST(DriverSearch, UnusableCandidatesFallThroughAndUsableOnesBind) {
  // An installed driver could satisfy the search after the candidate named by the variable is
  // turned down, so the cases that expect no driver would not hold on such a machine.
  if (machine_has_a_driver()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
  struct Case {
    std::optional<std::string> path;
    std::string api;
    std::string library;
    std::string graph_instantiate;
  };
  const std::string none = kNoDriverMessage;
  // The cases separate required entry points from those with a fallback. A library without
  // cuMemAlloc_v2 is turned down as a whole, although it exports the older cuMemAlloc, while one
  // without cuGraphInstantiate_v2 is accepted and bound to cuGraphInstantiate.
  const std::vector<Case> cases = {
      {std::nullopt, none, "", ""},
      {"/nonexistent/libcuda.so.1", none, "", ""},
      {test::kStandinNoMemAllocV2Path, none, "", ""},  // exports only the old cuMemAlloc
      {test::kStandinGraphV1Path, "ok", canonical(test::kStandinGraphV1Path), "cuGraphInstantiate"},
      {test::kStandinPath, "ok", canonical(test::kStandinPath), "cuGraphInstantiate_v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    // A binding is kept once it is made, so each candidate is tried in a fresh process. A nullopt
    // path leaves WISPEN_CUDA_PATH unset there.
    auto child = run_child("driver_search", {{"WISPEN_CUDA_PATH", c.path}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["api"], c.api);
    EXPECT_EQ(child["api_again"], c.api);  // a failed search is not remembered
    if (c.api == "ok") {
      EXPECT_EQ(child["probe"], "1");
      EXPECT_EQ(child["available"], "1");
      EXPECT_EQ(child["ensure"], "ok");
      EXPECT_EQ(child["library"], c.library);
      EXPECT_EQ(child["graph_instantiate"], c.graph_instantiate);
    } else {
      EXPECT_EQ(child["probe"], "0");
      EXPECT_EQ(child["available"], "0");
      // With no driver, selecting a device reports the availability text and not kNoDriverMessage,
      // which comes from api().
      EXPECT_EQ(child["ensure"], "no CUDA device available");
    }
  }
}

TEST(DriverSearch, ToolkitStubDriverBindsButHasNoDevice) {
  if (!std::filesystem::exists(kStubDriver)) GTEST_SKIP() << kStubDriver << " is not installed";
  auto child = run_child("driver_search", {{"WISPEN_CUDA_PATH", kStubDriver}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // Binding and availability are separate answers: the stub exports the entry points, so api()
  // succeeds, yet no device can be used through it.
  EXPECT_EQ(child["api"], "ok");
  EXPECT_EQ(child["available"], "0");
  EXPECT_EQ(child["ensure"], "no CUDA device available");
}

CHILD_SCENARIO(driver_already_loaded) {
  report("preloaded", dlopen(test::kStandinPath, RTLD_NOW | RTLD_LOCAL) != nullptr);
  report("library", library_of(reinterpret_cast<void*>(api().Init)));
}

TEST(DriverSearch, AlreadyLoadedDriverWinsOverThePathVariable) {
  auto child =
      run_child("driver_already_loaded", {{"WISPEN_CUDA_PATH", test::kStandinGraphV1Path}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["preloaded"], "1");
  EXPECT_EQ(child["library"], canonical(test::kStandinPath));
}

CHILD_SCENARIO(driver_installed_later) {
  // This first call must fail for the scenario to mean anything. The variable is then set within
  // the same process, so success afterwards shows that the search ran again and read the
  // environment anew.
  report("before", outcome([] { api(); }));
  setenv("WISPEN_CUDA_PATH", test::kStandinPath, 1);
  report("after", outcome([] { api(); }));
}

TEST(DriverSearch, DriverMadeAvailableLaterIsFoundByTheNextCall) {
  if (machine_has_a_driver()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
  auto child = run_child("driver_installed_later", {{"WISPEN_CUDA_PATH", std::nullopt}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["before"], kNoDriverMessage);
  EXPECT_EQ(child["after"], "ok");
}

TEST(DriverBinding, ResolvesAllOrNothingFromEachLibrary) {
  standin();  // the process's driver is loaded before the variants below
  struct Case {
    const char* path;
    bool usable;
  };
  // The math library exports none of the driver's entry points, so it stands for a file that loads
  // but is no driver at all.
  for (const Case& c : {Case{test::kStandinPath, true}, Case{test::kStandinGraphV1Path, true},
                        Case{test::kStandinNoMemAllocV2Path, false}, Case{"libm.so.6", false}}) {
    SCOPED_TRACE(c.path);
    void* library = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // A fresh table for each library keeps pointers found in an earlier one from hiding a missing
    // entry.
    Api table;
    EXPECT_EQ(resolve_entry_points(table, library), c.usable);
    if (c.usable) {
      // Comparing with dlsym on the same handle proves two things at once: the pointer comes from
      // this library, and it is the _v2 symbol.
      EXPECT_EQ(reinterpret_cast<void*>(table.MemAlloc), dlsym(library, "cuMemAlloc_v2"));
      EXPECT_EQ(reinterpret_cast<void*>(table.EventDestroy), dlsym(library, "cuEventDestroy_v2"));
    }
  }
  void* no_v2 = dlopen(test::kStandinNoMemAllocV2Path, RTLD_NOW | RTLD_LOCAL);
  Api table;
  // A failed resolve can leave the table partly filled: here LaunchKernel is set while MemAlloc
  // stays null. A table may therefore be used only when the function returned true.
  resolve_entry_points(table, no_v2);
  EXPECT_NE(dlsym(no_v2, "cuMemAlloc"), nullptr);
  EXPECT_EQ(table.MemAlloc, nullptr);  // the unversioned symbol is never bound
  EXPECT_NE(table.LaunchKernel, nullptr);
}

TEST(DriverBinding, ApiIsTheLoadedDriverOfTheProcess) {
  void* library = standin().library;
  EXPECT_EQ(reinterpret_cast<void*>(api().Init), dlsym(library, "cuInit"));
  // Both functions give the same table object, not two copies with equal contents.
  EXPECT_EQ(&api(), loaded_api());
  EXPECT_TRUE(driver_probe());
}

TEST(GpuError, TextComesFromTheDriverOrIsUnknown) {
  // Error texts are asked from the driver, so it is bound first.
  api();
  EXPECT_EQ(gpu_error_text(101), "stand-in: invalid device");
  EXPECT_EQ(gpu_error_text(123456), "unknown CUDA driver error");
  // If the text lookup itself fails, the answer is the same fallback as for an unknown code. The
  // failure is injected once and cleared at the end, because this test has no fixture to do it.
  standin().fail("cuGetErrorString", 1, 0, 1);
  EXPECT_EQ(gpu_error_text(101), "unknown CUDA driver error");
  standin().clear_failures();
}

// Every code the stand-in driver and its kernel executor return has a text of its own, so no
// failure a test provokes reads as "unknown CUDA driver error".
TEST(GpuError, EveryCodeTheStandInReturnsHasItsText) {
  api();
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "stand-in: invalid argument"},
      {2, "stand-in: out of memory"},
      {3, "stand-in: driver not initialised"},
      {100, "stand-in: no device"},
      {101, "stand-in: invalid device"},
      {200, "stand-in: invalid module image"},
      {201, "stand-in: invalid or no current context"},
      {209, "stand-in: image not built for this device"},
      {218, "stand-in: a PTX JIT compilation failed"},
      {400, "stand-in: invalid handle"},
      {401, "stand-in: illegal state"},
      {500, "stand-in: named symbol not found"},
      {700, "stand-in: an illegal memory access was encountered"},
      {701, "stand-in: too many resources requested for launch"},
      {702, "stand-in: the launch timed out and was terminated"},
      {719, "stand-in: unspecified launch failure"},
      {801, "stand-in: operation not supported"},
      {900, "stand-in: operation not allowed while capturing"},
      {999, "stand-in: unknown error"},
  };
  // EXPECT lets the loop go on after a wrong text, and the streamed code tells which entry failed.
  for (const auto& [code, text] : cases) EXPECT_EQ(gpu_error_text(code), text) << code;
}

TEST(GpuError, CheckedCallMessageHasPathLineCallAndOptionalName) {
  // A result of zero returns quietly, even with no name given.
  EXPECT_NO_THROW(check_gpu_result(0, "src/cuda/context", 54, "x()", nullptr));
  struct Case {
    const char* name;
    const char* expected;
  };
  // The bracketed name appears only when one is passed; a null name leaves no empty brackets
  // behind.
  for (const Case& c :
       {Case{nullptr, "src/cuda/device_pool:69: r failed: stand-in: out of memory"},
        Case{"cuMemAlloc",
             "src/cuda/device_pool:69: r [cuMemAlloc] failed: stand-in: out of memory"}}) {
    try {
      check_gpu_result(2, "src/cuda/device_pool", 69, "r", c.name);
      ADD_FAILURE() << "a failed result must throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  try {
    int count = 0;
    standin().fail("cuDeviceGetCount", 3, 0, 1);
    // The macro puts the call into the message as it is written in the source, so the full
    // ::wispen::cuda_dl:: spelling is part of the expected text. Path and line are handed in as
    // arguments and do not follow the position of this test.
    WISPEN_CHECK_GPU("src/cuda_like/tune", 126, ::wispen::cuda_dl::api().DeviceGetCount(&count));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "src/cuda_like/tune:126: ::wispen::cuda_dl::api().DeviceGetCount(&count) failed: "
              "stand-in: driver not initialised");
  }
  standin().clear_failures();
}

TEST(DeviceArch, CompactComputeCapabilityOrEmpty) {
  standin();
  EXPECT_EQ(device_arch_string(0), "sm_86");
  EXPECT_EQ(device_arch_string(1), "sm_75");
  EXPECT_EQ(device_arch_string(4), "");
  EXPECT_EQ(device_arch_string(-1), "");
}

CHILD_SCENARIO(arch_first_thing) {
  // Nothing in this process has touched the driver before, so the function must load and
  // initialise it by itself.
  report("arch", device_arch_string(0));
}

TEST(DeviceArch, AnswersAsTheFirstDriverUseOfAProcess) {
  // The 9.0 device is not in the usual table, so "sm_90" shows that the answer comes from the
  // devices given to this child.
  auto child = run_child("arch_first_thing", {{"WISPEN_CUDA_PATH", test::kStandinPath},
                                              {"WISPEN_TEST_CUDA_DEVICES", "9.0"}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["arch"], "sm_90");
}

TEST(GpuWrappers, ForwardToTheDriver) {
  // Memory, stream and event calls need a current context, which this selection provides.
  ensure_device(0);
  devptr_t a = 0, b = 0;
  ASSERT_EQ(api().MemAlloc(&a, 64), 0);
  ASSERT_EQ(api().MemAlloc(&b, 64), 0);
  // The read-back buffer starts as 0xEE, a value outside both the 0 to 63 pattern and the zero
  // fill, so a byte that was never copied shows up.
  std::vector<unsigned char> host(64), back(64, 0xEE);
  for (int i = 0; i < 64; ++i) host[i] = static_cast<unsigned char>(i);
  stream_t stream = nullptr;
  ASSERT_EQ(api().StreamCreate(&stream, 0), 0);

  EXPECT_EQ(memcpyHtoD(a, host.data(), 64), 0);
  EXPECT_EQ(memsetD8Async(b, 0, 64, stream), 0);
  // Sixteen bytes of the pattern land at offset 8 of a zeroed block, so bytes 8 to 23 hold 0 to 15
  // and the rest stay zero. Byte 10, for example, must read 2. Fill and copy share one stream,
  // which keeps them in that order.
  EXPECT_EQ(memcpyDtoDAsync(b + 8, a, 16, stream), 0);
  // The fill and the copy are asynchronous, so the stream is drained before the block is read
  // back.
  EXPECT_EQ(streamSynchronize(stream), 0);
  EXPECT_EQ(memcpyDtoH(back.data(), b, 64), 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], i >= 8 && i < 24 ? i - 8 : 0) << i;

  // Rows 1..2 of a 4x8 device plane into a packed 4x2 host block.
  Memcpy2D copy;
  copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.srcDevice = a;
  // Each byte of the source equals its offset. Row 1 starts at 1 * 8 = 8 and row 2 at 16, and four
  // bytes are taken from each, which gives 8 to 11 and 16 to 19. The destination pitch equals the
  // width, so the rows lie side by side.
  copy.srcY = 1;
  copy.srcPitch = 8;
  copy.dstMemoryType = CU_MEMORYTYPE_HOST;
  copy.dstHost = back.data();
  copy.dstPitch = 4;
  copy.WidthInBytes = 4;
  copy.Height = 2;
  EXPECT_EQ(memcpy2DAsync(&copy, nullptr), 0);
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + 8),
            (std::vector<unsigned char>{8, 9, 10, 11, 16, 17, 18, 19}));
  EXPECT_NE(memcpyDtoH(back.data(), a, 65), 0);  // past the block: refused by the driver

  event_t start = nullptr, end = nullptr;
  ASSERT_EQ(eventCreate(&start), 0);
  ASSERT_EQ(eventCreate(&end), 0);
  // Start is recorded before end on the same stream, so the elapsed time cannot be negative.
  EXPECT_EQ(eventRecord(start, stream), 0);
  EXPECT_EQ(eventRecord(end, stream), 0);
  EXPECT_EQ(streamWaitEvent(nullptr, end), 0);
  // Starting at -1 makes the check below fail if the wrapper reports success without writing a
  // time.
  float ms = -1;
  EXPECT_EQ(eventElapsedTime(&ms, start, end), 0);
  EXPECT_GE(ms, 0.0f);
  // All outstanding work is finished before the events, the stream and the memory are released.
  EXPECT_EQ(deviceSynchronize(), 0);
  api().EventDestroy(start);
  api().EventDestroy(end);
  api().StreamDestroy(stream);
  api().MemFree(a);
  api().MemFree(b);
}

TEST(GpuWrappers, CapturedWorkReplaysThroughGraphLaunch) {
  ensure_device(0);
  devptr_t d = 0;
  ASSERT_EQ(api().MemAlloc(&d, 16), 0);
  stream_t stream = nullptr;
  ASSERT_EQ(api().StreamCreate(&stream, 0), 0);
  // The block is zeroed before the capture begins, so a later 7 can only have come from the
  // replayed graph.
  ASSERT_EQ(memsetD8Async(d, 0, 16, nullptr), 0);
  ASSERT_EQ(api().StreamBeginCapture(stream, CU_STREAM_CAPTURE_MODE_THREAD_LOCAL), 0);
  // While the stream is capturing, this fill becomes a graph node and does not run. The block is
  // read only after the capture has ended, and must still hold 0.
  ASSERT_EQ(memsetD8Async(d, 7, 16, stream), 0);
  graph_t graph = nullptr;
  ASSERT_EQ(api().StreamEndCapture(stream, &graph), 0);
  unsigned char value = 0;
  ASSERT_EQ(memcpyDtoH(&value, d, 1), 0);
  EXPECT_EQ(value, 0);  // captured, not run
  graph_exec_t exec = nullptr;
  // A captured graph is only a description; it has to be instantiated into an executable graph
  // before it can be launched.
  ASSERT_EQ(api().GraphInstantiate(&exec, graph, nullptr, nullptr, 0), 0);
  ASSERT_EQ(graphLaunch(exec, stream), 0);
  ASSERT_EQ(memcpyDtoH(&value, d, 1), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(api().GraphExecDestroy(exec), 0);
  EXPECT_EQ(api().GraphDestroy(graph), 0);
  api().StreamDestroy(stream);
  api().MemFree(d);
}

}  // namespace
}  // namespace wispen::cuda_dl
