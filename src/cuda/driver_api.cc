#include "cuda/driver_api.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace wispen::cuda_dl {
namespace {

// The driver's names on Linux: the versioned soname that the driver package installs, then the
// development link name.
constexpr const char* kDefaultNames[] = {"libcuda.so.1", "libcuda.so"};

#define WISPEN_CUDA_COUNT_ROW(...) +1
static_assert((0 WISPEN_CUDA_DRIVER_ENTRY_POINTS(WISPEN_CUDA_COUNT_ROW)) == kDriverEntryPointCount);
#undef WISPEN_CUDA_COUNT_ROW

Api g_table;  // written once, before g_loaded is published
std::atomic<const Api*> g_loaded{nullptr};

bool resolve_from(Api& table, os::LibraryHandle library) {
  return library != nullptr && resolve_entry_points(table, library);
}

Api& load_or_throw() {
  Api fresh;
  if (!load_library(fresh)) throw std::runtime_error(kNoDriverMessage);
  g_table = fresh;
  g_loaded.store(&g_table, std::memory_order_release);
  return g_table;
}

}  // namespace

bool resolve_entry_points(Api& table, os::LibraryHandle library) {
  int resolved = 0;
  auto bind = [&](auto& slot, const char* symbol, const char* fallback) {
    void* address = os::library_symbol(library, symbol);
    if (address == nullptr && fallback != nullptr) address = os::library_symbol(library, fallback);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    if (address != nullptr) ++resolved;
  };
#define WISPEN_CUDA_RESOLVE_MEMBER(member, symbol, fallback, params) \
  bind(table.member, #symbol, fallback);
  WISPEN_CUDA_DRIVER_ENTRY_POINTS(WISPEN_CUDA_RESOLVE_MEMBER)
#undef WISPEN_CUDA_RESOLVE_MEMBER
  return resolved == kDriverEntryPointCount;
}

bool load_library(Api& table) {
  for (const char* name : kDefaultNames) {
    if (resolve_from(table, os::find_loaded_library(name))) return true;
  }
  if (const char* path = std::getenv("WISPEN_CUDA_PATH"); path != nullptr && *path != '\0') {
    if (resolve_from(table, os::load_library(path))) return true;
  }
  for (const char* name : kDefaultNames) {
    if (resolve_from(table, os::load_library(name))) return true;
  }
  return false;
}

Api& api() {
  static Api& table = load_or_throw();
  return table;
}

const Api* loaded_api() {
  return g_loaded.load(std::memory_order_acquire);
}

bool driver_probe() {
  static const bool usable = [] {
    Api scratch;
    return load_library(scratch);
  }();
  return usable;
}

}  // namespace wispen::cuda_dl
