// A HIP runtime for machines without an AMD GPU, for the binding's tests: it exports the 36
// entry points with their documented meanings on host memory (devices, attributes, properties,
// memory, streams, events and graphs as bookkeeping), plus the controls of
// hip_standin_control.h. Code objects are accepted when they are whole ELF64 files and their
// kernels are found by name; launches are recorded, not run.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hip_standin_control.h"
#include "rocm/hip_entry_points.h"

using namespace wispen::hip_dl;

namespace {

constexpr int kInvalidValue = 1;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidImage = 200;
constexpr int kNotFound = 500;

struct Device {
  std::string arch;
  std::map<int, int> attributes;
};

struct State {
  std::mutex mutex;
  std::vector<Device> devices;
  std::map<std::string, long> calls;
  std::string fail_symbol;
  int fail_result = 0;
  int fail_times = 0;
  unsigned last_launch[7] = {};
  unsigned char last_copy[128] = {};
  std::vector<std::unique_ptr<std::vector<char>>> modules;
  std::vector<std::unique_ptr<std::string>> functions;
  int objects = 0;

  State() {
    const char* list = std::getenv("WISPEN_TEST_HIP_DEVICES");
    const std::string text = list != nullptr ? list : "gfx90a:sramecc+:xnack-";
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      Device d;
      d.arch = text.substr(start, end - start);
      d.attributes[HIP_DEVICE_ATTRIBUTE_SHARED_MEM_PER_BLOCK_OPTIN] = 65536;
      devices.push_back(d);
      start = end + 1;
    }
  }
};

State& state() {
  static State* s = new State;
  return *s;
}

thread_local int t_device = 0;

// Counts the call and returns the injected failure for it, or 0.
int enter(const char* symbol) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[symbol];
  if (s.fail_times != 0 && s.fail_symbol == symbol) {
    if (s.fail_times > 0) --s.fail_times;
    return s.fail_result;
  }
  return 0;
}

bool valid_device(int d) {
  return d >= 0 && d < static_cast<int>(state().devices.size());
}

// The extent of an ELF64 file from its header (the section table ends it), or 0.
std::size_t elf_size(const void* image) {
  Elf64_Ehdr h;
  std::memcpy(&h, image, sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  return h.e_shoff + static_cast<std::size_t>(h.e_shnum) * h.e_shentsize;
}

void* new_object() {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + 16 * ++state().objects));
}

}  // namespace

