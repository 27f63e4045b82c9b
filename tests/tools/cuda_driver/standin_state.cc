/*
 * Builds the driver's single State on first use and supplies the steps that the exported functions
 * share. Such a function first constructs an Entry, which takes the lock, counts the call and may
 * hand back an injected failure. It then checks initialisation, context and handles, and passes
 * stream work to submit, which runs it at once or stores it in the graph being captured. The other
 * helpers take no lock themselves and rely on the caller's Entry.
 */
#include "standin_state.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kernel_exec/driver_executor.h"

namespace wispen::cuda_standin {
namespace {

// Opt-in shared memory per block of the common architectures; others get the 8.6 figure.
int optin_shared_bytes(int major, int minor) {
  const int cc = major * 10 + minor;
  if (cc == 75) return 65536;
  if (cc == 80 || cc == 87) return 166912;
  if (cc >= 90) return 232448;
  return 101376;
}

void set_compute_capability(DeviceRecord& d, int major, int minor) {
  d.attributes[CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR] = major;
  d.attributes[CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR] = minor;
  d.attributes[CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN] =
      optin_shared_bytes(major, minor);
}

DeviceRecord make_device(int ordinal) {
  DeviceRecord d;
  d.handle = 1000 + 7 * ordinal;
  d.attributes = {
      {1, 1024},        // max threads per block
      {2, 1024},        // max block x
      {3, 1024},        // max block y
      {4, 64},          // max block z
      {5, 2147483647},  // max grid x
      {6, 65535},       // max grid y
      {7, 65535},       // max grid z
      {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
      {10, 32},  // warp size
      {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 40},
      {CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, 4 << 20},
  };
  set_compute_capability(d, 8, 6);
  return d;
}

// WISPEN_TEST_CUDA_DEVICES: "8.6,7.5" gives two devices; "" none; unset one 8.6 device.
void configure_from_environment(State& s) {
  const char* text = std::getenv("WISPEN_TEST_CUDA_DEVICES");
  if (text == nullptr) return;
  s.device_count = 0;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',') && s.device_count < kMaxDevices;) {
    int major = 0, minor = 0;
    // An entry that does not begin with two numbers joined by a dot is skipped and takes no device
    // slot: "8.6,x,7.5" makes 8.6 device 0 and 7.5 device 1.
    if (std::sscanf(item.c_str(), "%d.%d", &major, &minor) != 2) continue;
    set_compute_capability(s.devices[s.device_count++], major, minor);
  }
}

// Works through its own pointer: calling state() from here would re-enter the initialisation of
// the static that is waiting for this result.
State* make_state() {
  auto* s = new State;  // lives to the very end of the process, past every static destructor
  for (int i = 0; i < kMaxDevices; ++i) s->devices.push_back(make_device(i));
  configure_from_environment(*s);
  s->executor = make_default_executor();
  return s;
}

}  // namespace

std::unique_ptr<ModuleExecutor> make_default_executor() {
  return wispen::kernel_exec::make_driver_executor(make_foreign_image_executor());
}

State& state() {
  static State* s = make_state();
  return *s;
}

ContextObject*& current_context() {
  thread_local ContextObject* current = nullptr;
  return current;
}

Entry::Entry(const char* symbol) : lock_(state().mutex) {
  State& s = state();
  ++s.calls[symbol];
  auto it = s.injections.find(symbol);
  if (it == s.injections.end()) return;
  Injection& injection = it->second;
  // With skip 2 and times 1, the first two calls pass, the third fails and takes times to 0, and
  // later calls pass. A negative times is left as it is, so the failure repeats without end.
  if (injection.skip > 0) {
    --injection.skip;
  } else if (injection.times != 0) {
    injected_ = injection.result;
    if (injection.times > 0) --injection.times;
    log_line(std::string(symbol) + " injected " + std::to_string(injected_));
  }
}

result_t require_initialised() {
  return state().initialised ? kSuccess : kNotInitialized;
}

result_t require_context() {
  if (!state().initialised) return kNotInitialized;
  return current_context() != nullptr ? kSuccess : kInvalidContext;
}

DeviceRecord* device_by_handle(device_t handle) {
  State& s = state();
  for (int i = 0; i < s.device_count; ++i) {
    if (s.devices[i].handle == handle) return &s.devices[i];
  }
  return nullptr;
}

int device_compute_capability(int ordinal) {
  auto& a = state().devices.at(ordinal).attributes;
  return a[CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR] * 10 +
         a[CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR];
}

bool usable_stream(stream_t stream) {
  if (stream == nullptr) return true;
  auto& streams = state().streams;
  // Membership is tested first because the pointer of a destroyed stream must not be dereferenced.
  return streams.count(stream) != 0 && stream->context == current_context();
}

bool device_range(devptr_t address, std::size_t bytes) {
  auto& blocks = state().device_blocks;
  // upper_bound finds the first block that starts after the address, so the block before it is the
  // sole candidate. With a block of 256 bytes at 4096, address 4196 has offset 100 and 156 bytes
  // left: a range of 156 fits, 157 does not.
  auto it = blocks.upper_bound(static_cast<std::uintptr_t>(address));
  if (it == blocks.begin()) return false;
  --it;
  const std::uintptr_t offset = static_cast<std::uintptr_t>(address) - it->first;
  return offset <= it->second && bytes <= it->second - offset;
}

// While the stream captures, kSuccess only means that the work was stored; its own errors appear
// at replay. An op must therefore own, or check again, whatever it refers to.
result_t submit(stream_t stream, Operation op, std::string kind) {
  if (stream != nullptr && stream->capture != nullptr) {
    stream->capture->nodes.push_back(std::move(op));
    stream->capture->kinds.push_back(std::move(kind));
    return kSuccess;
  }
  return op(stream, false);
}

result_t refuse_unsafe_during_capture() {
  result_t result = kSuccess;
  // The loop does not stop at the first match, since each capture that forbids the call has to be
  // marked.
  for (auto& [stream, owned] : state().streams) {
    if (stream->capture != nullptr && stream->capture_mode != CU_STREAM_CAPTURE_MODE_RELAXED) {
      stream->capture_invalidated = true;
      result = kCaptureUnsupported;
    }
  }
  return result;
}

// The mode is not tested here, so the open captures are known to be relaxed only once
// refuse_unsafe_during_capture has returned kSuccess.
void record_in_relaxed_captures(const Operation& op, const std::string& kind) {
  for (auto& [stream, owned] : state().streams) {
    if (stream->capture != nullptr) {
      stream->capture->nodes.push_back(op);
      stream->capture->kinds.push_back(kind);
    }
  }
}

void log_line(std::string line) {
  state().log.push_back(std::move(line));
}

std::string stream_text(stream_t stream) {
  if (stream == nullptr) return "0";
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(stream));
  return text;
}

}  // namespace wispen::cuda_standin
