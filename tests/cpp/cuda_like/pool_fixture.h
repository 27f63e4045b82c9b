// Shared set-up of the tests that count driver calls: device 0 current, both pools trimmed,
// no failure injected and an empty call log.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "cuda/standin.h"
#include "gpu_backend.h"

namespace wispen::test {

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

}  // namespace wispen::test
