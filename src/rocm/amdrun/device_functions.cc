#include "rocm/amdrun/device_functions.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "rocm/context.h"
#include "rocm/hip_api.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Throws the missing-runtime error while no runtime library loads; a failed query gives 0.
// hipInit is not called first: HIP initialises itself on the first runtime call.
int device_count() {
  int count = 0;
  if (hip_dl::api().GetDeviceCount(&count) != 0) return 0;
  return count;
}

std::string device_name(std::int32_t dev) {
  hip_dl::DeviceProperties props;
  if (hip_dl::api().GetDevicePropertiesR0600(&props, dev) != 0) return "";
  const char* name = props.field(hip_dl::DeviceProperties::kNameOffset);
  return std::string(name, strnlen(name, hip_dl::DeviceProperties::kNameBytes));
}

// (0, 0) without hipRTC; values the call does not write stay 0.
std::pair<int, int> hiprtc_version() {
  int major = 0, minor = 0;
  if (hip_dl::HiprtcApi* rtc = hip_dl::hiprtc_api()) rtc->Version(&major, &minor);
  return {major, minor};
}

}  // namespace

void add_device_functions(py::module_& m) {
  m.def("abi_version", [] { return kAmdrunAbiVersion; });
  m.def("available", &available);
  // Searches for hipRTC now when it is not loaded yet; a failed search is retried next time.
  m.def("hiprtc_available", [] { return hip_dl::hiprtc_api() != nullptr; });
  m.def("hiprtc_version", &hiprtc_version);
  m.def(
      "device_arch", [](std::int32_t dev) { return device_arch_string(dev); }, py::arg("dev") = 0);
  m.def("device_count", &device_count);
  m.def("device_name", &device_name, py::arg("dev") = 0);
}

}  // namespace wispen
