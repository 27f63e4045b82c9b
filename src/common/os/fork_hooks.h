// Hooks run in the child process after fork(). Process-wide singletons that own threads or
// mutexes register one here so that a forked child (Python's multiprocessing forks on Linux)
// starts with fresh objects instead of threads that no longer exist and mutexes that may have
// been held by them at the moment of the fork.
#pragma once

namespace wispen::os {

// Registers `hook` to run in the child after every later fork(). Returns false when the
// system refuses the registration (out of memory). The hook runs with one thread only and must
// not take locks or allocate.
bool run_in_child_after_fork(void (*hook)()) noexcept;

}  // namespace wispen::os
