// What the generated FFT kernels cost before they run on a GPU, and what they make the GPU do,
// per family, shape and precision (f64, f32, and f16s: half storage with float arithmetic):
// - gen us: generating the text (µs per call; two-launch families: both kernels);
// - cold ms: NVRTC compiling it (the stand-in NVRTC, which runs the real NVRTC 13 first);
// - warm ms: getting the kernel in a second process, from the binding's disk cache (this
//   includes the stand-in's module load, an executor cache hit, not NVRTC);
// - launches: kernel launches per transform;
// - data, table: global bytes read + written by the data parameters and by the table
//   parameters (`tw`, and the Bluestein `bch` and `filt`), each over the input + output bytes, from
//   the counting executor at a row count that fills every block (goal: data 1.00, one launch);
// - barriers/pt, conflicts/pt: barriers passed and shared-memory bank conflicts (wavefronts
//   beyond the conflict-free count) per transformed point, with the worst access's ways;
// - max err: largest error of the counted run against an O(n^2) DFT in double, over max|ref|.
// Multi-launch families (four-step, the staged Bluestein route "bluestein st") count every
// launch of one transform; their scratch rows are data. The staged route's bound is 11M + 3n
// complex accesses per row (M the convolution length), which its complex rows reach exactly.
// Device speed is not measurable without a GPU; these are the figures that decide it there.
//
// The families are the rows that cases() lists. Beside the generators' families stands a
// hand-written radix-2 shared-memory kernel (row per thread group, bit-reversed load, a barrier
// per stage, double twiddles from a table, float twiddles computed) as the point of reference.
//
// Usage: bench_fft_kernels  (it runs itself a second time with --warm for the warm column)
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/bluestein_mul_kernel.h"
#include "codegen/kernels/bluestein_post_kernel.h"
#include "codegen/kernels/bluestein_pre_kernel.h"
#include "codegen/kernels/fft_bluestein_kernel.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "codegen/kernels/irfft_bluestein_kernel.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/lane_fft_ept2_kernel.h"
#include "codegen/kernels/lane_fft_ept3_kernel.h"
#include "codegen/kernels/rfft_bluestein_kernel.h"
#include "compile_bench_support.h"
// The shared-memory, tiny and register kernel families join the table once their generators are
// in the tree.
#if __has_include("codegen/kernels/fft_smem_kernel.h")
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/irfft_smem_kernel.h"
#include "codegen/kernels/rfft_smem_kernel.h"
#include "codegen/kernels/rfft_tiny_kernel.h"
#define WISPEN_BENCH_SMEM_FAMILIES 1
#endif
#if __has_include("codegen/kernels/register_fft_kernel.h")
#include "codegen/kernels/irfft_register_kernel.h"
#include "codegen/kernels/register_fft_kernel.h"
#include "codegen/kernels/rfft_register_kernel.h"
#define WISPEN_BENCH_REGISTER_FAMILIES 1
#endif
#if defined(WISPEN_BENCH_SMEM_FAMILIES) || defined(WISPEN_BENCH_REGISTER_FAMILIES)
#define WISPEN_BENCH_RADIX_FAMILIES 1
#endif
#include "common/modes/precision.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "engine/fft/bluestein.h"
#include "standin_control.h"

