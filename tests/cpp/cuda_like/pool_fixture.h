// Shared set-up of the tests that count driver calls: device 0 current, both pools trimmed,
// no failure injected and an empty call log. Also what the driver tests read back and set on
// the stand-in's devices.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cuda/standin.h"
#include "gpu_backend.h"

namespace wispen::test {

// The device attribute of the opt-in shared memory per block, and what the stand-in's device 0
// reports for it.
inline constexpr int kOptInShared = 97;
inline constexpr int kDefaultOptIn = 101376;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().clear_failures();
    ensure_device(0);
    device_trim();
    pinned_trim();
    standin().clear_log();
  }
  void TearDown() override { standin().clear_failures(); }

  static long calls(const char* symbol) { return standin().calls(symbol); }
  static std::size_t live_device_blocks() { return standin().live_device_blocks(); }
  static std::size_t live_host_blocks();
};

// The message of a failed checked call up to the driver's text, e.g.
// "src/cuda/device_pool:69: r [cuMemAlloc] failed: ".
std::string what_of(const std::exception& e);

// `count` values of type T at device address `p`.
template <class T>
std::vector<T> read_back(devptr_t p, std::size_t count) {
  std::vector<T> out(count);
  EXPECT_EQ(memcpyDtoH(out.data(), p, count * sizeof(T)), 0);
  return out;
}

// The next successful cuEventElapsedTime calls report these times in order (milliseconds).
void script_elapsed(const std::vector<float>& values);

}  // namespace wispen::test
