/*
 * Provides batched complex and real FFTs to Python in two forms. The staged form converts a numpy
 * array to C order, allocates a pinned result, and sends both through run_staged, which uploads,
 * enqueues, waits and downloads on device 0. The resident form takes device addresses and only
 * enqueues on the caller's device and stream, so the caller does the waiting. Both forms end in
 * the same fft and rfft drivers; the staged form picks the instance from the input's dtype, the
 * resident one from prec.
 */
#include "bindings/fft_functions.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged copies and waits, as their error messages name it.

using staged::CArray;

// Real is the component type: an 8-byte Real gives complex128, otherwise complex64. if constexpr
// compiles just the branch that applies.
template <typename Real>
py::object pinned_complex(std::int64_t rows, std::int64_t cols) {
  if constexpr (sizeof(Real) == 8) {
    return make_pinned_array_c128({rows, cols});
  } else {
    return make_pinned_array_c64({rows, cols});
  }
}

template <typename Real>
py::object pinned_real(std::int64_t rows, std::int64_t cols) {
  if constexpr (sizeof(Real) == 8) {
    return make_pinned_array_f64({rows, cols});
  } else {
    return make_pinned_array_f32({rows, cols});
  }
}

// The borrow does no type check, so the object must already be a numpy array. The pointer is valid
// only while that array lives; callers keep their own reference until the download is over.
void* array_data(const py::object& array) {
  return py::reinterpret_borrow<py::array>(array).mutable_data();
}

// Device 0, default stream: dx = the host rows, then `enqueue` from dx into dy, wait, and the
// result rows copied into `result`. The lines name each step's place in its error text.
template <typename Enqueue>
void run_staged(const void* host, std::size_t in_bytes, std::size_t out_bytes, void* result,
                const Enqueue& enqueue, int copy_in_line, const char* copy_in_text, int sync_line,
                int copy_out_line, const char* copy_out_text) {
  // Both blocks are acquired for the default stream (nullptr), the same stream the enqueued
  // transform runs on. Input and output sizes are separate because a real transform changes the
  // byte count.
  DeviceBuffer dx(device_acquire(in_bytes, nullptr), nullptr);
  DeviceBuffer dy(device_acquire(out_bytes, nullptr), nullptr);
  check_gpu_result(memcpyHtoD(dx.p, host, in_bytes), kFftSource, copy_in_line, copy_in_text,
                   nullptr);
  // The callback only enqueues, so dx and dy must stay alive until the wait below returns.
  enqueue(dx.p, dy.p);
  // The transform has to finish before dy is read. Waiting as a separate step also reports a
  // failure of the enqueued work under its own text rather than as a failed copy.
  check_gpu_result(streamSynchronize(nullptr), kFftSource, sync_line, "streamSynchronize(nullptr)",
                   nullptr);
  check_gpu_result(memcpyDtoH(result, dy.p, out_bytes), kFftSource, copy_out_line, copy_out_text,
                   nullptr);
}

template <typename Real>
py::object fft_staged(const py::handle& object, bool inverse) {
  using Complex = std::complex<Real>;
  auto x = CArray<Complex>::ensure(object);
  // A failed conversion leaves a null array, so !x has to be tested before ndim is read.
  if (!x || x.ndim() != 2) {
    PyErr_Clear();
    throw std::invalid_argument("fft: x must be [B, N] complex");
  }
  const std::int64_t B = x.shape(0);
  const std::int64_t N64 = x.shape(1);
  ensure_device(0);
  check_arg<std::invalid_argument>(N64 >= 1, "fft: n must be at least 1");
  // The driver takes a 32-bit length. The check must come before the cast, which would otherwise
  // wrap a longer row to a wrong N.
  check_arg<std::invalid_argument>(N64 <= INT32_MAX, "fft: n exceeds the 32-bit length range");
  const auto N = static_cast<std::int32_t>(N64);
  py::object out = pinned_complex<Real>(B, N);
  // An empty batch returns its (0, N) array here, before any device block of zero bytes is
  // requested. The shape and length checks above still apply to it.
  if (B == 0) return out;
  // Each factor is widened to size_t before multiplying, so the product is not limited to 32 bits.
  // Two rows of 1024 complex64 values take 1024 * 2 * 8 = 16384 bytes, the same in and out.
  const std::size_t bytes =
      static_cast<std::size_t>(N) * static_cast<std::size_t>(B) * sizeof(Complex);
  run_staged(
      x.data(), bytes, bytes, array_data(out),
      [&](devptr_t dx, devptr_t dy) {
        fft_c2c_enqueue<Real>(dx, dy, static_cast<std::uint64_t>(B), N, inverse, false, 0, nullptr,
                              nullptr, false);
      },
      1373, "memcpyHtoD(dx.p, x.data(), bytes)", 1378, 1380,
      "memcpyDtoH(out.mutable_data(), dy.p, bytes)");
  return out;
}

