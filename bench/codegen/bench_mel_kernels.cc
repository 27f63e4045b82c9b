// What the fused mel kernel `wispen_mel` costs before it runs on a GPU, and what it makes the GPU
// do, per variant and a few shapes (f64, f32, and f16s: half storage with float arithmetic):
// - gen us, text KB: generating the text (µs per call) and its size;
// - cold ms: NVRTC compiling it (the stand-in NVRTC, which runs the real NVRTC 13 first);
// - mem us: getting the compiled kernel again in the same process (the in-memory lookup);
// - disk ms: getting it in a second process, from the binding's disk cache (this includes the
//   stand-in's module load and an executor cache hit, not NVRTC);
// - gen/cold: generation time over cold compile time (goal: a small fraction);
// - launches: kernel launches per call (goal: one);
// - y req: global bytes the launch requests from the signal over the signal's bytes, against the
//   bound frames*n_fft/length (each frame's n_fft samples read once: about n_fft/hop, plus the
//   reflect-padded edges);
// - out: bytes written to the result over the result's bytes (goal 1.00: only bands, or only
//   cepstra, written once);
// - tables: bytes read from tw, win, the filter bank and D over signal + result bytes;
// - max err: largest error against the CPU engine's mel spectrogram (or cepstra) in double, over
//   max|ref|.
// Device speed is not measurable without a GPU; these are the figures that decide it there.
//
// Usage: bench_mel_kernels  (it runs itself a second time with --warm for the disk column)
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/mel_kernel.h"
#include "codegen/kernels/framed/mel_mixed_kernel.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"
#include "compile_bench_support.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/framed/cepstra.h"
#include "engine/framed/mel.h"
#include "standin_control.h"

