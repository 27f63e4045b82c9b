/*
 * Convolves the rows of a with the rows of b through a real FFT, a complex FFT or a direct driver,
 * and offers the convolution gradient on device addresses. A staged call brings both inputs to one
 * element type, checks the row counts, uploads, runs the core on device 0 and copies rows × outlen
 * results into a new pinned array. A resident call makes no checks of its own: it picks the
 * instance from prec and forwards the addresses and extents to the same cores.
 */
#include "bindings/conv_functions.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/conv/conv_driver.h"
#include "cuda_like/ops/conv_direct/conv_direct_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;
using staged::CArray;

// Picks the pinned array maker for T at compile time. The last branch tests nothing, so a new
// element type needs its own branch or it would get a complex64 array.
template <typename T>
py::object pinned_rows(std::int64_t rows, std::int64_t cols) {
  if constexpr (std::is_same_v<T, double>) {
    return make_pinned_array_f64({rows, cols});
  } else if constexpr (std::is_same_v<T, float>) {
    return make_pinned_array_f32({rows, cols});
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return make_pinned_array_c128({rows, cols});
  } else {
    return make_pinned_array_c64({rows, cols});
  }
}

using staged::convert;

// conv_fft_staged and conv_cplx_staged: T is the element (real or complex), Real its part.
template <typename T, typename Real>
py::array conv_staged(const py::handle& a_obj, const py::handle& b_obj, std::int64_t nf,
                      std::int64_t start, std::int64_t outlen) {
  // Equal parameters mean real data: <float, float> gives false, <std::complex<float>, float>
  // gives true.
  constexpr bool kComplex = !std::is_same_v<T, Real>;
  auto a = convert<T>(a_obj);
  // b takes the type chosen from a, so a float64 kernel beside a float32 signal is rounded to
  // float32.
  auto b = convert<T>(b_obj);
  check_arg<std::invalid_argument>(a.ndim() == 2 && b.ndim() == 2,
                                   "expected 2-D (rows, samples) arrays");
  const std::int64_t R = a.shape(0), n = a.shape(1), Rb = b.shape(0), m = b.shape(1);
  // One kernel row serves every signal row; otherwise they pair up. For eight rows in a, b may
  // have 1 or 8, and 3 is refused.
  check_arg<std::invalid_argument>(Rb == 1 || Rb == R, "conv: b rows must be 1 or match a");
  // Needed before the size_t cast below: two rows with outlen -1 make -2, which would wrap to a
  // huge size.
  check_arg<std::invalid_argument>(outlen >= 0, "conv: outlen must be non-negative");
  ensure_device(0);
  DeviceBuffer da = staged::upload(a.data(), static_cast<std::size_t>(a.size()), sizeof(T));
  DeviceBuffer db = staged::upload(b.data(), static_cast<std::size_t>(b.size()), sizeof(T));
  DeviceBuffer dy(device_acquire(static_cast<std::size_t>(R * outlen) * sizeof(T), nullptr),
                  nullptr);
  if constexpr (kComplex) {
    // The complex core has no half storage flag. The real one has, and gets false because the data
    // was converted to Real.
    conv_cplx_core<Real>(da.p, db.p, dy.p, R, Rb, n, m, nf, start, outlen, 0, nullptr);
  } else {
    conv_fft_core<Real>(da.p, db.p, dy.p, R, Rb, n, m, nf, start, outlen, false, 0, nullptr);
  }
  // Made after the core has returned, so an exception from the core comes before any pinned memory
  // is requested.
  py::object result = pinned_rows<T>(R, outlen);
  auto y = py::reinterpret_borrow<py::array>(result);
  // With no output elements the core has still been called, and just the copy is left out. The
  // caller gets an empty array of shape (R, outlen).
  if (R * outlen > 0) {
    // Both branches copy R * outlen elements of T, as std::complex<Real> is T in the first and
    // Real is T in the second. They differ in the error text.
    if constexpr (kComplex) {
      check_gpu_result(
          memcpyDtoH(y.mutable_data(), dy.p, (size_t)R * outlen * sizeof(std::complex<Real>)),
          "src/cuda_like/ops/conv", 316,
          "memcpyDtoH(y.mutable_data(), dy.p, (size_t)R * outlen * sizeof(std::complex<T>))",
          nullptr);
    } else {
      check_gpu_result(memcpyDtoH(y.mutable_data(), dy.p, (size_t)R * outlen * sizeof(Real)),
                       "src/cuda_like/ops/conv", 289,
                       "memcpyDtoH(y.mutable_data(), dy.p, (size_t)R * outlen * sizeof(T))",
                       nullptr);
    }
  }
  // The borrow adds a reference of its own, so the array outlives the local handles.
  return py::reinterpret_borrow<py::array>(result);
}

