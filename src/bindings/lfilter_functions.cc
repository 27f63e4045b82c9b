/*
 * Exposes a recursive filter to Python: a packing call on device addresses, a filter on numpy
 * arrays and a filter on device addresses. Both filter forms take a coefficient block cf with its
 * sizes p and m1, plus an optional history xh and state zy. The staged form checks the sizes of
 * these arrays, uploads what was given, runs the core on device 0 and copies into a pinned array.
 * The resident form passes addresses through, with 0 standing for an absent xh or zy.
 */
#include "bindings/lfilter_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>

#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/lfilter/lfilter_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;
using staged::CArray;

// Picks the pinned allocator at compile time: 8-byte Reals get a float64 array, others a float32
// one.
template <typename Real>
py::object make_pinned(std::int64_t rows, std::int64_t cols) {
  if constexpr (sizeof(Real) == 8) {
    return make_pinned_array_f64({rows, cols});
  } else {
    return make_pinned_array_f32({rows, cols});
  }
}

using staged::convert;

// x filtered by cf on device 0. A history or state given alone pairs with zeros for the other;
// given ones must hold exactly their rows' values, and cf at least a packed block's.
template <typename Real>
py::array lfilter_staged(const py::handle& x_obj, const py::handle& cf_obj, std::int32_t p,
                         std::int32_t m1, const py::object& xh_obj, const py::object& zy_obj) {
  auto x = convert<Real>(x_obj);
  check_arg<std::invalid_argument>(x.ndim() == 2, "lfilter: expected a 2-D (rows, samples) array");
  const std::int64_t R = x.shape(0), T_len = x.shape(1);
  auto cf = convert<Real>(cf_obj);
  static_cast<void>(cf.shape(0));  // a block without a first axis: "invalid axis" (IndexError)
  // p and m1 are validated before they enter the size formulas below, so those can rely on them.
  check_lfilter_shape(p, m1, codegen::kLfilterMaxThreads, codegen::kLfilterSeq);
  // By the formula in the message, m1 = 3 and p = 2 need 3 + 2 + 32 = 37 values. A longer block is
  // accepted and uploaded whole.
  check_arg<std::invalid_argument>(cf.size() >= codegen::lfilter_cf_values(p, m1),
                                   "lfilter: cf must hold at least m1 + p + 8 * p * p values");
  const bool has_xh = !xh_obj.is_none(), has_zy = !zy_obj.is_none();
  CArray<Real> xh, zy;
  if (has_xh) {
    // Just the total count is compared, so the shape is free: 4 rows with m1 = 3 need 8 values,
    // flat or as (4, 2). The same holds for zy with rows * p.
    xh = convert<Real>(xh_obj);
    check_arg<std::invalid_argument>(xh.size() == R * (m1 - 1),
                                     "lfilter: xh must hold rows * (m1 - 1) values");
  }
  if (has_zy) {
    zy = convert<Real>(zy_obj);
    check_arg<std::invalid_argument>(zy.size() == R * p, "lfilter: zy must hold rows * p values");
  }
  ensure_device(0);
  py::object result = make_pinned<Real>(R, T_len);
  // Leaves before any upload, yet after all checks, so an empty input with a bad cf still raises.
  // The returned array keeps its (R, T_len) shape.
  if (R == 0 || T_len == 0) return py::reinterpret_borrow<py::array>(result);
  DeviceBuffer dx = staged::upload(x.data(), static_cast<std::size_t>(x.size()), sizeof(Real));
  DeviceBuffer dcf = staged::upload(cf.data(), static_cast<std::size_t>(cf.size()), sizeof(Real));
  DeviceBuffer dout(device_acquire(static_cast<std::size_t>(R * T_len) * sizeof(Real), nullptr),
                    nullptr);
  // Declared outside the conditions so that uploaded buffers outlive the core call below.
  DeviceBuffer dxh, dzy;
  if (has_xh) dxh = staged::upload(xh.data(), static_cast<std::size_t>(xh.size()), sizeof(Real));
  if (has_zy) dzy = staged::upload(zy.data(), static_cast<std::size_t>(zy.size()), sizeof(Real));
  // An absent array is passed as address 0, and the flag tells the core that at least one of the
  // two was given.
  lfilter_core<Real>(dx.p, dout.p, dcf.p, has_xh ? dxh.p : 0, has_zy ? dzy.p : 0, has_xh || has_zy,
                     R, T_len, p, m1, 0, nullptr, codegen::kLfilterMaxThreads,
                     codegen::kLfilterSeq);
  auto y = py::reinterpret_borrow<py::array>(result);
  // The byte count must match the one dout was acquired with: 2 rows of 1000 float samples are
  // 8000 bytes in both places.
  check_gpu_result(memcpyDtoH(y.mutable_data(), dout.p, (size_t)R * T_len * sizeof(Real)),
                   "src/cuda_like/ops/lfilter", 92,
                   "memcpyDtoH(y.mutable_data(), dout.p, (size_t)R * T_len * sizeof(T))", nullptr);
  return py::reinterpret_borrow<py::array>(result);
}

}  // namespace

