/*
 * Fills two tables of function pointers by looking symbols up in libraries found at run time. For
 * the runtime, api(), loaded_api() and runtime_probe() all go through RuntimeTable, which is given
 * load_library as its loader; that in turn hands resolve_entry_points to the shared search. The
 * hipRTC side keeps its own table, flag and mutex here, and the error helpers reach its text
 * through the same lookup.
 */
#include "rocm/hip_api.h"

#include <link.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "cuda_like/backend/gpu_error.h"
#include "cuda_like/backend/library_table.h"

namespace wispen::hip_dl {
namespace {

// The runtime's sonames on Linux, newest first, then the development link name. ROCm 5's
// libamdhip64.so.5 lacks hipGetDevicePropertiesR0600 and would not resolve anyway.
constexpr const char* kRuntimeNames[] = {"libamdhip64.so.7", "libamdhip64.so.6", "libamdhip64.so"};
constexpr LibrarySearch kRuntimeSearch{kRuntimeNames, "WISPEN_HIP_PATH"};

#define WISPEN_HIP_COUNT_ROW(...) +1
// Each row expands to +1, so the sum is 0 +1 +1 ... = 36; adding or removing a row without
// updating the constant stops the build.
static_assert((0 WISPEN_HIP_ENTRY_POINTS(WISPEN_HIP_COUNT_ROW)) == kRuntimeEntryPointCount);
#undef WISPEN_HIP_COUNT_ROW

using RuntimeTable = ProcessTable<Api, load_library>;

std::mutex g_hiprtc_mutex;  // guards the hipRTC search and fill below
HiprtcApi g_hiprtc;
bool g_hiprtc_loaded = false;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is lowered, so `prefix` must be given in lower case. The cast matters because
    // tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Whether a loaded file's path names a hipRTC library (see find_loaded_hiprtc).
bool is_hiprtc_file(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0: the whole path
  // For example "/opt/lib/libhiprtc.so.6" becomes "hiprtc.so.6" and matches, while
  // "libhiprtc-builtins.so" is turned down by the second test.
  if (base.starts_with("lib")) base.remove_prefix(3);
  return starts_with_nocase(base, "hiprtc") && !starts_with_nocase(base, "hiprtc-builtins");
}

int first_hiprtc_file(dl_phdr_info* info, std::size_t, void* data) {
  // The main program is usually reported with an empty name; returning 0 goes on to the next
  // object.
  if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
  if (!is_hiprtc_file(info->dlpi_name)) return 0;
  *static_cast<std::string*>(data) = info->dlpi_name;
  return 1;  // stops the walk
}

}  // namespace

bool resolve_entry_points(Api& table, os::LibraryHandle library) {
  SymbolBinder binder(library);
#define WISPEN_HIP_RESOLVE_MEMBER(member, symbol, ret, params) binder.bind(table.member, #symbol);
  WISPEN_HIP_ENTRY_POINTS(WISPEN_HIP_RESOLVE_MEMBER)
#undef WISPEN_HIP_RESOLVE_MEMBER
  return binder.complete();
}

bool load_library(Api& table) {
  return load_first_library(table, kRuntimeSearch, resolve_entry_points);
}

Api& api() {
  return RuntimeTable::get(kNoRuntimeMessage);
}

const Api* loaded_api() {
  return RuntimeTable::loaded();
}

bool runtime_probe() {
  return RuntimeTable::probe();
}

bool resolve_hiprtc_entry_points(HiprtcApi& table, os::LibraryHandle library) {
  if (library == nullptr) return false;
  // Binding into a local table keeps a partial result out of `table`, so hiprtc_api can try a
  // second library with the same one.
  HiprtcApi found;
  SymbolBinder binder(library);
#define WISPEN_HIPRTC_RESOLVE_MEMBER(member, symbol, ret, params) binder.bind(found.member, symbol);
  WISPEN_HIPRTC_ENTRY_POINTS(WISPEN_HIPRTC_RESOLVE_MEMBER)
#undef WISPEN_HIPRTC_RESOLVE_MEMBER
  if (binder.complete()) table = found;
  return binder.complete();
}

os::LibraryHandle find_loaded_hiprtc() {
  std::string path;
  dl_iterate_phdr(&first_hiprtc_file, &path);
  return path.empty() ? nullptr : os::find_loaded_library(path);
}

HiprtcApi* hiprtc_api() {
  // Held through the whole search, so concurrent first callers wait and then take the filled
  // table. Once the flag is set the table is not written again, which lets callers use the pointer
  // after the lock is released.
  std::lock_guard<std::mutex> lock(g_hiprtc_mutex);
  if (g_hiprtc_loaded) return &g_hiprtc;
  HiprtcApi fresh;
  bool found = false;
  if (const char* path = std::getenv("WISPEN_HIPRTC_PATH"); path != nullptr && *path != '\0') {
    found = resolve_hiprtc_entry_points(fresh, os::load_library(path));
  }
  // Also reached when the named file was tried but did not resolve completely.
  if (!found) found = resolve_hiprtc_entry_points(fresh, find_loaded_hiprtc());
  if (!found) return nullptr;
  g_hiprtc = fresh;
  g_hiprtc_loaded = true;
  return &g_hiprtc;
}

HiprtcApi& require_hiprtc() {
  HiprtcApi* rtc = hiprtc_api();
  if (rtc == nullptr) throw std::runtime_error(kNoHiprtcMessage);
  return *rtc;
}

std::string rtc_error_text(rtc_result_t result) {
  // This takes the hipRTC mutex, which is not recursive, so neither this function nor
  // check_rtc_result may be called with it held.
  const HiprtcApi* rtc = hiprtc_api();
  const char* text = rtc != nullptr ? rtc->GetErrorString(result) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown hipRTC error");
}

void check_rtc_result(rtc_result_t result, int line, const char* expression) {
  if (result == 0) return;
  throw std::runtime_error(
      checked_call_message("src/rocm/compile", line, expression, nullptr, rtc_error_text(result)));
}

}  // namespace wispen::hip_dl
