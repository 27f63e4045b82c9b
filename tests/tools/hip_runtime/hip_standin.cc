// A HIP runtime for machines without an AMD GPU, for the binding's tests: it exports the 36
// entry points with their documented meanings on host memory (devices, attributes, properties,
// memory, streams, events and graphs), plus the controls of hip_standin_control.h. Code objects
// are accepted when they are whole ELF64 files. Those of the hipRTC wrapper hold a kernel image:
// its kernels run on the CPU through the kernel executor (tests/tools/kernel_exec), the program
// being compiled for the host when one of its kernels is first launched (or captured), so that
// loading and looking up stay cheap. Any other code object's kernels are found by name in
// its bytes and their launches are only recorded. Every launch is logged. All work runs at once
// on the calling thread, whatever the stream, unless the stream is capturing into a graph: then
// launches (with their argument values copied), fills, asynchronous copies, event records and
// graph launches become graph nodes in enqueue order, and allocations and frees made while a
// relaxed capture is open are nodes too (at replay an allocation node checks that the block the
// graph refers to is still allocated). hipGraphLaunch replays the nodes in order on its stream.
// In the global and thread-local modes allocations, frees and synchronous copies and fills are
// refused and invalidate the capture, as a real runtime refuses calls that are unsafe while
// capturing.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hip_standin_control.h"
#include "kernel_exec/executor.h"
#include "kernel_exec/image_container.h"
#include "kernel_exec/image_format.h"
#include "rocm/hip_entry_points.h"

using namespace wispen::hip_dl;

namespace {

constexpr int kInvalidValue = 1;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidImage = 200;
constexpr int kNotFound = 500;
constexpr int kInvalidHandle = 400;
constexpr int kIllegalState = 401;
constexpr int kCaptureUnsupported = 900;
constexpr int kCaptureInvalidated = 901;

constexpr int kInvalidKernelFile = 218;
constexpr int kLaunchOutOfResources = 701;
constexpr int kLaunchTimeout = 702;
constexpr int kLaunchFailure = 719;

namespace kx = wispen::kernel_exec;

struct Device {
  std::string arch;
  std::map<int, int> attributes;
};

// A loaded code object: its bytes and, for a kernel image, the image's kernel names and the
// executor's module (built at the first launch).
struct CodeObject {
  std::vector<char> bytes;
  bool kernel_image = false;
  std::vector<std::string> kernels;
  std::vector<std::vector<std::uint32_t>> param_sizes;  // per kernel of `kernels`
  std::shared_ptr<kx::Module> executable;
  std::string failure;  // why the host build failed, once it has
};

struct Function {
  CodeObject* code;
  std::string name;
  std::vector<std::uint32_t> param_sizes;  // from the kernel image; empty for other code objects
};

// Work on a stream: runs at once, or later as a graph node (from_graph: replayed by
// hipGraphLaunch on stream `on`).
using Node = std::function<int(stream_t on, bool from_graph)>;

struct Graph {
  std::vector<Node> nodes;
  std::vector<std::string> kinds;  // what each node is, for hip_standin_last_graph_node
};

struct GraphExec {
  std::vector<Node> nodes;
};

// An open capture on a stream.
struct Capture {
  Graph* graph = nullptr;
  int mode = 0;
  bool invalidated = false;
};

struct State {
  std::mutex mutex;
  std::vector<Device> devices;
  std::map<std::string, long> calls;
  std::string fail_symbol;
  int fail_result = 0;
  int fail_skip = 0;  // calls of fail_symbol let through before the failures
  int fail_times = 0;
  unsigned last_launch[7] = {};
  unsigned char last_copy[128] = {};
  std::vector<std::unique_ptr<CodeObject>> modules;
  std::vector<std::unique_ptr<Function>> functions;
  std::map<std::uintptr_t, std::size_t> device_blocks;  // live hipMalloc blocks: base, size
  std::vector<std::string> log;
  std::vector<HipStandinLaunch> launches;
  std::map<stream_t, Capture> captures;
  std::map<Graph*, std::unique_ptr<Graph>> graphs;
  std::map<GraphExec*, std::unique_ptr<GraphExec>> execs;
  std::vector<std::string> last_graph;  // node kinds of the graph instantiated last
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
      // The CUDA stand-in's figures, so that both GPU modules plan alike on their stand-ins.
      d.attributes[HIP_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT] = 40;
      d.attributes[HIP_DEVICE_ATTRIBUTE_L2_CACHE_SIZE] = 4 << 20;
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
    if (s.fail_skip > 0) {
      --s.fail_skip;
      return 0;
    }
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

// The runtime's result for an executor outcome.
int result_of(const kx::Outcome& o) {
  switch (o.status) {
    case kx::Status::ok:
      return 0;
    case kx::Status::invalid_image:
      return kInvalidImage;
    case kx::Status::compile_failed:
      return kInvalidKernelFile;
    case kx::Status::not_found:
      return kNotFound;
    case kx::Status::invalid_value:
      return kInvalidValue;
    case kx::Status::out_of_resources:
      return kLaunchOutOfResources;
    case kx::Status::deadlock:
      return kLaunchTimeout;
    case kx::Status::trap:
      return kLaunchFailure;
  }
  return kLaunchFailure;
}

// Whether [address, address + bytes) lies in one live hipMalloc block; the state lock is held.
bool in_device_block(const State& s, std::uintptr_t address, std::size_t bytes) {
  auto it = s.device_blocks.upper_bound(address);
  if (it == s.device_blocks.begin()) return false;
  --it;
  return address - it->first <= it->second && bytes <= it->second - (address - it->first);
}

// The bytes one side of a 2-D copy spans from its start address.
std::size_t copy_span(std::size_t pitch, std::size_t width, std::size_t height) {
  return height == 0 ? 0 : (height - 1) * pitch + width;
}

// Runs `op` on `stream` now, or appends it to the graph the stream is capturing as a node of
// kind `kind`.
int submit(stream_t stream, Node op, std::string kind) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.captures.find(stream);
    if (stream != nullptr && it != s.captures.end()) {
      it->second.graph->nodes.push_back(std::move(op));
      it->second.graph->kinds.push_back(std::move(kind));
      return 0;
    }
  }
  return op(stream, false);
}

