// Test harness of the generated FFT kernels: a text is compiled by the real NVRTC (through the
// stand-in NVRTC, which runs the real compiler first and hands back its log) for compute_75 and
// sm_86 with the module's options, and run through src/cuda's `get_function` and `launch_kernel`
// on the stand-in driver, whose CPU executor runs the image; the launch follows the kernel's
// contract. Device 0 of the stand-in is 8.6 (asynchronous copies), device 1 is 7.5 (plain loops).
// The test binary's main (kernel_harness_main.cc) loads the stand-in before any device call.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"
#include "cuda/gpu_types.h"

namespace wispen::test {

inline constexpr int kDevice86 = 0;
inline constexpr int kDevice75 = 1;

// Whether an NVRTC (and so the real compiler behind the stand-in) can be loaded.
bool nvrtc_present();

// "" when `source` compiles for compute_75 and for sm_86 with an empty log; otherwise the
// architecture, the log and the source.
std::string compile_problems(const std::string& source);

// Makes stand-in device `device` current on this thread; device blocks are taken from it.
void select_device(int device);

// A device block on the current device that owns `bytes` bytes copied from host memory.
class DeviceBytes {
 public:
  DeviceBytes(const void* data, std::size_t bytes);
  template <class T>
  explicit DeviceBytes(const std::vector<T>& v) : DeviceBytes(v.data(), v.size() * sizeof(T)) {}
  DeviceBytes(const DeviceBytes&) = delete;
  DeviceBytes& operator=(const DeviceBytes&) = delete;
  ~DeviceBytes();

  devptr_t ptr() const { return ptr_; }
  // The address of the pointer value, as a launch argument.
  void* arg() { return &ptr_; }
  // The block's bytes read back as count values of T.
  template <class T>
  std::vector<T> read(std::size_t count) const {
    std::vector<T> out(count);
    read_into(out.data(), count * sizeof(T));
    return out;
  }

 private:
  void read_into(void* dst, std::size_t bytes) const;
  devptr_t ptr_ = 0;
  std::size_t bytes_ = 0;
};

// Makes `device` current, loads the kernel of `kernel.source` by its contract's entry name and
// launches it for nrows rows: the contract's grid (grid_x, grid_y), block and shared
// bytes. args are the parameter values in the contract's order. Waits for the launch to end.
void run_kernel(int device, const codegen::GeneratedKernel& kernel, std::int64_t nrows,
                std::vector<void*> args);

// Values stored in a precision (half: two _Float16 per complex). `values` is rounded in place to
// what the storage holds, so a reference computed from it sees the kernel's input.
std::vector<unsigned char> pack_complex(std::vector<std::complex<double>>& values, Precision p);
std::vector<unsigned char> pack_real(std::vector<double>& values, Precision p);
// The first `count` values of stored bytes.
std::vector<std::complex<double>> unpack_complex(const std::vector<unsigned char>& bytes,
                                                 std::size_t count, Precision p);
std::vector<double> unpack_real(const std::vector<unsigned char>& bytes, std::size_t count,
                                Precision p);
// Bytes of one stored real value.
inline std::size_t real_bytes(Precision p) {
  return p == Precision::kHalf ? 2 : p == Precision::kFloat ? 4 : 8;
}

// Random normal complex rows from a seeded generator.
std::vector<std::complex<double>> random_complex(std::size_t count, std::uint32_t seed);
std::vector<double> random_real(std::size_t count, std::uint32_t seed);

// max |a - b| and max |b| over the first count values.
template <class A, class B>
double max_abs_diff(const std::vector<A>& a, const std::vector<B>& b, std::size_t count) {
  double d = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double e = std::abs(std::complex<double>(a[i]) - std::complex<double>(b[i]));
    d = e > d ? e : d;
  }
  return d;
}
template <class B>
double max_abs(const std::vector<B>& b, std::size_t count) {
  double m = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double e = std::abs(std::complex<double>(b[i]));
    m = e > m ? e : m;
  }
  return m;
}

// The byte that fills output memory before a launch; bytes past the rows a kernel writes must
// keep it.
inline constexpr unsigned char kSentinelByte = 0xA5;

// Whether bytes [from, to) of the host copy all hold the sentinel.
bool sentinel_kept(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to);

// Fewer executions in the sanitizer build (the text and contract tests run in full there).
#if defined(WISPEN_ADDRESS_SANITIZER)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// The seed of this run's sampled shapes: WISPEN_TEST_SEED when set, else a fresh one; printed
// by the test main so a failure reproduces.
std::uint32_t run_seed();

}  // namespace wispen::test
