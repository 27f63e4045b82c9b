// Rows of the FFT kernel tests in their storage precision, and one run of a kernel against the
// CPU engine: random normal rows are rounded to the storage precision, the reference is the
// double-precision engine on those rounded rows, the kernel runs by its contract on the
// stand-in, and the output must match within the precision's tolerance and leave the sentinel
// bytes after the last row untouched.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/kernel_harness.h"
#include "common/modes/precision.h"
#include "cuda/context.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/batch.h"

namespace wispen::test {

// Bytes of one real value stored in a precision.
inline std::size_t real_bytes(Precision p) {
  return p == Precision::kHalf ? 2 : p == Precision::kFloat ? 4 : 8;
}

// x rounded to the storage precision and written at dst.
inline void store_real(double x, Precision p, unsigned char* dst) {
  if (p == Precision::kHalf) {
    const _Float16 h = static_cast<_Float16>(static_cast<float>(x));
    std::memcpy(dst, &h, 2);
  } else if (p == Precision::kFloat) {
    const float f = static_cast<float>(x);
    std::memcpy(dst, &f, 4);
  } else {
    std::memcpy(dst, &x, 8);
  }
}
inline double load_real(Precision p, const unsigned char* src) {
  if (p == Precision::kHalf) {
    _Float16 h;
    std::memcpy(&h, src, 2);
    return static_cast<double>(h);
  }
  if (p == Precision::kFloat) {
    float f;
    std::memcpy(&f, src, 4);
    return f;
  }
  double d;
  std::memcpy(&d, src, 8);
  return d;
}

// Reals as stored bytes, and back.
inline std::vector<unsigned char> encode(const std::vector<double>& v, Precision p) {
  std::vector<unsigned char> out(v.size() * real_bytes(p));
  for (std::size_t i = 0; i < v.size(); ++i) store_real(v[i], p, out.data() + i * real_bytes(p));
  return out;
}
inline std::vector<double> decode(const std::vector<unsigned char>& b, std::size_t count,
                                  Precision p) {
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = load_real(p, b.data() + i * real_bytes(p));
  return out;
}
// Complex values as interleaved reals.
inline std::vector<double> interleave(const std::vector<std::complex<double>>& z) {
  std::vector<double> out(2 * z.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    out[2 * i] = z[i].real();
    out[2 * i + 1] = z[i].imag();
  }
  return out;
}
inline std::vector<std::complex<double>> pairs(const std::vector<double>& v) {
  std::vector<std::complex<double>> out(v.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v[2 * i], v[2 * i + 1]};
  return out;
}

// Relative tolerance of a kernel's result: by the arithmetic, widened for half storage.
inline double tolerance(Precision compute, Precision storage) {
  if (storage == Precision::kHalf || compute == Precision::kHalf) return 5e-3;
  return compute == Precision::kDouble ? 1e-11 : 2e-5;
}

// The twiddle table of a kernel: the device table of length n for double arithmetic, any valid
// block otherwise (float and half kernels never read it).
class TwiddleArg {
 public:
  TwiddleArg(Precision compute, int n)
      : block_(compute == Precision::kDouble ? fft_twiddles_host(n, 0)
                                             : std::vector<std::complex<double>>(1)) {}
  void* arg() { return block_.arg(); }

 private:
  DeviceBytes block_;
};

// The output of one launch: its values (the first `count` of the output block) and whether the
// bytes after them kept the sentinel.
struct RunOutput {
  std::vector<double> values;
  bool sentinel_kept = false;
};

// Runs a kernel with parameters (in, out, tw, nrows) on `device`: in holds the stored input
// bytes, out `out_count` reals of storage precision followed by a sentinel tail of 256 bytes.
inline RunOutput run_rows(int device, const codegen::GeneratedKernel& k, std::int64_t nrows,
                          const std::vector<unsigned char>& in, std::size_t out_count,
                          Precision storage, Precision compute, int table_length) {
  ensure_device(device);
  DeviceBytes din(in);
  const std::size_t out_bytes = out_count * real_bytes(storage);
  std::vector<unsigned char> init(out_bytes + 256, kSentinelByte);
  DeviceBytes dout(init);
  TwiddleArg tw(compute, table_length);
  int rows = static_cast<int>(nrows);
  run_kernel(device, k, nrows, {din.arg(), dout.arg(), tw.arg(), &rows});
  const std::vector<unsigned char> back = dout.read<unsigned char>(init.size());
  RunOutput r;
  r.values = decode(back, out_count, storage);
  r.sentinel_kept = sentinel_kept(back, out_bytes, back.size());
  return r;
}

// max |a - b| / max |b| over complex values given as interleaved reals.
inline double relative_error(const std::vector<double>& a, const std::vector<double>& b) {
  return max_abs_diff(pairs(a), pairs(b), b.size() / 2) /
         std::max(max_abs(pairs(b), b.size() / 2), 1e-300);
}

// A complex kernel (x, out, tw, nrows) on nrows random rows of n points against the engine;
// "" when the output matches and no byte after the last row was written, else what went wrong.
inline std::string run_complex_against_engine(const codegen::GeneratedKernel& k,
                                              const std::string& name, int n, std::int64_t nrows,
                                              Precision storage, Precision compute, bool inverse,
                                              int device, std::uint32_t seed) {
  const std::size_t count = static_cast<std::size_t>(n) * nrows;
  const std::vector<unsigned char> in = encode(interleave(random_complex(count, seed)), storage);
  const std::vector<std::complex<double>> x = pairs(decode(in, 2 * count, storage));
  std::vector<std::complex<double>> ref(count);
  fft_batch_f64(x.data(), ref.data(), nrows, n, inverse);
  const RunOutput out = run_rows(device, k, nrows, in, 2 * count, storage, compute, n);
  const double err = relative_error(out.values, interleave(ref));
  std::string problems;
  if (!(err <= tolerance(compute, storage))) problems += "relative error " + std::to_string(err);
  if (!out.sentinel_kept) problems += " wrote past the last row";
  if (problems.empty()) return problems;
  return name + " nrows " + std::to_string(nrows) + " device " + std::to_string(device) + ": " +
         problems;
}

}  // namespace wispen::test
