/*
 * Projects mel rows by a matrix P and computes cepstra from signals, for numpy arrays (staged) and
 * for device addresses (resident). A staged call works on device 0 with a null stream: it
 * converts, checks, uploads, launches and copies the output into a new pinned array. A resident
 * call launches on the caller's device and stream, writes to the caller's address and returns
 * nothing. Both kinds share the helpers that read P and the bank and the same driver templates;
 * the lambdas at the end choose the element type.
 */
#include "bindings/cepstra_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/cepstra/cepstra_driver.h"
#include "cuda_like/ops/cepstra/inverse_mel_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;
using staged::CArray;

using staged::convert;

// P as a C-contiguous float64 array and its extents (n_out, n_in). An array without two axes
// fails in the shape access with IndexError "invalid axis"; extents past 32 bits are refused.
struct Projection {
  // Holds the converted matrix. table_of reads it through a raw pointer, so the Projection must
  // outlive that call.
  CArray<double> p;
  std::int32_t n_out = 0;
  std::int32_t n_in = 0;
};
Projection read_projection(const py::handle& P) {
  Projection r{convert<double>(P)};
  const py::ssize_t n_out = r.p.shape(0), n_in = r.p.shape(1);
  // The shape reads above have already thrown for fewer than two axes, so this check is left to
  // refuse more of them, such as a (4, 3, 2) P.
  check_arg<std::invalid_argument>(r.p.ndim() == 2,
                                   "inverse_mel_scale: expected a 2-D (n_out, n_in) P");
  constexpr py::ssize_t kMax = std::numeric_limits<std::int32_t>::max();
  // Must come before the casts: 2147483648 rows would turn into -2147483648.
  check_arg<std::invalid_argument>(n_out <= kMax && n_in <= kMax,
                                   "inverse_mel_scale: P has more than 2147483647 rows or columns");
  r.n_out = static_cast<std::int32_t>(n_out);
  r.n_in = static_cast<std::int32_t>(n_in);
  return r;
}

// Gets the device address of P's table for one element type and orientation. P is passed as
// doubles whatever Real is. The call takes no device, so each caller runs ensure_device first.
template <typename Real>
devptr_t table_of(const Projection& pr, const std::string& key, bool transposed) {
  return inverse_mel_matrix_table<Real>(pr.p.data(), pr.n_out, pr.n_in, key, transposed);
}

// M (rows, n_in) projected by P on device 0: a new (rows, n_out) array.
template <typename Real>
py::array inverse_mel_scale_staged(const py::handle& M_obj, const py::handle& P_obj,
                                   const std::string& key, bool clamp) {
  auto M = convert<Real>(M_obj);
  check_arg<std::invalid_argument>(M.ndim() == 2, "expected a 2-D (rows, n_in) array");
  const std::int64_t rows = M.shape(0), n_in = M.shape(1);
  const Projection pr = read_projection(P_obj);
  // Both matrices have n_in as their last axis: M (5, 80) with P (40, 80) gives a (5, 40) result.
  check_arg<std::invalid_argument>(pr.n_in == n_in,
                                   "inverse_mel_scale: P columns must match M's n_in");
  ensure_device(0);
  const devptr_t table = table_of<Real>(pr, key, false);
  py::object result;
  if constexpr (sizeof(Real) == 8) {
    // Made before the empty test below, so that zero rows still return an array of the right shape
    // and type.
    result = make_pinned_array_f64({rows, pr.n_out});
  } else {
    result = make_pinned_array_f32({rows, pr.n_out});
  }
  // With no rows the (0, n_out) array goes back as it is, and nothing is uploaded or launched. The
  // borrow takes its own reference, so the array survives the release of result.
  if (rows == 0) return py::reinterpret_borrow<py::array>(result);
  DeviceBuffer dm = staged::upload(M.data(), static_cast<std::size_t>(M.size()), sizeof(Real));
  const std::size_t out_count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(pr.n_out);
  // Acquired and released under the null stream, the same one the launch below uses.
  DeviceBuffer dout(device_acquire(out_count * sizeof(Real), nullptr), nullptr);
  // The mode is 1 to clamp and 0 to leave negative values. The 0 after it fills the slot where the
  // gradient below passes g.
  pmatmul_launch<Real>(dm.p, dout.p, rows, pr.n_in, pr.n_out, table, clamp ? 1 : 0, 0, 0, nullptr);
  auto out = py::reinterpret_borrow<py::array>(result);
  check_gpu_result(
      memcpyDtoH(out.mutable_data(), dout.p, out_count * sizeof(Real)), "src/cuda_like/ops/cepstra",
      256, "memcpyDtoH(out.mutable_data(), dout.p, (size_t)rows * n_out * sizeof(T))", nullptr);
  return out;
}

