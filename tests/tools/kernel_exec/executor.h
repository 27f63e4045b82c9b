// The kernel executor: runs GPU kernels on the CPU with GPU semantics, for tests on machines
// without a GPU. A module is loaded from a kernel image (image_format.h) by compiling its
// program for the host (host_compiler.h); a launch is checked against the device limits and the
// kernel's launch bounds as a GPU driver checks it, then runs to completion: blocks in parallel
// on OS threads, the threads of a block as fibers (block_runner.h).
//
// Typical use, as a stand-in driver does it:
//   Outcome o;
//   auto module = Module::load(image_bytes, &o);            // cuModuleLoadData
//   const Kernel* k = module->find("wispen_rms");           // cuModuleGetFunction
//   o = launch(*k, {{gx, gy, 1}, {256, 1, 1}, shared}, args);  // cuLaunchKernel
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_EXECUTOR_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_EXECUTOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block_runner.h"
#include "counting.h"
#include "image_format.h"
#include "outcome.h"

namespace wispen::kernel_exec {

// Limits of the emulated device (those of a compute capability 8.6 GPU).
struct DeviceLimits {
  std::uint32_t max_threads_per_block = 1024;
  Dim3 max_block{1024, 1024, 64};
  Dim3 max_grid{2147483647u, 65535, 65535};
  std::size_t shared_per_block = 48 * 1024;        // without opting in
  std::size_t shared_per_block_optin = 99 * 1024;  // the most a kernel may opt in to
};
const DeviceLimits& device_limits();

class Module;

// Which host build of a program a module runs: the plain one, or the counting one
// (counting.h), which is slower and compiled (and cached) apart.
enum class Build { plain, counting };

struct LaunchConfig {
  Dim3 grid;
  Dim3 block;
  std::size_t dynamic_shared_bytes = 0;
};

// One kernel of a loaded module.
class Kernel {
 public:
  const std::string& name() const { return entry_.name; }
  const KernelEntry& entry() const { return entry_; }
  // Largest block the kernel may be launched with (its launch bound, else the device's).
  std::uint32_t max_threads_per_block() const;
  const std::vector<std::uint32_t>& parameter_sizes() const { return entry_.param_sizes; }
  // Dynamic shared memory a launch may ask for: 48 KiB less the static shared memory, until
  // raised (as by CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES); fails above the opt-in limit.
  Outcome set_max_dynamic_shared(std::size_t bytes) const;
  std::size_t max_dynamic_shared() const { return max_dynamic_shared_.load(); }
  // Whether the kernel is of a counting build.
  bool counting() const { return tls_anchor_ != nullptr; }

 private:
  friend class Module;
  friend Outcome run_launch(const Kernel&, const LaunchConfig&, void**, CountingSink*);
  using TlsAnchor = const void* (*)();
  Kernel(KernelEntry entry, ThreadEntry run, std::string library, TlsAnchor tls_anchor);
  AddressRange static_shared_of_this_thread() const;
  KernelEntry entry_;
  ThreadEntry run_;
  std::string library_;   // the host-compiled module
  TlsAnchor tls_anchor_;  // counting builds: the module's wkx_module_tls_anchor
  mutable std::atomic<std::size_t> max_dynamic_shared_;  // a function attribute
};

class Module {
 public:
  // Loads an image given as a bare pointer (its size is in its header). On failure returns null
  // and sets `outcome` (invalid_image, or compile_failed with the compiler's output).
  static std::shared_ptr<Module> load(const void* image, Outcome* outcome,
                                      Build build = Build::plain);

  // The kernel exported under `name`, or null.
  const Kernel* find(std::string_view name) const;
  const std::vector<std::unique_ptr<Kernel>>& kernels() const { return kernels_; }
  Dialect dialect() const { return dialect_; }

 private:
  Module() = default;
  Dialect dialect_ = Dialect::cuda;
  std::vector<std::unique_ptr<Kernel>> kernels_;
};

// Checks the launch as a GPU driver would (geometry: invalid_value; more threads than the
// launch bounds: out_of_resources; dynamic shared memory above the kernel's allowance:
// invalid_value) and runs it to completion. `args` points at each argument's value, in
// parameter order, as for cuLaunchKernel.
Outcome launch(const Kernel& kernel, const LaunchConfig& config, void** args);

// Runs `kernel` (of a counting build; invalid_value otherwise) as launch() does and returns what
// it counted in `counts` (counting.h). extents[i] is the byte extent of pointer parameter i from
// its value; missing or zero extents leave a parameter uncounted (scalars).
Outcome launch_counted(const Kernel& kernel, const LaunchConfig& config, void** args,
                       const std::vector<std::size_t>& extents, LaunchCounts* counts);

// Copies of a launch's argument values, for launches that run after the caller's arguments are
// gone (stream work, recorded graphs).
class ArgumentPack {
 public:
  ArgumentPack(const Kernel& kernel, void** args);
  ArgumentPack(const ArgumentPack& other);
  ArgumentPack& operator=(const ArgumentPack&) = delete;
  void** pointers() { return pointers_.data(); }

 private:
  void point();
  std::vector<std::uint32_t> sizes_;
  std::vector<std::max_align_t> storage_;
  std::vector<void*> pointers_;
};

}  // namespace wispen::kernel_exec

#endif
