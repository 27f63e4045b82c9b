#include "cuda/gpu_wrappers.h"

namespace wispen {

gpu_result_t memcpyHtoD(devptr_t dst, const void* src, std::size_t bytes) {
  return cuda_dl::api().MemcpyHtoD(dst, src, bytes);
}

gpu_result_t memcpyDtoH(void* dst, devptr_t src, std::size_t bytes) {
  return cuda_dl::api().MemcpyDtoH(dst, src, bytes);
}

gpu_result_t memsetD8Async(devptr_t dst, unsigned char value, std::size_t bytes, stream_t stream) {
  return cuda_dl::api().MemsetD8Async(dst, value, bytes, stream);
}

std::string device_arch_string(int dev_ordinal) {
  cuda_dl::Api& driver = cuda_dl::api();
  // The driver answers nothing before cuInit; asking for an architecture first thing in a
  // process must still see the device. Repeated initialisation is harmless.
  driver.Init(0);
  cuda_dl::device_t dev = 0;
  if (driver.DeviceGet(&dev, dev_ordinal) != 0) return "";
  int major = 0, minor = 0;
  driver.DeviceGetAttribute(&major, cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev);
  driver.DeviceGetAttribute(&minor, cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev);
  return "sm_" + std::to_string(major) + std::to_string(minor);
}

}  // namespace wispen