// Queues one projection from m (frames × n_in) to out (frames × n_out), both device addresses of
// Real elements. P is converted and checked on the host at each call, before the device is
// selected. Nothing is copied back.
template <typename Real>
void inverse_mel_scale_resident(std::uint64_t m, std::uint64_t out, std::int64_t frames,
                                const py::handle& P, const std::string& key, bool clamp,
                                std::int32_t device, stream_t stream) {
  const Projection pr = read_projection(P);
  ensure_device(device);
  const devptr_t table = table_of<Real>(pr, key, false);
  pmatmul_launch<Real>(m, out, frames, pr.n_in, pr.n_out, table, clamp ? 1 : 0, 0, device, stream);
}

// gm (frames × n_in) = g (frames × n_out), masked where M·Pᵀ < 0 when clamping, times P.
template <typename Real>
void inverse_mel_scale_adjoint_resident(std::uint64_t m, std::uint64_t g, std::uint64_t gm,
                                        std::int64_t frames, const py::handle& P,
                                        const std::string& key, bool clamp, std::int32_t device,
                                        stream_t stream) {
  const Projection pr = read_projection(P);
  ensure_device(device);
  const devptr_t plain = table_of<Real>(pr, key, false);
  // The plain table recomputes the projection for the mask, and the transposed one carries n_out
  // columns back to n_in. Both are asked for under the same key and differ by the flag.
  const devptr_t transposed = table_of<Real>(pr, key, true);
  devptr_t input = g;
  // Declared outside the branch because input may point into it until the last launch has been
  // queued.
  DeviceBuffer masked;
  if (clamp) {
    check_arg<std::invalid_argument>(frames >= 0, "inverse_mel_scale: rows must be non-negative");
    constexpr std::int64_t kMaxElements = std::int64_t{2147483647} * 256;
    // Dividing the limit keeps the test itself from overflowing, as frames * n_out could. For
    // n_out 40 the largest accepted frames is 549755813632 / 40 = 13743895340.
    check_arg<std::invalid_argument>(frames <= kMaxElements / pr.n_out,
                                     "wispen_pmatmul: rows * n_out exceeds the grid.x limit");
    // Returned to the pool bucket of `stream`: its next user runs after these launches.
    const std::size_t count =
        static_cast<std::size_t>(frames > 0 ? frames : 1) * static_cast<std::size_t>(pr.n_out);
    // Zero frames are counted as one row, so the request still covers n_out elements.
    masked = DeviceBuffer(device_acquire(count * sizeof(Real), stream), stream);
    // Mode 2 repeats the forward product from m and lets g through where it is not negative. If a
    // row of the product is (3, -1) and g is (5, 7), masked receives (5, 0), as a clamped output
    // does not respond to its input.
    pmatmul_launch<Real>(m, masked.p, frames, pr.n_in, pr.n_out, plain, 2, g, device, stream);
    input = masked.p;
  }
  // The column counts trade places against the forward call. Mode 0 is needed even when clamp is
  // set, since a gradient may well be negative.
  pmatmul_launch<Real>(input, gm, frames, pr.n_out, pr.n_in, transposed, 0, 0, device, stream);
}

// The view of a filter bank converted to float64; a bank without two axes fails here with
// numpy's axis error (IndexError "invalid axis").
FilterBankView bank_view(const CArray<double>& fb) {
  // The view only borrows fb's pointer. Both callers keep fb as a local for the whole call; a view
  // of a temporary would dangle.
  const std::int64_t rows = fb.shape(0);
  const std::int64_t cols = fb.shape(1);
  return FilterBankView{fb.data(), rows, cols};
}

// Cepstra of y (batch, samples) on device 0: a new (batch, n_out, frames) array whose memory is
// frame-major (the swapped layout).
template <typename Real>
py::object cepstra_staged(const py::handle& y_obj, const py::handle& window, const py::handle& bank,
                          std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t n_out,
                          double lifter, double top_db, double eps) {
  auto y = convert<Real>(y_obj);
  check_arg<std::invalid_argument>(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const CArray<double> fb = convert<double>(bank);
  const FilterBankView view = bank_view(fb);
  const std::int64_t B = y.shape(0), T = y.shape(1);
  // The frame count and the checks made with it come before the device is selected, so arguments
  // refused here cost no device work.
  const std::int32_t frames = cepstra_checked_frames(T, view, n_fft, hop, center, n_out, eps);
  const WindowArg arg = window_arg_init(window);
  ensure_device(0);
  // Python indexes (batch, n_out, frames) while the memory runs batch, frames, n_out as the device
  // writes it, so one flat copy is enough. With n_out 13 and 100 frames, element [1, 4, 7] lies at
  // 1 * 1300 + 7 * 13 + 4 = 1395.
  py::object result = sizeof(Real) == 8 ? make_pinned_array_f64_swapped({B, n_out, frames})
                                        : make_pinned_array_f32_swapped({B, n_out, frames});
  const std::size_t count = static_cast<std::size_t>(B) * static_cast<std::size_t>(frames) *
                            static_cast<std::size_t>(n_out);
  // An empty batch returns the empty array before any upload or device allocation.
  if (count == 0) return result;
  DeviceBuffer din = staged::upload(y.data(), static_cast<std::size_t>(y.size()), sizeof(Real));
  DeviceBuffer dout(device_acquire(count * sizeof(Real), nullptr), nullptr);
  cepstra_core<Real>(din.p, dout.p, B, T, view, n_fft, hop, center, n_out, lifter, top_db, eps, arg,
                     0, nullptr);
  void* data = py::reinterpret_borrow<py::array>(result).mutable_data();
  check_gpu_result(memcpyDtoH(data, dout.p, count * sizeof(Real)), "src/cuda_like/ops/cepstra", 327,
                   "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * n_out * sizeof(T))",
                   nullptr);
  return result;
}

// The output size is not worked out here: the caller must have sized out for its batch, n_out and
// frames. No ensure_device call is made either; the device number goes to the core.
void cepstra_resident(std::uint64_t y, std::uint64_t out, std::int64_t batch, std::int64_t length,
                      const py::object& bank, std::int32_t n_fft, std::int32_t hop, bool center,
                      std::int32_t n_out, double lifter, double top_db, double eps,
                      const py::handle& window, std::int32_t prec, std::int32_t device,
                      std::uint64_t stream) {
  // Kept as a local because view points into it during the core call.
  const CArray<double> fb = convert<double>(bank);
  const FilterBankView view = bank_view(fb);
  const WindowArg arg = window_arg_init(window);
  // No half cepstra: every precision but 2 runs in float32.
  if (prec == 2) {
    cepstra_core<double>(y, out, batch, length, view, n_fft, hop, center, n_out, lifter, top_db,
                         eps, arg, device, as_stream(stream));
  } else {
    cepstra_core<float>(y, out, batch, length, view, n_fft, hop, center, n_out, lifter, top_db, eps,
                        arg, device, as_stream(stream));
  }
}

}  // namespace

