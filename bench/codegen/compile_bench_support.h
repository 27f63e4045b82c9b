// What the kernel-compile benchmarks share: a first compile that takes loading the driver and
// NVRTC out of every measured row, and the child process that looks every kernel up again from
// the disk cache the parent filled (one time in ms per line on its standard output).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cuda/compile.h"

namespace wispen::bench {

// Compiles and loads a trivial kernel under `key`.
inline void warm_up_compiler(const char* key, device_handle_t dev) {
  get_function(
      key, dev,
      [] { return std::string("extern \"C\" __global__ void warm_up(int* p) { *p = 1; }\n"); },
      "warm_up");
}

// Runs `self --warm` and reads back the times it prints, one per line.
inline std::vector<double> run_warm_child(const char* self) {
  std::vector<double> times;
  const std::string command = std::string("'") + self + "' --warm";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return times;
  double t = 0;
  while (std::fscanf(p, "%lf", &t) == 1) times.push_back(t);
  pclose(p);
  return times;
}

}  // namespace wispen::bench
