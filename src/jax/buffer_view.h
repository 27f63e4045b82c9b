// An XLA buffer as the typed drivers read it: element type code, data address and dimensions.
// The FFI bridge fills it from the decoded call frame; the engine below never sees a buffer,
// only addresses, row counts and lengths. The drivers read a buffer as rows along its last
// dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wispen {

// Element type codes, numbered as XLA numbers them.
enum class ElementType : std::int32_t {
  kF32 = 11,
  kF64 = 12,
  kC64 = 15,
  kC128 = 18,
};

struct BufferView {
  std::int32_t element_type = 0;
  void* data = nullptr;
  std::span<const std::int64_t> dims;

  bool is(ElementType type) const { return element_type == static_cast<std::int32_t>(type); }
  bool is_real() const { return is(ElementType::kF32) || is(ElementType::kF64); }
  bool is_complex() const { return is(ElementType::kC64) || is(ElementType::kC128); }
  // The elements as T: read-only where the buffer is an operand, writable where it is a result.
  template <class T>
  const T* operand() const {
    return static_cast<const T*>(data);
  }
  template <class T>
  T* result() const {
    return static_cast<T*>(data);
  }
  std::int64_t rank() const { return static_cast<std::int64_t>(dims.size()); }
  // Seen as rows along the last dimension: the product of all other dimensions (1 for rank 1).
  std::int64_t leading_rows() const {
    std::int64_t rows = 1;
    for (std::size_t d = 0; d + 1 < dims.size(); ++d) rows *= dims[d];
    return rows;
  }
  // The row length: the last dimension's low 32 bits (0 for rank 0).
  std::int32_t row_length() const {
    return dims.empty() ? 0 : static_cast<std::int32_t>(dims.back());
  }
};

}  // namespace wispen
