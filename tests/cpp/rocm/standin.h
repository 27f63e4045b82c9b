// The test stand-ins of tests/tools/hip_runtime as the rocm tests reach them: their paths, and
// the controls of the stand-in runtime and hipRTC wrapper this process has loaded (through
// WISPEN_HIP_PATH and WISPEN_HIPRTC_PATH, which test_main sets for the in-process tests).
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace wispen::test {

inline constexpr const char* kHipStandinPath = WISPEN_TEST_HIP_STANDIN;
inline constexpr const char* kHipStandinNoPropertiesPath = WISPEN_TEST_HIP_STANDIN_NO_PROPERTIES;
inline constexpr const char* kHiprtcStandinPath = WISPEN_TEST_HIPRTC_STANDIN;

// Symbol `name` of the library at `path`, loading it when needed; throws when absent.
template <typename Fn>
Fn control(const char* path, const char* name) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
  if (symbol == nullptr) throw std::runtime_error(std::string("no control ") + name);
  return reinterpret_cast<Fn>(symbol);
}

inline void hip_fail(const char* symbol, int result, int times) {
  control<void (*)(const char*, int, int)>(kHipStandinPath, "hip_standin_fail")(symbol, result,
                                                                                times);
}
inline long hip_calls(const char* symbol) {
  return control<long (*)(const char*)>(kHipStandinPath, "hip_standin_calls")(symbol);
}
inline void hip_set_attribute(int ordinal, int attribute, int value) {
  control<void (*)(int, int, int)>(kHipStandinPath, "hip_standin_set_attribute")(ordinal, attribute,
                                                                                 value);
}
inline long hiprtc_compiles() {
  return control<long (*)()>(kHiprtcStandinPath, "hiprtc_standin_compiles")();
}
inline long hiprtc_live_programs() {
  return control<long (*)()>(kHiprtcStandinPath, "hiprtc_standin_live_programs")();
}

// Whether the hipRTC wrapper reaches a real hipRTC (it reports version 0.0 without one).
inline bool real_hiprtc_present() {
  auto version = control<int (*)(int*, int*)>(kHiprtcStandinPath, "hiprtcVersion");
  int major = 0, minor = 0;
  return version(&major, &minor) == 0 && major > 0;
}

}  // namespace wispen::test
