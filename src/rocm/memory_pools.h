// The HIP backend's device and pinned memory pools as the runtime-control functions see them.
// No operation of the HIP module allocates device or pinned memory yet, so the pools hold no
// block and their trims have nothing to free; the pools proper come with the operations.
#pragma once

namespace wispen {

// Frees every cached free device block (none are cached yet).
inline void device_trim() noexcept {}

// Frees every cached free pinned host block (none are cached yet).
inline void pinned_trim() noexcept {}

}  // namespace wispen
