// Result arrays of the staged GPU functions: numpy arrays over a page-locked block of the pinned
// pool, so that a staged driver's last device-to-host copy writes straight into the array Python
// receives. An unnamed capsule owns the block and gives it back to the pool when the array and
// everything that views it (slices, objects taking it as their base) are gone. Plain arrays are
// C-ordered; swapped arrays of shape (B, d1, d2) show a block that holds, per batch item, a
// d2 × d1 row-major matrix (frame-major kernel output: frames × bins) as (B, bins, frames)
// without a copy. Also the host transposes that staged drivers apply before an upload. Needs the
// interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wispen {

// Plain (C-ordered) result arrays of any rank. A negative extent throws std::invalid_argument
// "array dimension must be non-negative", a size past 64 bits std::overflow_error "array size
// overflows", both before anything is allocated; a zero extent gives an empty array that still
// owns a pooled block.
pybind11::object make_pinned_array_c128(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_c64(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_f64(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_f32(const std::vector<std::int64_t>& shape);

// Swapped result arrays of shape (B, d1, d2), byte strides (d1·d2·s, s, d1·s): element
// [b, i, j] lies at element b·d1·d2 + j·d1 + i of the block.
pybind11::object make_pinned_array_c128_swapped(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_c64_swapped(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_f64_swapped(const std::vector<std::int64_t>& shape);
pybind11::object make_pinned_array_f32_swapped(const std::vector<std::int64_t>& shape);

// The capsule destructor of the result arrays: gives the block back to the pinned pool.
void release_pinned_capsule(void* block);

// From count × a × b values in C order, a new vector holding each a × b block transposed to
// b × a: out[i·a·b + k·a + j] = src[i·a·b + j·b + k]. Throws std::length_error when the element
// count does not fit in memory's size type or a vector.
std::vector<double> transpose_last2_f64(const double* src, std::size_t count, std::size_t a,
                                        std::size_t b);
std::vector<float> transpose_last2_f32(const float* src, std::size_t count, std::size_t a,
                                       std::size_t b);

}  // namespace wispen
