#include "pool_fixture.h"

#include <dlfcn.h>

namespace wispen::test {

std::size_t DriverTest::live_host_blocks() {
  using Count = std::size_t (*)();
  static const auto count =
      reinterpret_cast<Count>(dlsym(standin().library, "cuda_standin_live_host_blocks"));
  return count();
}

}  // namespace wispen::test
