// The lane arithmetic of warp shuffles and votes: given the values and parameters that every lane
// of a completed rendezvous brought, what each lane receives. Pure functions, kept apart from the
// scheduling so that the CUDA rules (segments of `width` lanes, out-of-range sources keeping their
// own value) are in one place.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_WARP_EXCHANGE_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_WARP_EXCHANGE_H

#include <cstdint>

namespace wispen::kernel_exec {

// What one lane brought to a warp operation.
struct WarpRequest {
  int kind = 0;  // wkx_warp_kind
  unsigned mask = 0;
  std::uint64_t value = 0;
  int arg = 0;
  int width = 32;
};

// Lane whose value `lane` receives from a shuffle; `lane` itself when the source lies outside
// the lane's segment in the way CUDA defines for each shuffle kind.
int shuffle_source(int lane, const WarpRequest& request);

// Results of a completed rendezvous of the lanes in `group` (all of which brought `requests`).
void complete_warp_exchange(unsigned group, const WarpRequest* requests, std::uint64_t* results);

// Whether two kinds may meet in one rendezvous (all shuffles together, each vote and sync alone).
bool warp_kinds_compatible(int a, int b);

}  // namespace wispen::kernel_exec

#endif
