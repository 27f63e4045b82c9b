// The process-wide deterministic flag: when set, the framed gradient and overlap-add kernels
// accumulate without atomics, so repeated runs give the same bits. False when the process
// starts; the module's setter writes it and the planners read it at each call, without a lock.
#pragma once

namespace wispen {

bool deterministic_mode() noexcept;
void set_deterministic_mode(bool on) noexcept;

}  // namespace wispen