// Follows the same path as conv_staged but for real data alone and without an FFT length. Its
// conversion failures are reported differently, as described below.
template <typename Real>
py::array conv_direct_staged(const py::array& a_in, const py::array& b_in, std::int64_t start,
                             std::int64_t outlen) {
  // ensure hands back an empty array instead of throwing, which lets a failed conversion and a
  // wrong number of axes share one error message.
  auto a = CArray<Real>::ensure(a_in);
  auto b = CArray<Real>::ensure(b_in);
  // The empty tests must stay ahead of the ndim calls, which would otherwise read through a null
  // handle.
  if (!a || !b || a.ndim() != 2 || b.ndim() != 2) {
    // No Python error may stay pending beside the C++ exception, which pybind11 turns into a
    // ValueError.
    PyErr_Clear();
    throw std::invalid_argument("conv_direct: expected 2-D (rows, samples) arrays");
  }
  const std::int64_t R = a.shape(0), n = a.shape(1), Rb = b.shape(0), m = b.shape(1);
  const std::int64_t L = outlen;
  check_arg<std::invalid_argument>(Rb == 1 || Rb == R,
                                   "conv_direct: kernel rows must be 1 or match the signal rows");
  // As in conv_staged, a negative length has to be refused before it reaches the unsigned size
  // below.
  check_arg<std::invalid_argument>(L >= 0, "conv_direct: counts and lengths must be non-negative");
  ensure_device(0);
  DeviceBuffer da = staged::upload(a.data(), static_cast<std::size_t>(a.size()), sizeof(Real));
  DeviceBuffer db = staged::upload(b.data(), static_cast<std::size_t>(b.size()), sizeof(Real));
  DeviceBuffer dy(device_acquire(static_cast<std::size_t>(R * L) * sizeof(Real), nullptr), nullptr);
  // The false sits where the resident form passes prec == 0: numpy input has been converted to
  // Real, so it is not stored as half.
  conv_direct_core<Real>(da.p, db.p, dy.p, R, Rb, n, m, start, L, false, 0, nullptr);
  py::object result = pinned_rows<Real>(R, L);
  auto y = py::reinterpret_borrow<py::array>(result);
  if (R * L > 0) {
    check_gpu_result(memcpyDtoH(y.mutable_data(), dy.p, (size_t)(R * L) * sizeof(Real)),
                     "src/cuda_like/ops/conv_direct", 62,
                     "memcpyDtoH(y.mutable_data(), dy.p, (size_t)(R * L) * sizeof(T))", nullptr);
  }
  return py::reinterpret_borrow<py::array>(result);
}

}  // namespace