namespace wispen {
namespace {

using codegen::GeneratedKernel;

struct Case {
  const char* variant;
  Precision prec, storage;
  int n_fft, hop, n_mels, power, kind, n_cep;
};

// clang-format off
const Case kCases[] = {
    // variant, compute, storage, n_fft, hop, bands, power, kind, coefficients
    {"pow2 warp", Precision::kFloat, Precision::kFloat, 512, 128, 40, 2, 2, 0},
    {"pow2 ct dB", Precision::kFloat, Precision::kFloat, 1024, 256, 64, 2, 3, 0},
    {"pow2 ept16", Precision::kFloat, Precision::kFloat, 2048, 512, 128, 2, 3, 0},
    {"pow2 ct", Precision::kDouble, Precision::kDouble, 1024, 256, 64, 1, 1, 0},
    {"pow2 f16s", Precision::kFloat, Precision::kHalf, 2048, 512, 128, 2, 3, 0},
    {"cepstra", Precision::kFloat, Precision::kFloat, 512, 128, 40, 2, 3, 20},
    {"cepstra", Precision::kDouble, Precision::kDouble, 2048, 512, 128, 2, 3, 20},
    {"mixed", Precision::kFloat, Precision::kFloat, 400, 160, 40, 2, 3, 0},
    {"frame pair", Precision::kDouble, Precision::kDouble, 375, 125, 32, 2, 2, 0},
};
// clang-format on

const char* storage_name(const Case& c) {
  if (c.storage == Precision::kHalf) return "f16s";
  return c.prec == Precision::kDouble ? "f64" : "f32";
}

bool pow2(int n) {
  return (n & (n - 1)) == 0;
}

constexpr int kRows = 2;

int sig_len_of(const Case& c) {
  return 32 * c.hop + c.n_fft / 2;
}

FramePlan plan_of(const Case& c) {
  const int pad = c.n_fft / 2, len = sig_len_of(c);
  const int frames = (len + 2 * pad - c.n_fft) / c.hop + 1;
  FramePlan p = pow2(c.n_fft) ? make_pow2_frame_plan(c.prec, c.n_fft, c.hop, pad, len, frames, 0, 0,
                                                     c.kind, 1e-10, 0, 0, c.prec, 0)
                              : make_ept_frame_plan(c.prec, c.n_fft, c.hop, pad, len, frames,
                                                    c.kind, 1e-10, c.prec, 0, 0);
  p.in_prec = p.out_prec = c.storage;
  p.n_mels = c.n_mels;
  p.power = c.power;
  p.n_cep = c.n_cep;
  p.window_mode = 0;
  const int celem = complex_elem_bytes(c.prec);
  while (pow2(c.n_fft) && p.fpb > 1 &&
         p.mel_smem_bytes(false, celem) + p.fpb * c.n_mels * celem / 2 > 98304)
    --p.fpb;
  return p;
}

GeneratedKernel generate(const Case& c) {
  const FramePlan p = plan_of(c);
  return pow2(c.n_fft) ? codegen::gen_mel_kernel(p, codegen::cuda_backend())
                       : codegen::gen_mel_mixed_kernel(p, codegen::cuda_backend());
}

std::string key_of(const Case& c) {
  return std::string("bench_mel_") + std::to_string(c.n_fft) + "_" + std::to_string(c.n_mels) +
         "_" + std::to_string(c.n_cep) + "_" + storage_name(c) + "_" + std::to_string(c.kind);
}

bench::CountingControls g_standin;

// Values in a storage precision; `v` is rounded in place to what the storage holds.
std::vector<unsigned char> pack(std::vector<double>& v, Precision p) {
  const std::size_t b = p == Precision::kHalf ? 2 : p == Precision::kFloat ? 4 : 8;
  std::vector<unsigned char> out(std::max<std::size_t>(v.size(), 1) * b);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (p == Precision::kDouble) {
      std::memcpy(&out[8 * i], &v[i], 8);
    } else if (p == Precision::kFloat) {
      const float f = static_cast<float>(v[i]);
      std::memcpy(&out[4 * i], &f, 4);
      v[i] = f;
    } else {
      const _Float16 h = static_cast<_Float16>(v[i]);
      std::memcpy(&out[2 * i], &h, 2);
      v[i] = static_cast<double>(h);
    }
  }
  return out;
}

double unpack(const unsigned char* at, Precision p) {
  if (p == Precision::kDouble) {
    double d;
    std::memcpy(&d, at, 8);
    return d;
  }
  if (p == Precision::kFloat) {
    float f;
    std::memcpy(&f, at, 4);
    return f;
  }
  _Float16 h;
  std::memcpy(&h, at, 2);
  return static_cast<double>(h);
}

devptr_t upload(const std::vector<unsigned char>& bytes) {
  devptr_t p = 0;
  if (cuda_dl::api().MemAlloc(&p, std::max<std::size_t>(bytes.size(), 1)) != 0 ||
      memcpyHtoD(p, bytes.data(), bytes.size()) != 0) {
    std::fprintf(stderr, "bench_mel_kernels: device upload failed\n");
    std::exit(1);
  }
  return p;
}

struct Figures {
  std::size_t launches = 0;
  double y_ratio = 0, y_bound = 0, out_ratio = 0, table_ratio = 0, max_err = 0;
};

Figures count_case(const Case& c, const GeneratedKernel& k, kernel_function_t fn) {
  const FramePlan plan = plan_of(c);
  const int len = sig_len_of(c), nb = c.n_fft / 2 + 1, frames = plan.n_frames;
  std::mt19937 rng(1234);
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(kRows) * len);
  for (double& v : x) v = normal(rng);
  std::vector<double> w(c.n_fft);
  for (int j = 0; j < c.n_fft; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / c.n_fft);
  // Triangular bands of equal width over the bins.
  std::vector<SparseBand<double>> bands(c.n_mels);
  std::vector<int> lo, off = {0};
  std::vector<double> fw;
  const double step = static_cast<double>(nb - 1) / (c.n_mels + 1);
  for (int m = 0; m < c.n_mels; ++m) {
    bands[m].lo = static_cast<int>(std::floor(step * m)) + 1;
    const int hi = std::min(nb - 1, static_cast<int>(std::ceil(step * (m + 2))));
    lo.push_back(bands[m].lo);
    for (int b = bands[m].lo; b <= hi; ++b)
      fw.push_back(1.0 - std::abs(b - step * (m + 1)) / (step + 1));
    off.push_back(static_cast<int>(fw.size()));
  }
  std::vector<double> dct(static_cast<std::size_t>(c.n_cep) * c.n_mels);
  for (int q = 0; q < c.n_cep; ++q)
    for (int m = 0; m < c.n_mels; ++m)
      dct[static_cast<std::size_t>(q) * c.n_mels + m] =
          std::sqrt((q == 0 ? 1.0 : 2.0) / c.n_mels) * std::cos(M_PI * q * (m + 0.5) / c.n_mels);
  const std::vector<unsigned char> xb = pack(x, c.storage), wb = pack(w, c.prec),
                                   fwb = pack(fw, c.storage), db = pack(dct, c.prec);
  for (std::size_t m = 0, j = 0; m < bands.size(); ++m) {
    for (int b = off[m]; b < off[m + 1]; ++b) bands[m].weights.push_back(fw[j++]);
  }
  std::vector<std::complex<double>> tw =
      pow2(c.n_fft) ? half_spectrum_twiddles(c.n_fft)
                    : fft_twiddles_host(plan.two_for_one ? 2 * c.n_fft : c.n_fft, 0);
  if (tw.empty()) tw.push_back(0.0);
  std::vector<double> twd;
  for (const auto& t : tw) {
    twd.push_back(t.real());
    twd.push_back(t.imag());
  }
  const std::vector<unsigned char> twb = pack(twd, c.prec);
  const int per_frame = c.n_cep > 0 ? c.n_cep : c.n_mels;
  const std::size_t count = static_cast<std::size_t>(kRows) * frames * per_frame;
  const std::size_t ob = c.storage == Precision::kHalf ? 2 : c.storage == Precision::kFloat ? 4 : 8;
  const std::vector<unsigned char> outb(count * ob, 0);
  std::vector<unsigned char> lob(lo.size() * 4), offb(off.size() * 4);
  std::memcpy(lob.data(), lo.data(), lob.size());
  std::memcpy(offb.data(), off.data(), offb.size());
  devptr_t dy = upload(xb), dout = upload(outb), dtw = upload(twb), dwin = upload(wb),
           dlo = upload(lob), doff = upload(offb), dfw = upload(fwb), dd = upload(db);
  int nframes = frames, sig_len = len;
  std::vector<void*> args = {&dy, &dout, &dtw, &dwin, &dlo, &doff, &dfw, &nframes, &sig_len};
  if (c.n_cep > 0) args.push_back(&dd);
  Figures f;
  const std::size_t before = g_standin.launch_count();
  if (launch_kernel(fn, k.launch.grid_x(frames), kRows, k.launch.block, k.launch.shared_bytes,
                    args.data(), k.launch.entry.c_str(), nullptr) != 0 ||
      deviceSynchronize() != 0) {
    std::fprintf(stderr, "bench_mel_kernels: launch of %s failed\n", key_of(c).c_str());
    std::exit(1);
  }
  f.launches = g_standin.launch_count() - before;
  StandinCounts counts{};
  g_standin.launch_counts(g_standin.launch_count() - 1, &counts);
  if (!counts.counted) {
    std::fprintf(stderr, "bench_mel_kernels: %s was not counted\n", key_of(c).c_str());
    std::exit(1);
  }
  const double signal = static_cast<double>(xb.size()), result = static_cast<double>(outb.size());
  double tables = 0;
  for (std::size_t i = 0; i < k.launch.params.size() && i < STANDIN_COUNTED_PARAMS; ++i) {
    const std::string& name = k.launch.params[i];
    if (name == "tw" || name == "win" || name.starts_with("fb_") || name == "D")
      tables += static_cast<double>(counts.param_read[i]);
  }
  f.y_ratio = static_cast<double>(counts.param_read[0]) / signal;
  f.y_bound = static_cast<double>(frames) * c.n_fft / len;
  f.out_ratio = static_cast<double>(counts.param_written[1]) / result;
  f.table_ratio = tables / (signal + result);