void init_cepstra_defs(py::module_& m) {
  m.def(
      "inverse_mel_scale_staged",
      [](const py::object& M, const py::object& P, const std::string& key, bool clamp) {
        // M alone selects the instance. P is read as float64 in both, so a float32 M with a
        // float64 P still gives a float32 result.
        return staged::is_double_array(M) ? inverse_mel_scale_staged<double>(M, P, key, clamp)
                                          : inverse_mel_scale_staged<float>(M, P, key, clamp);
      },
      py::arg("M"), py::arg("P"), py::arg("key"), py::arg("clamp"));
  m.def(
      "inverse_mel_scale_resident",
      [](std::uint64_t m_ptr, std::uint64_t out_ptr, std::int64_t frames, const py::object& P,
         const std::string& key, bool clamp, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        // Code 2 treats both addresses as double data, any other code as float data. P's own type
        // has no part in the choice.
        if (prec == 2) {
          inverse_mel_scale_resident<double>(m_ptr, out_ptr, frames, P, key, clamp, device,
                                             as_stream(stream));
        } else {
          inverse_mel_scale_resident<float>(m_ptr, out_ptr, frames, P, key, clamp, device,
                                            as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("out_ptr"), py::arg("frames"), py::arg("P"), py::arg("key"),
      py::arg("clamp"), py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "inverse_mel_scale_adjoint_resident",
      [](std::uint64_t m_ptr, std::uint64_t g_ptr, std::uint64_t gm_ptr, std::int64_t frames,
         const py::object& P, const std::string& key, bool clamp, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        // Placed ahead of the dispatch so that a half request fails before P is converted or a
        // pool buffer is taken.
        check_arg<std::invalid_argument>(
            prec != 0, "inverse_mel_scale: half gradients compute in f32 - upcast");
        if (prec == 2) {
          inverse_mel_scale_adjoint_resident<double>(m_ptr, g_ptr, gm_ptr, frames, P, key, clamp,
                                                     device, as_stream(stream));
        } else {
          inverse_mel_scale_adjoint_resident<float>(m_ptr, g_ptr, gm_ptr, frames, P, key, clamp,
                                                    device, as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("g_ptr"), py::arg("gm_ptr"), py::arg("frames"), py::arg("P"),
      py::arg("key"), py::arg("clamp"), py::arg("prec"), py::arg("device") = 0,
      py::arg("stream") = 0);
  m.def(
      "cepstra_staged",
      [](const py::object& y, const py::object& window, const py::object& fb, std::int32_t n_fft,
         std::int32_t hop, bool center, std::int32_t n_out, double lifter, double top_db,
         double eps) -> py::array {
        // The staged function returns a plain object that is known to be an array, so a borrow
        // without a type check will do. It takes its own reference before the temporary drops the
        // first.
        return py::reinterpret_borrow<py::array>(
            wants_double_instance(y) ? cepstra_staged<double>(y, window, fb, n_fft, hop, center,
                                                              n_out, lifter, top_db, eps)
                                     : cepstra_staged<float>(y, window, fb, n_fft, hop, center,
                                                             n_out, lifter, top_db, eps));
      },
      py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
      py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"),
      py::arg("eps") = 1e-10);
  // eps has no default here, unlike the 1e-10 of the staged form, so resident callers must pass
  // it.
  m.def("cepstra_resident", &cepstra_resident, py::arg("y_ptr"), py::arg("out_ptr"),
        py::arg("batch"), py::arg("length"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"), py::arg("eps"),
        py::arg("window"), py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
