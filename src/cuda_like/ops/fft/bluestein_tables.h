// The host-built tables of the GPU Bluestein routes: for a length n, its padded convolution
// length M and a direction, the chirp c[k] = exp(i s pi (k^2 mod 2n) / n) (s = -1 forward, +1
// inverse; n entries) and the unscaled forward DFT of length M of the filter h (h[0] = conj c[0],
// h[j] = h[M - j] = conj c[j] for 1 <= j < n, zero elsewhere). Each pair is built on the host
// and uploaded once per process, device, direction and precision; later calls find it by key
// without rebuilding anything.
#pragma once

#include <complex>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// The device addresses of one chirp (n entries) and one filter spectrum (M entries).
struct BluesteinTables {
  devptr_t chirp = 0;
  devptr_t spectrum = 0;
};

// The host tables, in the instance's precision: the float chirp and filter are formed in double
// and rounded, the float spectrum is the float engine's transform of the float filter.
template <typename Real>
std::vector<std::complex<Real>> bluestein_chirp_host(int n, bool inverse);
template <typename Real>
std::vector<std::complex<Real>> bluestein_spectrum_host(int n, int M, bool inverse);

// The forward, unscaled length-M transform of one filter row by the CPU engine.
void bluestein_host_plan_f64(const std::complex<double>* filter, std::complex<double>* spectrum,
                             int M);
void bluestein_host_plan_f32(const std::complex<float>* filter, std::complex<float>* spectrum,
                             int M);

// The tables of (n, M, inverse) on the device current on this thread (ensure_device), named
// "blueb_<n>_<inverse>_<component bytes>_<device>" and "bluef_<n>_<M>_<inverse>_<component
// bytes>_<device>". A failed upload leaves no table behind and throws the table cache's error.
BluesteinTables bluestein_tables_f64(int n, int M, bool inverse);
BluesteinTables bluestein_tables_f32(int n, int M, bool inverse);

}  // namespace wispen
