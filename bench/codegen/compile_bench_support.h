// What the kernel-compile benchmarks share: the two processes of a run (the first compiles into
// a fresh disk cache, the child it starts with --warm looks every kernel up again from there and
// prints one time in ms per line), a first compile that takes loading the driver and NVRTC out
// of every measured row, the timers, and the stand-in's counting controls.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "standin_control.h"

namespace wispen::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best µs per call of `make` over three rounds of at least 20 ms each.
template <class Make>
double generation_us(const Make& make) {
  return seconds_per_call([&] { make(); }, 3, 0.02) * 1e6;
}

// ms of one NVRTC compile of `source` for sm_86, cold: no cache in between.
inline double cold_compile_ms(const cuda_dl::NvrtcApi& nv, const std::string& source,
                              const std::string& entry) {
  const auto start = Clock::now();
  cuda_dl::compile_kernel_image(nv, source, entry, 8, 6);
  return ms_since(start);
}

// µs per lookup over 100 in-memory lookups.
inline double memory_lookup_us(const std::function<void()>& lookup) {
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) lookup();
  return ms_since(start) * 10.0;
}

// The warm child's line for one row: the ms its lookups took.
inline void print_lookup_ms(const std::function<void()>& lookup) {
  const auto start = Clock::now();
  lookup();
  std::printf("%.3f\n", ms_since(start));
}

// Compiles and loads a trivial kernel under `key`.
inline void warm_up_compiler(const char* key, device_handle_t dev) {
  get_function(
      key, dev,
      [] { return std::string("extern \"C\" __global__ void warm_up(int* p) { *p = 1; }\n"); },
      "warm_up");
}

// Gets the kernel `entry` of `source` under `key` (the first time: compiles it and fills the
// disk cache); nullptr, with `what` and the reason on standard error after `bench`'s name, if
// the binding refuses it.
inline kernel_function_t load_kernel(const char* bench, const std::string& what,
                                     const std::string& key, device_handle_t dev,
                                     const std::string& source, const std::string& entry) {
  try {
    return get_function(
        key, dev, [&] { return source; }, entry.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s: %s\n", bench, what.c_str(), e.what());
    return nullptr;
  }
}

// One process of a run: the parent (`warm` false) owns a fresh disk cache, which the child it
// starts reads.
struct CompileBenchProcess {
  const char* bench;
  const char* self;  // argv[0]
  bool warm;
  void* standin;
  std::string cache_dir;  // the parent's; empty in the child

  // Runs `self --warm` and reads back the times it prints, one per line.
  std::vector<double> run_warm_child() const {
    std::vector<double> times;
    const std::string command = std::string("'") + self + "' --warm";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return times;
    double t = 0;
    while (std::fscanf(p, "%lf", &t) == 1) times.push_back(t);
    pclose(p);
    return times;
  }
  // Compiles and loads a trivial kernel under a key of this benchmark's own.
  void warm_up_compiler(device_handle_t dev) const {
    bench::warm_up_compiler((std::string(bench) + "_warm_up").c_str(), dev);
  }
  // The parent's exit status: 0 once its disk cache is removed.
  int finish() const {
    const std::string remove = "rm -rf '" + cache_dir + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
  }
};

// Points the binding at the stand-in NVRTC (an NVRTC named by the environment wins), gives the
// parent an empty disk cache of its own (the child inherits it through the environment) and
// loads the stand-in driver; nullopt, with the reason on standard error, if either fails.
inline std::optional<CompileBenchProcess> start_compile_bench(const char* bench, int argc,
                                                              char** argv) {
  setenv("WISPEN_NVRTC_PATH", WISPEN_BENCH_NVRTC_STANDIN, 0);
  CompileBenchProcess process{bench, argv[0], argc > 1 && std::strcmp(argv[1], "--warm") == 0,
                              nullptr, ""};
  if (!process.warm) {
    std::string dir = std::string("/tmp/wispen-") + bench + "-XXXXXX";
    std::replace(dir.begin(), dir.end(), '_', '-');
    if (!mkdtemp(dir.data())) {
      std::fprintf(stderr, "%s: mkdtemp: %s\n", bench, std::strerror(errno));
      return std::nullopt;
    }
    process.cache_dir = dir;
    setenv("WISPEN_CACHE_DIR", dir.c_str(), 1);
  }
  process.standin = dlopen(WISPEN_BENCH_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  if (process.standin == nullptr) {
    std::fprintf(stderr, "%s: %s\n", bench, dlerror());
    return std::nullopt;
  }
  return process;
}

// The stand-in's counting mode: what the threads of every launch did to memory.
struct CountingControls {
  void (*count_launches)(int) = nullptr;
  int (*launch_counts)(size_t, StandinCounts*) = nullptr;
  size_t (*launch_count)() = nullptr;
};

// The counting controls of the stand-in loaded by `process`; nullopt, with the reason on
// standard error, if it has none.
inline std::optional<CountingControls> counting_controls(const CompileBenchProcess& process) {
  CountingControls c;
  c.count_launches =
      reinterpret_cast<void (*)(int)>(dlsym(process.standin, "cuda_standin_count_launches"));
  c.launch_counts = reinterpret_cast<int (*)(size_t, StandinCounts*)>(
      dlsym(process.standin, "cuda_standin_launch_counts"));
  c.launch_count =
      reinterpret_cast<size_t (*)()>(dlsym(process.standin, "cuda_standin_launch_count"));
  if (!c.count_launches || !c.launch_counts || !c.launch_count) {
    std::fprintf(stderr, "%s: the stand-in driver has no counting mode\n", process.bench);
    return std::nullopt;
  }
  return c;
}

// The start of a benchmark that counts its launches, in the parent and in the warm child alike
// (the parent's host builds are the counting ones): `counting` bound, device 0 current with the
// counting builds on, in `dev`, and the compiler warmed up; false, with the reason on standard
// error, if the stand-in cannot count.
inline bool start_counting(const CompileBenchProcess& process, CountingControls& counting,
                           device_handle_t& dev) {
  const std::optional<CountingControls> controls = counting_controls(process);
  if (!controls) return false;
  counting = *controls;
  dev = ensure_device(0);
  counting.count_launches(1);
  process.warm_up_compiler(dev);
  return true;
}

}  // namespace wispen::bench
