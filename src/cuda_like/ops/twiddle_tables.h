// Device twiddle tables of the double-precision FFT kernels. The host builds each table in
// double and it is uploaded once per process and device: kind "f", the twiddles of a complex
// transform of length n with the tables of one Rader stage appended, and kind "s", the split
// twiddles of the real-input transforms of the framed kernels. Float and half kernels form
// their twiddles in registers; their drivers still pass a valid address, so every float table
// is a placeholder of one zero entry.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// Block A: n entries exp(-2 pi i j/n). With a Rader prime p (0 for none) and m = p - 1, three
// more blocks of m entries: B exp(-2 pi i j/m); C the Rader kernel spectrum of p; D the
// discrete logarithm of j + 1 (re) and g^-j mod p (im), g the primitive root of p.
std::vector<std::complex<double>> fft_twiddles_host(int n, int p);

// For a power of two n: n/4 entries exp(-2 pi i k/(n/2)), then n/2 entries exp(-2 pi i k/n).
std::vector<std::complex<double>> half_spectrum_twiddles(int n);

// The device block named "tw<kind>_<n>_<entries>_<component bytes>", uploaded on its first
// request.
devptr_t upload_twiddles_f64(const std::vector<std::complex<double>>& v, int n, char kind);
devptr_t upload_twiddles_f32(const std::vector<std::complex<float>>& v, int n, char kind);

// The FFT twiddle table of length n with the Rader tables of p (0 for none), found by a 64-bit
// key without formatting or allocating once it exists.
devptr_t fft_twiddle_table_f64(int n, int p);
devptr_t fft_twiddle_table_f32(int n, int p);

// The split twiddle table of a real transform of length n.
devptr_t split_twiddle_table_f64(int n);
devptr_t split_twiddle_table_f32(int n);

// The builders handed to the keyed table cache; they refer to the caller's arguments, which
// outlive them because they run inside the call.
struct fft_twiddle_table_build_f64 {  // NOLINT: named as the table family is known
  const int& n;
  const int& p;
  devptr_t operator()() const;
};
struct split_twiddle_table_build_f64 {  // NOLINT: named as the table family is known
  const int& n;
  devptr_t operator()() const;
};

// The 64-bit keys of the four table families.
std::uint64_t fft_twiddle_table_key(int n, int p, int component_bytes);
std::uint64_t split_twiddle_table_key(int n, int component_bytes);

}  // namespace wispen
