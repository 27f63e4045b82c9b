#include "cuda_like/backend/runtime_state.h"

#include <stdexcept>
#include <string>

#include "backend_calls.h"

namespace wispen {
namespace {

constexpr int kDefaultSharedLimit = 49152;  // without the opt-in attribute

int g_availability = -1;  // -1 not asked yet, then 0 or 1 for good; guarded by runtime_mutex
thread_local int thread_current_ordinal = -1;  // what ensure_device selected on this thread

bool ask_for_devices() {
  if (!backend::library_probe()) return false;
  try {
    int count = 0;
    return backend::api().Init(0) == 0 && backend::device_count(&count) == 0 && count > 0;
  } catch (const std::runtime_error&) {
    return false;  // the library went away between the probe and the load
  }
}

}  // namespace

std::recursive_mutex& runtime_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

bool available() {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (g_availability < 0) g_availability = ask_for_devices() ? 1 : 0;
  return g_availability == 1;
}

int current_device_ordinal() noexcept {
  return thread_current_ordinal;
}

void set_current_device_ordinal(int dev_id) noexcept {
  thread_current_ordinal = dev_id;
}

int max_shared_per_block(device_handle_t dev) {
  int value = 0;
  const gpu_result_t r = backend::shared_memory_opt_in(&value, dev);
  return r != 0 || value <= 0 ? kDefaultSharedLimit : value;
}

void check_shared_limit(std::uint64_t bytes, device_handle_t dev, const char* name) {
  if (bytes > static_cast<std::uint64_t>(max_shared_per_block(dev))) {
    throw std::invalid_argument(std::string(name) + " exceeds the device shared-memory limit");
  }
}

}  // namespace wispen