  std::vector<unsigned char> host(outb.size());
  memcpyDtoH(host.data(), dout, host.size());
  std::vector<double> want(count);
  if (c.n_cep > 0) {
    cepstra_kernel<double>(x.data(), kRows, len, w.data(), bands, c.n_fft, c.hop, true, dct.data(),
                           c.n_cep, -1.0, 1e-10, want.data());
  } else {
    mel_kernel<double>(x.data(), kRows, len, w.data(), bands, c.n_fft, c.hop, true, c.kind == 3,
                       c.power, 1e-10, want.data());
    if (c.kind == 1) {
      for (double& v : want) v = std::sqrt(v);
    }
  }
  double err = 0, ref_max = 0;
  for (std::size_t i = 0; i < count; ++i) {
    err = std::max(err, std::abs(unpack(&host[i * ob], c.storage) - want[i]));
    ref_max = std::max(ref_max, std::abs(want[i]));
  }
  f.max_err = err / ref_max;
  for (devptr_t p : {dy, dout, dtw, dwin, dlo, doff, dfw, dd}) cuda_dl::api().MemFree(p);
  return f;
}

int warm_child(device_handle_t dev) {
  for (const Case& c : kCases) {
    const GeneratedKernel k = generate(c);
    bench::print_lookup_ms([&] {
      get_function(
          key_of(c), dev, [&] { return k.source; }, k.launch.entry.c_str());
    });
  }
  return 0;
}

}  // namespace
}  // namespace wispen

