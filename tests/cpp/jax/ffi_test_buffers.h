// Host buffers of the FFI bridge's tests: the element-type codes as XLA passes them, buffers
// filled with a sentinel (so that a test sees whether a refused call wrote to its result) and
// the text of a handler's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen {

inline constexpr auto kF32 = static_cast<std::int32_t>(ElementType::kF32);
inline constexpr auto kF64 = static_cast<std::int32_t>(ElementType::kF64);
inline constexpr auto kC64 = static_cast<std::int32_t>(ElementType::kC64);
inline constexpr auto kC128 = static_cast<std::int32_t>(ElementType::kC128);

}  // namespace wispen

namespace wispen::jax {

inline constexpr double kSentinel = 12345.0;

// A buffer of doubles, two per element (enough for any element type used here), with one more
// past the end, all holding the sentinel.
struct Buffer {
  std::int32_t type;
  std::vector<std::int64_t> dims;
  std::vector<double> data;

  Buffer(std::int32_t t, std::vector<std::int64_t> d) : type(t), dims(std::move(d)) {
    std::int64_t count = 1;
    for (std::int64_t v : dims) count *= v;
    data.assign(static_cast<std::size_t>(2 * count + 1), kSentinel);
  }
  // Storage for `count` elements whatever the dimensions say (dimensions too large to allocate).
  Buffer(std::int32_t t, std::vector<std::int64_t> d, std::size_t count)
      : type(t), dims(std::move(d)), data(2 * count + 1, kSentinel) {}

  BufferView view() { return BufferView{type, data.data(), {dims.data(), dims.size()}}; }
  bool untouched() const {
    for (double v : data) {
      if (v != kSentinel) return false;
    }
    return true;
  }
};

inline std::string message(const ::xla::ffi::Error& e) {
  return e.success() ? "ok" : e.message();
}

}  // namespace wispen::jax
