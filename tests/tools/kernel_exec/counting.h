// Counts of a counted launch (launch_counted in executor.h): what a kernel's threads did to memory,
// from the counting build of its module (Module::load with Build::counting; shim/wkx_counting.h).
// Every load and store of the kernel code is attributed by its address:
// - to a pointer parameter, when it falls in the extent the caller gives for that parameter
//   (the bytes its allocation holds from the pointer on): bytes read and written per parameter
//   (where extents overlap, the first such parameter takes the access), and the distinct bytes
//   of that extent that any access touched (read or written, each byte once however often);
// - to shared memory (the module's static shared arrays or the launch's dynamic shared memory):
//   bytes, and the bank conflicts of each warp-wide access;
// - to nothing otherwise (the thread's own stack, the executor's bookkeeping); atomics are not
//   counted.
// A warp-wide shared access is the k-th access at one instruction (its call site in the counting
// build) by each lane of a warp between two of that warp's synchronisations (barriers, warp
// operations): the lanes that reach it form the access, as on a GPU when the lanes run the same
// path. Banks are those of a compute capability 7.x/8.x GPU: 32 banks of 4-byte words; an access
// of 8 bytes per lane is served in half-warps, of 16 bytes in quarter-warps; lanes reading the
// same word share it. A phase needs as many wavefronts as the busiest bank holds distinct words;
// the conflicts are the wavefronts beyond the fewest that the phase's bytes need.
// In a counting build any shared access past the launch's dynamic shared memory fails the launch
// (Status::trap), counted or not.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_COUNTING_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_COUNTING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wispen::kernel_exec {

struct ByteCounts {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t total() const { return read + written; }
};

struct SharedCounts {
  ByteCounts bytes;
  std::uint64_t warp_accesses = 0;  // warp-wide accesses
  std::uint64_t wavefronts = 0;     // wavefronts they needed
  std::uint64_t conflicts = 0;      // wavefronts beyond the conflict-free count
  unsigned max_ways = 0;            // worst access: wavefronts of one conflict-free wavefront
};

struct LaunchCounts {
  std::vector<ByteCounts> params;       // per kernel parameter, in order
  std::vector<std::uint64_t> distinct;  // per kernel parameter: bytes of its extent touched
  SharedCounts shared;
  std::uint64_t blocks = 0;
  std::uint64_t barriers = 0;            // barriers passed, summed over the blocks
  std::uint64_t max_block_barriers = 0;  // most barriers one block passed
};

}  // namespace wispen::kernel_exec

#endif
