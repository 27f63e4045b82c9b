// Access to the stand-in CUDA driver from the tests. `standin()` loads it into the process (its
// soname is the driver's, so the binding then finds it as the already-loaded driver) with four
// devices, 8.6, 7.5, 8.6 and 8.6, unless WISPEN_TEST_CUDA_DEVICES gives the table, and resolves
// the test controls of standin_control.h. These tests compile with the real NVRTC, whose images
// the stand-in cannot run, so it is told to list them (their launches run nothing): the tests
// check what the binding asks of the driver, not what kernels compute. Device 3 is left to the test of first-selection
// failures; device 2 shares device 0's architecture.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "standin_control.h"

namespace wispen::test {

struct Standin {
  void* library = nullptr;
  void (*set_device_count)(int) = nullptr;
  void (*set_attribute)(int ordinal, int attribute, int value) = nullptr;
  int (*device_handle)(int ordinal) = nullptr;
  void (*fail)(const char* symbol, int result, int skip, int times) = nullptr;
  void (*clear_failures)() = nullptr;
  long (*calls)(const char* symbol) = nullptr;
  std::size_t (*log_size)() = nullptr;
  const char* (*log_line)(std::size_t) = nullptr;
  std::size_t (*launch_count)() = nullptr;
  int (*launch)(std::size_t, StandinLaunch*) = nullptr;
  void (*clear_log)() = nullptr;
  std::size_t (*live_device_blocks)() = nullptr;
  void (*list_foreign_images)(int on) = nullptr;

  // The call log as lines.
  std::vector<std::string> log() const;
  // Log lines that start with `prefix`.
  std::vector<std::string> log_of(const std::string& prefix) const;
  // All launch records.
  std::vector<StandinLaunch> launches() const;
};

// The stand-in of this process, loaded and configured at the first call.
Standin& standin();

// Paths of the built test libraries.
inline constexpr const char* kStandinPath = WISPEN_TEST_CUDA_STANDIN;
inline constexpr const char* kStandinGraphV1Path = WISPEN_TEST_CUDA_STANDIN_GRAPH_V1;
inline constexpr const char* kStandinNoMemAllocV2Path = WISPEN_TEST_CUDA_STANDIN_NO_MEMALLOC_V2;
inline constexpr const char* kNvrtcPtxOnlyPath = WISPEN_TEST_NVRTC_PTX_ONLY;

}  // namespace wispen::test
