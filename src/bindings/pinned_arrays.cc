/*
 * Builds numpy arrays over blocks of the pinned pool and transposes host matrices. Each typed
 * maker forwards to one template, which checks the element count and byte size, derives the
 * strides, acquires the block and passes its ownership to a capsule that the array keeps as its
 * base. The checks come before the acquisition, so a bad shape takes nothing from the pool. The
 * transposes are separate and return ordinary vectors.
 */
#include "bindings/pinned_arrays.h"

#include <pybind11/numpy.h>

#include <complex>
#include <limits>
#include <span>
#include <stdexcept>

#include "common/checks.h"
#include "cuda_like/ops/frame_counts.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// kPlain is C order; kSwapped shows the last two axes exchanged relative to the order in memory.
enum class ArrayLayout { kPlain, kSwapped };

constexpr const char* kSizeOverflow = "array size overflows";

// a · b, or std::overflow_error "array size overflows" past the index range of numpy.
py::ssize_t checked_product(py::ssize_t a, py::ssize_t b) {
  // The builtin returns true on overflow, hence the negation; product is used only after the check
  // has passed.
  py::ssize_t product = 0;
  check_arg<std::overflow_error>(!__builtin_mul_overflow(a, b, &product), kSizeOverflow);
  return product;
}

// Byte strides of the layout. Computed with overflow checks: an array with a zero extent has no
// elements, yet its other extents still enter its strides.
std::vector<py::ssize_t> byte_strides(const std::vector<std::int64_t>& shape, py::ssize_t item,
                                      ArrayLayout layout) {
  std::vector<py::ssize_t> strides(shape.size());
  if (layout == ArrayLayout::kSwapped) {
    const py::ssize_t d1 = shape[1], d2 = shape[2];
    // For shape (2, 80, 100) of floats this gives (32000, 4, 320). Element [1, 3, 5] then lies at
    // byte 32000 + 12 + 1600 = 33612, which is element 8403 of the block.
    strides = {checked_product(checked_product(d1, d2), item), item, checked_product(d1, item)};
    return strides;
  }
  py::ssize_t step = item;
  // Strides grow from the last axis outwards: shape (2, 3, 4) of doubles gives (96, 32, 8).
  // Testing before the decrement ends the unsigned loop correctly, also for rank 0. A zero extent
  // makes the strides of the axes before it 0.
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step = checked_product(step, shape[i]);
  }
  return strides;
}

template <typename T>
py::object make_pinned_array(const std::vector<std::int64_t>& shape, ArrayLayout layout) {
  // byte_strides reads shape[1] and shape[2] for the swapped layout, so the rank must be settled
  // first.
  check_invariant(layout == ArrayLayout::kPlain || shape.size() == 3,
                  "a swapped result array has three axes");
  const std::uint64_t numel = checked_numel(std::span<const std::int64_t>(shape));
  // Dividing the limit instead of multiplying numel keeps the test itself from overflowing. It
  // also makes the byte count passed to pinned_acquire below exact.
  check_arg<std::overflow_error>(
      numel <= static_cast<std::uint64_t>(std::numeric_limits<py::ssize_t>::max()) / sizeof(T),
      kSizeOverflow);
  const std::vector<py::ssize_t> strides =
      byte_strides(shape, static_cast<py::ssize_t>(sizeof(T)), layout);
  // The block stays owned here until the capsule has taken it, so a failed capsule creation
  // gives it back instead of losing it.
  PinnedBuffer block(pinned_acquire(static_cast<std::size_t>(numel) * sizeof(T)));
  py::capsule owner(block.p, &release_pinned_capsule);
  void* data = block.p;
  // From here the capsule alone gives the block back. Clearing the pointer any earlier would lose
  // the block if creating the capsule threw.
  block.p = nullptr;
  // A failure here drops `owner`, whose destructor gives the block back.
  return py::array(py::dtype::of<T>(), std::vector<py::ssize_t>(shape.begin(), shape.end()),
                   strides, data, owner);
}

template <typename Real>
std::vector<Real> transpose_last2(const Real* src, std::size_t count, std::size_t a,
                                  std::size_t b) {
  std::size_t block = 0, total = 0;
  // Both products are checked before the vector is sized, since a wrapped total would make the
  // loops write past its end.
  if (__builtin_mul_overflow(a, b, &block) || __builtin_mul_overflow(count, block, &total)) {
    throw std::length_error("transpose_last2: element count overflows");
  }
  std::vector<Real> out(total);
  for (std::size_t i = 0; i < count; ++i) {
    const Real* from = src + i * block;
    Real* to = out.data() + i * block;
    for (std::size_t j = 0; j < a; ++j) {
      // With a = 2 and b = 3, the values 1 2 3 4 5 6 become 1 4 2 5 3 6: column k of the source
      // turns into row k of the result.
      for (std::size_t k = 0; k < b; ++k) to[k * a + j] = from[j * b + k];
    }
  }
  return out;
}

}  // namespace

void release_pinned_capsule(void* block) {
  pinned_release(block);
}

py::object make_pinned_array_c128(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<std::complex<double>>(shape, ArrayLayout::kPlain);
}
py::object make_pinned_array_c64(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<std::complex<float>>(shape, ArrayLayout::kPlain);
}
py::object make_pinned_array_f64(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<double>(shape, ArrayLayout::kPlain);
}
py::object make_pinned_array_f32(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<float>(shape, ArrayLayout::kPlain);
}
// The swapped makers need exactly three extents; another rank fails the invariant check in the
// template.
py::object make_pinned_array_c128_swapped(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<std::complex<double>>(shape, ArrayLayout::kSwapped);
}
py::object make_pinned_array_c64_swapped(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<std::complex<float>>(shape, ArrayLayout::kSwapped);
}
py::object make_pinned_array_f64_swapped(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<double>(shape, ArrayLayout::kSwapped);
}
py::object make_pinned_array_f32_swapped(const std::vector<std::int64_t>& shape) {
  return make_pinned_array<float>(shape, ArrayLayout::kSwapped);
}

std::vector<double> transpose_last2_f64(const double* src, std::size_t count, std::size_t a,
                                        std::size_t b) {
  return transpose_last2(src, count, a, b);
}
std::vector<float> transpose_last2_f32(const float* src, std::size_t count, std::size_t a,
                                       std::size_t b) {
  return transpose_last2(src, count, a, b);
}

}  // namespace wispen
