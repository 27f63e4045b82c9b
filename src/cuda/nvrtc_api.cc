/*
 * Finds NVRTC at run time and fills one process-wide table of its functions. The first successful
 * nvrtc_api() call runs the search under a mutex and keeps the result; later calls return the same
 * table. A candidate library counts only if its required entry points resolve, otherwise the
 * search moves to the next one. The error helpers at the end use that table to turn result codes
 * into exceptions.
 */
#include "cuda/nvrtc_api.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "cuda_like/backend/gpu_error.h"

namespace wispen::cuda_dl {
namespace {

// NVRTC's sonames on Linux, newest first: one per supported release line (11.x kept its
// soname per minor until 11.2), then the development link name.
constexpr const char* kNvrtcNames[] = {"libnvrtc.so.13",   "libnvrtc.so.12",   "libnvrtc.so.11.2",
                                       "libnvrtc.so.11.1", "libnvrtc.so.11.0", "libnvrtc.so"};

std::mutex g_nvrtc_mutex;  // guards only the loading below
NvrtcApi g_nvrtc;
bool g_nvrtc_loaded = false;

bool resolve_from(NvrtcApi& table, os::LibraryHandle library) {
  return library != nullptr && resolve_nvrtc_entry_points(table, library);
}

}  // namespace

bool resolve_nvrtc_entry_points(NvrtcApi& table, os::LibraryHandle library) {
  // Filled separately and copied out only on success, so a rejected candidate leaves nothing
  // behind in the caller's table.
  NvrtcApi found;
  bool required_present = true;
  auto bind = [&](auto& slot, const char* symbol, bool required) {
    void* address = os::library_symbol(library, symbol);
    // decltype(slot) is a reference type here; the cast needs the plain function pointer type
    // beneath it.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    if (required && address == nullptr) required_present = false;
  };
#define WISPEN_NVRTC_RESOLVE_MEMBER(member, symbol, required, ret, params) \
  bind(found.member, symbol, required);
  WISPEN_NVRTC_ENTRY_POINTS(WISPEN_NVRTC_RESOLVE_MEMBER)
#undef WISPEN_NVRTC_RESOLVE_MEMBER
  if (!required_present) return false;
  // With half of the pair missing, both are cleared, so the table falls back to PTX mode.
  if (found.GetCUBINSize == nullptr || found.GetCUBIN == nullptr) {
    found.GetCUBINSize = nullptr;
    found.GetCUBIN = nullptr;
  }
  table = found;
  return true;
}

bool load_nvrtc(NvrtcApi& table) {
  if (const char* path = std::getenv("WISPEN_NVRTC_PATH"); path != nullptr && *path != '\0') {
    // A path that fails to load or lacks required symbols is not an error; the default names are
    // tried next.
    if (resolve_from(table, os::load_library(path))) return true;
  }
  // All names are tried among loaded libraries before any is loaded anew, so an older copy already
  // in the process wins over a newer one on disk.
  for (const char* name : kNvrtcNames) {
    if (resolve_from(table, os::find_loaded_library(name))) return true;
  }
  for (const char* name : kNvrtcNames) {
    if (resolve_from(table, os::load_library(name))) return true;
  }
  return false;
}

NvrtcApi* nvrtc_api() {
  std::lock_guard<std::mutex> lock(g_nvrtc_mutex);
  if (!g_nvrtc_loaded) {
    NvrtcApi fresh;
    // A failure is not remembered, so a later call can succeed once a library becomes available.
    if (!load_nvrtc(fresh)) return nullptr;
    g_nvrtc = fresh;
    g_nvrtc_loaded = true;
  }
  // The pointer stays valid after the lock is released: the table is static and is not written
  // again once loaded.
  return &g_nvrtc;
}

NvrtcApi& require_nvrtc() {
  NvrtcApi* nv = nvrtc_api();
  if (nv == nullptr) throw std::runtime_error(kNoNvrtcMessage);
  return *nv;
}

bool nvrtc_cubin_mode(const NvrtcApi& nv) {
  return nv.GetCUBINSize != nullptr && nv.GetCUBIN != nullptr;
}

std::string rtc_error_text(rtc_result_t result) {
  const NvrtcApi* nv = nvrtc_api();
  const char* text = nv != nullptr ? nv->GetErrorString(result) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown NVRTC error");
}

void check_rtc_result(rtc_result_t result, int line, const char* expression) {
  if (result == 0) return;
  throw std::runtime_error(
      checked_call_message("src/cuda/compile", line, expression, nullptr, rtc_error_text(result)));
}

}  // namespace wispen::cuda_dl