// Covers both real directions. With inverse set, object holds half spectra and n_arg is the output
// length; otherwise object holds real rows, the length comes from their shape, and n_arg is
// ignored.
template <typename Real>
py::object rfft_irfft_staged(const py::handle& object, bool inverse, std::int64_t n_arg) {
  using Complex = std::complex<Real>;
  ensure_device(0);
  if (inverse) {
    // The irfft binding already takes n as a 32-bit integer, so this cast loses nothing.
    const auto n = static_cast<std::int32_t>(n_arg);
    auto X = CArray<Complex>::ensure(object);
    // The length cannot be recovered from the spectrum: n = 8 and n = 9 both need 8 / 2 + 1 = 5
    // columns. The caller therefore names n, and the column count is checked against it.
    if (!X || X.ndim() != 2 || X.shape(1) != n / 2 + 1) {
      PyErr_Clear();
      throw std::invalid_argument("irfft: X must be [B, n // 2 + 1] complex");
    }
    check_arg<std::invalid_argument>(n >= 1, "irfft: n must be at least 1");
    const std::int64_t B = X.shape(0);
    py::object out = pinned_real<Real>(B, n);
    if (B == 0) return out;
    // Input and output sizes differ. For n = 8 in float, a row is 5 * 8 = 40 bytes of spectrum and
    // 8 * 4 = 32 bytes of samples.
    const std::size_t xb =
        static_cast<std::size_t>(B) * static_cast<std::size_t>(n / 2 + 1) * sizeof(Complex);
    const std::size_t yb = static_cast<std::size_t>(n) * static_cast<std::size_t>(B) * sizeof(Real);
    run_staged(
        X.data(), xb, yb, array_data(out),
        [&](devptr_t dx, devptr_t dy) {
          rfft_enqueue<Real>(dx, dy, static_cast<std::uint64_t>(B), n, true, false, 0, nullptr,
                             nullptr);
        },
        1420, "memcpyHtoD(dX.p, X.data(), xb)", 1422, 1424,
        "memcpyDtoH(out.mutable_data(), dy.p, yb)");
    return out;
  }
  auto x = CArray<Real>::ensure(object);
  if (!x || x.ndim() != 2) {
    PyErr_Clear();
    throw std::invalid_argument("rfft: x must be [B, N] real");
  }
  const std::int64_t B = x.shape(0);
  const std::int64_t N64 = x.shape(1);
  check_arg<std::invalid_argument>(N64 >= 1, "rfft: n must be at least 1");
  check_arg<std::invalid_argument>(N64 <= INT32_MAX, "rfft: n exceeds the 32-bit length range");
  const auto N = static_cast<std::int32_t>(N64);
  // A real row has a symmetric spectrum, so only N / 2 + 1 bins are kept: 5 for N = 8, 4 for N =
  // 7.
  py::object out = pinned_complex<Real>(B, N / 2 + 1);
  if (B == 0) return out;
  const std::size_t xb = static_cast<std::size_t>(N) * static_cast<std::size_t>(B) * sizeof(Real);
  const std::size_t yb =
      static_cast<std::size_t>(B) * static_cast<std::size_t>(N / 2 + 1) * sizeof(Complex);
  run_staged(
      x.data(), xb, yb, array_data(out),
      [&](devptr_t dx, devptr_t dy) {
        rfft_enqueue<Real>(dx, dy, static_cast<std::uint64_t>(B), N, false, false, 0, nullptr,
                           nullptr);
      },
      1406, "memcpyHtoD(dx.p, x.data(), xb)", 1408, 1410,
      "memcpyDtoH(out.mutable_data(), dy.p, yb)");
  return out;
}

