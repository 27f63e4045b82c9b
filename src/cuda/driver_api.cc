/*
 * Expands the entry-point list into one symbol lookup per row and gives the resulting loader to
 * ProcessTable, through which the three public accessors reach the driver.
 */
#include "cuda/driver_api.h"

#include "cuda_like/backend/library_table.h"

namespace wispen::cuda_dl {
namespace {

// The driver's names on Linux: the versioned soname that the driver package installs, then the
// development link name.
constexpr const char* kDriverNames[] = {"libcuda.so.1", "libcuda.so"};
constexpr LibrarySearch kDriverSearch{kDriverNames, "WISPEN_CUDA_PATH"};

#define WISPEN_CUDA_COUNT_ROW(...) +1
// Each row expands to +1, so adding one without raising kDriverEntryPointCount stops the build.
static_assert((0 WISPEN_CUDA_DRIVER_ENTRY_POINTS(WISPEN_CUDA_COUNT_ROW)) == kDriverEntryPointCount);
#undef WISPEN_CUDA_COUNT_ROW

using DriverTable = ProcessTable<Api, load_library>;

}  // namespace

bool resolve_entry_points(Api& table, os::LibraryHandle library) {
  SymbolBinder binder(library);
#define WISPEN_CUDA_RESOLVE_MEMBER(member, symbol, fallback, params) \
  binder.bind(table.member, #symbol, fallback);
  // The row for EventDestroy, for example, binds table.EventDestroy to the string
  // "cuEventDestroy_v2".
  WISPEN_CUDA_DRIVER_ENTRY_POINTS(WISPEN_CUDA_RESOLVE_MEMBER)
#undef WISPEN_CUDA_RESOLVE_MEMBER
  return binder.complete();
}

bool load_library(Api& table) {
  return load_first_library(table, kDriverSearch, resolve_entry_points);
}

Api& api() {
  return DriverTable::get(kNoDriverMessage);
}

const Api* loaded_api() {
  return DriverTable::loaded();
}

bool driver_probe() {
  return DriverTable::probe();
}

}  // namespace wispen::cuda_dl
