#include "pool_fixture.h"

#include <dlfcn.h>

namespace wispen::test {

std::size_t DriverTest::live_host_blocks() {
  using Count = std::size_t (*)();
  static const auto count =
      reinterpret_cast<Count>(dlsym(standin().library, "cuda_standin_live_host_blocks"));
  return count();
}

void script_elapsed(const std::vector<float>& values) {
  using Script = void (*)(const float*, std::size_t);
  static const auto script =
      reinterpret_cast<Script>(dlsym(standin().library, "cuda_standin_script_elapsed_ms"));
  script(values.data(), values.size());
}

}  // namespace wispen::test
