// Views of the decoded XLA buffers for the checks and the engine's typed drivers.
#pragma once

#include <cstdint>

#include "engine/buffer_view.h"
#include "engine/fft_batch.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

// The engine's view of a decoded buffer.
inline BufferView view_of(const ::xla::ffi::AnyBuffer& buffer) {
  const auto dims = buffer.dimensions();
  return BufferView{static_cast<std::int32_t>(buffer.element_type()),
                    buffer.untyped_data(),
                    {dims.begin(), dims.size()}};
}

// The batched FFT drivers' view of a buffer.
inline TypedBuffer typed_buffer_of(const BufferView& view) {
  return TypedBuffer{view.data, view.rank(), view.dims.data()};
}

// Largest transform length or attribute the engine takes (its lengths are int32).
inline constexpr std::int64_t kEngineMax = 2147483647;

inline bool in_engine_range(std::int64_t value) {
  return value >= 1 && value <= kEngineMax;
}

}  // namespace wispen::jax
