// The OS threads that run the blocks of a launch. Blocks are handed out one index at a time
// from a shared counter to the pool's workers and to the launching thread itself, so a
// one-block launch runs entirely on the caller. After the first failing block no further block
// starts, as a GPU stops a faulting kernel.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_BLOCK_POOL_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_BLOCK_POOL_H

#include <cstdint>
#include <functional>

#include "outcome.h"

namespace wispen::kernel_exec {

// Number of OS threads (launching thread included) that run blocks: WISPEN_KERNEL_EXEC_THREADS
// when set to a positive number, else the processor count.
unsigned block_thread_count();

// Runs body(i) for every i in [0, count) and returns the first failure, if any. Launches from
// several threads are serialised.
Outcome run_blocks(std::uint64_t count, const std::function<Outcome(std::uint64_t)>& body);

}  // namespace wispen::kernel_exec

#endif
