// Warp shuffles, votes and __syncwarp over 32-lane warps. Each is a rendezvous of the lanes named
// in the mask, carried out by the executor: a lane blocks until every named lane has reached a
// warp operation with the same mask, then each gets its result. Values of up to 8 bytes travel
// as their bit pattern, so every scalar, __half and __half2 shuffles alike.
#ifndef WISPEN_KERNEL_EXEC_WKX_WARP_H
#define WISPEN_KERNEL_EXEC_WKX_WARP_H

namespace wkx {
inline unsigned long long warp_exchange(int kind, unsigned mask, unsigned long long value, int arg,
                                        int width) {
  ResumeGuard guard;
  return runtime->warp_exchange(guard.me, kind, mask, value, arg, width);
}
template <class T>
inline T shuffle(int kind, unsigned mask, T v, int arg, int width) {
  static_assert(sizeof(T) <= 8, "warp shuffles move at most 8 bytes");
  unsigned long long bits = 0;
  __builtin_memcpy(&bits, &v, sizeof(T));
  bits = warp_exchange(kind, mask, bits, arg, width);
  T r;
  __builtin_memcpy(&r, &bits, sizeof(T));
  return r;
}
}  // namespace wkx

template <class T>
inline T __shfl_sync(unsigned mask, T v, int src_lane, int width = warpSize) {
  return wkx::shuffle(WKX_WARP_SHFL_IDX, mask, v, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {
  return wkx::shuffle(WKX_WARP_SHFL_UP, mask, v, (int)delta, width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = warpSize) {
  return wkx::shuffle(WKX_WARP_SHFL_DOWN, mask, v, (int)delta, width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = warpSize) {
  return wkx::shuffle(WKX_WARP_SHFL_XOR, mask, v, lane_mask, width);
}
inline int __all_sync(unsigned mask, int predicate) {
  return (int)wkx::warp_exchange(WKX_WARP_VOTE_ALL, mask, predicate != 0, 0, warpSize);
}
inline int __any_sync(unsigned mask, int predicate) {
  return (int)wkx::warp_exchange(WKX_WARP_VOTE_ANY, mask, predicate != 0, 0, warpSize);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return (unsigned)wkx::warp_exchange(WKX_WARP_VOTE_BALLOT, mask, predicate != 0, 0, warpSize);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  wkx::warp_exchange(WKX_WARP_SYNC, mask, 0, 0, warpSize);
}

#endif