// The double instance runs only for numpy's own descriptor of `type`.
bool is_dtype(const py::array& a, const py::dtype& type) {
  return a.dtype().ptr() == type.ptr();
}

// The drivers take an unsigned row count, and a negative B cast to it would become an enormous
// batch. op only prefixes the error text.
std::uint64_t row_count(std::int64_t B, const char* op) {
  check_arg<std::invalid_argument>(B >= 0, std::string(op) + ": B must be non-negative");
  return static_cast<std::uint64_t>(B);
}

using staged::as_stream;

// prec 2 selects the double driver. For the float driver, prec 0 and 3 both set the flag after
// inverse, and prec 3 alone also sets the last one; prec 1 leaves both false.
void fft_resident(std::uint64_t x, std::uint64_t out, std::int64_t B, std::int32_t N, bool inverse,
                  std::int32_t prec, std::int32_t dev, std::uint64_t stream) {
  const std::uint64_t rows = row_count(B, "fft");
  if (prec == 2) {
    fft_c2c_enqueue_f64(x, out, rows, N, inverse, false, dev, as_stream(stream), nullptr, false);
  } else {
    fft_c2c_enqueue_f32(x, out, rows, N, inverse, prec == 0 || prec == 3, dev, as_stream(stream),
                        nullptr, prec == 3);
  }
}

// Shared by both real directions; inverse picks the driver's direction and the name used in the
// row count error. Here prec 0 and 3 lead to the same call.
void real_resident(std::uint64_t x, std::uint64_t out, std::int64_t B, std::int32_t n,
                   std::int32_t prec, std::int32_t dev, std::uint64_t stream, bool inverse) {
  const std::uint64_t rows = row_count(B, inverse ? "irfft" : "rfft");
  if (prec == 2) {
    rfft_enqueue_f64(x, out, rows, n, inverse, false, dev, as_stream(stream), nullptr);
  } else {
    rfft_enqueue_f32(x, out, rows, n, inverse, prec == 0 || prec == 3, dev, as_stream(stream),
                     nullptr);
  }
}

}  // namespace

void init_fft_defs(py::module_& m) {
  m.def(
      "fft_staged",
      [](const py::array& x, bool inverse) -> py::array {
        // Wrapping one branch gives the conditional the type py::array. An object that is already
        // an array is kept as it is by that conversion, so the pinned result is not copied.
        return is_dtype(x, py::dtype::of<std::complex<double>>())
                   ? py::array(fft_staged<double>(x, inverse))
                   : fft_staged<float>(x, inverse);
      },
      py::arg("x"), py::arg("inverse"));
  m.def(
      "rfft_staged",
      [](const py::array& x) -> py::array {
        // The 0 fills n_arg, which the forward direction does not read.
        return is_dtype(x, py::dtype::of<double>()) ? rfft_irfft_staged<double>(x, false, 0)
                                                    : rfft_irfft_staged<float>(x, false, 0);
      },
      py::arg("x"));
  m.def(
      "irfft_staged",
      [](const py::array& X, std::int32_t n) -> py::array {
        return is_dtype(X, py::dtype::of<std::complex<double>>())
                   ? rfft_irfft_staged<double>(X, true, n)
                   : rfft_irfft_staged<float>(X, true, n);
      },
      py::arg("X"), py::arg("n"));
  m.def("fft_resident", &fft_resident, py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"),
        py::arg("inverse"), py::arg("prec"), py::arg("dev"), py::arg("stream"));
  m.def(
      "rfft_resident",
      [](std::uint64_t x, std::uint64_t out, std::int64_t B, std::int32_t N, std::int32_t prec,
         std::int32_t dev,
         std::uint64_t stream) { real_resident(x, out, B, N, prec, dev, stream, false); },
      py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"), py::arg("prec"), py::arg("dev"),
      py::arg("stream"));
  m.def(
      "irfft_resident",
      [](std::uint64_t X, std::uint64_t out, std::int64_t B, std::int32_t n, std::int32_t prec,
         std::int32_t dev,
         std::uint64_t stream) { real_resident(X, out, B, n, prec, dev, stream, true); },
      py::arg("X"), py::arg("out"), py::arg("B"), py::arg("n"), py::arg("prec"), py::arg("dev"),
      py::arg("stream"));
}

}  // namespace wispen
