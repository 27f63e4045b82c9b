// The CUDA driver API as this module reaches it: a process-wide table of the entry points of
// driver_entry_points.h, filled from a driver library found at run time. Every driver call of
// the module goes through `cuda_dl::api()`, which loads the table on first use and, while no
// usable driver exists, throws on every call (so a driver installed later is still found).
#pragma once

#include "common/os/dynamic_library.h"
#include "cuda/driver_entry_points.h"

namespace wispen::cuda_dl {

// One function pointer per driver entry point, in table order.
struct Api {
#define WISPEN_CUDA_DECLARE_MEMBER(member, symbol, fallback, params) \
  result_t(*member) params = nullptr;
  WISPEN_CUDA_DRIVER_ENTRY_POINTS(WISPEN_CUDA_DECLARE_MEMBER)
#undef WISPEN_CUDA_DECLARE_MEMBER
};

// Number of entry points in the table; a usable library exports every one of them.
inline constexpr int kDriverEntryPointCount = 39;

// Text of the error thrown while no usable driver can be found.
inline constexpr const char* kNoDriverMessage =
    "wispen: no usable CUDA driver (libcuda). Install an NVIDIA driver, or set "
    "WISPEN_CUDA_PATH to the library.";

// Looks every entry point up in `library` (a missing one stores null); true when all resolved.
bool resolve_entry_points(Api& table, os::LibraryHandle library);

// Searches for a driver library and resolves `table` from it: the copy already loaded in the
// process, then the file named by WISPEN_CUDA_PATH, then the default names through the system
// search. True when one candidate resolved completely.
bool load_library(Api& table);

// The process-wide table, loaded on first use; throws std::runtime_error(kNoDriverMessage)
// while no usable driver exists.
Api& api();

// The process-wide table when it has been loaded, else null; never searches.
const Api* loaded_api();

// Whether some driver library resolves completely, asked once per process with a scratch
// table; never throws and never fills the process-wide table.
bool driver_probe();

}  // namespace wispen::cuda_dl
