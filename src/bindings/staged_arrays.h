// What the staged convolution and filter functions share: the driver choice by the input's
// dtype, uploads of converted arrays and the stream handle of a resident call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "gpu_backend.h"

namespace wispen::staged {

template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// `object` as a C-ordered array of T; a failed conversion raises numpy's pending error (the
// converting constructor keeps it, where array_t::ensure would clear it).
template <typename T>
CArray<T> convert(const pybind11::handle& object) {
  return CArray<T>(pybind11::reinterpret_borrow<pybind11::object>(object));
}

// A dimension as a 32-bit count; larger ones become -1, which the drivers' checks refuse.
inline std::int32_t narrow_dim(pybind11::ssize_t d) {
  return d > std::numeric_limits<std::int32_t>::max() ? -1 : static_cast<std::int32_t>(d);
}

// Whether `object` is a float64 or complex128 array (the double driver). Objects numpy cannot
// view select the float driver; a float16 array throws pybind11::type_error "float16 input is not
// supported here; cast to float32".
bool is_double_array(const pybind11::handle& object);

// `count` values of `es` bytes uploaded to a new device block (an empty array still gets one).
DeviceBuffer upload(const void* data, std::size_t count, std::size_t es);

inline stream_t as_stream(std::uint64_t stream) {
  return reinterpret_cast<stream_t>(static_cast<std::uintptr_t>(stream));
}

}  // namespace wispen::staged