void init_lfilter_defs(py::module_& m) {
  m.def(
      "lfilter_pack_resident",
      [](std::uint64_t b, std::uint64_t a, std::uint64_t cf, std::int32_t p, std::int32_t m1,
         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        // No precision is refused here: 2 packs in double and every other value in float. The
        // filter call that uses the block must run in the same precision.
        if (prec == 2) {
          lfilter_pack_core<double>(b, a, cf, p, m1, device, as_stream(stream));
        } else {
          lfilter_pack_core<float>(b, a, cf, p, m1, device, as_stream(stream));
        }
      },
      py::arg("b_ptr"), py::arg("a_ptr"), py::arg("cf_ptr"), py::arg("p"), py::arg("m1"),
      py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "lfilter_staged",
      [](const py::object& x, const py::object& cf, std::int32_t p, std::int32_t m1,
         const py::object& xh, const py::object& zy) {
        // x decides the precision, and cf, xh and zy are converted to match it.
        return staged::is_double_array(x) ? lfilter_staged<double>(x, cf, p, m1, xh, zy)
                                          : lfilter_staged<float>(x, cf, p, m1, xh, zy);
      },
      py::arg("x"), py::arg("cf"), py::arg("p"), py::arg("m1"), py::arg("xh") = py::none(),
      py::arg("zy") = py::none());
  m.def(
      "lfilter_resident",
      [](std::uint64_t x, std::uint64_t y, std::uint64_t cf, std::int64_t rows, std::int64_t n,
         std::int32_t p, std::int32_t m1, std::int32_t prec, std::int32_t device,
         std::uint64_t stream, std::uint64_t xh, std::uint64_t zy, std::int32_t threads,
         std::int32_t seq) {
        // Derived from the addresses, so callers that want a zero start leave both at 0; giving
        // either one turns the state path on.
        const bool has_state = xh != 0 || zy != 0;
        if (prec == 2) {
          // threads and seq come from the caller here, defaulting to 256 and 16, while the staged
          // form passes the codegen constants.
          lfilter_core<double>(x, y, cf, xh, zy, has_state, rows, n, p, m1, device,
                               as_stream(stream), threads, seq);
        } else {
          lfilter_core<float>(x, y, cf, xh, zy, has_state, rows, n, p, m1, device,
                              as_stream(stream), threads, seq);
        }
      },
      py::arg("x_ptr"), py::arg("y_ptr"), py::arg("cf_ptr"), py::arg("rows"), py::arg("n"),
      py::arg("p"), py::arg("m1"), py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0,
      py::arg("xh_ptr") = 0, py::arg("zy_ptr") = 0, py::arg("threads") = 256, py::arg("seq") = 16);
}

}  // namespace wispen
