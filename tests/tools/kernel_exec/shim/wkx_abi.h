// The contract between a host-compiled kernel module and the executor that runs it.
//
// A kernel module is the kernel source compiled by the host C++ compiler together with the shim
// headers beside this file. The executor gives each module one table of runtime entry points
// (barriers, warp exchanges, traps) and runs every GPU thread as a fiber whose state record is
// passed to the module's entry functions. Plain C layout, so that both sides agree without sharing
// any C++ type; the version number changes with every change of this file.
#ifndef WISPEN_KERNEL_EXEC_WKX_ABI_H
#define WISPEN_KERNEL_EXEC_WKX_ABI_H

#define WKX_ABI_VERSION 2

#ifdef __cplusplus
extern "C" {
#endif

struct wkx_index3 {
  unsigned x, y, z;
};

// What every thread of one block shares.
struct wkx_block_state {
  struct wkx_index3 block_idx;
  struct wkx_index3 block_dim;
  struct wkx_index3 grid_dim;
  void* dynamic_shared;                      // start of the block's dynamic shared memory
  unsigned long long dynamic_shared_window;  // bytes reserved there (at least the launch's)
};

// One GPU thread; the executor's fiber record begins with it.
struct wkx_thread_state {
  struct wkx_index3 thread_idx;
  const struct wkx_block_state* block;
};

// Warp exchange kinds of wkx_runtime::warp_exchange.
enum wkx_warp_kind {
  WKX_WARP_SYNC = 0,       // __syncwarp: no value
  WKX_WARP_SHFL_IDX = 1,   // arg: source lane
  WKX_WARP_SHFL_UP = 2,    // arg: delta
  WKX_WARP_SHFL_DOWN = 3,  // arg: delta
  WKX_WARP_SHFL_XOR = 4,   // arg: lane mask
  WKX_WARP_VOTE_ALL = 5,   // value: predicate
  WKX_WARP_VOTE_ANY = 6,
  WKX_WARP_VOTE_BALLOT = 7
};

// Entry points the executor hands to a module; each blocks the calling fiber as a GPU would.
struct wkx_runtime {
  unsigned abi_version;
  void (*barrier)(struct wkx_thread_state* self);
  unsigned long long (*warp_exchange)(struct wkx_thread_state* self, int kind, unsigned mask,
                                      unsigned long long value, int arg, int width);
  void (*trap)(struct wkx_thread_state* self, const char* what);
  // Counting builds only: one memory access of the kernel code (`site` tells the instruction
  // apart, for pairing the accesses of a warp's lanes), and the copies behind memcpy/memset,
  // which such a build defines itself.
  void (*access)(struct wkx_thread_state* self, const void* address, unsigned bytes, int is_write,
                 const void* site);
  void (*move_bytes)(void* to, const void* from, unsigned long long bytes);
  void (*fill_bytes)(void* to, int value, unsigned long long bytes);
};

#ifdef __cplusplus
}
#endif

#endif
