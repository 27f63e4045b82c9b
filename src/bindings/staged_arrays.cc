/*
 * Picks the float or double driver from an input's numpy dtype and moves host values into new
 * device blocks, choosing the upload routine by element width.
 */
#include "bindings/staged_arrays.h"

namespace py = pybind11;

namespace wispen::staged {

bool is_double_array(const py::handle& object) {
  py::array a = py::array::ensure(object);
  if (!a) {
    PyErr_Clear();
    return false;
  }
  if (a.dtype().kind() == 'f' && a.dtype().itemsize() == 2) {
    throw py::type_error("float16 input is not supported here; cast to float32");
  }
  return (a.dtype().kind() == 'f' && a.dtype().itemsize() == 8) ||
         (a.dtype().kind() == 'c' && a.dtype().itemsize() == 16);
}

DeviceBuffer upload(const void* data, std::size_t count, std::size_t es) {
  // A zero count takes a 256-byte block, so the caller still holds a real allocation.
  if (count == 0) return DeviceBuffer(device_acquire(256, nullptr), nullptr);
  if (es == 4) return upload_to_device_4(data, count);
  if (es == 8) return upload_to_device_8(data, count);
  return upload_to_device_16(data, count);
}

}  // namespace wispen::staged
