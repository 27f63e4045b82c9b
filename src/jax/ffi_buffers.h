// Views of the decoded XLA buffers, as the checks and all of the engine's typed drivers take them.
#pragma once

#include <cstdint>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

// The engine's view of a decoded buffer.
inline BufferView view_of(const ::xla::ffi::AnyBuffer& buffer) {
  const auto dims = buffer.dimensions();
  return BufferView{static_cast<std::int32_t>(buffer.element_type()),
                    buffer.untyped_data(),
                    {dims.begin(), dims.size()}};
}

// Largest transform length or attribute the engine takes (its lengths are int32).
inline constexpr std::int64_t kEngineMax = 2147483647;

inline bool in_engine_range(std::int64_t value) {
  return value >= 1 && value <= kEngineMax;
}

}  // namespace wispen::jax