int main(int argc, char** argv) {
  using namespace wispen;
  const std::optional<bench::CompileBenchProcess> process =
      bench::start_compile_bench("bench_mel_kernels", argc, argv);
  if (!process) return 1;
  device_handle_t dev{};
  if (!bench::start_counting(*process, g_standin, dev)) return 1;
  if (process->warm) return warm_child(dev);

  cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  std::printf("%-11s %-5s %6s %5s %4s %8s %7s %8s %7s %7s %8s %5s %6s %5s %6s %6s %9s\n", "variant",
              "prec", "n_fft", "hop", "out", "gen us", "text KB", "cold ms", "mem us", "disk ms",
              "gen/cold", "launch", "y req", "bound", "out", "tables", "max err");
  struct Row {
    double gen_us, text_kb, cold_ms, mem_us;
    Figures f;
  };
  std::vector<Row> rows;
  for (const Case& c : kCases) {
    Row r{};
    r.gen_us = bench::generation_us([&] { return generate(c); });
    const GeneratedKernel k = generate(c);
    r.text_kb = static_cast<double>(k.source.size()) / 1024.0;
    r.cold_ms = bench::cold_compile_ms(nv, k.source, k.launch.entry);
    // Also fills the disk cache.
    const kernel_function_t fn = bench::load_kernel("bench_mel_kernels", key_of(c), key_of(c), dev,
                                                    k.source, k.launch.entry);
    if (!fn) return 1;
    r.mem_us = bench::memory_lookup_us([&] {
      get_function(
          key_of(c), dev, [&] { return k.source; }, k.launch.entry.c_str());
    });
    r.f = count_case(c, k, fn);
    rows.push_back(r);
  }
  const std::vector<double> disk_ms = process->run_warm_child();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = kCases[i];
    const Row& r = rows[i];
    std::printf(
        "%-11s %-5s %6d %5d %4d %8.1f %7.1f %8.1f %7.2f %7.2f %8.4f %5zu %6.2f %5.2f %6.2f "
        "%6.2f %9.2e\n",
        c.variant, storage_name(c), c.n_fft, c.hop, c.n_cep > 0 ? c.n_cep : c.n_mels, r.gen_us,
        r.text_kb, r.cold_ms, r.mem_us, i < disk_ms.size() ? disk_ms[i] : -1.0,
        r.gen_us / 1e3 / r.cold_ms, r.f.launches, r.f.y_ratio, r.f.y_bound, r.f.out_ratio,
        r.f.table_ratio, r.f.max_err);
  }
  std::printf(
      "\nout: bands (or cepstra) per frame. Goals: one launch, out 1.00 (only the result written "
      "once), y req <= bound, gen/cold small. Device speed is not measurable without a GPU.\n");
  return process->finish();
}
