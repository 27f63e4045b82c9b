/*
 * Binds RMS, onset strength and tonnetz to Python in resident and staged forms. The resident
 * bindings hand device addresses to the shared feature functions on the caller's stream. The
 * staged ones convert a numpy array, check its shape, allocate a pinned result, upload, call the
 * same resident function on device 0 and copy the block back. Inputs with frames on the last axis
 * are transposed on the host first, since the device code reads one contiguous row per frame.
 */
#include "bindings/frame_feature_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/features/frame_features.h"
#include "cuda_like/ops/frame_counts.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;
using staged::CArray;

// Translates the template type into the prec code of the resident functions: 2 for double, 1 for
// float. The staged path therefore never asks for any other code.
template <typename Real>
constexpr std::int32_t prec_of() {
  return sizeof(Real) == 8 ? 2 : 1;
}

using staged::convert;

// shape is what Python sees. With swapped set, the last two axes have exchanged strides: a (batch,
// 6, frames) array lies in memory as batch blocks of frames rows of 6 values, so a frame-major
// device block can be copied in without a host transpose.
template <typename Real>
py::object make_pinned(const std::vector<std::int64_t>& shape, bool swapped) {
  if constexpr (sizeof(Real) == 8) {
    return swapped ? make_pinned_array_f64_swapped(shape) : make_pinned_array_f64(shape);
  } else {
    return swapped ? make_pinned_array_f32_swapped(shape) : make_pinned_array_f32(shape);
  }
}

// Turns each of count blocks of a rows by b columns into b rows by a columns. One 2 x 3 block 1 2
// 3 / 4 5 6 becomes 1 4 2 5 3 6. The result is a new vector, which leaves the caller's array
// untouched.
template <typename Real>
std::vector<Real> transpose_blocks(const Real* src, std::size_t count, std::size_t a,
                                   std::size_t b) {
  if constexpr (sizeof(Real) == 8) {
    return transpose_last2_f64(src, count, a, b);
  } else {
    return transpose_last2_f32(src, count, a, b);
  }
}

DeviceBuffer output_block(std::size_t bytes) {
  return DeviceBuffer(device_acquire(bytes, nullptr), nullptr);
}

// Takes (batch, samples) and returns (batch, frames). No transpose is needed, because each signal
// is already one contiguous row.
template <typename Real>
py::array rms_staged(const py::handle& y_obj, std::int32_t frame_length, std::int32_t hop,
                     bool center) {
  using T = Real;
  auto y = convert<Real>(y_obj);
  check_arg<std::invalid_argument>(y.ndim() == 2, "rms expects (batch, samples)");
  const std::int64_t batch = y.shape(0), length = y.shape(1);
  // The frame count fixes the result's shape, the device block and the copy size, so it is
  // computed once and passed to all of them. The framing check follows before the device is
  // touched, and so covers an empty batch too.
  const std::int64_t frames = rms_frame_count(length, frame_length, hop, center);
  check_rms_framing(batch, length, frames, frame_length, hop, center, false);
  ensure_device(0);
  py::object result = make_pinned<Real>({batch, frames}, false);
  // With no signals there is nothing to upload or compute; the (0, frames) result goes back as
  // allocated.
  if (batch == 0) return py::reinterpret_borrow<py::array>(result);
  DeviceBuffer dx = staged::upload(y.data(), static_cast<std::size_t>(y.size()), sizeof(Real));
  DeviceBuffer dy = output_block(static_cast<std::size_t>(batch * frames) * sizeof(Real));
  rms_resident(dx.p, dy.p, batch, length, frames, frame_length, hop, center, prec_of<Real>(), 0,
               nullptr);
  // Both handles refer to the same array, so filling out fills result. The byte count must equal
  // the size of dy: 2 signals of 100 frames in float are 2 * 100 * 4 = 800 bytes.
  auto out = py::reinterpret_borrow<py::array>(result);
  check_gpu_result(
      memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * sizeof(T)), kFeaturesSource,
      133, "memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * sizeof(T))", nullptr);
  return out;
}

// Takes (batch, bins, frames) and returns one value per frame as (batch, frames). The bins axis is
// consumed by the computation, so the output needs no swapped strides.
template <typename Real>
py::array onset_strength_staged(const py::handle& s_obj) {
  using T = Real;
  auto s = convert<Real>(s_obj);
  check_arg<std::invalid_argument>(s.ndim() == 3, "onset strength expects (batch, bins, frames)");
  const std::int64_t batch = s.shape(0), bins = s.shape(1), frames = s.shape(2);
  check_onset_plane(batch, frames, bins, "onset strength");
  ensure_device(0);
  py::object result = make_pinned<Real>({batch, frames}, false);
  // Either zero batches or zero frames makes the product 0, and the empty result is returned
  // before any transfer.
  if (batch * frames == 0) return py::reinterpret_borrow<py::array>(result);
  // The array holds all frames of one bin together, while the device call takes frames before
  // bins. After this step the layout is (batch, frames, bins), matching the argument order of the
  // resident call below.
  const std::vector<Real> host =
      transpose_blocks(s.data(), static_cast<std::size_t>(batch), static_cast<std::size_t>(bins),
                       static_cast<std::size_t>(frames));
  DeviceBuffer dx = staged::upload(host.data(), host.size(), sizeof(Real));
  DeviceBuffer dy = output_block(static_cast<std::size_t>(batch * frames) * sizeof(Real));
  onset_strength_resident(dx.p, dy.p, batch, frames, bins, prec_of<Real>(), 0, nullptr);
  auto out = py::reinterpret_borrow<py::array>(result);
  check_gpu_result(
      memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * sizeof(T)), kFeaturesSource,
      156, "memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * sizeof(T))", nullptr);
  return out;
}

