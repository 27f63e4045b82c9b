// The shared-memory FFT kernels run on numpy rows for the Python tests: each function generates
// the kernel, compiles it through the process's NVRTC (the stand-in NVRTC, which the test
// selects), launches it on device 0 of the stand-in driver by its contract and returns the
// rows. complex64/float32 rows run the float kernels, complex128/float64 the double ones. An
// empty batch is refused before anything is launched, as the kernels need at least one row.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/irfft_smem_kernel.h"
#include "codegen/kernels/rfft_smem_kernel.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/backend/device_pool.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "probe_checks.h"

namespace py = pybind11;

namespace {

using wispen::Precision;
using wispen::codegen::GeneratedKernel;

using wispen::probe::checked;

wispen::RadixList radices_of(int n) {
  int leftover = 1;
  return wispen::factorize_fft_radices(n, false, leftover);
}

// Gives the batch size or raises ValueError. The dimension check comes first because shape(0) here
// and shape(1) in the callers need both axes to exist: shape (3, 8) returns 3, while (0, 8) is
// refused.
std::int64_t checked_rows(const py::array& a) {
  if (a.ndim() != 2) throw py::value_error("rows must be a 2-D array");
  if (a.shape(0) < 1) throw py::value_error("an empty batch has no launch");
  return a.shape(0);
}

// Runs `k` over nrows rows: `in` bytes in, `out_bytes` back.
py::bytes run(const GeneratedKernel& k, const void* in, std::size_t in_bytes, std::size_t out_bytes,
              std::int64_t nrows, wispen::devptr_t tw) {
  const wispen::device_handle_t dev = wispen::ensure_device(0);
  // The key is built from the source text and the entry name, so configurations that generate
  // different text are looked up under different keys instead of sharing one compiled function.
  const std::string key =
      "probe_" + std::to_string(wispen::kernel_disk_key(k.source, k.launch.entry)) + "_";
  const wispen::kernel_function_t fn = wispen::get_function(
      key, dev, [&] { return k.source; }, k.launch.entry.c_str());
  // The two sides are sized apart because a real transform changes the byte count: 4 rows of 8
  // floats take 128 bytes in, and their 5 bins per row take 4 * 5 * 8 = 160 bytes out.
  wispen::DeviceBuffer din{wispen::device_acquire(in_bytes, nullptr), nullptr};
  wispen::DeviceBuffer dout{wispen::device_acquire(out_bytes, nullptr), nullptr};
  checked(wispen::memcpyHtoD(din.p, in, in_bytes), "memcpyHtoD");
  int rows = static_cast<int>(nrows);
  // The launch takes the addresses of its arguments, in the order input, output, twiddles, row
  // count. The count is narrowed to int beforehand so that its address points to a 32-bit value.
  void* args[] = {&din.p, &dout.p, &tw, &rows};
  checked(wispen::launch_kernel(fn, k.launch.grid_x(nrows), 1, k.launch.block,
                                k.launch.shared_bytes, args, k.launch.entry.c_str(), nullptr),
          "launch_kernel");
  // The string is a byte buffer with an explicit length, so zero bytes inside the rows survive the
  // trip through py::bytes.
  std::string back(out_bytes, '\0');
  checked(wispen::memcpyDtoH(back.data(), dout.p, out_bytes), "memcpyDtoH");
  return py::bytes(back);
}

// The result has the shape of the input. The array flags leave out forcecast, so pybind11 will not
// narrow complex128 rows to complex64; this keeps double rows out of the float overload, which is
// registered first.
template <class Real>
py::array fft_smem(const py::array_t<std::complex<Real>, py::array::c_style>& x, bool inverse,
                   int tpf, int rpb, bool shp) {
  const std::int64_t nrows = checked_rows(x);
  const int n = static_cast<int>(x.shape(1));
  const bool dbl = sizeof(Real) == 8;
  const Precision prec = dbl ? Precision::kDouble : Precision::kFloat;
  const GeneratedKernel k = wispen::codegen::gen_fft_smem_kernel(
      n, radices_of(n), prec, tpf, wispen::codegen::cuda_backend(), inverse, rpb, prec, shp);
  // Device 0 must be current before the twiddle table is fetched, since the table is device memory
  // and run() selects the device only later.
  wispen::ensure_device(0);
  const wispen::devptr_t tw = dbl ? wispen::fft_twiddle_table_f64(n, wispen::largest_rader_prime(n))
                                  : wispen::fft_twiddle_table_f32(n, 0);
  const std::size_t bytes = static_cast<std::size_t>(x.size()) * sizeof(std::complex<Real>);
  const py::bytes out = run(k, x.data(), bytes, bytes, nrows, tw);
  py::array_t<std::complex<Real>> result({x.shape(0), x.shape(1)});
  std::memcpy(result.mutable_data(), std::string(out).data(), bytes);
  return result;
}

template <class Real>
py::array rfft_smem(const py::array_t<Real, py::array::c_style>& x, int tpf, int rpb,
                    bool two_row) {
  const std::int64_t nrows = checked_rows(x);
  const int n = static_cast<int>(x.shape(1));
  const bool dbl = sizeof(Real) == 8;
  const Precision prec = dbl ? Precision::kDouble : Precision::kFloat;
  // Length of the complex FFT inside the real transform, which is what the radices factor: n =
  // 1000 gives 1000 with two_row and 500 without. The division truncates, so n must be even when
  // two_row is false.
  const int L = two_row ? n : n / 2;
  const GeneratedKernel k = wispen::codegen::gen_rfft_smem_kernel(
      n, radices_of(L), prec, tpf, wispen::codegen::cuda_backend(), rpb, prec, two_row, false);
  wispen::ensure_device(0);
  // The table is requested for the full n even when the FFT has length n / 2, as splitting a
  // half-length result into bins needs n-th roots of unity. The Rader prime belongs to L, the
  // length that is factored.
  const wispen::devptr_t tw = dbl ? wispen::fft_twiddle_table_f64(n, wispen::largest_rader_prime(L))
                                  : wispen::fft_twiddle_table_f32(n, 0);
  // Both n = 8 and n = 9 give 5 bins. The type is py::ssize_t so that the two extents of the
  // result shape below have one type.
  const py::ssize_t nb = n / 2 + 1;
  const std::size_t out_bytes = static_cast<std::size_t>(nrows * nb) * sizeof(std::complex<Real>);
  const py::bytes out =
      run(k, x.data(), static_cast<std::size_t>(x.size()) * sizeof(Real), out_bytes, nrows, tw);
  py::array_t<std::complex<Real>> result({x.shape(0), nb});
  std::memcpy(result.mutable_data(), std::string(out).data(), out_bytes);
  return result;
}

// n is a parameter because the bin count does not determine it: 5 bins fit both n = 8 and n = 9.
template <class Real>
py::array irfft_smem(const py::array_t<std::complex<Real>, py::array::c_style>& X, int n, int tpf,
                     int rpb, bool two_row) {
  const std::int64_t nrows = checked_rows(X);
  // The kernel is generated from n while the input buffer is sized from X, so a mismatch would
  // have the kernel step through rows of another width.
  if (X.shape(1) != n / 2 + 1) throw py::value_error("rows must hold n // 2 + 1 bins");
  const bool dbl = sizeof(Real) == 8;
  const Precision prec = dbl ? Precision::kDouble : Precision::kFloat;
  const int L = two_row ? n : n / 2;
  const GeneratedKernel k = wispen::codegen::gen_irfft_smem_kernel(
      n, radices_of(L), prec, tpf, wispen::codegen::cuda_backend(), rpb, prec, two_row, false);
  wispen::ensure_device(0);
  const wispen::devptr_t tw = dbl ? wispen::fft_twiddle_table_f64(n, wispen::largest_rader_prime(L))
                                  : wispen::fft_twiddle_table_f32(n, 0);
  const std::size_t out_bytes = static_cast<std::size_t>(nrows * n) * sizeof(Real);
  const py::bytes out =
      run(k, X.data(), static_cast<std::size_t>(X.size()) * sizeof(std::complex<Real>), out_bytes,
          nrows, tw);
  py::array_t<Real> result({X.shape(0), static_cast<py::ssize_t>(n)});
  std::memcpy(result.mutable_data(), std::string(out).data(), out_bytes);
  return result;
}

}  // namespace

void add_fft_kernel_probe(py::module_& m) {
  m.def("nvrtc_standin_path", [] { return std::string(WISPEN_TEST_NVRTC_STANDIN); });
  m.def("fft_smem", &fft_smem<float>, py::arg("x"), py::arg("inverse"), py::arg("tpf"),
        py::arg("rpb"), py::arg("shp"));
  m.def("fft_smem", &fft_smem<double>, py::arg("x"), py::arg("inverse"), py::arg("tpf"),
        py::arg("rpb"), py::arg("shp"));
  m.def("rfft_smem", &rfft_smem<float>, py::arg("x"), py::arg("tpf"), py::arg("rpb"),
        py::arg("two_row"));
  m.def("rfft_smem", &rfft_smem<double>, py::arg("x"), py::arg("tpf"), py::arg("rpb"),
        py::arg("two_row"));
  m.def("irfft_smem", &irfft_smem<float>, py::arg("X"), py::arg("n"), py::arg("tpf"),
        py::arg("rpb"), py::arg("two_row"));
  m.def("irfft_smem", &irfft_smem<double>, py::arg("X"), py::arg("n"), py::arg("tpf"),
        py::arg("rpb"), py::arg("two_row"));
}
