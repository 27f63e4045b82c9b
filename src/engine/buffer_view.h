// An XLA buffer as the engine's typed drivers read it: element type code, data address and
// dimensions. The FFI bridge fills it from the decoded call frame; the engine itself never
// sees an XLA type, so it builds without the XLA headers.
#pragma once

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
  std::int64_t rank() const { return static_cast<std::int64_t>(dims.size()); }
};

}  // namespace wispen
