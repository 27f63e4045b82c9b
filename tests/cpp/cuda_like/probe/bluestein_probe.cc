// The single-kernel Bluestein transforms run on numpy rows for the Python tests: the caller
// passes the chirp and filter spectrum it made from their formulas (complex64 tables run the
// float kernel, complex128 the double one); the probe generates the kernel for M =
// bluestein_length(n) with the drivers' threads per row and one row per block (pair mode for
// the real kernels), launches it on device 0 of the stand-in driver by its contract with
// scale = (inverse ? 1/n : 1) / P(M), and returns the rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/fft_bluestein_kernel.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/irfft_bluestein_kernel.h"
#include "codegen/kernels/rfft_bluestein_kernel.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/backend/device_pool.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/bluestein.h"
#include "probe_checks.h"

namespace py = pybind11;

namespace {

using wispen::Precision;
using wispen::codegen::GeneratedKernel;

using wispen::probe::checked;

// Owns one pool block on the null stream for the length of a call. The buffer member gives it back
// on destruction, also when a later check throws.
struct Block {
  explicit Block(std::size_t bytes) : b{wispen::device_acquire(bytes, nullptr), nullptr} {}
  wispen::DeviceBuffer b;
};

// kind 0 complex, 1 real forward, 2 inverse real.
template <class Real>
py::array bluestein_fused(const py::array& x, int n, int kind, bool inverse, bool pair,
                          const py::array_t<std::complex<Real>, py::array::c_style>& bch,
                          const py::array_t<std::complex<Real>, py::array::c_style>& filt) {
  if (x.ndim() != 2 || x.shape(0) < 1) throw py::value_error("rows must be a non-empty 2-D array");
  // The rows are copied to the device as one run of bytes, so gaps or another axis order would put
  // values in the wrong places.
  if (!(x.flags() & py::array::c_style)) throw py::value_error("rows must be C-contiguous");
  const std::int64_t nrows = x.shape(0);
  const int M = wispen::bluestein_length(n);
  // The filter spectrum has to match the M computed here, since the kernel is generated for that
  // length.
  if (bch.size() != n || filt.size() != M) throw py::value_error("tables of n and M entries");
  const bool dbl = sizeof(Real) == 8;
  const Precision prec = dbl ? Precision::kDouble : Precision::kFloat;
  int leftover = 1;
  const wispen::RadixList radices = wispen::factorize_fft_radices(M, false, leftover);
  const auto& d = wispen::codegen::cuda_backend();
  // Threads per row, at least 16. For M = 1024 the complex kernel gets 64 and the real ones 32;
  // above 1024 all kinds use M / 16, so M = 2048 gives 128.
  const int tpf = kind == 0 ? std::max(16, M / 16) : std::max(16, M > 1024 ? M / 16 : M / 32);
  const GeneratedKernel k =
      kind == 0 ? wispen::codegen::gen_fft_bluestein_conv_kernel(n, M, radices, prec, tpf, d, 1)
      : kind == 1
          ? wispen::codegen::gen_rfft_bluestein_kernel(n, M, radices, prec, tpf, d, 1, pair)
          : wispen::codegen::gen_irfft_bluestein_kernel(n, M, radices, prec, tpf, d, 1, pair);
  // Makes device 0 current before the blocks are acquired, because the pool lends blocks of the
  // current device.
  const wispen::device_handle_t dev = wispen::ensure_device(0);
  const wispen::devptr_t tw =
      dbl ? wispen::fft_twiddle_table_f64(M, 0) : wispen::fft_twiddle_table_f32(M, 0);
  // A real forward transform keeps n / 2 + 1 columns: n = 10 gives 6 complex values per row, while
  // the other kinds give 10. The row count is widened first, so the product is computed in
  // std::size_t.
  const std::size_t out_count =
      static_cast<std::size_t>(nrows) * (kind == 1 ? static_cast<std::size_t>(n / 2 + 1) : n);
  // Elements of the inverse real transform are single reals; those of the other kinds are real and
  // imaginary pairs. For n = 10 in double that is 80 bytes per row for the inverse real and 96 for
  // the real forward.
  const std::size_t out_bytes = out_count * (kind == 2 ? sizeof(Real) : 2 * sizeof(Real));
  const std::size_t in_bytes = static_cast<std::size_t>(x.nbytes());
  Block din(in_bytes), dout(out_bytes), dbch(bch.nbytes()), dfilt(filt.nbytes());
  checked(wispen::memcpyHtoD(din.b.p, x.data(), in_bytes), "memcpyHtoD");
  checked(wispen::memcpyHtoD(dbch.b.p, bch.data(), bch.nbytes()), "memcpyHtoD");
  checked(wispen::memcpyHtoD(dfilt.b.p, filt.data(), filt.nbytes()), "memcpyHtoD");
  // The quotient is formed in double and narrowed once at the end, so the float kernel gets a
  // factor rounded a single time.
  Real scale =
      static_cast<Real>((inverse ? 1.0 / n : 1.0) /
                        static_cast<double>(wispen::codegen::bluestein_prime_product(radices)));
  int rows = static_cast<int>(nrows);
  // A non-const copy, because the address of the const handle does not convert to the void
  // pointers of the argument array.
  wispen::devptr_t twp = tw;
  // Each entry is the address of an argument's value, in the order of the kernel's parameters. The
  // types must match the kernel's in size, which is why scale is a Real and rows an int.
  void* args[] = {&din.b.p, &dout.b.p, &twp, &dbch.b.p, &dfilt.b.p, &scale, &rows};
  // The key is derived from the source and the entry name, so a changed text asks for its function
  // under a new key.
  const std::string key =
      "probe_" + std::to_string(wispen::kernel_disk_key(k.source, k.launch.entry)) + "_";
  const wispen::kernel_function_t fn = wispen::get_function(
      key, dev, [&] { return k.source; }, k.launch.entry.c_str());
  checked(wispen::launch_kernel(fn, k.launch.grid_x(nrows), k.launch.grid_y(nrows), k.launch.block,
                                k.launch.shared_bytes, args, k.launch.entry.c_str(), nullptr),
          "launch_kernel");
  const py::ssize_t cols = kind == 1 ? n / 2 + 1 : n;
  // Only the inverse real transform returns a real array; its byte count was computed for single
  // reals above, so shape and copy agree.
  if (kind == 2) {
    py::array_t<Real> result({x.shape(0), cols});
    checked(wispen::memcpyDtoH(result.mutable_data(), dout.b.p, out_bytes), "memcpyDtoH");
    return result;
  }
  py::array_t<std::complex<Real>> result({x.shape(0), cols});
  checked(wispen::memcpyDtoH(result.mutable_data(), dout.b.p, out_bytes), "memcpyDtoH");
  return result;
}

}  // namespace

void add_bluestein_probe(py::module_& m) {
  m.def("bluestein_length", &wispen::bluestein_length);
  // Both precisions share one Python name. pybind11 first tries the overloads without converting,
  // so C-ordered complex128 tables pass over this one and reach the double version instead of
  // being narrowed.
  m.def("bluestein_fused", &bluestein_fused<float>, py::arg("x"), py::arg("n"), py::arg("kind"),
        py::arg("inverse"), py::arg("pair"), py::arg("bch"), py::arg("filt"));
  m.def("bluestein_fused", &bluestein_fused<double>, py::arg("x"), py::arg("n"), py::arg("kind"),
        py::arg("inverse"), py::arg("pair"), py::arg("bch"), py::arg("filt"));
}
