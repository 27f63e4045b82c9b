// Shared set-up of the driver tests that look at launches without running them: an executor
// whose kernels record their geometry and the arguments a layout names, and the fixture that
// installs it and lowers the opt-in shared memory of device 0 for a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cuda_like/ops/window_tables.h"
#include "pool_fixture.h"

namespace wispen::test {

// One launch as the recording executor received it.
struct RecordedLaunch {
  std::string kernel;
  unsigned gx = 0, gy = 0, block = 0, shared = 0;
  std::vector<devptr_t> ptrs;
  std::vector<std::int64_t> ints;  // read at their own width (4 or 8 bytes)
};

// How to read one kernel's arguments: its pointer parameters first, then integer parameters of
// these widths in bytes. A kernel without one (the FFT drivers') is recorded by name only.
struct ParameterLayout {
  int pointers = 0;
  std::vector<std::size_t> ints;
};
using LayoutOf = ParameterLayout (*)(std::string_view kernel);

// Every launch since the last fixture set-up, whichever test's executor loaded the module: the
// binding keeps loaded modules across tests.
std::vector<RecordedLaunch>& recorded_launches();

class RecordingDriverTest : public DriverTest {
 protected:
  RecordingDriverTest(std::vector<std::string> kernels, LayoutOf layout)
      : kernels_(std::move(kernels)), layout_(layout) {}
  void SetUp() override;
  void TearDown() override;
  // Device 0 reports `bytes` of opt-in shared memory until the test ends; a new shape epoch
  // hides what was planned under the old limit.
  void limit_shared(int bytes);

  std::vector<RecordedLaunch>& seen_ = recorded_launches();

 private:
  std::vector<std::string> kernels_;
  LayoutOf layout_;
  void (*install_)(void*) = nullptr;
  int cap_ = 0;
};

// The recording fixture of the STFT and mel drivers: their fused kernels and the framed routes'
// frame, split, mode and band kernels with their arguments, the FFT drivers' kernels by name.
class FramedDriverTest : public RecordingDriverTest {
 protected:
  FramedDriverTest();

  // The signal and result addresses of the calls: nothing runs, so nothing need be there.
  static constexpr devptr_t kY = 0x100000;
  static constexpr devptr_t kOut = 0x4000000;
  // A window by its name, as the bindings pass one.
  static WindowArg named(WindowKind kind);
};

}  // namespace wispen::test