// Maps 12 values per frame to 6. The second axis must be exactly 12, because the resident function
// receives only a row count and has no argument for the row width.
template <typename Real>
py::array tonnetz_staged(const py::handle& c_obj) {
  using T = Real;
  auto c = convert<Real>(c_obj);
  check_arg<std::invalid_argument>(c.ndim() == 3 && c.shape(1) == 12,
                                   "tonnetz expects (batch, 12, frames)");
  const std::int64_t batch = c.shape(0), frames = c.shape(2);
  ensure_device(0);
  // The shape is given as (batch, 6, frames) with swapped strides, so the rows of 6 coming from
  // the device fill it directly and Python still sees frames last.
  py::object result = make_pinned<Real>({batch, 6, frames}, true);
  if (batch * frames == 0) return py::reinterpret_borrow<py::array>(result);
  const std::vector<Real> host = transpose_blocks(c.data(), static_cast<std::size_t>(batch), 12,
                                                  static_cast<std::size_t>(frames));
  DeviceBuffer dx = staged::upload(host.data(), host.size(), sizeof(Real));
  DeviceBuffer dy = output_block(static_cast<std::size_t>(batch * frames * 6) * sizeof(Real));
  // Frames are independent of each other, so batch and frames collapse into one row count. A batch
  // of 2 with 100 frames is 200 rows: 2400 values up, 1200 values down.
  tonnetz_resident(dx.p, dy.p, batch * frames, prec_of<Real>(), 0, nullptr);
  auto out = py::reinterpret_borrow<py::array>(result);
  check_gpu_result(
      memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * 6 * sizeof(T)), kFeaturesSource,
      179, "memcpyDtoH(out.mutable_data(), dy.p, (size_t)batch * frames * 6 * sizeof(T))", nullptr);
  return out;
}

}  // namespace

// No argument names are registered, so the parameter order of each lambda is the Python signature,
// and reordering parameters would silently change the meaning of existing calls.
void init_frame_feature_defs(py::module_& m) {
  m.def("rms_resident",
        [](std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
           std::int64_t frames, std::int32_t frame_length, std::int32_t hop, bool center,
           std::int32_t prec, std::int32_t device, std::uint64_t stream) {
          rms_resident(x, out, batch, length, frames, frame_length, hop, center, prec, device,
                       as_stream(stream));
        });
  // The gradient takes the forward result rms along with the signal x, so the caller must keep
  // that output. gy is the gradient of the output and gx the address for the signal's gradient.
  m.def(
      "rms_adjoint_resident",
      [](std::uint64_t x, std::uint64_t rms, std::uint64_t gy, std::uint64_t gx, std::int64_t batch,
         std::int64_t length, std::int64_t frames, std::int32_t frame_length, std::int32_t hop,
         bool center, std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        rms_adjoint_resident(x, rms, gy, gx, batch, length, frames, frame_length, hop, center, prec,
                             device, as_stream(stream));
      });
  m.def("onset_strength_resident",
        [](std::uint64_t m_ptr, std::uint64_t out, std::int64_t batch, std::int64_t frames,
           std::int64_t bins, std::int32_t prec, std::int32_t device, std::uint64_t stream) {
          onset_strength_resident(m_ptr, out, batch, frames, bins, prec, device, as_stream(stream));
        });
  // Unlike the RMS gradient, this one and the tonnetz gradient take the forward input but not the
  // forward output.
  m.def("onset_strength_adjoint_resident",
        [](std::uint64_t m_ptr, std::uint64_t gy, std::uint64_t gm, std::int64_t batch,
           std::int64_t frames, std::int64_t bins, std::int32_t prec, std::int32_t device,
           std::uint64_t stream) {
          onset_strength_adjoint_resident(m_ptr, gy, gm, batch, frames, bins, prec, device,
                                          as_stream(stream));
        });
  m.def("tonnetz_resident", [](std::uint64_t c, std::uint64_t out, std::int64_t rows,
                               std::int32_t prec, std::int32_t device, std::uint64_t stream) {
    tonnetz_resident(c, out, rows, prec, device, as_stream(stream));
  });
  m.def("tonnetz_adjoint_resident",
        [](std::uint64_t c, std::uint64_t gy, std::uint64_t gc, std::int64_t rows,
           std::int32_t prec, std::int32_t device, std::uint64_t stream) {
          tonnetz_adjoint_resident(c, gy, gc, rows, prec, device, as_stream(stream));
        });
  // The staged bindings have no prec argument: the input's dtype picks the instance, and the
  // result has the same precision as that instance.
  m.def("rms_staged",
        [](const py::object& y, std::int32_t frame_length, std::int32_t hop, bool center) {
          return staged::is_double_array(y) ? rms_staged<double>(y, frame_length, hop, center)
                                            : rms_staged<float>(y, frame_length, hop, center);
        });
  m.def("onset_strength_staged", [](const py::object& s) {
    return staged::is_double_array(s) ? onset_strength_staged<double>(s)
                                      : onset_strength_staged<float>(s);
  });
  m.def("tonnetz_staged", [](const py::object& c) {
    return staged::is_double_array(c) ? tonnetz_staged<double>(c) : tonnetz_staged<float>(c);
  });
}

}  // namespace wispen
