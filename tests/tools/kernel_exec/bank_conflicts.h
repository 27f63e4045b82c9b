// Bank conflicts of the shared-memory accesses of one block (see counting.h for the model).
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_BANK_CONFLICTS_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_BANK_CONFLICTS_H

#include <cstdint>
#include <vector>

#include "counting.h"

namespace wispen::kernel_exec {

// One shared-memory access of one thread, in the order the thread made them.
struct SharedAccess {
  std::uint32_t warp, epoch;  // epoch: the thread's synchronisations so far
  std::uintptr_t site;        // the instruction
  std::uint32_t lane, seq;    // seq: the thread's shared accesses so far
  std::uint64_t offset;       // in the shared window the access falls in
  std::uint32_t bytes;
};

// Groups `log` (reordered) into warp-wide accesses and adds their counts to `out`.
void tally_bank_conflicts(std::vector<SharedAccess>& log, SharedCounts* out);

}  // namespace wispen::kernel_exec

#endif