#define STANDIN_ENTER(symbol) \
  if (int injected = enter(#symbol)) return injected

extern "C" {

__attribute__((visibility("default"))) result_t hipDeviceGetAttribute(int* value,
                                                                      DeviceAttribute attribute,
                                                                      device_t device) {
  STANDIN_ENTER(hipDeviceGetAttribute);
  if (!valid_device(device)) return kInvalidDevice;
  auto& attrs = state().devices[device].attributes;
  auto it = attrs.find(attribute);
  *value = it == attrs.end() ? 0 : it->second;
  return 0;
}
__attribute__((visibility("default"))) result_t hipDeviceSynchronize() {
  STANDIN_ENTER(hipDeviceSynchronize);
  return 0;
}
__attribute__((visibility("default"))) result_t hipEventCreate(event_t* event) {
  STANDIN_ENTER(hipEventCreate);
  *event = static_cast<event_t>(new_object());
  return 0;
}
__attribute__((visibility("default"))) result_t hipEventDestroy(event_t) {
  STANDIN_ENTER(hipEventDestroy);
  return 0;
}
__attribute__((visibility("default"))) result_t hipEventElapsedTime(float* ms, event_t, event_t) {
  STANDIN_ENTER(hipEventElapsedTime);
  *ms = 0.0f;
  return 0;
}
__attribute__((visibility("default"))) result_t hipEventRecord(event_t, stream_t) {
  STANDIN_ENTER(hipEventRecord);
  return 0;
}
__attribute__((visibility("default"))) result_t hipFree(devptr_t ptr) {
  STANDIN_ENTER(hipFree);
  std::free(reinterpret_cast<void*>(ptr));
  return 0;
}
__attribute__((visibility("default"))) result_t hipGetDevice(device_t* device) {
  STANDIN_ENTER(hipGetDevice);
  *device = t_device;
  return 0;
}
__attribute__((visibility("default"))) result_t hipGetDeviceCount(int* count) {
  STANDIN_ENTER(hipGetDeviceCount);
  *count = static_cast<int>(state().devices.size());
  return 0;
}
#ifndef STANDIN_OMIT_PROPERTIES
__attribute__((visibility("default"))) result_t hipGetDevicePropertiesR0600(DeviceProperties* props,
                                                                            device_t device) {
  STANDIN_ENTER(hipGetDevicePropertiesR0600);
  if (!valid_device(device)) return kInvalidDevice;
  std::memset(props->bytes, 0, 1472);  // the runtime's record size
  const std::string name = "Stand-in HIP device " + std::to_string(device);
  std::strncpy(props->bytes + DeviceProperties::kNameOffset, name.c_str(), 255);
  std::strncpy(props->bytes + DeviceProperties::kGcnArchNameOffset,
               state().devices[device].arch.c_str(), 255);
  return 0;
}
#endif
__attribute__((visibility("default"))) const char* hipGetErrorString(result_t error) {
  enter("hipGetErrorString");
  switch (error) {
    case 0:
      return "hipSuccess";
    case kInvalidValue:
      return "hipErrorInvalidValue";
    case 2:
      return "hipErrorOutOfMemory";
    case kInvalidDevice:
      return "hipErrorInvalidDevice";
    case kInvalidImage:
      return "hipErrorInvalidImage";
    case kNotFound:
      return "hipErrorNotFound";
    default:
      return "";  // a code this runtime has no text for
  }
}
__attribute__((visibility("default"))) result_t hipGraphDestroy(graph_t) {
  STANDIN_ENTER(hipGraphDestroy);
  return 0;
}
__attribute__((visibility("default"))) result_t hipGraphExecDestroy(graph_exec_t) {
  STANDIN_ENTER(hipGraphExecDestroy);
  return 0;
}
__attribute__((visibility("default"))) result_t hipGraphInstantiate(graph_exec_t* exec, graph_t,
                                                                    graph_node_t*, char*,
                                                                    std::size_t) {
  STANDIN_ENTER(hipGraphInstantiate);
  *exec = static_cast<graph_exec_t>(new_object());
  return 0;
}
__attribute__((visibility("default"))) result_t hipGraphLaunch(graph_exec_t, stream_t) {
  STANDIN_ENTER(hipGraphLaunch);
  return 0;
}
__attribute__((visibility("default"))) result_t hipHostFree(void* ptr) {
  STANDIN_ENTER(hipHostFree);
  std::free(ptr);
  return 0;
}
__attribute__((visibility("default"))) result_t hipHostMalloc(void** ptr, std::size_t bytes,
                                                              unsigned) {
  STANDIN_ENTER(hipHostMalloc);
  *ptr = std::malloc(bytes == 0 ? 1 : bytes);
  return *ptr != nullptr ? 0 : 2;
}
__attribute__((visibility("default"))) result_t hipInit(unsigned flags) {
  STANDIN_ENTER(hipInit);
  return flags == 0 ? 0 : kInvalidValue;
}
__attribute__((visibility("default"))) result_t hipMalloc(devptr_t* ptr, std::size_t bytes) {
  STANDIN_ENTER(hipMalloc);
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  *ptr = reinterpret_cast<devptr_t>(p);
  return p != nullptr ? 0 : 2;
}
__attribute__((visibility("default"))) result_t hipMemcpyDtoDAsync(devptr_t dst, devptr_t src,
                                                                   std::size_t bytes, stream_t) {
  STANDIN_ENTER(hipMemcpyDtoDAsync);
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<void*>(src), bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyDtoH(void* dst, devptr_t src,
                                                              std::size_t bytes) {
  STANDIN_ENTER(hipMemcpyDtoH);
  std::memcpy(dst, reinterpret_cast<void*>(src), bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyHtoD(devptr_t dst, const void* src,
                                                              std::size_t bytes) {
  STANDIN_ENTER(hipMemcpyHtoD);
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyHtoDAsync(devptr_t dst, const void* src,
                                                                   std::size_t bytes, stream_t) {
  STANDIN_ENTER(hipMemcpyHtoDAsync);
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyParam2DAsync(const MemcpyParam2D* copy,
                                                                      stream_t) {
  STANDIN_ENTER(hipMemcpyParam2DAsync);
  static_assert(sizeof(MemcpyParam2D) == 128);
  std::memcpy(state().last_copy, copy, sizeof *copy);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemsetD8(devptr_t dst, unsigned char value,
                                                            std::size_t count) {
  STANDIN_ENTER(hipMemsetD8);
  std::memset(reinterpret_cast<void*>(dst), value, count);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemsetD8Async(devptr_t dst, int value,
                                                                 std::size_t count, stream_t) {
  STANDIN_ENTER(hipMemsetD8Async);
  std::memset(reinterpret_cast<void*>(dst), value, count);
  return 0;
}
__attribute__((visibility("default"))) result_t hipModuleGetFunction(function_t* function,
                                                                     module_t module,
                                                                     const char* name) {
  STANDIN_ENTER(hipModuleGetFunction);
  const auto* image = reinterpret_cast<const std::vector<char>*>(module);
  const std::string wanted = std::string(name) + '\0';  // a whole symbol-table string
  if (std::search(image->begin(), image->end(), wanted.begin(), wanted.end()) == image->end()) {
    return kNotFound;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.functions.push_back(std::make_unique<std::string>(name));
  *function = reinterpret_cast<function_t>(s.functions.back().get());
  return 0;
}
__attribute__((visibility("default"))) result_t hipModuleLaunchKernel(
    function_t function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
    unsigned bz, unsigned shared, stream_t, void**, void**) {
  STANDIN_ENTER(hipModuleLaunchKernel);
  if (function == nullptr) return kInvalidValue;
  const unsigned launch[7] = {gx, gy, gz, bx, by, bz, shared};
  std::memcpy(state().last_launch, launch, sizeof launch);
  return 0;
}
__attribute__((visibility("default"))) result_t hipModuleLoadData(module_t* module,
                                                                  const void* image) {
  STANDIN_ENTER(hipModuleLoadData);
  const std::size_t size = image != nullptr ? elf_size(image) : 0;
  if (size == 0) return kInvalidImage;
  const char* bytes = static_cast<const char*>(image);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.modules.push_back(std::make_unique<std::vector<char>>(bytes, bytes + size));
  *module = reinterpret_cast<module_t>(s.modules.back().get());
  return 0;
}
__attribute__((visibility("default"))) result_t hipSetDevice(device_t device) {
  STANDIN_ENTER(hipSetDevice);
  if (!valid_device(device)) return kInvalidDevice;
  t_device = device;
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamBeginCapture(stream_t, StreamCaptureMode) {
  STANDIN_ENTER(hipStreamBeginCapture);
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamCreateWithFlags(stream_t* stream,
                                                                         unsigned) {
  STANDIN_ENTER(hipStreamCreateWithFlags);
  *stream = static_cast<stream_t>(new_object());
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamDestroy(stream_t) {
  STANDIN_ENTER(hipStreamDestroy);
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamEndCapture(stream_t, graph_t* graph) {
  STANDIN_ENTER(hipStreamEndCapture);
  *graph = static_cast<graph_t>(new_object());
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamSynchronize(stream_t) {
  STANDIN_ENTER(hipStreamSynchronize);
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamWaitEvent(stream_t, event_t, unsigned) {
  STANDIN_ENTER(hipStreamWaitEvent);
  return 0;
}

__attribute__((visibility("default"))) void hip_standin_set_attribute(int ordinal, int attribute,
                                                                      int value) {
  if (valid_device(ordinal)) state().devices[ordinal].attributes[attribute] = value;
}
__attribute__((visibility("default"))) void hip_standin_fail(const char* symbol, int result,
                                                             int times) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_symbol = symbol;
  s.fail_result = result;
  s.fail_times = times;
}
__attribute__((visibility("default"))) long hip_standin_calls(const char* symbol) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.calls.find(symbol);
  return it == s.calls.end() ? 0 : it->second;
}
__attribute__((visibility("default"))) void hip_standin_clear_calls(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
}
__attribute__((visibility("default"))) void hip_standin_last_launch(unsigned out[7]) {
  std::memcpy(out, state().last_launch, sizeof state().last_launch);
}
__attribute__((visibility("default"))) void hip_standin_last_copy(void* record_out) {
  std::memcpy(record_out, state().last_copy, sizeof state().last_copy);
}
__attribute__((visibility("default"))) int hip_standin_current_device(void) {
  return t_device;
}

}  // extern "C"