namespace {

using namespace wispen;

// A generated kernel and how to launch it (the launch contract of the generators).
struct Kernel {
  std::string source;
  std::string entry;
  unsigned block = 0;               // threads per block
  unsigned rows_per_block = 1;      // grid.x = ceil(nrows / rows_per_block)
  unsigned shared_bytes = 0;        // dynamic shared memory per block
  std::vector<std::string> params;  // parameter names, in order
  unsigned blocks_per_row = 0;      // nonzero: grid (blocks_per_row, nrows)
};

// What a kernel parameter is, by its name: the generators call the input rows x (X for
// spectra), the output rows out, the tables tw (twiddles), bch (Bluestein chirp) and filt
// (Bluestein filter spectrum), the scale factor scale and the row count nrows.
enum class Param { input, output, table, scale, nrows };
Param role_of(const std::string& name) {
  if (name == "out") return Param::output;
  if (name == "tw" || name == "bch" || name == "filt") return Param::table;
  if (name == "scale") return Param::scale;
  if (name == "nrows") return Param::nrows;
  return Param::input;
}

// How the rows are stored: double, float, or half pairs (with float arithmetic).
enum class Storage { f64, f32, f16 };
unsigned element_bytes(Storage s) {
  return s == Storage::f64 ? 16 : s == Storage::f32 ? 8 : 4;
}
const char* storage_name(Storage s) {
  return s == Storage::f64 ? "f64" : s == Storage::f32 ? "f32" : "f16s";
}

// IEEE binary16 from float, rounded to nearest even (finite inputs of the half range here).
std::uint16_t to_half(float f) {
  std::uint32_t x = 0;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exponent = static_cast<int>((x >> 23) & 0xffu) - 127 + 15;
  std::uint32_t mantissa = x & 0x7fffffu;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  int shift = 13;
  std::uint32_t h = (static_cast<std::uint32_t>(std::max(exponent, 0)) << 10);
  if (exponent <= 0) {  // subnormal
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000u;
    shift = 14 - exponent;
    h = 0;
  }
  h += mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1), half = 1u << (shift - 1);
  if (rest > half || (rest == half && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}
float from_half(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                        : std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Stores v at `to` in storage s and rounds v to what was stored.
void store_element(Storage s, std::complex<double>& v, unsigned char* to) {
  if (s == Storage::f64) {
    std::memcpy(to, &v, 16);
  } else if (s == Storage::f32) {
    const float f[2] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
    std::memcpy(to, f, 8);
    v = {f[0], f[1]};
  } else {
    const std::uint16_t h[2] = {to_half(static_cast<float>(v.real())),
                                to_half(static_cast<float>(v.imag()))};
    std::memcpy(to, h, 4);
    v = {from_half(h[0]), from_half(h[1])};
  }
}
std::complex<double> load_element(Storage s, const unsigned char* from) {
  if (s == Storage::f64) {
    std::complex<double> v;
    std::memcpy(&v, from, 16);
    return v;
  }
  if (s == Storage::f32) {
    float f[2];
    std::memcpy(f, from, 8);
    return {f[0], f[1]};
  }
  std::uint16_t h[2];
  std::memcpy(h, from, 4);
  return {from_half(h[0]), from_half(h[1])};
}

// Stores the real number v at `to` in storage s and rounds v to what was stored.
void store_scalar(Storage s, double& v, unsigned char* to) {
  std::complex<double> z(v, 0.0);
  unsigned char pair[16];
  store_element(s, z, pair);
  std::memcpy(to, pair, element_bytes(s) / 2);
  v = z.real();
}
double load_scalar(Storage s, const unsigned char* from) {
  unsigned char pair[16] = {};
  std::memcpy(pair, from, element_bytes(s) / 2);
  return load_element(s, pair).real();
}

// What a kernel transforms: complex rows to complex rows, real rows to half spectra (n/2 + 1
// bins), or half spectra to real rows (their inverse, scaled by 1/n).
enum class Transform { c2c, r2c, c2r };

struct Case {
  std::string family, shape;
  Storage storage;
  std::function<Kernel()> generate;
  unsigned n = 0;                    // points per row
  std::vector<unsigned char> table;  // the table's bytes (empty: the kernel reads none)
  Transform transform = Transform::c2c;
  // The Bluestein kernels' chirp and filter tables and their scale factor.
  std::vector<unsigned char> chirp, filter;
  double scale = 1.0;
  // Multi-launch families: the kernels after the first, and per launch the buffers it reads
  // (x, z) and writes (out): 0 the input, 1 the output, 2 and 3 scratch rows of `scratch`
  // complex values in the arithmetic precision. Without a route: input -> 2 -> output.
  std::vector<std::function<Kernel()>> next;
  std::vector<std::array<int, 2>> route;
  unsigned scratch = 0;
};

// Hand-written radix-2 kernel: bit-reversed load into shared memory, log2(n) butterfly stages
// with a barrier each, in-order store. Double reads twiddles from `tw` (n entries,
// exp(-2 pi i k / n)); float computes them.
Kernel hand_radix2(unsigned n, bool dbl) {
  unsigned log2n = 0;
  while ((1u << log2n) < n) ++log2n;
  const unsigned tpf = std::min(n / 2, 128u), rpb = std::max(1u, 128u / tpf);
  const std::string t = dbl ? "double" : "float";
  std::string s;
  s += "typedef " + t + "2 cplx;\n";
  s += "#define N " + std::to_string(n) + "\n#define LOG2N " + std::to_string(log2n) +
       "\n#define TPF " + std::to_string(tpf) + "\n#define RPB " + std::to_string(rpb) + "\n";
  s += "extern \"C\" __global__ void __launch_bounds__(" + std::to_string(tpf * rpb) +
       ") bench_fft_r2(const cplx* __restrict__ x, cplx* __restrict__ out, const cplx* "
       "__restrict__ tw, int nrows) {\n"
       "  extern __shared__ cplx sh[];\n"
       "  int tid = threadIdx.x % TPF;\n"
       "  long long row = (long long)blockIdx.x * RPB + threadIdx.x / TPF;\n"
       "  long long brow = row < nrows - 1 ? row : nrows - 1;\n"
       "  cplx* b = sh + (threadIdx.x / TPF) * N;\n"
       "  const cplx* xr = x + brow * N;\n"
       "  for (int i = tid; i < N; i += TPF) b[LOG2N ? __brev(i) >> (32 - LOG2N) : 0] = xr[i];\n"
       "  __syncthreads();\n"
       "  for (int half = 1; half < N; half <<= 1) {\n"
       "    for (int k = tid; k < N / 2; k += TPF) {\n"
       "      int j = k & (half - 1), i0 = ((k - j) << 1) + j;\n";
  if (dbl) {
    s += "      cplx w = tw[j * (N / (2 * half))];\n";
  } else {
    s += "      cplx w; sincospif(-(float)j / (float)half, &w.y, &w.x);\n";
  }
  s += "      cplx a = b[i0], c = b[i0 + half];\n"
       "      " +
       t +
       " tx = c.x * w.x - c.y * w.y, ty = c.x * w.y + c.y * w.x;\n"
       "      b[i0].x = a.x + tx; b[i0].y = a.y + ty;\n"
       "      b[i0 + half].x = a.x - tx; b[i0 + half].y = a.y - ty;\n"
       "    }\n"
       "    __syncthreads();\n"
       "  }\n"
       "  if (row >= nrows) return;\n"
       "  for (int i = tid; i < N; i += TPF) out[row * N + i] = b[i];\n"
       "}\n";
  return Kernel{s,
                "bench_fft_r2",
                tpf * rpb,
                rpb,
                static_cast<unsigned>(rpb * n * (dbl ? 16 : 8)),
                {"x", "out", "tw", "nrows"}};
}

std::vector<unsigned char> twiddle_table(unsigned n, bool dbl) {
  std::vector<unsigned char> bytes(n * (dbl ? 16 : 8));
  const double pi = 3.14159265358979323846;
  for (unsigned k = 0; k < n; ++k) {
    const double re = std::cos(-2 * pi * k / n), im = std::sin(-2 * pi * k / n);
    if (dbl) {
      std::memcpy(&bytes[16 * k], &re, 8);
      std::memcpy(&bytes[16 * k + 8], &im, 8);
    } else {
      const float f[2] = {static_cast<float>(re), static_cast<float>(im)};
      std::memcpy(&bytes[8 * k], f, 8);
    }
  }
  return bytes;
}

Kernel from_generated(const codegen::GeneratedKernel& g) {
  return Kernel{g.source,
                g.launch.entry,
                g.launch.block,
                g.launch.rows_per_block,
                g.launch.shared_bytes,
                g.launch.params,
                g.launch.blocks_per_row};
}

// A complex-to-complex family of the generators: its text by `generate`, double twiddles from
// the table of n entries exp(-2 pi i k / n).
Case complex_case(std::string family, unsigned n, Storage storage,
                  std::function<Kernel()> generate) {
  return Case{std::move(family),
              "n=" + std::to_string(n),
              storage,
              std::move(generate),
              n,
              storage == Storage::f64 ? twiddle_table(n, true) : std::vector<unsigned char>{},
              Transform::c2c,
              {},
              {},
              1.0,
              {},
              {},
              0};
}

constexpr Storage kStorages[] = {Storage::f64, Storage::f32, Storage::f16};

Precision arithmetic_of(Storage s) {
  return s == Storage::f64 ? Precision::kDouble : Precision::kFloat;
}
#ifdef WISPEN_BENCH_RADIX_FAMILIES
Precision io_of(Storage s) {
  return s == Storage::f16 ? Precision::kHalf : arithmetic_of(s);
}
RadixList radices_of(int n) {
  int leftover = 1;
  return factorize_fft_radices(n, false, leftover);
}
#endif
#ifdef WISPEN_BENCH_REGISTER_FAMILIES
// Points per thread of the register kernels: the least multiple of every radix.
int ept_of(const RadixList& radices) {
  int ept = 1;
  for (int r : radices) ept = std::lcm(ept, r);
  return ept;
}
#endif

codegen::LaneFftShape lane_shape(int n, int e, Storage storage, int rows_per_block) {
  codegen::LaneFftShape s;
  s.n = n;
  s.e = e;
  s.precision = arithmetic_of(storage);
  s.io_full = storage != Storage::f16;
  s.rows_per_block = rows_per_block;
  return s;
}

// The Bluestein chirp bch[k] = exp(sigma i pi (k^2 mod 2n) / n), sigma = -1 forward and +1
// inverse, and the filter spectrum: the unnormalised length-M DFT of b[j] = conj(bch[j]) for
// 0 <= j < n, b[M - j] = b[j] for 0 < j < n, zero elsewhere.
std::vector<std::complex<double>> bluestein_chirp(unsigned n, bool inverse) {
  std::vector<std::complex<double>> c(n);
  const double pi = 3.14159265358979323846, sigma = inverse ? 1.0 : -1.0;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned long long q = (static_cast<unsigned long long>(k) * k) % (2ULL * n);
    c[k] = std::polar(1.0, sigma * pi * static_cast<double>(q) / n);
  }
  return c;
}
std::vector<std::complex<double>> bluestein_filter(unsigned n, unsigned M, bool inverse) {
  const std::vector<std::complex<double>> c = bluestein_chirp(n, inverse);
  std::vector<std::complex<double>> b(M), f(M), root(M);
  for (unsigned j = 0; j < n; ++j) {
    b[j] = std::conj(c[j]);
    if (j > 0) b[M - j] = b[j];
  }
  const double pi = 3.14159265358979323846;
  for (unsigned k = 0; k < M; ++k) root[k] = std::polar(1.0, -2 * pi * k / M);
  for (unsigned k = 0; k < M; ++k)
    for (unsigned j = 0; j < M; ++j)
      f[k] += b[j] * root[(static_cast<unsigned long long>(j) * k) % M];
  return f;
}
std::vector<unsigned char> pack_table(const std::vector<std::complex<double>>& v, Storage s) {
  std::vector<unsigned char> bytes(v.size() * element_bytes(s));
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::complex<double> z = v[i];
    store_element(s, z, &bytes[i * element_bytes(s)]);
  }
  return bytes;
}

// A fused Bluestein row: one convolution of length M per row (two real rows in pair mode), the
// tables of the direction, and the drivers' threads per row.
Case bluestein_case(Transform transform, unsigned n, Storage storage, int R, bool pair) {
  const int M = bluestein_length(static_cast<int>(n));
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(M, false, leftover);
  const Precision prec = arithmetic_of(storage);
  const int tpf =
      transform == Transform::c2c ? std::max(16, M / 16) : std::max(16, M > 1024 ? M / 16 : M / 32);
  const bool inverse = transform == Transform::c2r;
  const char* family = transform == Transform::c2c   ? "fft bluestein"
                       : transform == Transform::r2c ? "rfft bluestein"
                                                     : "irfft bluestein";
  Case c{family,
         "n=" + std::to_string(n) + (pair ? " pair" : ""),
         storage,
         [=] {
           const codegen::Backend& b = codegen::cuda_backend();
           return from_generated(
               transform == Transform::c2c
                   ? codegen::gen_fft_bluestein_conv_kernel(n, M, radices, prec, tpf, b, R)
               : transform == Transform::r2c
                   ? codegen::gen_rfft_bluestein_kernel(n, M, radices, prec, tpf, b, R, pair)
                   : codegen::gen_irfft_bluestein_kernel(n, M, radices, prec, tpf, b, R, pair));
         },
         n,
         storage == Storage::f64 ? twiddle_table(static_cast<unsigned>(M), true)
                                 : std::vector<unsigned char>{},
         transform,
         {},
         {},
         1.0,
         {},
         {},
         0};
  c.chirp = pack_table(bluestein_chirp(n, inverse), storage);
  c.filter = pack_table(bluestein_filter(n, static_cast<unsigned>(M), inverse), storage);
  c.scale =
      (inverse ? 1.0 / n : 1.0) / static_cast<double>(codegen::bluestein_prime_product(radices));
  return c;
}

// A pass of the four-step FFT (n = n1 * n2) with the drivers' tile width and threads for a
// shared-memory budget.
std::function<Kernel()> rsp_pass(int n, int n1, int n2, int pass, Precision prec, Precision io,
                                 bool inverse, unsigned budget) {
  const auto tile_bytes = [prec](int T, int L) {
    const int t = T * L;
    return static_cast<unsigned>((prec == Precision::kDouble ? 16 : 8) * (t + (t - 1) / 16 + 1));
  };
  const int O = pass == 0 ? n1 : n2, L = pass == 0 ? n2 : n1;
  int T = 1;
  for (const int t : {16, 8, 4, 2})
    if (O % t == 0 && t <= O && tile_bytes(t, L) <= budget / 2) {
      T = t;
      break;
    }
  const int threads = std::clamp(T * L / (prec == Precision::kDouble ? 8 : 16), 128, 1024);
  return [=] {
    return from_generated(codegen::gen_fft_rsp_pass_kernel(n, n1, n2, pass, T, threads, prec,
                                                           codegen::cuda_backend(), inverse, io));
  };
}

// The four-step FFT's two passes for a 48 KiB budget; pass 0 writes the transposed intermediate
// that pass 1 reads.
Case four_step_case(unsigned n, unsigned n1, unsigned n2, Storage storage) {
  const Precision prec = arithmetic_of(storage);
  const Precision io = storage == Storage::f16 ? Precision::kHalf : prec;
  const int a = static_cast<int>(n1), b = static_cast<int>(n2), N = static_cast<int>(n);
  Case c = complex_case("fft four-step", n, storage, rsp_pass(N, a, b, 0, prec, io, false, 49152));
  c.shape = "n=" + std::to_string(n1) + "x" + std::to_string(n2);
  c.scratch = n;
  c.next.push_back(rsp_pass(N, a, b, 1, prec, io, false, 49152));
  return c;
}

// The staged Bluestein route in global memory, seven launches: chirp and pad (bgpre), the
// four-step FFT of length M, the filter product (bgmul), the inverse four-step FFT, chirp and
// scale (bgpost). Scratch rows z (2) and the four-step intermediate (3). `budget` is the
// shared-memory budget that makes M split.
Case staged_bluestein_case(Transform transform, unsigned n, Storage storage, unsigned budget) {
  const int N = static_cast<int>(n), M = bluestein_length(N);
  const Precision prec = arithmetic_of(storage);
  const std::pair<int, int> split = four_step_split(M, prec, budget);
  const int kind = transform == Transform::c2c ? 0 : transform == Transform::r2c ? 1 : 2;
  const bool inverse = transform == Transform::c2r;
  const char* family = kind == 0   ? "fft bluestein st"
                       : kind == 1 ? "rfft bluestein st"
                                   : "irfft bluestein st";
  Case c{family,
         "n=" + std::to_string(n) + " M=" + std::to_string(M),
         storage,
         [=] {
           return from_generated(
               codegen::gen_bluestein_pre_kernel(N, M, prec, kind, codegen::cuda_backend(), prec));
         },
         n,
         storage == Storage::f64 ? twiddle_table(static_cast<unsigned>(M), true)
                                 : std::vector<unsigned char>{},
         transform,
         pack_table(bluestein_chirp(n, inverse), storage),
         pack_table(bluestein_filter(n, static_cast<unsigned>(M), inverse), storage),
         inverse ? 1.0 / n : 1.0,
         {},
         {{0, 2}, {2, 3}, {3, 2}, {2, 2}, {2, 3}, {3, 2}, {2, 1}},
         static_cast<unsigned>(M)};
  const int a = split.first, b = split.second;
  c.next = {
      rsp_pass(M, a, b, 0, prec, prec, false, budget),
      rsp_pass(M, a, b, 1, prec, prec, false, budget),
      [=] {
        return from_generated(codegen::gen_bluestein_mul_kernel(M, prec, codegen::cuda_backend()));
      },
      rsp_pass(M, a, b, 0, prec, prec, true, budget),
      rsp_pass(M, a, b, 1, prec, prec, true, budget),
      [=] {
        return from_generated(
            codegen::gen_bluestein_post_kernel(N, M, prec, kind, codegen::cuda_backend(), prec));
      }};
  return c;
}

// The rows of the table: per family its shapes and precisions.
std::vector<Case> cases() {
  std::vector<Case> out;
  struct Lane {
    int n, e, rows_per_block;
  };
  for (const Lane l : {Lane{64, 8, 4}, Lane{256, 16, 4}, Lane{343, 7, 6}, Lane{1331, 11, 2}})
    for (Storage storage : kStorages) {
      const codegen::LaneFftShape shape = lane_shape(l.n, l.e, storage, l.rows_per_block);
      const bool two = l.e * l.e == l.n;
      out.push_back(complex_case(two ? "lane ept2" : "lane ept3", l.n, storage, [shape, two] {
        return from_generated(two ? codegen::gen_fft_ept2_kernel(shape, codegen::cuda_backend())
                                  : codegen::gen_fft_ept3_kernel(shape, codegen::cuda_backend()));
      }));
    }
#ifdef WISPEN_BENCH_SMEM_FAMILIES
  struct Smem {
    int n, tpf, rows_per_block;
  };
  for (const Smem m : {Smem{256, 64, 2}, Smem{1000, 64, 1}, Smem{1024, 128, 2}, Smem{4096, 256, 1}})
    for (Storage storage : kStorages)
      out.push_back(complex_case("fft smem", m.n, storage, [m, storage] {
        return from_generated(codegen::gen_fft_smem_kernel(
            m.n, radices_of(m.n), arithmetic_of(storage), m.tpf, codegen::cuda_backend(), false,
            m.rows_per_block, io_of(storage), false));
      }));
  struct Real {
    int n, tpf, rows_per_block;
    bool two_row;
  };
  for (const Real m : {Real{1024, 64, 2, false}, Real{1000, 64, 1, false}, Real{945, 64, 1, true}})
    for (bool inverse : {false, true})
      for (Storage storage : kStorages) {
        Case c =
            complex_case(inverse ? "irfft smem" : "rfft smem", m.n, storage, [m, storage, inverse] {
              const int l = m.two_row ? m.n : m.n / 2;
              const auto generate =
                  inverse ? codegen::gen_irfft_smem_kernel : codegen::gen_rfft_smem_kernel;
              return from_generated(generate(m.n, radices_of(l), arithmetic_of(storage), m.tpf,
                                             codegen::cuda_backend(), m.rows_per_block,
                                             io_of(storage), m.two_row, false));
            });
        c.shape += m.two_row ? " two-row" : "";
        c.transform = inverse ? Transform::c2r : Transform::r2c;
        out.push_back(std::move(c));
      }
  for (int n : {1, 2, 3})
    for (bool inverse : {false, true})
      for (Storage storage : kStorages) {
        Case c =
            complex_case(inverse ? "irfft tiny" : "rfft tiny", n, storage, [n, storage, inverse] {
              return from_generated(codegen::gen_rfft_tiny_kernel(
                  n, inverse, arithmetic_of(storage), io_of(storage), codegen::cuda_backend()));
            });
        c.table.clear();
        c.transform = inverse ? Transform::c2r : Transform::r2c;
        out.push_back(std::move(c));
      }
#endif
#ifdef WISPEN_BENCH_REGISTER_FAMILIES
  struct Register {
    int n, rows;
  };
  for (const Register m : {Register{256, 4}, Register{1024, 2}, Register{4096, 1}})
    for (Storage storage : kStorages) {
      codegen::RegisterFftShape shape;
      shape.n = m.n;
      shape.radices = radices_of(m.n);
      shape.precision = arithmetic_of(storage);
      shape.rows = m.rows;
      shape.io_full = storage != Storage::f16;
      shape.ept = ept_of(shape.radices);
      out.push_back(complex_case("fft register", m.n, storage, [shape] {
        return from_generated(codegen::gen_fft_register_kernel(shape, codegen::cuda_backend()));
      }));
    }
  struct RealRegister {
    int n, rows;  // n: the real length
    bool two_rows;
  };
  for (const RealRegister m : {RealRegister{1024, 2, false}, RealRegister{729, 1, true}})
    for (bool inverse : {false, true})
      for (Storage storage : kStorages) {
        codegen::RealRegisterFftShape shape;
        shape.n = m.two_rows ? m.n : m.n / 2;
        shape.radices = radices_of(shape.n);
        shape.precision = arithmetic_of(storage);
        shape.rows = m.rows;
        shape.io_full = storage != Storage::f16;
        shape.ept = ept_of(shape.radices);
        shape.two_rows = m.two_rows;
        Case c = complex_case(
            inverse ? "irfft register" : "rfft register", m.n, storage, [shape, inverse] {
              return from_generated(
                  inverse ? codegen::gen_irfft_register_kernel(shape, codegen::cuda_backend())
                          : codegen::gen_rfft_register_kernel(shape, codegen::cuda_backend()));
            });
        c.shape += m.two_rows ? " two-row" : "";
        c.transform = inverse ? Transform::c2r : Transform::r2c;
        out.push_back(std::move(c));
      }
#endif
  struct Bluestein {
    Transform transform;
    unsigned n;
    int R;
    bool pair;
  };
  for (const Bluestein b :
       {Bluestein{Transform::c2c, 41, 2, false}, Bluestein{Transform::c2c, 177, 1, false},
        Bluestein{Transform::c2c, 1009, 1, false}, Bluestein{Transform::r2c, 106, 1, true},
        Bluestein{Transform::r2c, 177, 1, false}, Bluestein{Transform::c2r, 106, 1, true},
        Bluestein{Transform::c2r, 177, 1, false}})
    for (Storage storage : {Storage::f64, Storage::f32})
      out.push_back(bluestein_case(b.transform, b.n, storage, b.R, b.pair));
  struct FourStep {
    unsigned n, n1, n2;
  };
  for (const FourStep f : {FourStep{4096, 64, 64}, FourStep{2048, 32, 64}, FourStep{225, 15, 15}})
    for (Storage storage : kStorages) out.push_back(four_step_case(f.n, f.n1, f.n2, storage));
  struct Staged {
    Transform transform;
    unsigned n, budget;
  };
  for (const Staged b : {Staged{Transform::c2c, 41, 500}, Staged{Transform::c2c, 106, 1000},
                         Staged{Transform::r2c, 106, 1000}, Staged{Transform::c2r, 106, 1000}})
    for (Storage storage : {Storage::f64, Storage::f32})
      out.push_back(staged_bluestein_case(b.transform, b.n, storage, b.budget));
  for (unsigned n : {16u, 256u, 1024u})
    for (Storage storage : {Storage::f64, Storage::f32})
      out.push_back(complex_case("hand radix-2 smem", n, storage,
                                 [n, storage] { return hand_radix2(n, storage == Storage::f64); }));
  return out;
}

std::string key_of(const Case& c) {
  return "bench_fft_kernels_" + c.family + "_" + c.shape + "_" + storage_name(c.storage);
}

// The kernels of one transform, in launch order, and the disk-cache key of each.
std::vector<Kernel> kernels_of(const Case& c) {
  std::vector<Kernel> ks{c.generate()};
  for (const auto& g : c.next) ks.push_back(g());
  return ks;
}
std::string launch_key(const Case& c, std::size_t l) {
  return l == 0 ? key_of(c) : key_of(c) + "_" + std::to_string(l);
}

bench::CountingControls g_standin;

// A device block of `bytes` bytes (at least one), filled from `data` when given.
devptr_t upload(const void* data, std::size_t bytes) {
  devptr_t p = 0;
  if (cuda_dl::api().MemAlloc(&p, std::max<std::size_t>(bytes, 1)) != 0 ||
      (data != nullptr && bytes > 0 && memcpyHtoD(p, data, bytes) != 0)) {
    std::fprintf(stderr, "bench_fft_kernels: device upload failed\n");
    std::exit(1);
  }
  return p;
}

// The counted run and its figures.
struct Figures {
  std::size_t launches = 0;
  double data_ratio = 0, table_ratio = 0, barriers_per_point = 0, conflicts_per_point = 0;
  unsigned max_ways = 0;
  double max_err = 0;
};

Figures count_case(const Case& c, const std::vector<Kernel>& ks,
                   const std::vector<kernel_function_t>& fns) {
  const std::int64_t nrows = 2 * ks[0].rows_per_block;  // two full blocks
  const std::size_t bins = c.n / 2 + 1;
  const bool real_in = c.transform == Transform::r2c, real_out = c.transform == Transform::c2r;
  const std::size_t in_per_row = c.transform == Transform::c2r ? bins : c.n;
  const std::size_t out_per_row = c.transform == Transform::r2c ? bins : c.n;
  const unsigned in_bytes = element_bytes(c.storage) / (real_in ? 2 : 1);
  const unsigned out_bytes = element_bytes(c.storage) / (real_out ? 2 : 1);
  std::mt19937 rng(1234);
  std::normal_distribution<double> normal;
  std::vector<std::complex<double>> x(static_cast<std::size_t>(nrows) * in_per_row);
  std::vector<unsigned char> host_in(x.size() * in_bytes);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (real_in) {
      double v = normal(rng);
      store_scalar(c.storage, v, &host_in[in_bytes * i]);
      x[i] = v;
    } else {
      x[i] = {normal(rng), normal(rng)};
      store_element(c.storage, x[i], &host_in[in_bytes * i]);
    }
  }
  const std::size_t host_out_bytes = static_cast<std::size_t>(nrows) * out_per_row * out_bytes;
  devptr_t in = upload(host_in.data(), host_in.size());
  devptr_t out = upload(nullptr, host_out_bytes);
  devptr_t table = upload(c.table.data(), c.table.size());
  devptr_t chirp = upload(c.chirp.data(), c.chirp.size());
  devptr_t filter = upload(c.filter.data(), c.filter.size());
  const std::size_t scratch_bytes =
      static_cast<std::size_t>(nrows) * c.scratch * (c.storage == Storage::f64 ? 16 : 8);
  const devptr_t buffers[] = {in, out, upload(nullptr, scratch_bytes),
                              upload(nullptr, scratch_bytes)};
  int rows = static_cast<int>(nrows);
  double scale_d = c.scale;
  float scale_f = static_cast<float>(c.scale);
  Figures f;
  const double io = static_cast<double>(host_in.size() + host_out_bytes);
  double data = 0, tables = 0, barriers = 0, conflicts = 0;
  for (std::size_t l = 0; l < ks.size(); ++l) {
    const Kernel& k = ks[l];
    const std::array<int, 2> way =
        l < c.route.size() ? c.route[l]
                           : std::array<int, 2>{l == 0 ? 0 : 2, l + 1 == ks.size() ? 1 : 2};
    devptr_t from = buffers[way[0]], to = buffers[way[1]];
    std::vector<void*> args;
    std::vector<Param> params;
    for (const std::string& name : k.params) {
      const Param p = role_of(name);
      params.push_back(p);
      args.push_back(p == Param::input    ? static_cast<void*>(&from)
                     : p == Param::output ? static_cast<void*>(&to)
                     : name == "bch"      ? static_cast<void*>(&chirp)
                     : name == "filt"     ? static_cast<void*>(&filter)
                     : p == Param::table  ? static_cast<void*>(&table)
                     : p == Param::scale
                         ? (c.storage == Storage::f64 ? static_cast<void*>(&scale_d)
                                                      : static_cast<void*>(&scale_f))
                         : static_cast<void*>(&rows));
    }
    const std::size_t before = g_standin.launch_count();
    const auto gx =
        k.blocks_per_row
            ? k.blocks_per_row
            : static_cast<std::uint32_t>((nrows + k.rows_per_block - 1) / k.rows_per_block);
    const auto gy = k.blocks_per_row ? static_cast<std::uint32_t>(nrows) : 1u;
    if (launch_kernel(fns[l], gx, gy, k.block, k.shared_bytes, args.data(), k.entry.c_str(),
                      nullptr) != 0) {
      std::fprintf(stderr, "bench_fft_kernels: launch of %s failed\n", key_of(c).c_str());
      std::exit(1);
    }
    f.launches += g_standin.launch_count() - before;
    StandinCounts counts{};
    g_standin.launch_counts(g_standin.launch_count() - 1, &counts);
    if (!counts.counted) {
      std::fprintf(stderr, "bench_fft_kernels: %s was not counted\n", key_of(c).c_str());
      std::exit(1);
    }
    for (std::size_t i = 0; i < params.size() && i < STANDIN_COUNTED_PARAMS; ++i) {
      const double bytes = static_cast<double>(counts.param_read[i] + counts.param_written[i]);
      (params[i] == Param::table ? tables : data) += bytes;
    }
    barriers += static_cast<double>(counts.barriers);
    conflicts += static_cast<double>(counts.bank_conflicts);
    f.max_ways = std::max(f.max_ways, static_cast<unsigned>(counts.max_ways));
  }
  f.data_ratio = data / io;
  f.table_ratio = tables / io;
  const double points = static_cast<double>(nrows) * c.n;
  f.barriers_per_point = barriers / points;
  f.conflicts_per_point = conflicts / points;

