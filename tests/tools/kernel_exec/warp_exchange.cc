// Lane arithmetic of warp shuffles and votes (see warp_exchange.h).
#include "warp_exchange.h"

#include "shim/wkx_abi.h"

namespace wispen::kernel_exec {
namespace {
// Answers a completed rendezvous in two passes: the first folds the values of the lanes in group
// into a ballot, the second gives each of those lanes its result by the kind of its own request,
// with shuffle_source naming the lane to copy from. Results of lanes outside group are left
// untouched. The range test here needs no other kind numbered between the first and last shuffle.
bool is_shuffle(int kind) {
  return kind >= WKX_WARP_SHFL_IDX && kind <= WKX_WARP_SHFL_XOR;
}
}  // namespace

int shuffle_source(int lane, const WarpRequest& r) {
  const int width = (r.width >= 1 && r.width <= 32) ? r.width : 32;
  const int segment = lane - lane % width;
  const int offset = lane - segment;
  switch (r.kind) {
    case WKX_WARP_SHFL_IDX:
      // Unsigned, so a negative index wraps into the segment: -1 with width 8 gives 7.
      return segment +
             static_cast<int>(static_cast<unsigned>(r.arg) % static_cast<unsigned>(width));
    case WKX_WARP_SHFL_UP:
      return (r.arg >= 0 && offset >= r.arg) ? lane - r.arg : lane;
    case WKX_WARP_SHFL_DOWN:
      return (r.arg >= 0 && offset + r.arg < width) ? lane + r.arg : lane;
    case WKX_WARP_SHFL_XOR: {
      const int source = lane ^ r.arg;
      // Only the upper end of the segment is tested: with width 8 and arg 8, lane 13 reads lane 5
      // of the segment below, while lane 5 keeps its own value.
      return (source >= 0 && source < 32 && source < segment + width) ? source : lane;
    }
    default:
      return lane;
  }
}

void complete_warp_exchange(unsigned group, const WarpRequest* requests, std::uint64_t* results) {
  unsigned ballot = 0;
  for (int lane = 0; lane < 32; ++lane)
    if ((group >> lane & 1) && requests[lane].value != 0) ballot |= 1u << lane;
  for (int lane = 0; lane < 32; ++lane) {
    if (!(group >> lane & 1)) continue;
    const WarpRequest& r = requests[lane];
    switch (r.kind) {
      case WKX_WARP_VOTE_ALL:
        results[lane] = ballot == group;
        break;
      case WKX_WARP_VOTE_ANY:
        results[lane] = ballot != 0;
        break;
      case WKX_WARP_VOTE_BALLOT:
        results[lane] = ballot;
        break;
      case WKX_WARP_SYNC:
        results[lane] = 0;
        break;
      default: {
        // A source outside the group is undefined on a GPU; the lane keeps its own value.
        const int source = shuffle_source(lane, r);
        results[lane] = (group >> source & 1) ? requests[source].value : r.value;
      }
    }
  }
}

bool warp_kinds_compatible(int a, int b) {
  return a == b || (is_shuffle(a) && is_shuffle(b));
}

}  // namespace wispen::kernel_exec
