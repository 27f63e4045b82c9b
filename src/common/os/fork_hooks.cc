/*
 * Registers a child-only handler with pthread_atfork, which returns 0 on success.
 */
#include "common/os/fork_hooks.h"

#include <pthread.h>

namespace wispen::os {

bool run_in_child_after_fork(void (*hook)()) noexcept {
  return pthread_atfork(nullptr, nullptr, hook) == 0;
}

}  // namespace wispen::os
