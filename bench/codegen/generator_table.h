// The table of the kernel families that are only generated and compiled here (their launches
// belong to the drivers' benchmarks): per generator and shape, generation time and text size,
// the cold NVRTC compile, the load from the disk cache in the warm child, and the compile (and
// disk load) over those of the shape's reference kernel, measured in the same run.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"
#include "compile_bench_support.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/nvrtc_api.h"

namespace wispen::bench {

// One row: a generator at one shape; `ref` is the index of the shape's reference row.
struct GeneratorRow {
  const char* name;
  bool dbl;
  int n_fft;
  std::function<codegen::GeneratedKernel()> make;
  std::size_t ref;
};

// Every generator at every shape, the first generator of a shape being its reference row;
// `input_of` gives what the generators make their kernels from at a shape (the shape itself, or
// its plan), made once per shape.
template <class Shape, std::size_t N, class Generator, class InputOf>
std::vector<GeneratorRow> generator_rows(const Shape (&shapes)[N],
                                         const std::vector<Generator>& generators,
                                         const InputOf& input_of) {
  std::vector<GeneratorRow> rows;
  for (const Shape& shape : shapes) {
    const auto input = input_of(shape);
    const std::size_t ref = rows.size();
    for (const Generator& g : generators) {
      rows.push_back({g.name, shape.prec == Precision::kDouble, shape.n_fft,
                      [g, input] { return g.make(input); }, ref});
    }
  }
  return rows;
}

// What the table shows beyond its common columns.
struct GeneratorTableColumns {
  const char* key_prefix;  // of the disk-cache keys, one per benchmark
  bool disk_over_ref;      // the disk load over the reference's ("disk/stft")
};

// Runs the parent's or the child's part of `process` over `rows`; the process's exit status.
inline int run_generator_table(const CompileBenchProcess& process,
                               const std::vector<GeneratorRow>& rows,
                               const GeneratorTableColumns& columns) {
  const auto key_of = [&](const codegen::GeneratedKernel& k) {
    return columns.key_prefix + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_";
  };
  const device_handle_t dev = ensure_device(0);
  process.warm_up_compiler(dev);
  if (process.warm) {
    for (const GeneratorRow& row : rows) {
      const codegen::GeneratedKernel k = row.make();
      print_lookup_ms([&] {
        get_function(
            key_of(k), dev, [&] { return k.source; }, k.launch.entry.c_str());
      });
    }
    return 0;
  }
  cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  struct Measured {
    double gen_us, text_kb, cold_ms;
  };
  std::vector<Measured> measured;
  for (const GeneratorRow& row : rows) {
    Measured m{generation_us(row.make), 0, 0};
    const codegen::GeneratedKernel k = row.make();
    m.text_kb = static_cast<double>(k.source.size()) / 1024.0;
    m.cold_ms = cold_compile_ms(nv, k.source, k.launch.entry);
    // Fills the disk cache for the second process.
    if (!load_kernel(process.bench, row.name, key_of(k), dev, k.source, k.launch.entry)) return 1;
    measured.push_back(m);
  }
  const std::vector<double> disk_ms = process.run_warm_child();
  const auto disk = [&disk_ms](std::size_t i) { return i < disk_ms.size() ? disk_ms[i] : -1.0; };
  std::printf("%-18s %-4s %6s %8s %7s %8s %7s %8s %9s%s\n", "kernel", "prec", "n_fft", "gen us",
              "text KB", "cold ms", "disk ms", "gen/cold", "cold/stft",
              columns.disk_over_ref ? " disk/stft" : "");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const GeneratorRow& row = rows[i];
    const Measured& m = measured[i];
    std::printf(columns.disk_over_ref ? "%-18s %-4s %6d %8.1f %7.1f %8.1f %7.3f %8.4f %9.2f"
                                      : "%-18s %-4s %6d %8.1f %7.1f %8.1f %7.2f %8.4f %9.2f",
                row.name, row.dbl ? "f64" : "f32", row.n_fft, m.gen_us, m.text_kb, m.cold_ms,
                disk(i), m.gen_us / 1e3 / m.cold_ms, m.cold_ms / measured[row.ref].cold_ms);
    if (columns.disk_over_ref) std::printf(" %9.2f", disk(i) / disk(row.ref));
    std::printf("\n");
  }
  std::printf(
      "\nGoals: cold ms <= 300 per kernel, disk ms <= 1 per kernel, gen/cold small. Device speed "
      "is not measurable without a GPU.\n");
  return process.finish();
}

}  // namespace wispen::bench