// For calls that are unsafe while a capture is open: kCaptureUnsupported when a stream captures
// in the global or thread-local mode, which also invalidates that capture; 0 otherwise.
int refuse_unsafe_during_capture() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int result = 0;
  for (auto& [stream, capture] : s.captures) {
    if (capture.mode != HIP_STREAM_CAPTURE_MODE_RELAXED) {
      capture.invalidated = true;
      result = kCaptureUnsupported;
    }
  }
  return result;
}

// Appends a node of kind `kind` running `op` to every graph a relaxed capture is filling.
void record_in_relaxed_captures(const Node& op, const std::string& kind) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& [stream, capture] : s.captures) {
    if (capture.mode != HIP_STREAM_CAPTURE_MODE_RELAXED) continue;
    capture.graph->nodes.push_back(op);
    capture.graph->kinds.push_back(kind);
  }
}

// Argument values copied when a launch is enqueued (a captured launch replays the values of the
// capture); without parameter sizes the caller's pointers are kept.
struct Arguments {
  void** caller = nullptr;
  std::vector<std::vector<char>> bytes;
  std::vector<void*> pointers;
};

std::shared_ptr<Arguments> copy_arguments(void** args, const std::vector<std::uint32_t>& sizes) {
  auto out = std::make_shared<Arguments>();
  out->caller = args;
  if (args == nullptr || sizes.empty()) return out;
  out->bytes.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char* value = static_cast<const char*>(args[i]);
    out->bytes.emplace_back(value, value + sizes[i]);
    out->pointers.push_back(out->bytes.back().data());
  }
  return out;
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
__attribute__((visibility("default"))) result_t hipEventRecord(event_t, stream_t stream) {
  STANDIN_ENTER(hipEventRecord);
  return submit(
      stream, [](stream_t, bool) { return 0; }, "event record");
}
__attribute__((visibility("default"))) result_t hipFree(devptr_t ptr) {
  STANDIN_ENTER(hipFree);
  if (int r = refuse_unsafe_during_capture()) return r;
  record_in_relaxed_captures([](stream_t, bool) { return 0; }, "free");
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.device_blocks.erase(static_cast<std::uintptr_t>(ptr));
  }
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
    case kInvalidHandle:
      return "hipErrorInvalidHandle";
    case kIllegalState:
      return "hipErrorIllegalState";
    case kCaptureUnsupported:
      return "hipErrorStreamCaptureUnsupported";
    case kCaptureInvalidated:
      return "hipErrorStreamCaptureInvalidated";
    default:
      return "";  // a code this runtime has no text for
  }
}
__attribute__((visibility("default"))) result_t hipGraphDestroy(graph_t graph) {
  STANDIN_ENTER(hipGraphDestroy);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* g = reinterpret_cast<Graph*>(graph);
  for (const auto& [stream, capture] : s.captures) {
    if (capture.graph == g) return kIllegalState;
  }
  return s.graphs.erase(g) != 0 ? 0 : kInvalidHandle;
}
__attribute__((visibility("default"))) result_t hipGraphExecDestroy(graph_exec_t exec) {
  STANDIN_ENTER(hipGraphExecDestroy);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.execs.erase(reinterpret_cast<GraphExec*>(exec)) != 0 ? 0 : kInvalidHandle;
}
__attribute__((visibility("default"))) result_t hipGraphInstantiate(
    graph_exec_t* exec, graph_t graph, graph_node_t* error_node, char* log, std::size_t log_size) {
  STANDIN_ENTER(hipGraphInstantiate);
  if (exec == nullptr) return kInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.graphs.find(reinterpret_cast<Graph*>(graph));
  if (it == s.graphs.end()) return kInvalidHandle;
  for (const auto& [stream, capture] : s.captures) {
    if (capture.graph == it->first) return kIllegalState;  // still being captured
  }
  if (error_node != nullptr) *error_node = nullptr;
  if (log != nullptr && log_size > 0) log[0] = '\0';
  auto owned = std::make_unique<GraphExec>();
  owned->nodes = it->second->nodes;
  s.last_graph = it->second->kinds;
  *exec = reinterpret_cast<graph_exec_t>(owned.get());
  s.execs[owned.get()] = std::move(owned);
  s.log.push_back("hipGraphInstantiate " + std::to_string(it->second->nodes.size()) + " nodes");
  return 0;
}
__attribute__((visibility("default"))) result_t hipGraphLaunch(graph_exec_t exec, stream_t stream) {
  STANDIN_ENTER(hipGraphLaunch);
  std::vector<Node> nodes;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.push_back("hipGraphLaunch stream=" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(stream)));
    auto it = s.execs.find(reinterpret_cast<GraphExec*>(exec));
    if (it == s.execs.end()) return kInvalidHandle;
    nodes = it->second->nodes;
  }
  return submit(
      stream,
      [nodes](stream_t on, bool) {
        for (const Node& node : nodes) {
          if (int r = node(on, true)) return r;
        }
        return 0;
      },
      "graph launch");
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
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.push_back("hipMalloc " + std::to_string(bytes));
  }
  if (int r = refuse_unsafe_during_capture()) return r;
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  *ptr = reinterpret_cast<devptr_t>(p);
  if (p == nullptr) return 2;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.device_blocks[start] = bytes;
  }
  // A graph that captured work on this block reads it at every replay.
  record_in_relaxed_captures(
      [start](stream_t, bool) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.device_blocks.count(start) != 0 ? 0 : kInvalidValue;
      },
      "alloc " + std::to_string(bytes));
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyDtoDAsync(devptr_t dst, devptr_t src,
                                                                   std::size_t bytes,
                                                                   stream_t stream) {
  STANDIN_ENTER(hipMemcpyDtoDAsync);
  return submit(
      stream,
      [dst, src, bytes](stream_t, bool) {
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<void*>(src), bytes);
        return 0;
      },
      "copy DtoD " + std::to_string(bytes));
}
__attribute__((visibility("default"))) result_t hipMemcpyDtoH(void* dst, devptr_t src,
                                                              std::size_t bytes) {
  STANDIN_ENTER(hipMemcpyDtoH);
  if (int r = refuse_unsafe_during_capture()) return r;
  std::memcpy(dst, reinterpret_cast<void*>(src), bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyHtoD(devptr_t dst, const void* src,
                                                              std::size_t bytes) {
  STANDIN_ENTER(hipMemcpyHtoD);
  if (int r = refuse_unsafe_during_capture()) return r;
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemcpyHtoDAsync(devptr_t dst, const void* src,
                                                                   std::size_t bytes,
                                                                   stream_t stream) {
  STANDIN_ENTER(hipMemcpyHtoDAsync);
  // A captured copy reads the host memory when it is replayed.
  return submit(
      stream,
      [dst, src, bytes](stream_t, bool) {
        std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
        return 0;
      },
      "copy HtoD " + std::to_string(bytes));
}
__attribute__((visibility("default"))) result_t hipMemcpyParam2DAsync(const MemcpyParam2D* copy,
                                                                      stream_t stream) {
  STANDIN_ENTER(hipMemcpyParam2DAsync);
  static_assert(sizeof(MemcpyParam2D) == 128);
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::memcpy(s.last_copy, copy, sizeof *copy);
  }
  const MemcpyParam2D c = *copy;
  return submit(
      stream,
      [c](stream_t, bool) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The copy is made when it has a device side and every device side lies in a live
        // block; other records (the binding's tests send made-up addresses) are only recorded.
        const bool src_device = c.srcMemoryType == HIP_MEMORY_TYPE_DEVICE;
        const bool dst_device = c.dstMemoryType == HIP_MEMORY_TYPE_DEVICE;
        const std::size_t w = c.WidthInBytes, h = c.Height;
        const std::uintptr_t src = (src_device ? static_cast<std::uintptr_t>(c.srcDevice)
                                               : reinterpret_cast<std::uintptr_t>(c.srcHost)) +
                                   c.srcXInBytes + c.srcY * c.srcPitch;
        const std::uintptr_t dst = (dst_device ? static_cast<std::uintptr_t>(c.dstDevice)
                                               : reinterpret_cast<std::uintptr_t>(c.dstHost)) +
                                   c.dstXInBytes + c.dstY * c.dstPitch;
        if ((!src_device && !dst_device) ||
            (src_device && !in_device_block(s, src, copy_span(c.srcPitch, w, h))) ||
            (dst_device && !in_device_block(s, dst, copy_span(c.dstPitch, w, h)))) {
          return 0;
        }
        for (std::size_t row = 0; row < h; ++row) {
          std::memmove(reinterpret_cast<void*>(dst + row * c.dstPitch),
                       reinterpret_cast<const void*>(src + row * c.srcPitch), w);
        }
        return 0;
      },
      "copy 2D");
}
__attribute__((visibility("default"))) result_t hipMemsetD8(devptr_t dst, unsigned char value,
                                                            std::size_t count) {
  STANDIN_ENTER(hipMemsetD8);
  if (int r = refuse_unsafe_during_capture()) return r;
  std::memset(reinterpret_cast<void*>(dst), value, count);
  return 0;
}
__attribute__((visibility("default"))) result_t hipMemsetD8Async(devptr_t dst, int value,
                                                                 std::size_t count,
                                                                 stream_t stream) {
  STANDIN_ENTER(hipMemsetD8Async);
  return submit(
      stream,
      [dst, value, count](stream_t, bool) {
        std::memset(reinterpret_cast<void*>(dst), value, count);
        return 0;
      },
      "memset " + std::to_string(count));
}
__attribute__((visibility("default"))) result_t hipModuleGetFunction(function_t* function,
                                                                     module_t module,
                                                                     const char* name) {
  STANDIN_ENTER(hipModuleGetFunction);
  auto* code = reinterpret_cast<CodeObject*>(module);
  std::vector<std::uint32_t> param_sizes;
  if (code->kernel_image) {
    auto it = std::find(code->kernels.begin(), code->kernels.end(), name);
    if (it == code->kernels.end()) return kNotFound;
    param_sizes = code->param_sizes[static_cast<std::size_t>(it - code->kernels.begin())];
  } else {
    const std::string wanted = std::string(name) + '\0';  // a whole symbol-table string
    if (std::search(code->bytes.begin(), code->bytes.end(), wanted.begin(), wanted.end()) ==
        code->bytes.end()) {
      return kNotFound;
    }
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.functions.push_back(std::make_unique<Function>(Function{code, name, param_sizes}));
  *function = reinterpret_cast<function_t>(s.functions.back().get());
  return 0;
}
__attribute__((visibility("default"))) result_t hipModuleLaunchKernel(
    function_t function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
    unsigned bz, unsigned shared, stream_t stream, void** args, void**) {
  STANDIN_ENTER(hipModuleLaunchKernel);
  if (function == nullptr) return kInvalidValue;
  State& s = state();
  Function* fn = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const unsigned launch[7] = {gx, gy, gz, bx, by, bz, shared};
    std::memcpy(s.last_launch, launch, sizeof launch);
    // A function of this runtime, or a made-up handle of a binding test (recorded only).
    for (const auto& f : s.functions) {
      if (reinterpret_cast<function_t>(f.get()) == function) fn = f.get();
    }
    s.log.push_back("hipModuleLaunchKernel " + (fn != nullptr ? fn->name : std::string()) +
                    " grid=" + std::to_string(gx) + "x" + std::to_string(gy) + "x" +
                    std::to_string(gz) + " block=" + std::to_string(bx) + "x" + std::to_string(by) +
                    "x" + std::to_string(bz) + " shared=" + std::to_string(shared) +
                    " stream=" + std::to_string(reinterpret_cast<std::uintptr_t>(stream)));
  }
  // A kernel image's program is built for the host at its kernels' first launch; its parameter
  // sizes (known once built) let the argument values be copied now.
  std::shared_ptr<kx::Module> executable;
  const kx::Kernel* kernel = nullptr;
  if (fn != nullptr && fn->code->kernel_image) {
    std::lock_guard<std::mutex> lock(s.mutex);
    CodeObject& code = *fn->code;
    if (!code.executable) {
      if (!code.failure.empty()) return kInvalidKernelFile;
      kx::Outcome built;
      code.executable = kx::Module::load(kx::image_in_container(code.bytes.data()), &built);
      if (!code.executable) {
        code.failure = built.message.empty() ? "host build failed" : built.message;
        return result_of(built);
      }
    }
    executable = code.executable;
    kernel = executable->find(fn->name);
    if (kernel == nullptr) return kNotFound;
  }
  const int device = t_device;
  std::shared_ptr<Arguments> values = copy_arguments(
      args, kernel != nullptr ? kernel->parameter_sizes() : std::vector<std::uint32_t>{});
  const std::string kind = "launch " + (fn != nullptr ? fn->name : std::string());
  return submit(
      stream,
      [fn, executable, kernel, gx, gy, gz, bx, by, bz, shared, device, values](stream_t on,
                                                                               bool from_graph) {
        State& st = state();
        std::unique_lock<std::mutex> lock(st.mutex);
        HipStandinLaunch record{};
        std::strncpy(record.kernel, fn != nullptr ? fn->name.c_str() : "",
                     sizeof record.kernel - 1);
        const unsigned dims[6] = {gx, gy, gz, bx, by, bz};
        std::memcpy(record.grid, dims, sizeof record.grid);
        std::memcpy(record.block, dims + 3, sizeof record.block);
        record.shared_bytes = shared;
        record.stream = on;
        record.device = device;
        record.from_graph = from_graph ? 1 : 0;
        st.launches.push_back(record);
        if (kernel == nullptr) return 0;  // recorded only
        lock.unlock();                    // kernels run without the runtime's lock, as on a GPU
        // HIP has no opt-in step: a launch may ask for any shared size up to the device's limit.
        if (shared > kernel->max_dynamic_shared()) {
          if (kx::Outcome o = kernel->set_max_dynamic_shared(shared); !o.ok()) {
            return result_of(o);
          }
        }
        const kx::LaunchConfig config{kx::Dim3{gx, gy, gz}, kx::Dim3{bx, by, bz}, shared};
        return result_of(kx::launch(
            *kernel, config, values->pointers.empty() ? values->caller : values->pointers.data()));
      },
      kind);
}
__attribute__((visibility("default"))) result_t hipModuleLoadData(module_t* module,
                                                                  const void* image) {
  STANDIN_ENTER(hipModuleLoadData);
  const std::size_t size = image != nullptr ? elf_size(image) : 0;
  if (size == 0) return kInvalidImage;
  const char* bytes = static_cast<const char*>(image);
  auto code = std::make_unique<CodeObject>();
  code->bytes.assign(bytes, bytes + size);
  code->bytes.push_back('\0');  // ends the image text of a container cut short
  if (const char* text = kx::image_in_container(code->bytes.data())) {
    std::string error;
    const std::optional<kx::KernelImage> decoded = kx::decode_image(text, &error);
    if (!decoded) return kInvalidImage;
    code->kernel_image = true;
    for (const kx::KernelEntry& k : decoded->kernels) {
      code->kernels.push_back(k.name);
      code->param_sizes.push_back(k.param_sizes);
    }
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.modules.push_back(std::move(code));
  *module = reinterpret_cast<module_t>(s.modules.back().get());
  return 0;
}
__attribute__((visibility("default"))) result_t hipSetDevice(device_t device) {
  STANDIN_ENTER(hipSetDevice);
  if (!valid_device(device)) return kInvalidDevice;
  t_device = device;
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamBeginCapture(stream_t stream,
                                                                      StreamCaptureMode mode) {
  STANDIN_ENTER(hipStreamBeginCapture);
  if (stream == nullptr) return kCaptureUnsupported;  // the default stream cannot capture
  if (mode < HIP_STREAM_CAPTURE_MODE_GLOBAL || mode > HIP_STREAM_CAPTURE_MODE_RELAXED) {
    return kInvalidValue;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.captures.count(stream) != 0) return kIllegalState;
  auto graph = std::make_unique<Graph>();
  s.captures[stream] = Capture{graph.get(), mode, false};
  s.graphs[graph.get()] = std::move(graph);
  s.log.push_back("hipStreamBeginCapture " +
                  std::to_string(reinterpret_cast<std::uintptr_t>(stream)) + " " +
                  std::to_string(mode));
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamCreateWithFlags(stream_t* stream,
                                                                         unsigned flags) {
  STANDIN_ENTER(hipStreamCreateWithFlags);
  *stream = static_cast<stream_t>(new_object());
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.push_back("hipStreamCreateWithFlags " +
                  std::to_string(reinterpret_cast<std::uintptr_t>(*stream)) + " " +
                  std::to_string(flags));
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamDestroy(stream_t stream) {
  STANDIN_ENTER(hipStreamDestroy);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (auto it = s.captures.find(stream); it != s.captures.end()) {  // an abandoned capture
    s.graphs.erase(it->second.graph);
    s.captures.erase(it);
  }
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamEndCapture(stream_t stream,
                                                                    graph_t* graph) {
  STANDIN_ENTER(hipStreamEndCapture);
  if (graph == nullptr) return kInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.push_back("hipStreamEndCapture " +
                  std::to_string(reinterpret_cast<std::uintptr_t>(stream)));
  auto it = s.captures.find(stream);
  if (stream == nullptr || it == s.captures.end()) return kIllegalState;
  const Capture capture = it->second;
  s.captures.erase(it);
  if (capture.invalidated) {  // an unsafe call during the capture: no graph
    s.graphs.erase(capture.graph);
    *graph = nullptr;
    return kCaptureInvalidated;
  }
  *graph = reinterpret_cast<graph_t>(capture.graph);
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamSynchronize(stream_t stream) {
  STANDIN_ENTER(hipStreamSynchronize);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (stream != nullptr && s.captures.count(stream) != 0) return kCaptureUnsupported;
  return 0;
}
__attribute__((visibility("default"))) result_t hipStreamWaitEvent(stream_t stream, event_t,
                                                                   unsigned) {
  STANDIN_ENTER(hipStreamWaitEvent);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.push_back("hipStreamWaitEvent " + std::to_string(reinterpret_cast<std::uintptr_t>(stream)));
  return 0;  // the event's work has already run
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
  s.fail_skip = 0;
  s.fail_times = times;
}
__attribute__((visibility("default"))) void hip_standin_fail_after(const char* symbol, int result,
                                                                   int skip, int times) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_symbol = symbol;
  s.fail_result = result;
  s.fail_skip = skip;
  s.fail_times = times;
}
__attribute__((visibility("default"))) std::size_t hip_standin_last_graph_size(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_graph.size();
}
__attribute__((visibility("default"))) const char* hip_standin_last_graph_node(std::size_t i) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return i < s.last_graph.size() ? s.last_graph[i].c_str() : nullptr;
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
__attribute__((visibility("default"))) std::size_t hip_standin_log_size(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.log.size();
}
__attribute__((visibility("default"))) const char* hip_standin_log_line(std::size_t i) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return i < s.log.size() ? s.log[i].c_str() : nullptr;
}
__attribute__((visibility("default"))) std::size_t hip_standin_launch_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.launches.size();
}
__attribute__((visibility("default"))) int hip_standin_launch(std::size_t i,
                                                              HipStandinLaunch* out) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (i >= s.launches.size()) return -1;
  *out = s.launches[i];
  return 0;
}
__attribute__((visibility("default"))) void hip_standin_clear_log(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
  s.launches.clear();
}
__attribute__((visibility("default"))) std::size_t hip_standin_live_device_blocks(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.device_blocks.size();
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
