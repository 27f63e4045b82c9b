#include "cuda/nvrun/device_functions.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/nvrtc_api.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Throws the missing-driver error while no driver library loads; every other failure of the
// driver gives 0.
int device_count() {
  cuda_dl::Api& driver = cuda_dl::api();
  int count = 0;
  if (driver.Init(0) != 0 || driver.DeviceGetCount(&count) != 0) return 0;
  return count;
}

std::string device_name(std::int32_t dev) {
  cuda_dl::Api& driver = cuda_dl::api();
  cuda_dl::device_t handle = 0;
  if (driver.Init(0) != 0 || driver.DeviceGet(&handle, dev) != 0) return "";
  char name[256] = {};
  driver.DeviceGetName(name, static_cast<int>(sizeof(name)), handle);
  name[sizeof(name) - 1] = '\0';  // a driver that fills the whole buffer still ends here
  return std::string(name);
}

// (0, 0) without NVRTC.
std::pair<int, int> nvrtc_version() {
  int major = 0, minor = 0;
  if (cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api()) nv->Version(&major, &minor);
  return {major, minor};
}

}  // namespace

void add_device_functions(py::module_& m) {
  m.def("abi_version", [] { return kNvrunAbiVersion; });
  m.def("available", &available);
  // Loads NVRTC now when it is not loaded yet; a failed search is retried at the next call.
  m.def("nvrtc_available", [] { return cuda_dl::nvrtc_api() != nullptr; });
  m.def(
      "device_arch", [](std::int32_t dev) { return device_arch_string(dev); }, py::arg("dev") = 0);
  m.def("device_count", &device_count);
  m.def("device_name", &device_name, py::arg("dev") = 0);
  m.def("nvrtc_version", &nvrtc_version);
}

}  // namespace wispen