void init_conv_defs(py::module_& m) {
  m.def(
      "conv_fft_staged",
      [](const py::object& a, const py::object& b, std::int64_t nf, std::int64_t start,
         std::int64_t outlen) {
        // Only a is tested. The type found there fixes the conversion of b and the type of the
        // result.
        return staged::is_double_array(a) ? conv_staged<double, double>(a, b, nf, start, outlen)
                                          : conv_staged<float, float>(a, b, nf, start, outlen);
      },
      py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"), py::arg("outlen"));
  // The kernel length is called mm in C++, where m already names the module; Python callers still
  // pass it as m.
  m.def(
      "conv_fft_resident",
      [](std::uint64_t a, std::uint64_t b, std::uint64_t y, std::int64_t rows, std::int64_t rows_b,
         std::int64_t n, std::int64_t mm, std::int64_t nf, std::int64_t start, std::int64_t outlen,
         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        // Code 0 uses the float instance with the half flag set, and any code other than 0 and 2
        // uses it with the flag clear. In the double branch the flag is a plain false.
        if (prec == 2) {
          conv_fft_core<double>(a, b, y, rows, rows_b, n, mm, nf, start, outlen, false, device,
                                as_stream(stream));
        } else {
          conv_fft_core<float>(a, b, y, rows, rows_b, n, mm, nf, start, outlen, prec == 0, device,
                               as_stream(stream));
        }
      },
      py::arg("a_ptr"), py::arg("b_ptr"), py::arg("y_ptr"), py::arg("rows"), py::arg("rows_b"),
      py::arg("n"), py::arg("m"), py::arg("nf"), py::arg("start"), py::arg("outlen"),
      py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "conv_cplx_staged",
      [](const py::object& a, const py::object& b, std::int64_t nf, std::int64_t start,
         std::int64_t outlen) {
        // The test on a picks the width here as well: complex128 in and out, or complex64 for
        // whatever it turns down, real input included.
        return staged::is_double_array(a)
                   ? conv_staged<std::complex<double>, double>(a, b, nf, start, outlen)
                   : conv_staged<std::complex<float>, float>(a, b, nf, start, outlen);
      },
      py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"), py::arg("outlen"));
  m.def(
      "conv_cplx_resident",
      [](std::uint64_t a, std::uint64_t b, std::uint64_t y, std::int64_t rows, std::int64_t rows_b,
         std::int64_t n, std::int64_t mm, std::int64_t nf, std::int64_t start, std::int64_t outlen,
         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        // No half flag can be passed on, so every code but 2 treats the addresses as complex float
        // data, code 0 among them.
        if (prec == 2) {
          conv_cplx_core<double>(a, b, y, rows, rows_b, n, mm, nf, start, outlen, device,
                                 as_stream(stream));
        } else {
          conv_cplx_core<float>(a, b, y, rows, rows_b, n, mm, nf, start, outlen, device,
                                as_stream(stream));
        }
      },
      py::arg("a_ptr"), py::arg("b_ptr"), py::arg("y_ptr"), py::arg("rows"), py::arg("rows_b"),
      py::arg("n"), py::arg("m"), py::arg("nf"), py::arg("start"), py::arg("outlen"),
      py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "conv_direct_staged",
      [](const py::array& a, const py::array& b, std::int64_t start, std::int64_t outlen) {
        // Compares descriptor objects, not their meaning. numpy keeps one descriptor for native
        // float64, so such arrays match; a byte-swapped float64 array has a different one and is
        // computed in float, as are integer arrays.
        return a.dtype().ptr() == py::dtype::of<double>().ptr()
                   ? conv_direct_staged<double>(a, b, start, outlen)
                   : conv_direct_staged<float>(a, b, start, outlen);
      },
      py::arg("a"), py::arg("b"), py::arg("start"), py::arg("outlen"));
  m.def(
      "conv_direct_resident",
      [](std::uint64_t a, std::uint64_t b, std::uint64_t y, std::int64_t rows, std::int64_t rows_b,
         std::int64_t n, std::int64_t mm, std::int64_t start, std::int64_t outlen,
         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        // The same precision rule as in conv_fft_resident, but with no nf, since the direct method
        // uses no transform.
        if (prec == 2) {
          conv_direct_core<double>(a, b, y, rows, rows_b, n, mm, start, outlen, false, device,
                                   as_stream(stream));
        } else {
          conv_direct_core<float>(a, b, y, rows, rows_b, n, mm, start, outlen, prec == 0, device,
                                  as_stream(stream));
        }
      },
      py::arg("a_ptr"), py::arg("b_ptr"), py::arg("y_ptr"), py::arg("rows"), py::arg("rows_b"),
      py::arg("n"), py::arg("m"), py::arg("start"), py::arg("outlen"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
  // Takes one more flag than the forward calls for the kind of data: cplx chooses real or complex
  // inside a single core, where the forward side has two separate functions.
  m.def(
      "conv_adjoint_resident",
      [](std::uint64_t gy, std::uint64_t w, std::uint64_t out, std::int64_t rows,
         std::int64_t rows_w, std::int64_t len_g, std::int64_t len_w, std::int64_t nf,
         std::int64_t off, std::int64_t sl_start, std::int64_t sl_len, std::int64_t sum_rows,
         std::int64_t cplx, std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        // sum_rows and cplx arrive as integers and any nonzero value switches them on, so -1 acts
        // like 1. Half storage stays available in the float branch, with cplx set or not.
        if (prec == 2) {
          conv_adjoint_core<double>(gy, w, out, rows, rows_w, len_g, len_w, nf, off, sl_start,
                                    sl_len, sum_rows != 0, cplx != 0, false, device,
                                    as_stream(stream));
        } else {
          conv_adjoint_core<float>(gy, w, out, rows, rows_w, len_g, len_w, nf, off, sl_start,
                                   sl_len, sum_rows != 0, cplx != 0, prec == 0, device,
                                   as_stream(stream));
        }
      },
      py::arg("gy_ptr"), py::arg("w_ptr"), py::arg("out_ptr"), py::arg("rows"), py::arg("rows_w"),
      py::arg("len_g"), py::arg("len_w"), py::arg("nf"), py::arg("off"), py::arg("sl_start"),
      py::arg("sl_len"), py::arg("sum_rows"), py::arg("cplx"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