  std::vector<unsigned char> host_out(host_out_bytes);
  memcpyDtoH(host_out.data(), out, host_out.size());
  const double pi = 3.14159265358979323846;
  double err = 0, ref_max = 0;
  std::vector<std::complex<double>> row(c.n);
  for (std::int64_t r = 0; r < nrows; ++r) {
    // The whole input row as n complex points: a half spectrum is extended by symmetry, with
    // bin 0 and (even n) bin n/2 taken as real, as the inverse real transform reads them.
    for (unsigned m = 0; m < c.n; ++m) {
      if (c.transform != Transform::c2r) {
        row[m] = x[r * in_per_row + m];
      } else {
        const bool upper = m >= bins;
        row[m] = x[r * in_per_row + (upper ? c.n - m : m)];
        if (upper) row[m] = std::conj(row[m]);
        if (m == 0 || 2 * m == c.n) row[m] = row[m].real();
      }
    }
    const double sign = c.transform == Transform::c2r ? 1.0 : -1.0;
    const double scale = c.transform == Transform::c2r ? 1.0 / c.n : 1.0;
    for (std::size_t j = 0; j < out_per_row; ++j) {
      std::complex<double> ref = 0;
      for (unsigned m = 0; m < c.n; ++m)
        ref += row[m] * std::polar(1.0, sign * 2 * pi * ((j * m) % c.n) / c.n);
      ref *= scale;
      const unsigned char* at = &host_out[(r * out_per_row + j) * out_bytes];
      const std::complex<double> got =
          real_out ? std::complex<double>(load_scalar(c.storage, at)) : load_element(c.storage, at);
      if (real_out) ref = ref.real();
      err = std::max(err, std::abs(got - ref));
      ref_max = std::max(ref_max, std::abs(ref));
    }
  }
  f.max_err = err / ref_max;
  for (devptr_t p : {in, out, table, chirp, filter, buffers[2], buffers[3]})
    cuda_dl::api().MemFree(p);
  return f;
}

