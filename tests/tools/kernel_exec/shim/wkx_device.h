// Device-side language of the kernel executor, shared by the CUDA and the HIP flavour.
//
// Kernel sources are compiled by the host C++ compiler with this header forced in front of them.
// Each GPU thread is a fiber of the executor; the fiber's state record reaches the code through
// one thread-local pointer set by the module entry (and restored after every blocking call, since
// other fibers of the block run on the same OS thread meanwhile). Static shared memory is
// thread-local storage: an OS thread runs one block at a time and all of that block's fibers, so
// per-OS-thread storage is exactly per-block storage. Dynamic shared memory is a per-OS-thread
// buffer that the executor owns; the source loader rewrites `extern __shared__` declarations to
// point at it. Nothing here includes a system header: the shim must compile fast.
#ifndef WISPEN_KERNEL_EXEC_WKX_DEVICE_H
#define WISPEN_KERNEL_EXEC_WKX_DEVICE_H

#include "wkx_abi.h"

#define __CUDACC__ 1
#define __CUDACC_RTC__ 1

// Qualifiers: the host has one address space and no separate device compilation.
#define __global__
#define __device__
#define __host__
#define __constant__
#define __shared__ thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __align__(n) __attribute__((aligned(n)))
// Launch bounds are read from the compiler's output and checked at launch, not here.
#define __launch_bounds__(...)

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;

namespace wkx {

// The fiber now running on this OS thread, and the executor's entry points.
static thread_local wkx_thread_state* tls_self;
static const wkx_runtime* runtime;

inline wkx_thread_state* self() {
  return tls_self;
}

// Calls into the executor may run other fibers of the block before they return.
struct ResumeGuard {
  wkx_thread_state* me = tls_self;
  ~ResumeGuard() { tls_self = me; }
};

inline void* dynamic_shared() {
  return tls_self->block->dynamic_shared;
}

[[noreturn]] inline void trap(const char* what) {
  runtime->trap(tls_self, what);
  __builtin_unreachable();
}

}  // namespace wkx

// Built-in index variables.
typedef wkx_index3 uint3;
struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
#define threadIdx (::wkx::self()->thread_idx)
#define blockIdx (::wkx::self()->block->block_idx)
#define blockDim (::wkx::self()->block->block_dim)
#define gridDim (::wkx::self()->block->grid_dim)
#define warpSize 32

// Block barrier.
inline void __syncthreads() {
  ::wkx::ResumeGuard guard;
  ::wkx::runtime->barrier(guard.me);
}

// Fences: blocks run on different OS threads; the fibers of one block share an OS thread.
inline void __threadfence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void __threadfence_system() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void __threadfence_block() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

[[noreturn]] inline void __trap() {
  ::wkx::trap("__trap() called");
}

// Read-only cache load.
template <class T>
inline T __ldg(const T* p) {
  return *p;
}

#include "wkx_vector_types.h"
#include "wkx_math.h"
#include "wkx_intrinsics.h"
#include "wkx_atomic.h"
#include "wkx_warp.h"
#include "wkx_shared_address.h"
#ifdef WKX_COUNTING
#include "wkx_counting.h"
#endif

#endif
