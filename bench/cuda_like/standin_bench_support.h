// What the drivers' host-side benchmarks share: the stand-in CUDA driver loaded with the real
// NVRTC behind it, an executor whose kernels run nothing but count their launches (there is no
// device, so only host costs are measured), and the timers of bench_timing.h.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_timing.h"
#include "cuda/nvrtc_api.h"
#include "module_executor.h"

namespace wispen::bench {

// Launches the idle executor's kernels have received since the process started.
inline std::atomic<long> g_idle_launches{0};

inline long idle_launches() {
  return g_idle_launches.load();
}

// Kernels of the listed names that take any arguments, count the launch, hand it to `observe`
// when one is given, and touch no memory.
class IdleExecutor final : public cuda_standin::ModuleExecutor {
 public:
  using Observer = std::function<void(const cuda_standin::KernelLaunch&)>;

  explicit IdleExecutor(std::vector<std::string> kernels, Observer observe = {})
      : kernels_(std::move(kernels)), observe_(std::move(observe)) {}

  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<Module>(kernels_, observe_);
  }

 private:
  class Module final : public cuda_standin::LoadedModule {
   public:
    // Copies: the binding keeps loaded modules beyond the executor's replacement.
    Module(std::vector<std::string> kernels, Observer observe)
        : kernels_(std::move(kernels)), observe_(std::move(observe)) {}
    std::vector<std::string> kernel_names() const override { return kernels_; }
    cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
      g_idle_launches.fetch_add(1, std::memory_order_relaxed);
      if (observe_) observe_(l);
      return 0;
    }

   private:
    std::vector<std::string> kernels_;
    Observer observe_;
  };

  std::vector<std::string> kernels_;
  Observer observe_;
};

// The stand-in driver's library and its test controls.
struct Standin {
  void* library = nullptr;
  const cuda_dl::NvrtcApi* nvrtc = nullptr;

  // A control function of the stand-in (standin_control.h), null if it has none of the name.
  template <class Function>
  Function* control(const char* name) const {
    return reinterpret_cast<Function*>(dlsym(library, name));
  }
  // Replaces the executor of kernel images loaded from now on (nullptr: the stand-in's own).
  void install(cuda_standin::ModuleExecutor* executor) const {
    control<void(void*)>("cuda_standin_install_executor")(executor);
  }
};

// Loads the stand-in driver into the process, so that the binding finds it already there;
// nullopt, with the reason on standard error after `bench`'s name, if it cannot.
inline std::optional<Standin> open_standin(const char* bench) {
  void* library = dlopen(WISPEN_BENCH_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s: %s\n", bench, dlerror());
    return std::nullopt;
  }
  return Standin{library, nullptr};
}

// Points the binding at the stand-in driver and NVRTC (an NVRTC named by the environment wins),
// loads the driver, installs `executor` when one is given (the stand-in owns it) and binds
// NVRTC; nullopt, with the reason on standard error, if either is missing.
inline std::optional<Standin> load_standin(const char* bench,
                                           cuda_standin::ModuleExecutor* executor) {
  setenv("WISPEN_CUDA_PATH", WISPEN_BENCH_CUDA_STANDIN, 1);
  setenv("WISPEN_NVRTC_PATH", WISPEN_BENCH_NVRTC_STANDIN, 0);
  std::optional<Standin> standin = open_standin(bench);
  if (!standin) return std::nullopt;
  if (executor != nullptr) standin->install(executor);
  standin->nvrtc = cuda_dl::nvrtc_api();
  if (standin->nvrtc == nullptr) {
    std::fprintf(stderr, "%s: no NVRTC\n", bench);
    return std::nullopt;
  }
  return standin;
}

// The column name of a case's precision: half storage first, then f64 or f32.
inline const char* precision_name(bool half, bool dbl) {
  return half ? "half" : dbl ? "f64" : "f32";
}

}  // namespace wispen::bench
