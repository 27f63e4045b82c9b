// FFTW's double and float interfaces behind one name, for the benchmarks that time the engine
// against it: allocation, forward plans of `rows` contiguous rows of n complex values, execution
// and clean-up.
#pragma once

#include <fftw3.h>

#include <cstddef>

namespace wispen::bench {

template <class Real>
struct FftwPrecision;

template <>
struct FftwPrecision<double> {
  using Plan = fftw_plan;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void release(void* p) { fftw_free(p); }
  static Plan plan(int n, int rows, void* in, void* out, unsigned flags) {
    auto* i = static_cast<fftw_complex*>(in);
    auto* o = static_cast<fftw_complex*>(out);
    return fftw_plan_many_dft(1, &n, rows, i, nullptr, 1, n, o, nullptr, 1, n, FFTW_FORWARD, flags);
  }
  static void run(Plan p) { fftw_execute(p); }
  static void destroy(Plan p) { fftw_destroy_plan(p); }
};

template <>
struct FftwPrecision<float> {
  using Plan = fftwf_plan;
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void release(void* p) { fftwf_free(p); }
  static Plan plan(int n, int rows, void* in, void* out, unsigned flags) {
    auto* i = static_cast<fftwf_complex*>(in);
    auto* o = static_cast<fftwf_complex*>(out);
    return fftwf_plan_many_dft(1, &n, rows, i, nullptr, 1, n, o, nullptr, 1, n, FFTW_FORWARD,
                               flags);
  }
  static void run(Plan p) { fftwf_execute(p); }
  static void destroy(Plan p) { fftwf_destroy_plan(p); }
};

}  // namespace wispen::bench
