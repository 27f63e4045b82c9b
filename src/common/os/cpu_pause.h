// The processor's spin-wait hint, used by busy-wait loops so that a spinning hardware thread
// yields execution resources to its sibling and saves power.
#pragma once

namespace wispen::os {

// Executes the x86 PAUSE instruction.
inline void cpu_pause() noexcept {
  __builtin_ia32_pause();
}

}  // namespace wispen::os