int warm_child(device_handle_t dev) {
  for (const Case& c : cases()) {
    const std::vector<Kernel> ks = kernels_of(c);
    bench::print_lookup_ms([&] {
      for (std::size_t l = 0; l < ks.size(); ++l)
        get_function(
            launch_key(c, l), dev, [&] { return ks[l].source; }, ks[l].entry.c_str());
    });
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::CompileBenchProcess> process =
      bench::start_compile_bench("bench_fft_kernels", argc, argv);
  if (!process) return 1;
  device_handle_t dev{};
  if (!bench::start_counting(*process, g_standin, dev)) return 1;
  if (process->warm) return warm_child(dev);

  cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  struct Row {
    double gen_us, cold_ms;
    Figures f;
  };
  std::vector<Row> rows;
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    Row r{};
    r.gen_us = bench::generation_us(c.generate);
    for (const auto& g : c.next) r.gen_us += bench::generation_us(g);
    const std::vector<Kernel> ks = kernels_of(c);
    for (const Kernel& k : ks) r.cold_ms += bench::cold_compile_ms(nv, k.source, k.entry);
    std::vector<kernel_function_t> fns;
    try {  // also fills the disk cache
      for (std::size_t l = 0; l < ks.size(); ++l)
        fns.push_back(get_function(
            launch_key(c, l), dev, [&] { return ks[l].source; }, ks[l].entry.c_str()));
    } catch (const std::exception& e) {
      auto last = reinterpret_cast<const char* (*)()>(
          dlsym(RTLD_DEFAULT, "wispen_kernel_exec_last_failure"));
      std::fprintf(stderr, "bench_fft_kernels: %s: %s\n%s\n", key_of(c).c_str(), e.what(),
                   last ? last() : "");
      return 1;
    }
    r.f = count_case(c, ks, fns);
    rows.push_back(r);
  }
  const std::vector<double> warm_ms = process->run_warm_child();

  std::printf("%-18s %-14s %-5s %9s %8s %8s %8s %6s %6s %11s %12s %5s %9s\n", "family", "shape",
              "prec", "gen us", "cold ms", "warm ms", "launches", "data", "table", "barriers/pt",
              "conflicts/pt", "ways", "max err");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const Row& r = rows[i];
    const double w = i < warm_ms.size() ? warm_ms[i] : -1;
    std::printf("%-18s %-14s %-5s %9.1f %8.1f %8.2f %8zu %6.2f %6.2f %11.4f %12.4f %5u %9.2e\n",
                c.family.c_str(), c.shape.c_str(), storage_name(c.storage), r.gen_us, r.cold_ms, w,
                r.f.launches, r.f.data_ratio, r.f.table_ratio, r.f.barriers_per_point,
                r.f.conflicts_per_point, r.f.max_ways, r.f.max_err);
  }
  std::printf(
      "\nGoal: one launch and data <= 1.00 per family. Device speed is not measurable without a "
      "GPU.\n");
  return process->finish();
}
